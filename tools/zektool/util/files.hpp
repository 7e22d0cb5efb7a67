// Small file helpers for zektool: owned C streams, exact reads, and output files that appear
// under their final name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace zektool {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// An owned file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `path` with fopen `mode`; throws Failure "cannot open PATH: REASON".
UniqueFile open_file(const std::string& path, const char* mode);

// Reads exactly `bytes.size()` bytes at absolute `offset`; throws Failure naming `what`.
void read_exact_at(std::FILE* file, std::uint64_t offset, std::span<std::uint8_t> bytes,
                   const std::string& what);

// Reads a whole (small) file; throws Failure naming the path.
std::string read_small_file(const std::string& path, std::size_t limit);

// A new file written beside `path` and renamed onto it by commit(), so that a failed run never
// leaves a partial file under the final name, and the input and output may be the same file.
// Without commit() the temporary file is removed. The file gets the mode a newly created file
// would get (0666 filtered by the creation mask).
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() const { return stream_.get(); }
  // Flushes, syncs, closes and renames; throws Failure when any of it fails.
  void commit();

 private:
  std::string path_;
  std::string temp_path_;
  UniqueFile stream_;
};

// Text of errno for messages.
std::string system_error_text();

}  // namespace zektool
