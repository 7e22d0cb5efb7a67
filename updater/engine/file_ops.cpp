#include "engine/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

namespace {

FailureReporter failure_reporter = nullptr;

// Reports one failure of the layer as a line through the reporter that the engine set.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
  if (failure_reporter == nullptr) return;
  char line[2 * kPathBufferSize + 256];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  failure_reporter(line);
}

// Reports the failure of one call on one path, with errno as the call left it, in the one shape
// "<operation>: <what failed>: <path>, err: <errno>"; with the call's result `rv` when given,
// "<operation>: <what failed>: <path>, rv: <rv>, err: <errno>".
void report_failure(const char* operation, const char* what, const char* path) {
  report("%s: %s: %s, err: %d", operation, what, path, errno);
}
void report_failure(const char* operation, const char* what, const char* path, int rv) {
  const int error = errno;
  report("%s: %s: %s, rv: %d, err: %d", operation, what, path, rv, error);
}

constexpr std::size_t kCopyBufferSize = 32768;
constexpr mode_t kDirMode = 0755;
// Attempts to lock a directory whose path keeps naming another one before the lock is granted.
constexpr int kLockAttempts = 8;

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

UpdateStatus walk_entry(const std::string& path, const struct stat& info, dev_t device,
                        const TreeVisitor& visit);

// Walks the entries of the directory `path`, then visits the directory itself; a directory on
// another file system is visited without being entered.
UpdateStatus walk_directory(const std::string& path, dev_t device, const TreeVisitor& visit) {
  UpdateStatus result = kStatusOk;
  const UpdateStatus listed = for_each_entry(path.c_str(), [&](const char* name) {
    const std::string child = file_names::entry_of(path, name);
    struct stat info;
    if (lstat(child.c_str(), &info) != 0) {
      if (errno == ENOENT) return true;  // gone meanwhile: nothing to visit
      report_failure("walk_tree", "failed to read status info", child.c_str());
      result = kStatusRemovalWalkFailed;
      return false;
    }
    result = walk_entry(child, info, device, visit);
    return result == kStatusOk;
  });
  if (listed != kStatusOk) {
    if (errno == ENOENT) return kStatusOk;  // gone meanwhile: nothing to visit
    report_failure("walk_tree", "failed to read the directory", path.c_str());
    return kStatusRemovalWalkFailed;
  }
  return result != kStatusOk ? result : visit(path, TreeEntryKind::kDirectory);
}

UpdateStatus walk_entry(const std::string& path, const struct stat& info, dev_t device,
                        const TreeVisitor& visit) {
  if (S_ISDIR(info.st_mode)) {
    if (info.st_dev != device) return visit(path, TreeEntryKind::kDirectory);
    return walk_directory(path, device, visit);
  }
  return visit(path, S_ISREG(info.st_mode) ? TreeEntryKind::kFile : TreeEntryKind::kOther);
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
UpdateStatus make_parent_dirs(char* path) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return kStatusOk;
  *slash = '\0';
  UpdateStatus result = make_parent_dirs(path);
  if (result == kStatusOk && *path != '\0' && mkdir(path, kDirMode) != 0) {
    if (errno != EEXIST) {
      report_failure("ensure_parent_dir", "failed to create directory", path);
      result = kStatusWriteError;
    }
  }
  *slash = '/';
  return result;
}

// `fopen_mode` with "e" added: no stream of the updater's outlives the exec of the callback.
std::string close_on_exec(const char* fopen_mode) { return std::string(fopen_mode) + "e"; }

bool is_read_only_mode(const char* fopen_mode) {
  return fopen_mode[0] == 'r' && fopen_mode[1] != '+' && std::strcmp(fopen_mode, "rb+") != 0;
}

