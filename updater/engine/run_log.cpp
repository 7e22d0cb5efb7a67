#include "engine/run_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/file_ops.hpp"
#include "engine/update_state.hpp"

namespace {

struct RunLog {
  std::FILE* stream = nullptr;  // the temporary file; null while the log is closed
  std::string path;             // of the final file
};

void close_at_exit() { ignore_status(log_close(), "the process is ending and has no one to tell"); }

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

}  // namespace

void log_open(const char* dir, const char* name) {
  RunLog& log = run_log();
  if (log.stream != nullptr) return;
  // The file-system layer's failures are lines of this log.
  set_failure_reporter([](const char* line) { log_line("%s", line); });
  log.path = file_names::entry_of(dir, name);
  if (!FsPath::fits(log.path)) return;
  UpdateResult<FileStream> lines = open_temporary_stream();
  // Without a file for its lines the run goes on unlogged.
  if (lines) log.stream = std::move(lines).value().release();
}

void log_line(const char* format, ...) {
  RunLog& log = run_log();
  if (log.stream == nullptr) return;
  std::va_list args;
  va_start(args, format);
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  line.push_back('\n');
  // A line that cannot be written is lost; the log has nowhere else to say so.
  ignore_status(write_all(log.stream, line.data(), line.size()), "the log cannot report itself");
}

UpdateStatus log_close() {
  RunLog& log = run_log();
  if (log.stream == nullptr) return kStatusOk;
  FileStream lines(log.stream);
  log.stream = nullptr;
  UpdateStatus result = rewind_stream(lines.get());
  UpdateResult<FileStream> out = open_stream(log.path.c_str(), "wb+");
  if (result == kStatusOk && !out) result = out.status();
  if (!out) return result;
  if (result == kStatusOk) result = copy_rest(lines.get(), out->get());
  const UpdateStatus closed = close_stream(std::move(out).value());
  return result == kStatusOk ? closed : result;
}
