// A fault injector loaded with LD_PRELOAD into the updater: it makes the k-th call of one kind
// that touches one path fail with a chosen errno, so that a test can break an update at an exact
// step through the same error return the operating system would give.
//
// Configured through the environment:
//   FAULT_CALL    "rename" (rename, renameat), "open" (open, openat, creat, fopen and their
//                 64-bit forms) or "write" (write, writev, fwrite);
//   FAULT_PATH    the path whose calls count: an argument of rename or open as given, or the
//                 file behind the descriptor or stream written to (as /proc/self/fd shows it);
//   FAULT_AT      which matching call fails, from 1;
//   FAULT_ERRNO   the errno it fails with: ENOSPC, EIO, EACCES, EROFS, EDQUOT or a number;
//   FAULT_REPORT  optional file to which the injected call is appended as one line, so that a
//                 test can tell that the fault really happened.
// It can also hold calls, so that a test can keep an update at a known step for as long as it
// needs (to look at the progress window meanwhile):
//   HOLD_CALL     a kind as FAULT_CALL;
//   HOLD_PATHS    paths separated by ":";
//   HOLD_GATE     a directory: a matching call on the i-th path (from 1) first writes the process
//                 id into the file "held-<i>" there, then waits until the file "<i>" exists (at
//                 most a minute, so that a test that gave up leaves no updater behind), then goes
//                 on normally.
// Without FAULT_CALL and HOLD_CALL every call passes through unchanged. Library-internal calls
// (fopen's own open, fwrite's own write) are not seen, which is why the stdio entry points are
// wrapped too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum call_kind { kNone, kRename, kOpen, kWrite };

static enum call_kind fault_kind = kNone;
static const char* fault_path;
static long fault_at;
static int fault_errno = EIO;
static atomic_long matching_calls;

enum { kMaxHeldPaths = 8, kHoldLimitSeconds = 60 };
static enum call_kind hold_kind = kNone;
static char* hold_paths[kMaxHeldPaths];
static const char* hold_gate;

static enum call_kind kind_from_name(const char* name) {
  if (strcmp(name, "rename") == 0) return kRename;
  if (strcmp(name, "open") == 0) return kOpen;
  if (strcmp(name, "write") == 0) return kWrite;
  return kNone;
}

static int errno_from_name(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES},
                {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (strcmp(kNames[i].name, name) == 0) return kNames[i].value;
  }
  int number = atoi(name);
  return number > 0 ? number : EIO;
}

static void read_hold_configuration(void) {
  const char* call = getenv("HOLD_CALL");
  const char* paths = getenv("HOLD_PATHS");
  hold_gate = getenv("HOLD_GATE");
  if (call == NULL || paths == NULL || hold_gate == NULL) return;
  char* list = strdup(paths);
  char* rest = list;
  for (int i = 0; list != NULL && i < kMaxHeldPaths; ++i) hold_paths[i] = strsep(&rest, ":");
  hold_kind = kind_from_name(call);
}

__attribute__((constructor)) static void read_configuration(void) {
  read_hold_configuration();
  const char* call = getenv("FAULT_CALL");
  const char* path = getenv("FAULT_PATH");
  const char* at = getenv("FAULT_AT");
  if (call == NULL || path == NULL || at == NULL) return;
  fault_kind = kind_from_name(call);
  fault_path = path;
  fault_at = atol(at);
  const char* name = getenv("FAULT_ERRNO");
  if (name != NULL) fault_errno = errno_from_name(name);
}

static void report(const char* call, const char* path) {
  const char* report_path = getenv("FAULT_REPORT");
  if (report_path == NULL) return;
  int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%s %s %d\n", call, path, fault_errno);
  close(fd);
}

// dlsym gives an object pointer; POSIX guarantees that it converts to the function pointer.
#define REAL(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

static void wait_at_gate(int number) {
  char name[4096];
  snprintf(name, sizeof name, "%s/held-%d", hold_gate, number);
  int fd = REAL(open)(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dprintf(fd, "%d\n", (int)getpid());
    close(fd);
  }
  snprintf(name, sizeof name, "%s/%d", hold_gate, number);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int waited = 0; access(name, F_OK) != 0 && waited < kHoldLimitSeconds * 100; ++waited) {
    nanosleep(&pause, NULL);
  }
}

static void hold(enum call_kind kind, const char* path) {
  if (kind != hold_kind || path == NULL) return;
  for (int i = 0; i < kMaxHeldPaths && hold_paths[i] != NULL; ++i) {
    if (strcmp(path, hold_paths[i]) == 0) wait_at_gate(i + 1);
  }
}

// True when this call is the one to fail; sets errno then. Holds it first when asked to.
static int should_fail(enum call_kind kind, const char* call, const char* path) {
  hold(kind, path);
  if (kind != fault_kind || path == NULL || strcmp(path, fault_path) != 0) return 0;
  if (atomic_fetch_add(&matching_calls, 1) + 1 != fault_at) return 0;
  report(call, path);
  errno = fault_errno;
  return 1;
}

static int descriptor_fails(int fd, const char* call) {
  if (fault_kind != kWrite && hold_kind != kWrite) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return should_fail(kWrite, call, target);
}

int rename(const char* old_path, const char* new_path) {
  if (should_fail(kRename, "rename", old_path) || should_fail(kRename, "rename", new_path)) {
    return -1;
  }
  return REAL(rename)(old_path, new_path);
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  if (should_fail(kRename, "renameat", old_path) || should_fail(kRename, "renameat", new_path)) {
    return -1;
  }
  return REAL(renameat)(old_dir, old_path, new_dir, new_path);
}

// The optional third argument of the open family.
#define OPEN_MODE(flags, last)                                 \
  mode_t mode = 0;                                             \
  if (((flags)&O_CREAT) || ((flags)&O_TMPFILE) == O_TMPFILE) { \
    va_list arguments;                                         \
    va_start(arguments, last);                                 \
    mode = (mode_t)va_arg(arguments, int);                     \
    va_end(arguments);                                         \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (should_fail(kOpen, "open", path)) return -1;
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (should_fail(kOpen, "open64", path)) return -1;
  return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (should_fail(kOpen, "openat", path)) return -1;
  return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (should_fail(kOpen, "openat64", path)) return -1;
  return REAL(openat64)(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  if (should_fail(kOpen, "creat", path)) return -1;
  return REAL(creat)(path, mode);
}

FILE* fopen(const char* path, const char* fopen_mode) {
  if (should_fail(kOpen, "fopen", path)) return NULL;
  return REAL(fopen)(path, fopen_mode);
}

FILE* fopen64(const char* path, const char* fopen_mode) {
  if (should_fail(kOpen, "fopen64", path)) return NULL;
  return REAL(fopen64)(path, fopen_mode);
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (descriptor_fails(fd, "write")) return -1;
  return REAL(write)(fd, bytes, count);
}

ssize_t writev(int fd, const struct iovec* parts, int part_count) {
  if (descriptor_fails(fd, "writev")) return -1;
  return REAL(writev)(fd, parts, part_count);
}

// A failed fwrite writes nothing and marks the stream's error indicator, as a failed flush does.
size_t fwrite(const void* items, size_t size, size_t count, FILE* stream) {
  if (size != 0 && count != 0 && descriptor_fails(fileno(stream), "fwrite")) {
    stream->_flags |= _IO_ERR_SEEN;
    return 0;
  }
  return REAL(fwrite)(items, size, count, stream);
}
