// Creating extracted files strictly inside a destination directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zektool/util/files.hpp"

namespace zektool {

// The components of item name `name` as a path below the destination: empty and "."
// components are dropped. Throws Failure when the name is absolute, has a ".." component or
// names nothing.
std::vector<std::string> item_path_components(const std::string& name);

// Creates (or truncates) the file `components` below the directory open as `directory_fd`,
// creating missing directories (0755) on the way, with permission bits `mode` filtered by the
// creation mask. No symbolic link is followed, so the file cannot land outside the directory;
// a link on the way, or in place of the file, fails with Failure naming `name`.
UniqueFile create_file_below(int directory_fd, const std::vector<std::string>& components,
                             std::uint32_t mode, const std::string& name);

}  // namespace zektool
