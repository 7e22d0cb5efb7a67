#include "engine/run_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "engine/file_ops.hpp"
#include "engine/update_state.hpp"

namespace {

constexpr std::size_t kCopyBlockSize = 1024;

struct RunLog {
  std::FILE* stream = nullptr;  // the temporary file; null while the log is closed
  char path[kPathBufferSize] = {};
};

void close_at_exit() { log_close(); }

// The one log of the process. Its first use registers the exit handler, so that a process
// that ends early still writes what it logged.
RunLog& run_log() {
  static RunLog* log = [] {
    static RunLog instance;
    std::atexit(close_at_exit);
    return &instance;
  }();
  return *log;
}

// Copies the temporary file from its start into `out` in blocks. Stops at the first read error
// or at a write that writes nothing.
void copy_stream(std::FILE* in, std::FILE* out) {
  char block[kCopyBlockSize];
  while (!std::feof(in)) {
    const std::size_t read = std::fread(block, 1, sizeof block, in);
    if (std::ferror(in) || !write_all(out, block, read)) return;
  }
}

}  // namespace

void log_open(const char* dir, const char* name) {
  RunLog& log = run_log();
  if (log.stream != nullptr) return;
  // The file-system layer's failures are lines of this log.
  set_failure_reporter([](const char* line) { log_line("%s", line); });
  const int length = std::snprintf(log.path, sizeof log.path, "%s/%s", dir, name);
  if (length < 1 || static_cast<std::size_t>(length) >= sizeof log.path) return;
  log.stream = open_temporary_stream().release();
}

void log_line(const char* format, ...) {
  RunLog& log = run_log();
  if (log.stream == nullptr) return;
  std::va_list args;
  va_start(args, format);
  std::vfprintf(log.stream, format, args);
  va_end(args);
  std::fputc('\n', log.stream);
}

void log_close() {
  RunLog& log = run_log();
  if (log.stream == nullptr) return;
  std::fflush(log.stream);
  std::rewind(log.stream);
  FileStream out = open_stream(log.path, "wb+");
  if (out) copy_stream(log.stream, out.get());
  std::fclose(log.stream);
  log.stream = nullptr;
}
