#include "engine/file_ops.hpp"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

namespace {

constexpr std::size_t kCopyBufferSize = 32768;
constexpr mode_t kDirMode = 0755;

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;
using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A path formatted into a path buffer. A path that would need more room is refused: the
// operation logs it under its own name and never touches the shortened path.
class PathBuffer {
 public:
  bool format(const char* operation, const char* base, const char* separator, const char* name) {
    const int length = std::snprintf(text_, sizeof text_, "%s%s%s", base, separator, name);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof text_) return true;
    log_line("%s: path too long: %s%s%s", operation, base, separator, name);
    return false;
  }
  char* get() { return text_; }

 private:
  char text_[kPathBufferSize];
};

// True when `path` itself fits a path buffer; otherwise logs the refusal.
bool path_fits(const char* operation, const char* path) {
  if (std::strlen(path) < kPathBufferSize) return true;
  log_line("%s: path too long: %s", operation, path);
  return false;
}

bool backup_name(const char* operation, const char* path, PathBuffer* name) {
  return name->format(operation, path, "", file_names::kBackupSuffix);
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool on_skip_list(const CopySkipList* skip_list, const char* path) {
  if (skip_list == nullptr) return false;
  for (const char* skipped : skip_list->paths) {
    if (skipped != nullptr && strcasecmp(path, skipped) == 0) return true;
  }
  return false;
}

// Creates the directories above the last "/" of `path`, from the root down, appending each one
// it creates to `created` when given. `path` is cut at each "/" while its prefix is handled, and
// restored before returning.
int make_parent_dirs(char* path, std::vector<std::string>* created) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return kStatusOk;
  *slash = '\0';
  int result = make_parent_dirs(path, created);
  if (result == kStatusOk && *path != '\0') {
    if (mkdir(path, kDirMode) == 0) {
      if (created != nullptr) created->emplace_back(path);
    } else if (errno != EEXIST) {
      log_line("ensure_parent_dir: failed to create directory: %s, err: %d", path, errno);
      result = kStatusWriteError;
    }
  }
  *slash = '/';
  return result;
}

bool is_read_only_mode(const char* fopen_mode) {
  return fopen_mode[0] == 'r' && fopen_mode[1] != '+' && std::strcmp(fopen_mode, "rb+") != 0;
}

// Writes all `size` bytes, repeating partial writes; false when a write writes nothing.
bool write_all(const char* bytes, std::size_t size, std::FILE* out) {
  while (size > 0) {
    const std::size_t written = std::fwrite(bytes, 1, size, out);
    if (written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Copies what is left of `in` into `out`: 0, 6 (read error), 13 (no buffer) or 61 (write error).
int copy_contents(std::FILE* in, const char* src, std::FILE* out, const char* dst) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) return kStatusBufferNoMemory;
  while (!std::feof(in)) {
    const std::size_t read = std::fread(buffer.get(), 1, kCopyBufferSize, in);
    if (std::ferror(in)) {
      log_line("ensure_copy: failed to read the file: %s, err: %d", src, errno);
      return kStatusReadError;
    }
    if (!write_all(buffer.get(), read, out)) {
      log_line("ensure_copy: failed to write the file: %s, err: %d", dst, errno);
      return kStatusCopyWriteFailed;
    }
  }
  // Bytes still buffered that cannot be written are a failed write too, not a shorter copy.
  if (std::fflush(out) != 0) {
    log_line("ensure_copy: failed to write the file: %s, err: %d", dst, errno);
    return kStatusCopyWriteFailed;
  }
  return kStatusOk;
}

// Copies the entries of directory `src` into directory `dst`, leaving out those on the skip
// list. `mkdir_result` is the result of creating dst, which an open failure reports.
int copy_entries(const char* src, const char* dst, const CopySkipList* skip_list,
                 int mkdir_result) {
  Dir dir(opendir(src), closedir);
  if (!dir) {
    log_line("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", src,
             mkdir_result, errno);
    return kStatusReadError;
  }
  int result = kStatusOk;
  while (const dirent* entry = readdir(dir.get())) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    PathBuffer child;
    if (!child.format("ensure_copy_recursive", src, "/", entry->d_name)) return kStatusReadError;
    if (on_skip_list(skip_list, child.get())) continue;
    PathBuffer child_dst;
    if (!child_dst.format("ensure_copy_recursive", dst, "/", entry->d_name)) {
      return kStatusWriteError;
    }
    result = ensure_copy_recursive(child.get(), child_dst.get(), skip_list);
    if (result != kStatusOk) break;
  }
  return result;
}