// Copies what is left of `in` into `out` as copy_rest does, reporting a failure with the names
// of both files.
UpdateStatus copy_contents(std::FILE* in, const char* src, std::FILE* out, const char* dst) {
  const UpdateStatus copied = copy_rest(in, out);
  if (copied == kStatusReadError) {
    report_failure("ensure_copy", "failed to read the file", src);
  } else if (copied == kStatusCopyWriteFailed) {
    report_failure("ensure_copy", "failed to write the file", dst);
  }
  return copied;
}

// A FIFO of the copied tree is made anew at `dst` with its mode; nothing is ever read from it.
UpdateStatus copy_fifo(const char* src, const char* dst, mode_t mode) {
  if (mkfifo(dst, mode & 07777) == 0 && chmod(dst, mode & 07777) == 0) return kStatusOk;
  report("ensure_copy: failed to make the FIFO: %s (a copy of %s), err: %d", dst, src, errno);
  return kStatusWriteError;
}

// Copies the entries of directory `src` into directory `dst`, leaving out those on the skip
// list. `mkdir_result` is the result of creating dst, which an open failure reports.
UpdateStatus copy_entries(const char* src, const char* dst, const CopySkipList* skip_list,
                          int mkdir_result) {
  UpdateStatus result = kStatusOk;
  const UpdateStatus listed = for_each_entry(src, [&](const char* name) {
    std::optional<FsPath> child = FsPath::join("ensure_copy_recursive", src, name);
    if (!child) {
      result = kStatusReadError;
      return false;
    }
    if (on_skip_list(skip_list, child->c_str())) return true;
    std::optional<FsPath> child_dst = FsPath::join("ensure_copy_recursive", dst, name);
    result = child_dst ? ensure_copy_recursive(child->c_str(), child_dst->c_str(), skip_list)
                       : kStatusWriteError;
    return result == kStatusOk;
  });
  if (listed != kStatusOk) {
    report_failure("ensure_copy_recursive", "path is not a directory", src, mkdir_result);
    return kStatusReadError;
  }
  return result;
}

// Removes the entries of directory `path`; stops at the first failure unless
// `continue_on_failure`. The result of the last entry, or 0; a directory that cannot be opened
// counts as empty (its own removal then fails).
UpdateStatus remove_entries(const char* path, bool continue_on_failure) {
  UpdateStatus result = kStatusOk;
  const UpdateStatus listed = for_each_entry(path, [&](const char* name) {
    std::optional<FsPath> child = FsPath::join("ensure_remove_recursive", path, name);
    result = child ? ensure_remove_recursive(child->c_str(), false) : kStatusWriteError;
    return result == kStatusOk || continue_on_failure;
  });
  if (listed != kStatusOk) {
    report_failure("ensure_remove_recursive", "unable to open directory", path, 0);
  }
  return result;
}

