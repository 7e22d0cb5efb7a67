// A fault injector loaded with LD_PRELOAD into the updater: it makes the k-th call of one kind
// that touches one path fail with a chosen errno, or kills the process right before that call,
// so that a test can break an update at an exact step through the same error return the
// operating system would give, or cut it off there as a crash or `kill -9` would.
//
// Configured through the environment:
//   FAULT_CALL    the kind of call that counts:
//                   "rename"  rename, renameat, renameat2;
//                   "open"    open, openat, creat, fopen and their 64-bit forms;
//                   "write"   write, writev, pwrite, pwritev, fwrite, ftruncate, sendfile,
//                             copy_file_range;
//                   "unlink"  unlink, unlinkat, remove;
//                   "mkdir"   mkdir, mkdirat;
//                   "rmdir"   rmdir;
//                   "sync"    fsync, fdatasync, syncfs;
//                   "link"    link, linkat, symlink, symlinkat;
//                   "chmod"   chmod, fchmod, fchmodat;
//                   "pread"   pread, pread64 (what the updater reads its archive with, from
//                             any of its threads);
//                   "change"  every call above that can change the file system: all of them
//                             except an open that neither writes nor creates, and pread;
//                 openat2 and renameat2 made through syscall() count as open and rename;
//   FAULT_PATH    the path whose calls count: an argument of the call, made absolute from the
//                 directory descriptor of an *at call (or the current directory) when relative,
//                 or the file behind the descriptor or stream (as /proc/self/fd shows it);
//                 "*" counts every path, "DIR/*" every path below DIR. A descriptor that is not
//                 a regular file or directory (a pipe, a terminal) counts only by exact path;
//   FAULT_AT      which matching call is hit, from 1;
//   FAULT_ACTION  what happens to it: "fail" (the default) makes it fail with FAULT_ERRNO;
//                 "kill" sends SIGKILL to the process instead of making the call; "count"
//                 changes nothing and only reports every matching call (FAULT_AT is then not
//                 needed), so that a test learns how many there are and which;
//   FAULT_ERRNO   the errno a failing call fails with: ENOSPC, EIO, EACCES, EROFS, EDQUOT,
//                 EFBIG or a number;
//   FAULT_REPORT  optional file to which the hit call is appended as one line, "<call> <path>
//                 <errno>" for a failure and "<call> <path>" for a kill or each counted call,
//                 so that a test can tell that the fault really happened, and where.
// It can also hold calls, so that a test can keep an update at a known step for as long as it
// needs (to look at the progress window, or to start a second run meanwhile):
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
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum call_kind {
  kNone,
  kRename,
  kOpen,
  kWrite,
  kUnlink,
  kMkdir,
  kRmdir,
  kSync,
  kLink,
  kChmod,
  kPread
};
enum fault_action { kFail, kKill, kCount };

static enum call_kind fault_kind = kNone;
static int fault_any_change;  // FAULT_CALL=change: every kind, opens only when they write
static const char* fault_path;
static long fault_at;
static enum fault_action fault_action = kFail;
static int fault_errno = EIO;
static atomic_long matching_calls;

enum { kMaxHeldPaths = 8, kHoldLimitSeconds = 60 };
static enum call_kind hold_kind = kNone;
static char* hold_paths[kMaxHeldPaths];
static const char* hold_gate;

// dlsym gives an object pointer; POSIX guarantees that it converts to the function pointer.
#define REAL(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

static enum call_kind kind_from_name(const char* name) {
  static const struct {
    const char* name;
    enum call_kind kind;
  } kKinds[] = {{"rename", kRename}, {"open", kOpen},   {"write", kWrite}, {"unlink", kUnlink},
                {"mkdir", kMkdir},   {"rmdir", kRmdir}, {"sync", kSync},   {"link", kLink},
                {"chmod", kChmod},   {"pread", kPread}};
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
    if (strcmp(kKinds[i].name, name) == 0) return kKinds[i].kind;
  }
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
  const char* action = getenv("FAULT_ACTION");
  if (action != NULL && strcmp(action, "kill") == 0) fault_action = kKill;
  if (action != NULL && strcmp(action, "count") == 0) fault_action = kCount;
  if (call == NULL || path == NULL || (at == NULL && fault_action != kCount)) return;
  fault_any_change = strcmp(call, "change") == 0;
  fault_kind = fault_any_change ? kNone : kind_from_name(call);
  fault_path = path;
  fault_at = at != NULL ? atol(at) : 0;
  const char* name = getenv("FAULT_ERRNO");
  if (name != NULL) fault_errno = errno_from_name(name);
}

