/*
 * Turns an item name into path components and creates the file one component at a time with
 * openat. Each step starts from the directory opened in the step before. Every open uses
 * O_NOFOLLOW, so a symbolic link anywhere on the way stops the walk. Missing directories are made
 * with mkdirat. fail_on turns the errno left by a failed step into a message that names the link
 * or non-directory that caused it.
 */
#include "zektool/util/safe_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <sstream>

#include "zektool/util/failure.hpp"

namespace zektool {
namespace {

[[noreturn]] void fail_on(int parent, const std::string& part, const std::string& name) {
  // Saved because fstatat below overwrites errno.
  int error = errno;
  struct stat info;
  // O_NOFOLLOW gives ELOOP on a link, and O_DIRECTORY gives ENOTDIR on a link or a plain file.
  // fstatat without following tells these apart. If it fails, the generic message with the
  // original errno is used.
  if ((error == ELOOP || error == ENOTDIR) &&
      fstatat(parent, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode))
      throw Failure("item " + name + " would be written through the symbolic link " + part);
    if (error == ENOTDIR) throw Failure("item " + name + " needs " + part + " to be a directory");
  }
  errno = error;
  throw Failure("cannot create item " + name + ": " + system_error_text());
}

int open_subdirectory(int parent, const std::string& part, const std::string& name) {
  int fd = openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is tolerated, because the directory may have appeared since the first openat. The
    // reopen below still refuses a link.
    if (mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST) fail_on(parent, part, name);
    fd = openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) fail_on(parent, part, name);
  return fd;
}

}  // namespace

std::vector<std::string> item_path_components(const std::string& name) {
  if (!name.empty() && name.front() == '/') throw Failure("item name " + name + " is absolute");
  std::vector<std::string> components;
  std::istringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // ".." is refused anywhere, even in "a/../b", which would stay inside.
    if (part == "..") throw Failure("item name " + name + " leaves the destination directory");
    if (!part.empty() && part != ".") components.push_back(part);
  }
  // "", "." and "./" all reach this point with no components.
  if (components.empty()) throw Failure("item name \"" + name + "\" names no file");
  return components;
}

UniqueFile create_file_below(int directory_fd, const std::vector<std::string>& components,
                             std::uint32_t mode, const std::string& name) {
  // Duplicated so the loop can replace and close intermediate descriptors without closing the
  // caller's. The move assignment swaps, so the previous descriptor is closed with the temporary.
  UniqueFd directory(dup(directory_fd));
  if (directory.get() < 0) throw Failure("cannot create item " + name + ": " + system_error_text());
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    directory = UniqueFd(open_subdirectory(directory.get(), components[i], name));
  }
  UniqueFd file(openat(directory.get(), components.back().c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (file.get() < 0) fail_on(directory.get(), components.back(), name);
  UniqueFile stream(fdopen(file.get(), "wb"));
  if (!stream) throw Failure("cannot create item " + name + ": " + system_error_text());
  // The stream now owns the descriptor, so UniqueFd must not close it too.
  file.release();
  return stream;
}

}  // namespace zektool