// Writes `bytes` to a new file `path` (replacing one of that name) and flushes it to the disk.
// False with errno set when any step fails.
bool write_new_file_durably(const char* path, std::string_view bytes) {
  Descriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return false;
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = write(file.get(), next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return fsync(file.get()) == 0;
}

// fsync of the directory `path`; false with errno set when it fails.
bool flush_directory(const char* path) {
  Descriptor dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && fsync(dir.get()) == 0;
}

// `rel` without its last component ("" for a name of the base itself).
std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

void set_failure_reporter(FailureReporter reporter) { failure_reporter = reporter; }

bool lies_at_or_below(std::string_view path, std::string_view dir) {
  if (dir.empty() || dir == "/") return true;
  return path.substr(0, dir.size()) == dir &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

UpdateStatus for_each_entry(const char* dir, const std::function<bool(const char* name)>& visit) {
  Dir entries(opendir(dir), closedir);
  if (!entries) return kStatusReadError;
  while (const dirent* entry = readdir(entries.get())) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (!visit(entry->d_name)) break;
  }
  return kStatusOk;
}

UpdateStatus walk_tree_deepest_first(const char* root, const TreeVisitor& visit) {
  struct stat info;
  if (lstat(root, &info) != 0) {
    if (errno == ENOENT) return kStatusOk;
    report_failure("walk_tree", "failed to read status info", root);
    return kStatusRemovalWalkFailed;
  }
  return walk_entry(root, info, info.st_dev, visit);
}

// ---- Paths

std::optional<FsPath> FsPath::make(const char* operation, std::string text) {
  if (fits(text)) return FsPath(std::move(text));
  report("%s: path too long: %s", operation, text.c_str());
  return std::nullopt;
}

std::optional<FsPath> FsPath::join(const char* operation, std::string_view dir,
                                   std::string_view name) {
  std::string text;
  text.reserve(dir.size() + 1 + name.size());
  text.append(dir).append("/").append(name);
  return make(operation, std::move(text));
}

// ---- Questions

bool path_exists(const char* path) { return access(path, F_OK) == 0; }

bool entry_exists(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0;
}

bool is_directory(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

UpdateStatus status_of(const char* path, struct stat* info) {
  return stat(path, info) == 0 ? kStatusOk : kStatusReadError;
}

UpdateStatus stream_status(std::FILE* stream, struct stat* info) {
  return fstat(fileno(stream), info) == 0 ? kStatusOk : kStatusReadError;
}

std::string holding_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

UpdateResult<FileIdentity> identity_of(const char* path) {
  struct stat info;
  if (lstat(path, &info) != 0) return kStatusReadError;
  const std::int64_t modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return FileIdentity{info.st_ino, info.st_size, modified_ns, info.st_mode};
}

UpdateResult<DirectoryIdentity> directory_identity(const char* path) {
  struct statx info;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0 ||
      !(info.stx_mask & STATX_INO)) {
    return kStatusReadError;
  }
  const std::int64_t born_ns =
      (info.stx_mask & STATX_BTIME) != 0
          ? static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec
          : 0;
  return DirectoryIdentity{static_cast<ino_t>(info.stx_ino), born_ns};
}

bool is_writable(const char* path) { return access(path, W_OK) == 0; }

UpdateResult<std::string> canonical_path(const std::string& path) {
  std::string existing = path;
  std::string missing;  // the components below `existing`, each after a "/"
  for (;;) {
    char resolved[PATH_MAX];
    if (realpath(existing.c_str(), resolved) != nullptr) {
      std::string canonical = resolved;
      if (!missing.empty()) {
        // realpath failed on the first missing component: when something is there, it is a
        // link whose target is missing, and where it leads cannot be told.
        const std::size_t next = missing.find('/', 1);
        if (entry_exists((canonical + missing.substr(0, next)).c_str())) {
          errno = ENOENT;
          return kStatusReadError;
        }
        for (std::size_t at = 0; at < missing.size(); ++at) {
          if (missing[at] != '/' || canonical.back() != '/') canonical += missing[at];
        }
      }
      return canonical;
    }
    const std::size_t slash = existing.rfind('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) return kStatusReadError;
    missing.insert(0, existing, slash);
    existing.resize(slash);
  }
}

bool stays_beneath(const char* operation, const char* base, std::string_view rel,
                   bool follow_last) {
  // The directories of the process state name the root as the empty text.
  const UpdateResult<std::string> root = canonical_path(*base != '\0' ? base : "/");
  const std::string_view checked = follow_last ? rel : parent_of(rel);
  const UpdateResult<std::string> target =
      root ? canonical_path(file_names::entry_of(base, checked)) : root;
  if (root && !target && errno == ENOTDIR) return true;  // a file in the way fails on its own
  if (root && target && lies_at_or_below(target.value(), root.value())) return true;
  if (!root || !target) {
    report("%s: failed to resolve path beneath %s: %.*s, err: %d", operation, base,
             static_cast<int>(rel.size()), rel.data(), errno);
  } else {
    report("%s: path leads outside %s: %.*s", operation, base, static_cast<int>(rel.size()),
             rel.data());
  }
  return false;
}

// ---- Streams and whole files

UpdateResult<FileStream> open_regular_for_reading(const char* path, bool follow_link) {
  // Looked at before it is opened, since opening a device can already do something; opened
  // without waiting and looked at again, in case something else took the name meanwhile.
  struct stat info;
  if ((follow_link ? stat(path, &info) : lstat(path, &info)) != 0) return kStatusReadError;
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return kStatusReadError;
  }
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  Descriptor file(S_ISREG(info.st_mode) ? open(path, flags) : -1);
  if (file.valid() && (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    errno = EINVAL;
    return kStatusReadError;
  }
  if (!file.valid()) {
    if (!S_ISREG(info.st_mode)) errno = EINVAL;
    return kStatusReadError;
  }
  const int status_flags = fcntl(file.get(), F_GETFL);
  if (status_flags < 0 || fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return kStatusReadError;
  }
  std::FILE* stream = fdopen(file.get(), "rb");
  if (stream == nullptr) return kStatusReadError;
  file.release();
  return FileStream(stream);
}

UpdateResult<FileStream> open_stream(const char* path, const char* fopen_mode) {
  FileStream stream(std::fopen(path, close_on_exec(fopen_mode).c_str()));
  if (stream) return stream;
  return is_read_only_mode(fopen_mode) ? kStatusReadError : kStatusWriteError;
}

UpdateResult<FileStream> open_temporary_stream() {
  FileStream stream(std::tmpfile());
  // tmpfile has no close-on-exec mode; set it before the callback could ever be started.
  if (!stream || fcntl(fileno(stream.get()), F_SETFD, FD_CLOEXEC) != 0) return kStatusWriteError;
  return stream;
}

UpdateResult<FileStream> create_file(const char* path, mode_t mode) {
  Descriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return kStatusWriteError;
  std::FILE* stream = fdopen(file.get(), "wb");
  if (stream == nullptr) return kStatusWriteError;
  file.release();
  return FileStream(stream);
}

UpdateStatus write_all(std::FILE* stream, const void* bytes, std::size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const std::size_t written = std::fwrite(next, 1, size, stream);
    if (written == 0) return kStatusWriteError;
    next += written;
    size -= written;
  }
  return kStatusOk;
}

UpdateStatus read_exact(std::FILE* stream, void* bytes, std::size_t size) {
  return std::fread(bytes, 1, size, stream) == size ? kStatusOk : kStatusReadError;
}

UpdateStatus copy_rest(std::FILE* in, std::FILE* out) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) return kStatusBufferNoMemory;
  while (!std::feof(in)) {
    const std::size_t read = std::fread(buffer.get(), 1, kCopyBufferSize, in);
    if (std::ferror(in)) return kStatusReadError;
    if (write_all(out, buffer.get(), read) != kStatusOk) return kStatusCopyWriteFailed;
  }
  // Bytes still buffered that cannot be written are a failed write too, not a shorter copy.
  return std::fflush(out) == 0 ? kStatusOk : kStatusCopyWriteFailed;
}