static int faults_configured(void) { return fault_any_change || fault_kind != kNone; }

static void report(const char* call, const char* path, int with_errno) {
  const char* report_path = getenv("FAULT_REPORT");
  if (report_path == NULL) return;
  char line[PATH_MAX + 64];
  int length = with_errno ? snprintf(line, sizeof line, "%s %s %d\n", call, path, fault_errno)
                          : snprintf(line, sizeof line, "%s %s\n", call, path);
  if (length < 0) return;
  if ((size_t)length >= sizeof line) length = (int)sizeof line - 1;
  int fd = REAL(open)(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = REAL(write)(fd, line, (size_t)length);
  (void)ignored;
  close(fd);
}

// The absolute form of `path` as a call relative to `dir` sees it, in `out`; `path` itself when
// it is already absolute or its directory cannot be told.
static const char* absolute_path(int dir, const char* path, char* out, size_t size) {
  if (path == NULL || path[0] == '/') return path;
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return path;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t length = readlink(link, base, sizeof base - 1);
    if (length < 0) return path;
    base[length] = '\0';
  }
  const char* separator = path[0] == '\0' ? "" : "/";
  if (strcmp(base, "/") == 0) base[0] = '\0';
  int length = snprintf(out, size, "%s%s%s", base, separator, path);
  return length >= 0 && (size_t)length < size ? out : path;
}

static int path_matches(const char* pattern, const char* path) {
  size_t length = strlen(pattern);
  if (length > 0 && pattern[length - 1] == '*') return strncmp(path, pattern, length - 1) == 0;
  return strcmp(path, pattern) == 0;
}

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

// Whether a call of `kind` counts towards the fault; `changes` tells whether it can change the
// file system (an open only when it writes or creates).
static int kind_counts(enum call_kind kind, int changes) {
  return fault_any_change ? changes : kind == fault_kind;
}

// True when this call is the one to fail; sets errno then. Kills the process instead when the
// action is a kill. Holds the call first when asked to. A call that names two paths (a rename)
// counts once when either matches.
static int hit_paths(enum call_kind kind, int changes, const char* call, const char* path,
                     const char* other_path) {
  hold(kind, path);
  hold(kind, other_path);
  if (!kind_counts(kind, changes)) return 0;
  if (path == NULL || !path_matches(fault_path, path)) {
    path = other_path;
    if (path == NULL || !path_matches(fault_path, path)) return 0;
  }
  long number = atomic_fetch_add(&matching_calls, 1) + 1;
  if (fault_action == kCount) {
    report(call, path, 0);
    return 0;
  }
  if (number != fault_at) return 0;
  if (fault_action == kKill) {
    report(call, path, 0);
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  report(call, path, 1);
  errno = fault_errno;
  return 1;
}

// As hit_paths() for paths relative to the directory descriptors `dir` and `other_dir`.
static int hit_at2(enum call_kind kind, int changes, const char* call, int dir, const char* path,
                   int other_dir, const char* other_path) {
  if (!faults_configured() && hold_kind != kind) return 0;
  char full[PATH_MAX];
  char other_full[PATH_MAX];
  return hit_paths(kind, changes, call, absolute_path(dir, path, full, sizeof full),
                   absolute_path(other_dir, other_path, other_full, sizeof other_full));
}

static int hit_at(enum call_kind kind, const char* call, int dir, const char* path) {
  return hit_at2(kind, 1, call, dir, path, AT_FDCWD, NULL);
}

// As hit_paths() for the file behind a descriptor. Only regular files and directories match a
// pattern: a pipe or terminal is not part of the file system.
static int descriptor_hit(enum call_kind kind, int fd, const char* call) {
  const int changes = kind != kPread;
  if (!kind_counts(kind, changes) && hold_kind != kind) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  if (fault_path != NULL && strcmp(target, fault_path) != 0) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      hold(kind, target);
      return 0;
    }
  }
  return hit_paths(kind, changes, call, target, NULL);
}

