// The vocabulary of an update's manifest, stated once for both of its sides: zektool writes
// manifests and precomplete lists with it, the updater parses them with it.
//
// A manifest is a text of lines; CR and LF both end a line and empty lines are skipped. A line
// that begins with "#" is a comment. Any other line is a token, one blank or tab, and the
// token's arguments, each in double quotes and separated by at least one character that is not
// a double quote (normally one blank). Only the first non-comment line may be the type line
// `type "complete"`. Directory paths end in "/". Quotes are never escaped, so a path cannot
// hold a double quote, and a line break would end its line.
#pragma once

#include <cstddef>
#include <string_view>

namespace manifest_format {

// Archive items and installation files that the format names.
inline constexpr char kManifestItem[] = "updatev3.manifest";  // the manifest inside an archive
inline constexpr char kPrecompleteName[] = "precomplete";     // what the next complete update removes

// Delimiters of the line syntax.
inline constexpr char kLineBreaks[] = "\r\n";
inline constexpr char kTokenDelimiters[] = " \t";
inline constexpr char kQuote[] = "\"";
inline constexpr char kCommentMark = '#';
inline constexpr char kDirectorySuffix = '/';

// Tokens. "remove-cc" appears only in a precomplete list, where it is ignored.
inline constexpr char kTypeToken[] = "type";
inline constexpr char kCompleteType[] = "complete";
inline constexpr char kRemoveToken[] = "remove";
inline constexpr char kRmdirToken[] = "rmdir";
inline constexpr char kRmrfdirToken[] = "rmrfdir";
inline constexpr char kAddToken[] = "add";
inline constexpr char kPatchToken[] = "patch";
inline constexpr char kAddIfToken[] = "add-if";
inline constexpr char kAddIfNotToken[] = "add-if-not";
inline constexpr char kPatchIfToken[] = "patch-if";
inline constexpr char kRemoveCcToken[] = "remove-cc";

// The longest path a manifest may carry: the updater keeps paths in 1024-byte buffers.
inline constexpr std::size_t kLongestPath = 1023;

// Why a path may not appear in a manifest, in the order the rule checks.
enum class PathFault {
  kNone,
  kAbsolute,         // begins with "/"
  kParentReference,  // contains ".." anywhere (also inside a name such as "a..b")
  kUnquotable,       // holds a double quote or a line break
  kTooLong,          // longer than kLongestPath
};

// The path rule of both sides. A directory path is checked without its trailing "/".
inline PathFault check_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return PathFault::kAbsolute;
  if (path.find("..") != std::string_view::npos) return PathFault::kParentReference;
  if (path.find_first_of("\"\r\n") != std::string_view::npos) return PathFault::kUnquotable;
  if (path.size() > kLongestPath) return PathFault::kTooLong;
  return PathFault::kNone;
}

}  // namespace manifest_format
