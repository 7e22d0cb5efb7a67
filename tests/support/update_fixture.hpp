// End-to-end fixture for the updater: trees built from a description and snapshotted for exact
// comparison (paths, types, permission bits, contents, link targets), update archives made and
// signed by the real zektool with the build's development key, and the real updater run as a
// child process with its exit code, standard output and standard error captured.
//
// The programs come from compile definitions of the test target: UPDATER_PROGRAM,
// ZEKTOOL_PROGRAM and UPDATER_DEV_PRIMARY_KEY. Failures of the fixture itself throw
// std::runtime_error.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace update_test {

// One entry of a tree: a regular file with its contents, a directory, a symbolic link with
// its target, or a special file (a FIFO, a Unix socket) that only has a mode. `mode` holds the
// permission bits (ignored for links). Paths are relative to the tree's root and use "/" between
// components.
struct TreeEntry {
  enum class Kind { kFile, kDirectory, kSymlink, kFifo, kSocket };
  Kind kind = Kind::kFile;
  std::string path;
  std::string data;  // file contents, or the link's target
  mode_t mode = 0;

  bool operator==(const TreeEntry&) const = default;
};

// Entry makers; named apart from the POSIX calls file names would otherwise shadow.
TreeEntry file_entry(const std::string& path, const std::string& contents, mode_t mode = 0644);
TreeEntry dir_entry(const std::string& path, mode_t mode = 0755);
TreeEntry symlink_entry(const std::string& path, const std::string& target);
TreeEntry fifo_entry(const std::string& path, mode_t mode = 0644);
// A Unix socket bound at the path (and closed at once: the socket file stays).
TreeEntry socket_entry(const std::string& path);

// "file", "dir", "link", "fifo" or "socket".
const char* kind_name(TreeEntry::Kind kind);

using Tree = std::vector<TreeEntry>;

// Prints one entry on a line, so that a failed comparison shows what differs.
void PrintTo(const TreeEntry& entry, std::ostream* out);

// Creates the entries below `root` (created when missing) in the given order; parents of files
// and links are created with mode 0755 when missing. Modes are set exactly (umask aside).
void make_tree(const std::string& root, const Tree& entries);

// Every entry below `root` (not `root` itself), sorted by path, links not followed.
Tree snapshot_tree(const std::string& root);

// `entries` sorted by path, with the directories that they imply (mode 0755) added, so that a
// description can be compared with snapshot_tree().
Tree expected_tree(Tree entries);

// Whole contents of a file, or nothing when it cannot be opened.
std::optional<std::string> read_optional(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);

// An archive's product information.
struct ArchiveInfo {
  std::string channel = "release";
  std::string version = "64.0";
};

// Writes an update archive to `out`: the manifest as item "updatev3.manifest" and every file of
// `items` as an item named by its path (with its mode), made by `zektool create` and, when
// `sign` is set, signed by `zektool sign` with the development primary key.
void make_update_archive(const std::string& out, const std::string& manifest, const Tree& items,
                         const ArchiveInfo& info = {}, bool sign = true);

// A binary patch from `old_bytes` to `new_bytes` made by `zektool diff`.
std::string make_patch(const std::string& old_bytes, const std::string& new_bytes);

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after RunLimits::timeout_seconds
};

// Bounds on a child: a time after which it is taken as hung and killed (SIGKILL), and an
// open-file limit (soft and hard RLIMIT_NOFILE) set in the child before it starts.
struct RunLimits {
  std::optional<int> timeout_seconds{};
  std::optional<rlim_t> open_files{};
};

// Runs `program` with `args` (argument 0 is `program`) in the current environment without
// DISPLAY and WAYLAND_DISPLAY (so no window can appear), plus `extra_env` ("NAME=value"; a
// DISPLAY there names the display a window may appear on), and waits for it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {});
// The same under `limits`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const RunLimits& limits);

// run_program() of the updater built in this tree.
RunResult run_updater(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {});
RunResult run_updater(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const RunLimits& limits);

// A scratch directory laid out for one update: the patch directory "patch" (holding
// "update.zek", "update.status" and "update.log") and the installation "app".
class UpdateWorkspace {
 public:
  UpdateWorkspace();

  const std::string& root() const { return temp_.path(); }
  std::string path(const std::string& relative) const { return temp_.file(relative); }
  std::string patch_dir() const { return path("patch"); }
  std::string install_dir() const { return path("app"); }

  // make_update_archive() into "update.zek" of the patch directory.
  void write_archive(const std::string& manifest, const Tree& items = {},
                     const ArchiveInfo& info = {}, bool sign = true) const;

  // "update.status" and "update.log" of the patch directory, when present.
  std::optional<std::string> status() const;
  std::optional<std::string> log() const;

 private:
  TempDir temp_;
};

}  // namespace update_test
