// The files that `create` puts into an archive, and the trees that `make-update` compares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zektool {

struct SourceFile {
  std::string name;    // the item name: the path relative to the base directory, "/"-separated
  std::string path;    // where the file is read from
  std::uint32_t mode;  // its permission bits (0777 mask)
  std::uint64_t size;  // its length when it was listed
};

// Collects the regular files named by `paths`, each relative to `base_dir`; a directory
// contributes every regular file below it, in name order. Throws UsageError for an absolute
// path or one with a ".." component, and Failure for a path that does not exist, one that is
// neither a regular file nor a directory (symbolic links included), an unreadable directory,
// or two paths that yield the same item name.
std::vector<SourceFile> collect_source_files(const std::string& base_dir,
                                             const std::vector<std::string>& paths);

// Everything below a directory: its regular files and its directories (the root itself not
// included), each named by its "/"-separated path relative to the root.
struct TreeListing {
  std::vector<SourceFile> files;
  std::vector<std::string> directories;
};

// Lists the tree below `root`, directories walked in name order. Throws Failure as
// collect_source_files does, naming any symbolic link or special file.
TreeListing scan_tree(const std::string& root);

}  // namespace zektool