UpdateStatus rewind_stream(std::FILE* stream) {
  if (std::fflush(stream) != 0) return kStatusWriteError;
  std::rewind(stream);
  return kStatusOk;
}

UpdateStatus written_length(std::FILE* stream, off_t* length) {
  if (std::fflush(stream) != 0) return kStatusWriteError;
  *length = ftello(stream);
  return *length < 0 ? kStatusReadError : kStatusOk;
}

UpdateStatus close_stream(FileStream stream) {
  const bool flushed = std::fflush(stream.get()) == 0;
  const bool closed = std::fclose(stream.release()) == 0;
  return flushed && closed ? kStatusOk : kStatusWriteError;
}

UpdateResult<WholeFile> read_whole_file(const char* path, ReadStage* failed_at) {
  ReadStage ignored;
  ReadStage& stage = failed_at != nullptr ? *failed_at : ignored;
  // Not blocking on open: a FIFO would otherwise wait for a writer before fstat could refuse it.
  Descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  stage = ReadStage::kOpen;
  if (!file.valid()) return kStatusReadError;
  stage = ReadStage::kStatus;
  if (fstat(file.get(), &info) != 0) return kStatusReadError;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return kStatusReadError;
  }
  stage = ReadStage::kRead;
  WholeFile whole;
  whole.size = static_cast<std::size_t>(info.st_size);
  whole.text.reset(new (std::nothrow) char[whole.size + 1]);
  if (!whole.text) return kStatusBufferNoMemory;
  std::size_t done = 0;
  while (done < whole.size) {
    const ssize_t got = read(file.get(), whole.text.get() + done, whole.size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kStatusReadError;
    if (got == 0) {
      errno = 0;  // the file shrank while it was read
      return kStatusReadError;
    }
    done += static_cast<std::size_t>(got);
  }
  whole.text[whole.size] = '\0';
  return whole;
}

