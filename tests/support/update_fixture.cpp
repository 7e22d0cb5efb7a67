/*
 * Builds file trees from descriptions and reads them back for comparison, makes update archives
 * and patches with zektool, and runs programs as child processes with their output captured.
 * make_tree writes a Tree below a root; snapshot_tree reads a root back as a Tree sorted by path;
 * and expected_tree brings a hand-written description into that same sorted form, so the two
 * compare with ==. run_program forks and execs with a filtered environment, reads stdout and
 * stderr through drain() until both close, then reaps the child. UpdateWorkspace places the patch
 * and app directories inside one TempDir that is removed with it.
 */
#include "update_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <set>
#include <stdexcept>

extern char** environ;

namespace update_test {

namespace fs = std::filesystem;

namespace {

// Every failure of the fixture goes through here as a std::runtime_error.
void fail(const std::string& what) { throw std::runtime_error(what); }

// For POSIX calls that return 0 on success; errno is read here, so call this right after the call
// it checks.
void check_call(int result, const std::string& what) {
  if (result != 0) fail(what + ": " + std::strerror(errno));
}

// Creates the missing directories above `relative` below `root` with mode 0755.
void make_parents(const fs::path& root, const fs::path& relative) {
  // Example: relative "a/b/c.txt" creates root/a and then root/a/b; the last component is left to
  // the caller.
  fs::path current = root;
  for (const fs::path& component : relative.parent_path()) {
    current /= component;
    // symlink_status does not follow links, so an existing link (even a dangling one) counts as
    // present and is left alone.
    if (fs::exists(fs::symlink_status(current))) continue;
    check_call(mkdir(current.c_str(), 0755), "mkdir " + current.string());
    // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly.
    check_call(chmod(current.c_str(), 0755), "chmod " + current.string());
  }
}

bool is_variable(const std::string& entry, const std::string& name) {
  // Matches "NAME=" at the start, so for "DISPLAY" the entry "DISPLAY=:0" matches but "DISPLAYX=1"
  // does not.
  return entry.compare(0, name.size() + 1, name + "=") == 0;
}

// With no '=', find gives npos and the whole entry is the name.
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours without the display variables and without what `extra_env`
// sets, followed by `extra_env`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool dropped = is_variable(text, "DISPLAY") || is_variable(text, "WAYLAND_DISPLAY");
    for (const std::string& extra : extra_env) {
      // An inherited variable that extra_env also sets is dropped here, so extra_env's value is
      // the only one the child sees.
      dropped = dropped || is_variable(text, variable_name(extra));
    }
    if (!dropped) result.push_back(text);
  }
  result.insert(result.end(), extra_env.begin(), extra_env.end());
  return result;
}

// The pointers point into `texts`' buffers: `texts` must outlive the result and must not be
// changed meanwhile. The final nullptr ends the list, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads both pipes until both are closed. Past `deadline` (when given) the child is killed, and
// `timed_out` set, so that a hung child ends the read rather than the test.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t child,
           std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    // -1 waits without end: with no deadline, or once the child has been killed and only the
    // pipes' closing is awaited.
    int wait_ms = -1;
    if (deadline && !timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // A deadline already past gives 0, so poll returns at once and the child is killed on this
      // pass.
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(std::string("poll: ") + std::strerror(errno));
    }
    // Only reachable with a deadline. After the kill, timed_out makes later polls wait without
    // limit until the dead child's pipes report end of file.
    if (ready == 0) {
      kill(child, SIGKILL);
      timed_out = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // Closed pipes are marked with fd -1; revents also carries POLLHUP, and the read then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      // An interrupted read is tried again on the next poll.
      if (count < 0 && errno == EINTR) continue;
      // 0 is end of file; any other read error is also treated as the pipe closing.
      if (count <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(count));
    }
  }
}

RunResult run_checked(const std::string& program, const std::vector<std::string>& args) {
  // Runs with the default environment and no limits; any nonzero exit, including -1 for a signal,
  // throws with the child's stderr.
  RunResult result = run_program(program, args);
  if (result.exit_code != 0) fail(program + " failed: " + result.err);
  return result;
}

}  // namespace

TreeEntry file_entry(const std::string& path, const std::string& contents, mode_t mode) {
  return {TreeEntry::Kind::kFile, path, contents, mode};
}

TreeEntry dir_entry(const std::string& path, mode_t mode) {
  return {TreeEntry::Kind::kDirectory, path, "", mode};
}

TreeEntry symlink_entry(const std::string& path, const std::string& target) {
  return {TreeEntry::Kind::kSymlink, path, target, 0};
}

