// The update engine's one layer over the file system. Every file-system call of the engine goes
// through the functions here, so that each failure is reported under the operation's own name
// and mapped to a status code (archive/update_status.hpp) in one place, and so that what must
// reach the disk does. The layer knows nothing of the run's log: it reports each failure as one
// line through the reporter that the engine installs (set_failure_reporter).
//
// Paths are NUL-terminated byte strings. A path that an operation is given or builds ("%s/%s",
// backup names) must fit a path buffer (engine/path_limit.hpp; FsPath); a longer one is refused
// (6 for what is read, 7 for what is written), never cut short. Directories are created with
// mode 0755.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/update_status.hpp"
#include "engine/file_names.hpp"
#include "engine/path_limit.hpp"

// ---- Reporting -------------------------------------------------------------------------------

// Receives one line for each failure of the layer, "<operation>: <what failed>". Until one is
// set the lines are dropped.
using FailureReporter = void (*)(const char* line);
void set_failure_reporter(FailureReporter reporter);

// ---- Paths -----------------------------------------------------------------------------------

// A path that fits the updater's path buffers: at most 1023 characters. The one place that
// knows the limit: code that builds a path asks it.
class FsPath {
 public:
  // Whether `text` fits as a path.
  static bool fits(std::string_view text) { return text.size() < kPathBufferSize; }
  // `text` as a path, or nothing after logging "<operation>: path too long: <text>".
  static std::optional<FsPath> make(const char* operation, std::string text);
  // "<dir>/<name>", refused in the same way.
  static std::optional<FsPath> join(const char* operation, std::string_view dir,
                                    std::string_view name);

  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  explicit FsPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// ---- Questions about a path ------------------------------------------------------------------

// Whether anything exists at `path`, following symbolic links.
bool path_exists(const char* path);

// Whether an entry exists at `path` itself; a dangling symbolic link counts.
bool entry_exists(const char* path);

// Whether `path` itself is a directory (a link to one is not).
bool is_directory(const char* path);

// stat of `path`, following links. 0, or 6 with errno set (not reported).
UpdateStatus status_of(const char* path, struct stat* info);

// fstat of an open stream. 0, or 6 with errno set (not reported).
UpdateStatus stream_status(std::FILE* stream, struct stat* info);

// The folder that holds `path`: the text before its last "/", "/" for an entry of the root, or
// "." without any "/".
std::string holding_dir(const std::string& path);

// What tells the entry at `path` itself (a link is not followed) from another: its inode, size,
// modification time and mode. The device number is left out, since the same file system can
// come back under another one (another loop device, an overlay mounted again); a copy that keeps
// modification times (cp -a) keeps everything but the inode.
struct FileIdentity {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  mode_t mode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// 6 with errno set when `path` cannot be examined (not reported).
UpdateResult<FileIdentity> identity_of(const char* path);

// What tells a directory from a copy of it, or from one made later at the same path: its inode
// and its birth time (0 where the file system keeps none). Both survive a remount.
struct DirectoryIdentity {
  ino_t inode = 0;
  std::int64_t born_ns = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};
// 6 with errno set when `path` cannot be examined (not reported).
UpdateResult<DirectoryIdentity> directory_identity(const char* path);

// Whether the absolute path `path` is `dir` or lies below it, compared as text component by
// component: "/opt/app/x" lies below "/opt/app", "/opt/apps" does not. The root may be written
// "/" or as the empty text.
bool lies_at_or_below(std::string_view path, std::string_view dir);

// Whether the caller may write `path` (a directory: create and delete entries in it). False
// with errno set when not.
bool is_writable(const char* path);

// `path` with every symbolic link of the part that exists resolved and ".", ".." and repeated
// "/" taken out (realpath); the components that do not exist yet follow as they are written.
// 6, with errno set, when it cannot be resolved, or when a link on the way leads to nothing
// (where it would lead cannot be told).
UpdateResult<std::string> canonical_path(const std::string& path);

// Whether `rel` (relative, without "..") stays beneath the folder `base` as it is resolved:
// every symbolic link on its way, and the last component too when `follow_last`, must lead to a
// place beneath `base` (a link that stays inside is followed, absolute or not). Components that
// do not exist yet are not looked at: the run creates them as folders beneath what exists. False,
// logged as "<operation>: path leads outside <base>: <rel>", when a link leads out, or when the
// path cannot be resolved safely (a link that leads to nothing).
bool stays_beneath(const char* operation, const char* base, std::string_view rel,
                   bool follow_last);

// ---- Streams and whole files -----------------------------------------------------------------

struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using FileStream = std::unique_ptr<std::FILE, StreamCloser>;

// fopen, close-on-exec. 6 for a reading mode, 7 for a writing one, with errno set.
UpdateResult<FileStream> open_stream(const char* path, const char* fopen_mode);

// Opens a regular file for reading, following a symbolic link at `path` only when
// `follow_link`. Anything else (a FIFO, a device, a folder) is refused without waiting for it:
// 6 with errno EINVAL (ELOOP for a link that is not followed); 6 with errno set for any other
// failure.
UpdateResult<FileStream> open_regular_for_reading(const char* path, bool follow_link);

// An anonymous temporary file, close-on-exec, deleted when closed; 7 when none can be made.
UpdateResult<FileStream> open_temporary_stream();

// Creates or truncates the regular file `path` for writing, with the permission bits `mode`
// (filtered by the creation mask) when it is created; a symbolic link at `path` is refused
// (ELOOP), never written through. 7 with errno set.
UpdateResult<FileStream> create_file(const char* path, mode_t mode);

// Writes all `size` bytes, repeating partial writes. 0, or 7 when a write writes nothing.
UpdateStatus write_all(std::FILE* stream, const void* bytes, std::size_t size);

// Reads exactly `size` bytes. 0, or 6 when the stream ends or fails first.
UpdateStatus read_exact(std::FILE* stream, void* bytes, std::size_t size);

// Copies what is left of `in` into `out` and flushes `out`, reporting nothing (the run's log
// copies itself with it): 0, 6 (read error), 13 (no buffer) or 61 (write error).
UpdateStatus copy_rest(std::FILE* in, std::FILE* out);

// Flushes a written stream and goes back to its start, to read what was written. 0 or 7.
UpdateStatus rewind_stream(std::FILE* stream);

// Flushes a written stream and tells its position: how many bytes it holds when it was written
// from the start. 0, 6 or 7.
UpdateStatus written_length(std::FILE* stream, off_t* length);

// Flushes and closes a written stream. 0, or 7 when buffered bytes could not be written or the
// close failed (the bytes are then not all on the file).
UpdateStatus close_stream(FileStream stream);

// The bytes of a whole file, with a NUL after them.
struct WholeFile {
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
};

// Where reading a whole file stopped, for the caller's words on it.
enum class ReadStage { kOpen, kStatus, kRead };

// Reads a regular file whole. Anything else (a directory, a FIFO, a device) is refused at
// kStatus without being read, so that nothing can make the read wait. 6 with errno set (0 when
// the file ended early), or 13 without memory for it; `*failed_at` then says where, when given.
UpdateResult<WholeFile> read_whole_file(const char* path, ReadStage* failed_at = nullptr);

// ---- Walking directories ---------------------------------------------------------------------

// Calls visit(name) for each entry of the directory `dir` but "." and "..", in the order the
// directory lists them, until visit returns false. 0, or 6 with errno set when `dir` cannot be
// opened (not reported).
UpdateStatus for_each_entry(const char* dir, const std::function<bool(const char* name)>& visit);

// What a tree walk meets: a regular file, a directory, or anything else (a symbolic link, a FIFO,
// a socket, a device), which is never followed or opened.
enum class TreeEntryKind { kFile, kDirectory, kOther };
using TreeVisitor = std::function<UpdateStatus(const std::string& path, TreeEntryKind kind)>;

// Visits every entry of the tree at `root`, the root included, deepest first: the entries of a
// directory before the directory. Links are not followed, and a directory on another file system
// is visited but not entered. A missing root visits nothing. 0, the first non-zero status that
// visit returns (which ends the walk), or 42 when an entry cannot be examined or a directory
// cannot be read (reported).
UpdateStatus walk_tree_deepest_first(const char* root, const TreeVisitor& visit);

// ---- Removing --------------------------------------------------------------------------------

// Adds the owner-write bit (0200) when it is clear. A symbolic link is left alone and never
// followed. Failures ignored.
void make_owner_writable(const char* path);

// Removes the path (a file, a link or an empty directory; a link, never its target). The file's
// own mode is left alone: unlinking needs none of its bits, and another hard link to it keeps
// its mode. 0, or the failed call's result (-1).
UpdateStatus ensure_remove(const char* path);

// Removes a tree without following symbolic links. With `continue_on_failure` the top level
// goes on past an entry that cannot be removed (children never do). 0, -1, or 7 for a path that
// does not fit; a missing path returns -1 without a report; a directory that cannot be opened is
// reported and taken as empty, so its own removal then fails with -1 unless it is empty.
UpdateStatus ensure_remove_recursive(const char* path, bool continue_on_failure);

// ensure_remove_recursive stopping at the first failure, for a clean-up whose failure only
// leaves something behind: the removal has logged it, and the caller goes on.
void clean_up_tree(const char* path);

// unlink of a file or link, not reported: 0, or -1 with errno set (callers that care say in their
// own words what could not be removed).
UpdateStatus remove_file(const char* path);

// rmdir of an empty directory: 0, or -1 with errno set (callers log it in their own words).
UpdateStatus remove_directory(const char* path);

// ---- Creating directories --------------------------------------------------------------------

// Creates the directory `path` with mode 0755 unless a directory is there. 0, or 7 with errno
// set when it cannot (not reported).
UpdateStatus make_directory(const char* path);

// Creates every missing directory above the last "/" of `path`, from the root down. 0 or 7.
UpdateStatus ensure_parent_dir(const char* path);

// ---- Renaming and backups --------------------------------------------------------------------

// Renames `src` to `dst` after creating dst's parents and removing an existing dst (a file, a
// link or an empty directory). A symbolic link at `src` is renamed itself, never followed. Else
// `src` may be a regular file or a directory; `allow_dirs` only decides whether anything else (a
// FIFO, a socket) is refused with 48 (set) or renamed too (clear). 0, 6, 7, 48 or 62.
UpdateStatus rename_file(const char* src, const char* dst, bool allow_dirs);

// rename(2) of `src` over `dst` without anything else: 0, or 7 with errno set (not reported).
UpdateStatus move_path(const char* src, const char* dst);

// rename(2) of `src` to `dst` that fails (errno EEXIST) rather than replace anything at `dst`:
// 0, or 7 with errno set (not reported).
UpdateStatus move_path_no_replace(const char* src, const char* dst);

// Swaps the entries at `a` and `b` in one step, so that each path names a whole tree at every
// instant. 0, or 7 after logging (also where the file system cannot swap: then nothing moved).
UpdateStatus exchange_paths(const char* a, const char* b);

// The backup name of `path` ("%s.qel-backup"), or nothing when it would not fit.
std::optional<FsPath> backup_path(const char* operation, const char* path);

// Moves `path` to its backup name. As rename_file.
UpdateStatus backup_create(const char* path);

// ---- Writing and copying files ---------------------------------------------------------------

// Opens `path` with fopen_mode; for a writing mode also forces the complete mode `mode` (as
// stat reports it) on the file and checks it. The open stream, or 6 for a reading mode and 7
// for a writing one (errno set).
UpdateResult<FileStream> open_and_set_mode(const char* path, const char* fopen_mode, mode_t mode);

// Reserves `length` bytes for the open file from offset 0; only a hint, so failures are ignored.
void reserve_space(std::FILE* stream, off_t length);

// Copies a file with the source's mode: a symbolic link as a link, a FIFO as a new FIFO; a
// socket or a device is refused (6, logged), never opened. 0, -1, 6, 7, 13 or 61.
UpdateStatus ensure_copy(const char* src, const char* dst);

// Creates a symbolic link `dst` with the target of the link `src`. 0, 6 (the link cannot be
// read) or 7 (the new link cannot be made).
UpdateStatus ensure_copy_symlink(const char* src, const char* dst);

// Entries that a recursive copy leaves out: full source paths, compared without regard to case.
struct CopySkipList {
  const char* paths[3];
};

// Copies a tree, links as links, leaving out the entries of `skip_list` (may be null).
// 0 or the first failure of the tree.
UpdateStatus ensure_copy_recursive(const char* src, const char* dst,
                                   const CopySkipList* skip_list);

// ---- Reaching the disk -----------------------------------------------------------------------

// Writes `bytes` to "<path>.new", flushes it to the disk, renames it over `path` and flushes the
// folder that holds it: a reader sees the old text or the new one, never a part. 0, or 7 with
// errno set and "<path>.new" gone. Not logged: its callers (the status file, the journal) say
// in their own words what could not be written.
UpdateStatus replace_file_durably(const char* path, std::string_view bytes);

// Flushes everything written to the file system that holds `path` (syncfs). 0 or 7.
UpdateStatus sync_filesystem(const char* path);

// Flushes the entries of the directory `path`. 0 or 7.
UpdateStatus sync_directory(const char* path);

// ---- Locking ---------------------------------------------------------------------------------

// An exclusive lock on a directory, held until the object is destroyed or the process ends.
class DirectoryLock {
 public:
  enum class Outcome { kLocked, kBusy, kFailed };

  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Locks the directory that `path` names at the moment the lock is granted (a path that comes
  // to name another directory meanwhile is locked again), without waiting: kBusy when another
  // process holds it, kFailed (errno set) when it cannot be opened.
  Outcome acquire(const char* path);

 private:
  int fd_ = -1;
};