// Removes the entries of directory `path`; stops at the first failure unless
// `continue_on_failure`. The result of the last entry, or 0; a directory that cannot be opened
// counts as empty.
int remove_entries(const char* path, bool continue_on_failure) {
  Dir dir(opendir(path), closedir);
  if (!dir) {
    log_line("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d", path, 0,
             errno);
    return kStatusOk;
  }
  int result = kStatusOk;
  while (const dirent* entry = readdir(dir.get())) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    PathBuffer child;
    result = child.format("ensure_remove_recursive", path, "/", entry->d_name)
                 ? ensure_remove_recursive(child.get(), false)
                 : kStatusWriteError;
    if (result != kStatusOk && !continue_on_failure) break;
  }
  return result;
}

}  // namespace

void make_owner_writable(const char* path) {
  // A symbolic link has no bits of its own; following it would change a file that may lie
  // outside the installation, while removing or replacing the link never needs its target's bits.
  struct stat info;
  if (lstat(path, &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0) {
    chmod(path, info.st_mode | S_IWUSR);
  }
}

int ensure_remove(const char* path) {
  if (!path_fits("ensure_remove", path)) return kStatusWriteError;
  make_owner_writable(path);
  const int result = std::remove(path);
  if (result != 0) {
    log_line("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, result, errno);
    return result;
  }
  return kStatusOk;
}

int ensure_remove_recursive(const char* path, bool continue_on_failure) {
  if (!path_fits("ensure_remove_recursive", path)) return kStatusWriteError;
  struct stat info;
  const int status = lstat(path, &info);
  if (status != 0) return status;
  if (!S_ISDIR(info.st_mode)) return ensure_remove(path);
  const int result = remove_entries(path, continue_on_failure);
  if (result != kStatusOk) return result;
  make_owner_writable(path);
  const int removed = rmdir(path);
  if (removed != 0) {
    log_line("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d", path,
             removed, errno);
    return removed;
  }
  return kStatusOk;
}

int ensure_parent_dir(const char* path, std::vector<std::string>* created) {
  if (!path_fits("ensure_parent_dir", path)) return kStatusWriteError;
  char copy[kPathBufferSize];
  std::strcpy(copy, path);
  return make_parent_dirs(copy, created);
}

int rename_file(const char* src, const char* dst, bool allow_dirs) {
  const int parents = ensure_parent_dir(dst);
  if (parents != kStatusOk) return parents;
  if (!path_fits("rename_file", src)) return kStatusReadError;
  struct stat info;
  if (stat(src, &info) != 0) {
    log_line("rename_file: failed to read file status info: %s, err: %d", src, errno);
    return kStatusReadError;
  }
  if (!S_ISREG(info.st_mode)) {
    if (allow_dirs && !S_ISDIR(info.st_mode)) {
      log_line("rename_file: path present, but not a file: %s, err: %d", src, errno);
      return kStatusRenameNotFileOrDir;
    }
    log_line("rename_file: proceeding to rename the directory");
  }
  if (exists(dst) && ensure_remove(dst) != kStatusOk) {
    log_line("rename_file: destination file exists and could not be removed: %s", dst);
    return kStatusDestinationNotRemovable;
  }
  if (rename(src, dst) != 0) {
    log_line("rename_file: failed to rename file - src: %s, dst:%s, err: %d", src, dst, errno);
    return kStatusWriteError;
  }
  return kStatusOk;
}

int backup_create(const char* path) {
  PathBuffer backup;
  if (!backup_name("backup_create", path, &backup)) return kStatusWriteError;
  return rename_file(path, backup.get(), false);
}

int backup_restore(const char* path, const char* rel_path) {
  PathBuffer backup;
  if (!backup_name("backup_restore", path, &backup)) return kStatusReadError;
  if (exists(backup.get())) return rename_file(backup.get(), path, false);
  PathBuffer rel_backup;
  if (backup_name("backup_restore", rel_path, &rel_backup)) {
    log_line("backup_restore: backup file doesn't exist: %s", rel_backup.get());
  }
  return kStatusOk;
}

void backup_remove(const char* path) {
  PathBuffer backup;
  if (!backup_name("backup_remove", path, &backup) || !exists(backup.get())) return;
  make_owner_writable(backup.get());
  const int result = std::remove(backup.get());
  if (result != 0) {
    log_line("ensure_remove: failed to remove file: %s, rv: %d, err: %d", backup.get(), result,
             errno);
  }
}

std::FILE* open_and_set_mode(const char* path, const char* fopen_mode, mode_t mode) {
  if (std::strlen(path) >= kPathBufferSize) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  make_owner_writable(path);
  File file(std::fopen(path, fopen_mode), std::fclose);
  // A file that could not be opened keeps its mode; the caller reports fopen's errno.
  if (!file || is_read_only_mode(fopen_mode)) return file.release();
  if (chmod(path, mode) != 0) return nullptr;
  struct stat info;
  if (stat(path, &info) != 0 || info.st_mode != mode) return nullptr;
  return file.release();
}

int ensure_copy_symlink(const char* src, const char* dst) {
  if (!path_fits("ensure_copy_symlink", src) || !path_fits("ensure_copy_symlink", dst)) {
    return kStatusReadError;
  }
  // One byte more than a target may have, to tell a target that fits from one readlink cut.
  char target[kPathBufferSize + 2] = {};
  const ssize_t length = readlink(src, target, kPathBufferSize + 1);
  if (length < 0 || static_cast<std::size_t>(length) > kPathBufferSize) {
    if (length >= 0) errno = ENAMETOOLONG;
    log_line("ensure_copy_symlink: failed to read the link: %s, err: %d", src, errno);
    return kStatusReadError;
  }
  if (symlink(target, dst) != 0) {
    log_line("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", dst,
             target, errno);
    return kStatusReadError;
  }
  return kStatusOk;
}

int ensure_copy(const char* src, const char* dst) {
  if (!path_fits("ensure_copy", src)) return kStatusReadError;
  if (!path_fits("ensure_copy", dst)) return kStatusWriteError;
  struct stat info;
  if (lstat(src, &info) != 0) {
    log_line("ensure_copy: failed to read file status info: %s, err: %d", src, errno);
    return kStatusReadError;
  }
  if (S_ISLNK(info.st_mode)) return ensure_copy_symlink(src, dst);
  // The source is only read: its mode stays as it is, even without the owner-write bit.
  File in(std::fopen(src, "rb"), std::fclose);
  if (!in) {
    log_line("ensure_copy: failed to open the file for reading: %s, err: %d", src, errno);
    return kStatusReadError;
  }
  File out(open_and_set_mode(dst, "wb", info.st_mode), std::fclose);
  if (!out) {
    log_line("ensure_copy: failed to open the file for writing: %s, err: %d", dst, errno);
    return kStatusWriteError;
  }
  const int copied = copy_contents(in.get(), src, out.get(), dst);
  if (copied != kStatusOk) return copied;
  return chmod(dst, info.st_mode);
}

int ensure_copy_recursive(const char* src, const char* dst, const CopySkipList* skip_list) {
  if (!path_fits("ensure_copy_recursive", src)) return kStatusReadError;
  if (!path_fits("ensure_copy_recursive", dst)) return kStatusWriteError;
  struct stat info;
  const int status = lstat(src, &info);
  if (status != 0) {
    log_line("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", src, status, errno);
    return kStatusReadError;
  }
  if (S_ISLNK(info.st_mode)) return ensure_copy_symlink(src, dst);
  if (!S_ISDIR(info.st_mode)) return ensure_copy(src, dst);
  const int made = mkdir(dst, info.st_mode);
  if (made != 0 && errno != EEXIST) {
    log_line("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
             src, made, errno);
    return kStatusWriteError;
  }
  return copy_entries(src, dst, skip_list, made);
}