TreeEntry fifo_entry(const std::string& path, mode_t mode) {
  return {TreeEntry::Kind::kFifo, path, "", mode};
}

TreeEntry socket_entry(const std::string& path) {
  // Sockets made through this maker are given mode 0755.
  return {TreeEntry::Kind::kSocket, path, "", 0755};
}

const char* kind_name(TreeEntry::Kind kind) {
  switch (kind) {
    case TreeEntry::Kind::kFile: return "file";
    case TreeEntry::Kind::kDirectory: return "dir";
    case TreeEntry::Kind::kSymlink: return "link";
    case TreeEntry::Kind::kFifo: return "fifo";
    case TreeEntry::Kind::kSocket: return "socket";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << kind_name(entry.kind) << ' ' << std::oct << std::setw(4)
       << std::setfill('0') << entry.mode << std::dec << ' ' << entry.path;
  if (entry.kind == TreeEntry::Kind::kSymlink) *out << " -> " << entry.data;
  if (entry.kind == TreeEntry::Kind::kFile) *out << " \"" << entry.data << '"';
}

void make_tree(const std::string& root, const Tree& entries) {
  fs::create_directories(root);
  for (const TreeEntry& entry : entries) {
    // Parents are made first for every entry, so a description need not list directories before
    // what they hold.
    make_parents(root, entry.path);
    fs::path full = fs::path(root) / entry.path;
    switch (entry.kind) {
      case TreeEntry::Kind::kFile:
        write_bytes(full, entry.data);
        check_call(chmod(full.c_str(), entry.mode), "chmod " + full.string());
        break;
      case TreeEntry::Kind::kDirectory:
        // EEXIST is accepted because make_parents may already have created this directory for an
        // earlier entry; chmod then gives it its listed mode.
        if (mkdir(full.c_str(), entry.mode) != 0 && errno != EEXIST) fail("mkdir " + full.string());
        check_call(chmod(full.c_str(), entry.mode), "chmod " + full.string());
        break;
      case TreeEntry::Kind::kSymlink:
        // The target is written as given and not checked; no chmod, since link modes are not
        // compared.
        check_call(::symlink(entry.data.c_str(), full.c_str()), "symlink " + full.string());
        break;
      case TreeEntry::Kind::kFifo:
        check_call(mkfifo(full.c_str(), entry.mode), "mkfifo " + full.string());
        check_call(chmod(full.c_str(), entry.mode), "chmod " + full.string());
        break;
      case TreeEntry::Kind::kSocket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Using >= leaves room for the terminating NUL in sun_path.
        if (full.string().size() >= sizeof address.sun_path) fail("socket path too long: " + full.string());
        std::strcpy(address.sun_path, full.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
        const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Closed before the result is checked, so a failed bind does not leave the descriptor
        // open; the socket file stays on disk.
        close(fd);
        check_call(bound, "bind " + full.string());
        check_call(chmod(full.c_str(), entry.mode), "chmod " + full.string());
        break;
      }
    }
  }
}

Tree snapshot_tree(const std::string& root) {
  Tree result;
  // The iterator does not follow directory links by default, so links show up as link entries, and
  // `root` itself is not listed.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    check_call(lstat(item.path().c_str(), &info), "lstat " + item.path().string());
    // Example: root "/t/x" and item "/t/x/a/b" give "a/b".
    std::string relative = item.path().lexically_relative(root).string();
    if (S_ISLNK(info.st_mode)) {
      result.push_back(symlink_entry(relative, fs::read_symlink(item.path()).string()));
    } else if (S_ISDIR(info.st_mode)) {
      // & 07777 keeps the permission, set-ID and sticky bits and drops the file type bits.
      result.push_back(dir_entry(relative, info.st_mode & 07777));
    } else if (S_ISREG(info.st_mode)) {
      std::optional<std::string> contents = read_optional(item.path());
      if (!contents) fail("cannot read " + item.path().string());
      result.push_back(file_entry(relative, *contents, info.st_mode & 07777));
    } else if (S_ISFIFO(info.st_mode)) {
      result.push_back(fifo_entry(relative, info.st_mode & 07777));
    } else if (S_ISSOCK(info.st_mode)) {
      // Built directly because socket_entry fixes the mode at 0755 and the actual mode is wanted
      // here.
      result.push_back({TreeEntry::Kind::kSocket, relative, "", info.st_mode & 07777});
    } else {
      fail("unexpected file type: " + item.path().string());
    }
  }
  // Sorting makes the result independent of directory iteration order; paths within one tree are
  // distinct, so the order is fully determined.
  std::sort(result.begin(), result.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return result;
}

Tree expected_tree(Tree entries) {
  std::set<std::string> listed;
  for (const TreeEntry& entry : entries) listed.insert(entry.path);
  Tree implied;
  for (const TreeEntry& entry : entries) {
    for (fs::path parent = fs::path(entry.path).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      // `listed` stops a directory from being added when it is already listed or already implied.
      // Example: {"a/b/c"} adds "a/b" and "a" at 0755 and sorts to "a", "a/b", "a/b/c".
      if (listed.insert(parent.string()).second) implied.push_back(dir_entry(parent.string()));
    }
  }
  entries.insert(entries.end(), implied.begin(), implied.end());
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return entries;
}

std::optional<std::string> read_optional(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt only when opening fails; the contents are then read whole in binary.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here reports a failed write, which the stream's destructor would not.
  if (!out.flush()) fail("cannot write " + path);
}

void make_update_archive(const std::string& out, const std::string& manifest, const Tree& items,
                         const ArchiveInfo& info, bool sign) {
  // The staging directory is removed on return, also when a step throws.
  TempDir staging;
  make_tree(staging.file("items"), items);
  // Written after the items, so it replaces any item of the same name.
  write_bytes(staging.file("items/updatev3.manifest"), manifest);
  // When signing, create writes an intermediate file that sign then turns into `out`; otherwise
  // create writes `out` itself.
  std::string created = sign ? staging.file("unsigned.zek") : out;
  run_checked(ZEKTOOL_PROGRAM, {"create", created, "--channel", info.channel, "--version",
                                info.version, "-C", staging.file("items"), "."});
  if (sign) run_checked(ZEKTOOL_PROGRAM, {"sign", created, out, "--key", UPDATER_DEV_PRIMARY_KEY});
}

std::string make_patch(const std::string& old_bytes, const std::string& new_bytes) {
  TempDir scratch;
  write_bytes(scratch.file("old"), old_bytes);
  write_bytes(scratch.file("new"), new_bytes);
  run_checked(ZEKTOOL_PROGRAM,
              {"diff", scratch.file("old"), scratch.file("new"), scratch.file("patch")});
  std::optional<std::string> patch = read_optional(scratch.file("patch"));
  if (!patch) fail("zektool diff wrote no patch");
  return *patch;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  return run_program(program, args, extra_env, RunLimits{});
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const RunLimits& limits) {
  // Argument 0 is the program path itself.
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(extra_env);
  // The pointer lists are taken once both string vectors are complete, since later growth could
  // move their buffers.
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limits.timeout_seconds) {
    // The deadline counts from before the fork.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*limits.timeout_seconds);
  }

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe descriptors out of the executed program; the copies dup2 puts on
  // descriptors 1 and 2 do not carry the flag and survive execve.
  check_call(pipe2(out_pipe, O_CLOEXEC), "pipe");
  check_call(pipe2(err_pipe, O_CLOEXEC), "pipe");
  pid_t child = fork();
  if (child < 0) fail("fork failed");
  // The child exits with 126 when setrlimit fails and 127 when execve fails; _exit skips the
  // parent's atexit handlers and stdio buffers.
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (limits.open_files) {
      // Soft and hard limits are set to the same value.
      const rlimit files = {*limits.open_files, *limits.open_files};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent's copies of the write ends must be closed, or drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  // Draining before waitpid keeps a child that fills a pipe buffer from blocking while the parent
  // waits for it.
  drain(out_pipe[0], err_pipe[0], result.out, result.err, child, deadline, result.timed_out);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed");
  }
  // A child killed by a signal, including the SIGKILL of a timeout, reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult run_updater(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  return run_program(UPDATER_PROGRAM, args, extra_env);
}

RunResult run_updater(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const RunLimits& limits) {
  return run_program(UPDATER_PROGRAM, args, extra_env, limits);
}

UpdateWorkspace::UpdateWorkspace() {
  // The TempDir root already exists, so only the two subdirectories are made.
  fs::create_directory(patch_dir());
  fs::create_directory(install_dir());
}

void UpdateWorkspace::write_archive(const std::string& manifest, const Tree& items,
                                    const ArchiveInfo& info, bool sign) const {
  // The archive always goes to "update.zek" in the patch directory, where the updater's run reads
  // it from.
  make_update_archive(patch_dir() + "/update.zek", manifest, items, info, sign);
}

std::optional<std::string> UpdateWorkspace::status() const {
  return read_optional(patch_dir() + "/update.status");
}

std::optional<std::string> UpdateWorkspace::log() const {
  return read_optional(patch_dir() + "/update.log");
}

}  // namespace update_test
