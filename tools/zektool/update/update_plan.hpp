// What an update from one installation tree to another must do, decided from the two trees'
// listings before any file's contents are read: the files of the new tree with their
// counterparts in the old one, the files and directories that disappear, and the trees that an
// update cannot carry, refused with a message naming the path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/manifest_format.hpp"
#include "zektool/util/source_tree.hpp"

namespace zektool {

// Item names that the update itself uses: its manifest, the patches (below a directory of
// that name, "updatev3.patches/PATH" for the file PATH) and, in a complete update, the list of
// what the next complete update removes. A new tree with an entry of the first two names at
// its root is refused, so no file item can take the name of the manifest or of a patch.
inline constexpr std::string_view kManifestItem = manifest_format::kManifestItem;
inline constexpr std::string_view kPatchItemDirectory = "updatev3.patches";
inline constexpr std::string_view kPrecompleteItem = manifest_format::kPrecompleteName;

// The item that holds the patch for the file `path`.
std::string patch_item_name(const std::string& path);

struct FileUpdate {
  const SourceFile* file = nullptr;  // in the new tree
  const SourceFile* old = nullptr;   // the file of that name in the old tree, if any (never in
                                     // a complete update, which adds every file)
};

struct UpdatePlan {
  std::vector<FileUpdate> files;                 // the new tree's files, in name order
  std::vector<std::string> removed_files;        // old files that the new tree lacks, in name order
  std::vector<std::string> removed_directories;  // old directories that it lacks, deepest first
};

// Compares the listings. In a complete update the new tree's "precomplete" file, if any, is left
// out (the update writes its own). Throws Failure for a name that a manifest line cannot carry
// (a double quote, a line break, "..", longer than 1023 bytes), a reserved name at the new
// tree's root, a directory of the old tree that is a file in the new one, and a directory of
// the new tree with no file below it that the update would have to create (an update makes
// directories only as the parents of the files it adds; a complete update removes every
// directory that the previous one listed).
UpdatePlan plan_update(const TreeListing& old_tree, const TreeListing& new_tree, bool complete);

// `directories` ordered deepest first (so each comes before the directory that holds it), ties
// in name order.
std::vector<std::string> deepest_first(std::vector<std::string> directories);

}  // namespace zektool
