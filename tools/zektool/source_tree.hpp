// The files that `create` puts into an archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zektool {

struct SourceFile {
  std::string name;    // the item name: the path relative to the base directory, "/"-separated
  std::string path;    // where the file is read from
  std::uint32_t mode;  // its permission bits (0777 mask)
};

// Collects the regular files named by `paths`, each relative to `base_dir`; a directory
// contributes every regular file below it, in name order. Throws UsageError for an absolute
// path or one with a ".." component, and Failure for a path that does not exist, one that is
// neither a regular file nor a directory (symbolic links included), an unreadable directory,
// or two paths that yield the same item name.
std::vector<SourceFile> collect_source_files(const std::string& base_dir,
                                             const std::vector<std::string>& paths);

}  // namespace zektool