static int open_flags_change(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

static int open_hit(const char* call, int dir, const char* path, int flags) {
  return hit_at2(kOpen, open_flags_change(flags), call, dir, path, AT_FDCWD, NULL);
}

static int fopen_mode_changes(const char* mode) { return strpbrk(mode, "wa+") != NULL; }

// ---- rename

int rename(const char* old_path, const char* new_path) {
  if (hit_at2(kRename, 1, "rename", AT_FDCWD, old_path, AT_FDCWD, new_path)) return -1;
  return REAL(rename)(old_path, new_path);
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  if (hit_at2(kRename, 1, "renameat", old_dir, old_path, new_dir, new_path)) return -1;
  return REAL(renameat)(old_dir, old_path, new_dir, new_path);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) {
  if (hit_at2(kRename, 1, "renameat2", old_dir, old_path, new_dir, new_path)) return -1;
  return REAL(renameat2)(old_dir, old_path, new_dir, new_path, flags);
}

// ---- open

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
  if (open_hit("open", AT_FDCWD, path, flags)) return -1;
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (open_hit("open64", AT_FDCWD, path, flags)) return -1;
  return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (open_hit("openat", dir, path, flags)) return -1;
  return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags, flags);
  if (open_hit("openat64", dir, path, flags)) return -1;
  return REAL(openat64)(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  if (open_hit("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC)) return -1;
  return REAL(creat)(path, mode);
}

int creat64(const char* path, mode_t mode) {
  if (open_hit("creat64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC)) return -1;
  return REAL(creat64)(path, mode);
}

FILE* fopen(const char* path, const char* fopen_mode) {
  if (open_hit("fopen", AT_FDCWD, path, fopen_mode_changes(fopen_mode) ? O_WRONLY : O_RDONLY)) {
    return NULL;
  }
  return REAL(fopen)(path, fopen_mode);
}

FILE* fopen64(const char* path, const char* fopen_mode) {
  if (open_hit("fopen64", AT_FDCWD, path, fopen_mode_changes(fopen_mode) ? O_WRONLY : O_RDONLY)) {
    return NULL;
  }
  return REAL(fopen64)(path, fopen_mode);
}

// ---- pread

ssize_t pread(int fd, void* bytes, size_t count, off_t offset) {
  if (descriptor_hit(kPread, fd, "pread")) return -1;
  return REAL(pread)(fd, bytes, count, offset);
}

ssize_t pread64(int fd, void* bytes, size_t count, off64_t offset) {
  if (descriptor_hit(kPread, fd, "pread64")) return -1;
  return REAL(pread64)(fd, bytes, count, offset);
}

// ---- write

ssize_t write(int fd, const void* bytes, size_t count) {
  if (descriptor_hit(kWrite, fd, "write")) return -1;
  return REAL(write)(fd, bytes, count);
}

ssize_t writev(int fd, const struct iovec* parts, int part_count) {
  if (descriptor_hit(kWrite, fd, "writev")) return -1;
  return REAL(writev)(fd, parts, part_count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  if (descriptor_hit(kWrite, fd, "pwrite")) return -1;
  return REAL(pwrite)(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  if (descriptor_hit(kWrite, fd, "pwrite64")) return -1;
  return REAL(pwrite64)(fd, bytes, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* parts, int part_count, off_t offset) {
  if (descriptor_hit(kWrite, fd, "pwritev")) return -1;
  return REAL(pwritev)(fd, parts, part_count, offset);
}

// A failed fwrite writes nothing and marks the stream's error indicator, as a failed flush does.
size_t fwrite(const void* items, size_t size, size_t count, FILE* stream) {
  if (size != 0 && count != 0 && descriptor_hit(kWrite, fileno(stream), "fwrite")) {
    stream->_flags |= _IO_ERR_SEEN;
    return 0;
  }
  return REAL(fwrite)(items, size, count, stream);
}

int ftruncate(int fd, off_t length) {
  if (descriptor_hit(kWrite, fd, "ftruncate")) return -1;
  return REAL(ftruncate)(fd, length);
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  if (descriptor_hit(kWrite, out_fd, "sendfile")) return -1;
  return REAL(sendfile)(out_fd, in_fd, offset, count);
}

ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset,
                        size_t count, unsigned int flags) {
  if (descriptor_hit(kWrite, out_fd, "copy_file_range")) return -1;
  return REAL(copy_file_range)(in_fd, in_offset, out_fd, out_offset, count, flags);
}

// ---- unlink

int unlink(const char* path) {
  if (hit_at(kUnlink, "unlink", AT_FDCWD, path)) return -1;
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (hit_at(kUnlink, "unlinkat", dir, path)) return -1;
  return REAL(unlinkat)(dir, path, flags);
}

int remove(const char* path) {
  if (hit_at(kUnlink, "remove", AT_FDCWD, path)) return -1;
  return REAL(remove)(path);
}

// ---- directories

int mkdir(const char* path, mode_t mode) {
  if (hit_at(kMkdir, "mkdir", AT_FDCWD, path)) return -1;
  return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  if (hit_at(kMkdir, "mkdirat", dir, path)) return -1;
  return REAL(mkdirat)(dir, path, mode);
}

int rmdir(const char* path) {
  if (hit_at(kRmdir, "rmdir", AT_FDCWD, path)) return -1;
  return REAL(rmdir)(path);
}

// ---- flushes

int fsync(int fd) {
  if (descriptor_hit(kSync, fd, "fsync")) return -1;
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (descriptor_hit(kSync, fd, "fdatasync")) return -1;
  return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
  if (descriptor_hit(kSync, fd, "syncfs")) return -1;
  return REAL(syncfs)(fd);
}

// ---- links

int link(const char* old_path, const char* new_path) {
  if (hit_at(kLink, "link", AT_FDCWD, new_path)) return -1;
  return REAL(link)(old_path, new_path);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  if (hit_at(kLink, "linkat", new_dir, new_path)) return -1;
  return REAL(linkat)(old_dir, old_path, new_dir, new_path, flags);
}

int symlink(const char* target, const char* path) {
  if (hit_at(kLink, "symlink", AT_FDCWD, path)) return -1;
  return REAL(symlink)(target, path);
}

int symlinkat(const char* target, int dir, const char* path) {
  if (hit_at(kLink, "symlinkat", dir, path)) return -1;
  return REAL(symlinkat)(target, dir, path);
}

// ---- permission bits

int chmod(const char* path, mode_t mode) {
  if (hit_at(kChmod, "chmod", AT_FDCWD, path)) return -1;
  return REAL(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode) {
  if (descriptor_hit(kChmod, fd, "fchmod")) return -1;
  return REAL(fchmod)(fd, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  if (hit_at(kChmod, "fchmodat", dir, path)) return -1;
  return REAL(fchmodat)(dir, path, mode, flags);
}

// ---- the raw system call entry, for the calls that glibc has no wrapper of its own for
// (openat2) or that a program may make directly (renameat2). Every argument is passed on as a
// machine word, as the entry itself does.
long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(arguments, long);
  va_end(arguments);
#ifdef SYS_openat2
  if (number == SYS_openat2) {
    // struct open_how begins with its 64-bit flags.
    const unsigned long long* how = (const unsigned long long*)a[2];
    if (open_hit("openat2", (int)a[0], (const char*)a[1], how != NULL ? (int)how[0] : 0)) {
      return -1;
    }
  }
#endif
#ifdef SYS_renameat2
  if (number == SYS_renameat2 && hit_at2(kRename, 1, "renameat2", (int)a[0], (const char*)a[1],
                                         (int)a[2], (const char*)a[3])) {
    return -1;
  }
#endif
  return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
