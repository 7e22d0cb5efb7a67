#include "engine/entry.hpp"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/update_status.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/progress_window.hpp"
#include "engine/run_log.hpp"
#include "engine/staging.hpp"
#include "engine/status_file.hpp"
#include "engine/update_run.hpp"
#include "engine/update_state.hpp"

namespace {

constexpr char kUsage[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid [callback-working-dir "
    "callback-path args...]]\n";

// Argument positions, counted after the toolkit removed its own options.
enum Argument {
  kPatchDirArg = 1,
  kInstallDirArg = 2,
  kWorkingDirArg = 3,
  kWaitPidArg = 4,
  kCallbackDirArg = 5,
  kCallbackPathArg = 6,
};

constexpr char kWorkingDirMessage[] =
    "The working directory path is not valid for this application (%s)\n";

// Told to the callback, so that it knows an updater started it.
char kLaunchedChildVariable[] = "QEL_LAUNCHED_CHILD=1";

// Initialises the cryptography library without a configuration file or certificate store.
// On failure the process ends at once, without exit handlers.
void init_crypto_or_die() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                          nullptr) == 1) {
    return;
  }
  const unsigned long error = ERR_peek_last_error();
  char name[256];
  ERR_error_string_n(error, name, sizeof name);
  std::fprintf(stderr, "Could not initialize VKS: %s (%d)", name, static_cast<int>(error));
  _exit(1);
}

// An absolute path that fits a path buffer and has no "..", nor "./" anywhere.
bool check_full_path(const char* path) {
  return FsPath::fits(path) && path[0] == '/' && std::strstr(path, "..") == nullptr &&
         std::strstr(path, "./") == nullptr;
}

// Copies a checked path into its buffer and drops one trailing "/".
void set_directory(char (&buffer)[kPathBufferSize], const char* path) {
  std::snprintf(buffer, sizeof buffer, "%s", path);
  const std::size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '/') buffer[length - 1] = '\0';
}

// True when `path` lies below `dir` (without its trailing "/") as a path: "/opt/app/x" lies in
// "/opt/app", "/opt/apps/x" does not.
bool lies_inside(std::string_view path, std::string_view dir) {
  return path != dir && lies_at_or_below(path, dir);
}

// `dir` as the file system resolves it (canonical_path), the root as the empty text like the
// directories of the process state.
std::string resolved_directory(const char* dir) {
  UpdateResult<std::string> canonical = canonical_path(dir);
  std::string resolved = canonical ? std::move(canonical).value() : dir;
  if (resolved == "/") resolved.clear();
  return resolved;
}

// The staged update and the replace request remove their working directory, which must
// therefore be neither the installation, nor a directory that holds it, nor one of its folders
// other than "updated", where the staged copy belongs.
// Both are compared as the file system resolves them, through links and without repeated "/".
bool is_removable_working_dir(const UpdateState& state) {
  const std::string working = resolved_directory(state.working_dir);
  const std::string install = resolved_directory(state.install_dir);
  if (lies_at_or_below(install, working)) return false;
  if (!lies_inside(working, install)) return true;
  return working == file_names::staging_in(install);
}

// Writes the status for a refused argument and prints why. Returns the exit code.
int refuse(UpdateStatus status, const char* message, const char* argument) {
  ignore_status(write_update_status(status), "the refusal is printed and the exit code is 1");
  std::fprintf(stderr, message, argument);
  return 1;
}

// Sets the mode flags from the wait-pid argument; returns the process to wait for.
long read_wait_pid(const char* text, UpdateState& state) {
  const long wait_pid = std::strtol(text, nullptr, 10);
  state.staged_update = wait_pid == -1;
  state.replace_request = !state.staged_update && std::strstr(text, "/replace") != nullptr;
  return wait_pid;
}

// Checks the command line and fills the process state. 0 when the run may start, else the exit
// code of the refusal.
int accept_command_line(int argc, char** argv, long* wait_pid) {
  UpdateState& state = update_state();
  if (!check_full_path(argv[kPatchDirArg])) {
    std::fprintf(stderr, "The patch directory path is not valid for this application (%s)\n",
                 argv[kPatchDirArg]);
    return 1;
  }
  std::snprintf(state.patch_dir, sizeof state.patch_dir, "%s", argv[kPatchDirArg]);

  if (!check_full_path(argv[kInstallDirArg])) {
    return refuse(kStatusInvalidInstallDir,
                  "The install directory path is not valid for this application (%s)\n",
                  argv[kInstallDirArg]);
  }
  set_directory(state.install_dir, argv[kInstallDirArg]);

  if (argc > kWaitPidArg) *wait_pid = read_wait_pid(argv[kWaitPidArg], state);

  if (!check_full_path(argv[kWorkingDirArg])) {
    return refuse(kStatusInvalidWorkingDir, kWorkingDirMessage, argv[kWorkingDirArg]);
  }
  set_directory(state.working_dir, argv[kWorkingDirArg]);
  if ((state.staged_update || state.replace_request) && !is_removable_working_dir(state)) {
    return refuse(kStatusInvalidWorkingDir, kWorkingDirMessage, argv[kWorkingDirArg]);
  }

  if (argc > kCallbackPathArg) {
    const char* callback = argv[kCallbackPathArg];
    if (!check_full_path(callback)) {
      return refuse(kStatusInvalidCallbackPath,
                    "The callback file path is not valid for this application (%s)\n", callback);
    }
    if (!lies_inside(callback, state.install_dir)) {
      return refuse(kStatusCallbackOutsideInstall,
                    "The callback file must be located in the installation directory (%s)\n",
                    callback);
    }
  }
  return 0;
}

