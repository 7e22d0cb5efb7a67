/*
 * Formats manifest lines and builds the precomplete text from them.
 */
#include "zektool/update/update_manifest.hpp"

namespace zektool {

// For example, token T with args a and b/c gives T, then a space and a kQuote-wrapped a, then the
// same for b/c, then a line feed.
std::string manifest_line(std::string_view token, std::initializer_list<std::string_view> args) {
  std::string line(token);
  for (std::string_view arg : args) {
    line += ' ';
    line += manifest_format::kQuote;
    line += arg;
    line += manifest_format::kQuote;
  }
  line += '\n';
  return line;
}

std::string precomplete_text(const std::vector<std::string>& files,
                             const std::vector<std::string>& directories) {
  std::string text;
  for (const std::string& file : files) text += manifest_line(manifest_format::kRemoveToken, {file});
  // Deepest first, so each directory is removed after those inside it.
  for (const std::string& directory : deepest_first(directories))
    text += manifest_line(manifest_format::kRmdirToken, {directory + manifest_format::kDirectorySuffix});
  return text;
}

}  // namespace zektool