// ---- Removing

void make_owner_writable(const char* path) {
  // A symbolic link has no bits of its own; following it would change a file that may lie
  // outside the installation, while removing or replacing the link never needs its target's bits.
  struct stat info;
  if (lstat(path, &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0) {
    chmod(path, info.st_mode | S_IWUSR);
  }
}

UpdateStatus ensure_remove(const char* path) {
  if (!FsPath::make("ensure_remove", path)) return kStatusWriteError;
  const int result = std::remove(path);
  if (result != 0) {
    report_failure("ensure_remove", "failed to remove file", path, result);
    return kStatusSystemCallFailed;
  }
  return kStatusOk;
}

UpdateStatus ensure_remove_recursive(const char* path, bool continue_on_failure) {
  if (!FsPath::make("ensure_remove_recursive", path)) return kStatusWriteError;
  struct stat info;
  if (lstat(path, &info) != 0) return kStatusSystemCallFailed;
  if (!S_ISDIR(info.st_mode)) return ensure_remove(path);
  const UpdateStatus result = remove_entries(path, continue_on_failure);
  if (result != kStatusOk) return result;
  make_owner_writable(path);
  const int removed = rmdir(path);
  if (removed != 0) {
    report_failure("ensure_remove_recursive", "unable to remove directory", path, removed);
    return kStatusSystemCallFailed;
  }
  return kStatusOk;
}

void clean_up_tree(const char* path) {
  ignore_status(ensure_remove_recursive(path, false),
                "logged by the removal; what is left is only a leftover");
}

UpdateStatus remove_file(const char* path) {
  return unlink(path) == 0 ? kStatusOk : kStatusSystemCallFailed;
}

UpdateStatus remove_directory(const char* path) {
  return rmdir(path) == 0 ? kStatusOk : kStatusSystemCallFailed;
}

// ---- Creating directories

UpdateStatus make_directory(const char* path) {
  if (mkdir(path, kDirMode) == 0) return kStatusOk;
  const int error = errno;
  struct stat info;
  if (error == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return kStatusOk;
  errno = error;
  return kStatusWriteError;
}

UpdateStatus ensure_parent_dir(const char* path) {
  std::optional<FsPath> copy = FsPath::make("ensure_parent_dir", path);
  if (!copy) return kStatusWriteError;
  std::string text = copy->str();
  return make_parent_dirs(text.data());
}

// ---- Renaming and backups

UpdateStatus rename_file(const char* src, const char* dst, bool allow_dirs) {
  const UpdateStatus parents = ensure_parent_dir(dst);
  if (parents != kStatusOk) return parents;
  if (!FsPath::make("rename_file", src)) return kStatusReadError;
  struct stat info;
  if (lstat(src, &info) != 0) {
    report_failure("rename_file", "failed to read file status info", src);
    return kStatusReadError;
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    if (allow_dirs && !S_ISDIR(info.st_mode)) {
      report_failure("rename_file", "path present, but not a file", src);
      return kStatusRenameNotFileOrDir;
    }
    report("rename_file: proceeding to rename the directory");
  }
  if (entry_exists(dst) && ensure_remove(dst) != kStatusOk) {
    report("rename_file: destination file exists and could not be removed: %s", dst);
    return kStatusDestinationNotRemovable;
  }
  if (rename(src, dst) != 0) {
    report("rename_file: failed to rename file - src: %s, dst:%s, err: %d", src, dst, errno);
    return kStatusWriteError;
  }
  return kStatusOk;
}

UpdateStatus move_path(const char* src, const char* dst) {
  return rename(src, dst) == 0 ? kStatusOk : kStatusWriteError;
}

UpdateStatus move_path_no_replace(const char* src, const char* dst) {
  return renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0 ? kStatusOk
                                                                        : kStatusWriteError;
}

UpdateStatus exchange_paths(const char* a, const char* b) {
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return kStatusOk;
  const int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    report("exchange_paths: the file system cannot swap %s and %s in one step, err: %d", a, b,
             error);
  } else {
    report("exchange_paths: failed to swap %s and %s, err: %d", a, b, error);
  }
  return kStatusWriteError;
}

std::optional<FsPath> backup_path(const char* operation, const char* path) {
  return FsPath::make(operation, file_names::backup_of(path));
}

UpdateStatus backup_create(const char* path) {
  std::optional<FsPath> backup = backup_path("backup_create", path);
  if (!backup) return kStatusWriteError;
  return rename_file(path, backup->c_str(), false);
}

// ---- Writing and copying files

UpdateResult<FileStream> open_and_set_mode(const char* path, const char* fopen_mode, mode_t mode) {
  const UpdateStatus failed = is_read_only_mode(fopen_mode) ? kStatusReadError : kStatusWriteError;
  if (!FsPath::fits(path)) {
    errno = ENAMETOOLONG;
    return failed;
  }
  make_owner_writable(path);
  FileStream file(std::fopen(path, close_on_exec(fopen_mode).c_str()));
  // A file that could not be opened keeps its mode; the caller reports fopen's errno.
  if (!file) return failed;
  if (is_read_only_mode(fopen_mode)) return file;
  if (chmod(path, mode) != 0) return failed;
  struct stat info;
  if (stat(path, &info) != 0 || info.st_mode != mode) return failed;
  return file;
}

void reserve_space(std::FILE* stream, off_t length) {
  if (posix_fallocate(fileno(stream), 0, length) != 0) {
    // Only a reservation: writing reports what really fails.
  }
}

UpdateStatus ensure_copy_symlink(const char* src, const char* dst) {
  if (!FsPath::make("ensure_copy_symlink", src)) return kStatusReadError;
  if (!FsPath::make("ensure_copy_symlink", dst)) return kStatusWriteError;
  // One byte more than a target may have, to tell a target that fits from one readlink cut.
  char target[kPathBufferSize + 2] = {};
  const ssize_t length = readlink(src, target, kPathBufferSize + 1);
  if (length < 0 || static_cast<std::size_t>(length) > kPathBufferSize) {
    if (length >= 0) errno = ENAMETOOLONG;
    report_failure("ensure_copy_symlink", "failed to read the link", src);
    return kStatusReadError;
  }
  if (symlink(target, dst) != 0) {
    report("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", dst,
           target, errno);
    return kStatusWriteError;
  }
  return kStatusOk;
}

UpdateStatus ensure_copy(const char* src, const char* dst) {
  if (!FsPath::make("ensure_copy", src)) return kStatusReadError;
  if (!FsPath::make("ensure_copy", dst)) return kStatusWriteError;
  struct stat info;
  if (lstat(src, &info) != 0) {
    report_failure("ensure_copy", "failed to read file status info", src);
    return kStatusReadError;
  }
  if (S_ISLNK(info.st_mode)) return ensure_copy_symlink(src, dst);
  if (S_ISFIFO(info.st_mode)) return copy_fifo(src, dst, info.st_mode);
  if (!S_ISREG(info.st_mode)) {
    report("ensure_copy: not a regular file, link or FIFO: %s", src);
    return kStatusReadError;
  }
  // The source is only read: its mode stays as it is, even without the owner-write bit. A
  // special file is refused here too, never opened (it could make the copy wait for ever).
  const UpdateResult<FileStream> in = open_regular_for_reading(src, false);
  if (!in) {
    report_failure("ensure_copy", "failed to open the file for reading", src);
    return in.status();
  }
  const UpdateResult<FileStream> out = open_and_set_mode(dst, "wb", info.st_mode);
  if (!out) {
    report_failure("ensure_copy", "failed to open the file for writing", dst);
    return out.status();
  }
  const UpdateStatus copied = copy_contents(in->get(), src, out->get(), dst);
  if (copied != kStatusOk) return copied;
  return chmod(dst, info.st_mode) == 0 ? kStatusOk : kStatusSystemCallFailed;
}

UpdateStatus ensure_copy_recursive(const char* src, const char* dst,
                                   const CopySkipList* skip_list) {
  if (!FsPath::make("ensure_copy_recursive", src)) return kStatusReadError;
  if (!FsPath::make("ensure_copy_recursive", dst)) return kStatusWriteError;
  struct stat info;
  const int status = lstat(src, &info);
  if (status != 0) {
    report_failure("ensure_copy_recursive", "path doesn't exist", src, status);
    return kStatusReadError;
  }
  if (S_ISLNK(info.st_mode)) return ensure_copy_symlink(src, dst);
  if (!S_ISDIR(info.st_mode)) return ensure_copy(src, dst);
  const int made = mkdir(dst, info.st_mode);
  if (made != 0 && errno != EEXIST) {
    report_failure("ensure_copy_recursive", "could not create destination directory", src, made);
    return kStatusWriteError;
  }
  return copy_entries(src, dst, skip_list, made);
}

// ---- Reaching the disk

UpdateStatus replace_file_durably(const char* path, std::string_view bytes) {
  const std::string pending = file_names::pending_of(path);
  if (!FsPath::fits(pending)) {
    errno = ENAMETOOLONG;
    return kStatusWriteError;
  }
  if (!write_new_file_durably(pending.c_str(), bytes) || rename(pending.c_str(), path) != 0) {
    const int error = errno;
    unlink(pending.c_str());
    errno = error;
    return kStatusWriteError;
  }
  return flush_directory(holding_dir(path).c_str()) ? kStatusOk : kStatusWriteError;
}

UpdateStatus sync_filesystem(const char* path) {
  Descriptor any(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (any.valid() && syncfs(any.get()) == 0) return kStatusOk;
  report("sync_filesystem: failed to flush the file system of %s, err: %d", path, errno);
  return kStatusWriteError;
}

UpdateStatus sync_directory(const char* path) {
  if (flush_directory(path)) return kStatusOk;
  report_failure("sync_directory", "failed to flush directory", path);
  return kStatusWriteError;
}

// ---- Locking

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

DirectoryLock::Outcome DirectoryLock::acquire(const char* path) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Outcome::kFailed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return error == EWOULDBLOCK ? Outcome::kBusy : Outcome::kFailed;
    }
    // The path may have come to name another directory (a swap) between open and flock; the
    // lock then guards a tree that no longer sits there, so lock what the path names now.
    struct stat locked;
    struct stat named;
    if (fstat(fd, &locked) == 0 && stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      if (fd_ >= 0) close(fd_);
      fd_ = fd;
      return Outcome::kLocked;
    }
    close(fd);
  }
  errno = EBUSY;
  return Outcome::kBusy;
}