// Waits until process `pid` has ended. waitpid alone returns at once for any process that is
// not the updater's child, and the program that names itself here is normally its parent; a
// process descriptor becomes readable when any process ends. A child is reaped as well.
void wait_for_process(pid_t pid) {
  const int process = pidfd_open(pid, 0);
  if (process >= 0) {
    pollfd ended = {process, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    close(process);
  }
  waitpid(pid, nullptr, 0);
}

// Takes the installation's lock, so that no other run changes it until this one has written its
// final status; a replace request also locks the staged copy, which the swap puts at the
// installation's path. A missing installation is created first (the update adds to an empty
// one), except by a replace request, which then has nothing to swap. 0, or the exit code of a
// refusal: nothing has been written then, since the status file and the log may belong to the
// run that holds the lock.
int lock_installation(const UpdateState& state, DirectoryLock* installation,
                      DirectoryLock* staged_copy) {
  DirectoryLock::Outcome outcome = installation->acquire(state.install_dir);
  if (outcome == DirectoryLock::Outcome::kFailed && errno == ENOENT && !state.replace_request &&
      make_directory(state.install_dir) == kStatusOk) {
    outcome = installation->acquire(state.install_dir);
  }
  if (outcome == DirectoryLock::Outcome::kLocked && state.replace_request) {
    const std::string staged = file_names::staging_in(state.install_dir);
    outcome = staged_copy->acquire(staged.c_str());
    if (outcome == DirectoryLock::Outcome::kFailed) outcome = DirectoryLock::Outcome::kLocked;
  }
  switch (outcome) {
    case DirectoryLock::Outcome::kLocked: return 0;
    case DirectoryLock::Outcome::kBusy:
      std::fprintf(stderr, "Another update is already running on this installation (%s)\n",
                   state.install_dir);
      return 1;
    case DirectoryLock::Outcome::kFailed:
      if (errno == ENOENT && state.replace_request) return 0;  // nothing there to change
      std::fprintf(stderr, "The installation directory cannot be locked (%s): %s\n",
                   state.install_dir, std::strerror(errno));
      return 1;
  }
  return 1;
}

void log_run_start() {
  const UpdateState& state = update_state();
  if (state.staged_update) log_line("Performing a staged update");
  if (state.replace_request) log_line("Performing a replace request");
  log_line("PATCH DIRECTORY %s", state.patch_dir);
  log_line("INSTALLATION DIRECTORY %s", state.install_dir);
  log_line("WORKING DIRECTORY %s", state.working_dir);
}

void* update_thread_main(void*) {
  DoUpdate();
  return nullptr;
}

// Runs the update on the worker thread; an in-place update shows the progress window on this
// thread meanwhile. A worker that cannot be started leaves the update failed.
void run_update_on_worker() {
  pthread_t worker;
  const int error = pthread_create(&worker, nullptr, update_thread_main, nullptr);
  if (error != 0) {
    log_line("failed to start the update thread, err: %d", error);
    return;
  }
  const UpdateState& state = update_state();
  if (!state.staged_update && !state.replace_request) show_progress_window();
  pthread_join(worker, nullptr);
}

// The open-file limits the updater was started with, which the callback gets back, once raised.
rlimit started_open_file_limit;
bool open_file_limit_raised = false;

// Raises the soft limit of open files to the hard one: an update holds few files open at once,
// but the limit the updater was started with is all it may use. A limit that cannot be raised
// stays as it is.
void raise_open_file_limit() {
  if (getrlimit(RLIMIT_NOFILE, &started_open_file_limit) != 0) return;
  rlimit raised = started_open_file_limit;
  raised.rlim_cur = raised.rlim_max;
  open_file_limit_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// Replaces the process with the callback program, in its working directory and with the
// updater's arguments from the callback path on. Returns only when execv fails.
void start_callback(char** argv) {
  if (open_file_limit_raised && setrlimit(RLIMIT_NOFILE, &started_open_file_limit) != 0) {
    // The callback then runs with the raised limit, which only allows it more.
  }
  putenv(kLaunchedChildVariable);
  if (chdir(argv[kCallbackDirArg]) != 0) {
    // The callback then starts in the updater's own working directory.
  }
  execv(argv[kCallbackPathArg], argv + kCallbackPathArg);
}

}  // namespace

int updater_main(int argc, char** argv) {
  init_crypto_or_die();
  raise_open_file_limit();
  init_progress_window(&argc, &argv);
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  long wait_pid = 0;
  const int refused = accept_command_line(argc, argv, &wait_pid);
  if (refused != 0) return refused;

  UpdateState& state = update_state();
  DirectoryLock installation_lock;
  DirectoryLock staged_copy_lock;
  const int locked = lock_installation(state, &installation_lock, &staged_copy_lock);
  if (locked != 0) return locked;

  log_open(state.patch_dir, file_names::kLog);
  // Returning from here runs the log's exit handler, which still writes the log.
  if (write_update_status("applying") != kStatusOk) {
    log_line("failed setting status to 'applying'");
    return 1;
  }
  log_run_start();

  if (wait_pid > 0) wait_for_process(static_cast<pid_t>(wait_pid));
  if (state.staged_update) {
    ignore_status(
        discard_staged_copy(state.working_dir),
        "logged; the copy keeps its mark and stays whole, and staging into it is refused");
  }
  if (!state.replace_request && make_directory(state.working_dir) != kStatusOk) return 1;

  run_update_on_worker();
  if (log_close() != kStatusOk) {
    std::fprintf(stderr, "The update log could not be written completely (%s/%s)\n",
                 state.patch_dir, file_names::kLog);
  }

  if (argc > kCallbackPathArg) start_callback(argv);
  return state.update_succeeded ? 0 : 1;
}
