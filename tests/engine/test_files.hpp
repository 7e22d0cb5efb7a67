// Small helpers for tests on real files: whole-file reads and writes, modes, and directories
// whose path has an exact length (to reach the 1024-byte path limit).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.hpp"

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void write_file(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << contents;
  chmod(path.c_str(), mode);
}

// The permission bits of `path` itself (links not followed); -1 when it does not exist.
inline int mode_of(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

inline bool is_present(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Creates a directory below `base` whose path has exactly `length` characters, from nested
// components that each fit the file system's name limit.
inline std::string make_dir_of_length(const TempDir& base, std::size_t length) {
  std::string path = base.path();
  while (path.size() < length) {
    const std::size_t remaining = length - path.size();  // one "/" and the name
    std::size_t component = remaining - 1;
    if (component > 200) component = remaining - 201 == 1 ? 150 : 200;
    path += "/" + std::string(component, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}
