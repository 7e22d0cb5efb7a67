/*
 * Wraps POSIX and C stdio for zektool's other utilities, reporting each failure as a Failure built
 * from errno. OutputFile writes into a mkstemp file beside the target. commit() flushes, syncs,
 * closes and renames that file onto the target. Until commit() succeeds, the destructor deletes
 * the temporary file.
 */
#include "zektool/util/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zektool/util/failure.hpp"

namespace zektool {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// Reads errno at call time, so call it before anything else that may change errno.
std::string system_error_text() { return std::strerror(errno); }

UniqueFile open_file(const std::string& path, const char* mode) {
  UniqueFile file(std::fopen(path.c_str(), mode));
  if (!file) throw Failure("cannot open " + path + ": " + system_error_text());
  return file;
}

void read_exact_at(std::FILE* file, std::uint64_t offset, std::span<std::uint8_t> bytes,
                   const std::string& what) {
  // Any short read fails here, end of file included, so callers never see partial data.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw Failure("cannot read " + what);
  }
}

std::string read_small_file(const std::string& path, std::size_t limit) {
  UniqueFile file = open_file(path, "rb");
  std::string content;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    content.append(chunk, got);
    // Checked after each 4096-byte chunk, so the string may pass `limit` by at most one chunk
    // before this throws.
    if (content.size() > limit) throw Failure(path + " is too large");
  }
  // The loop also ends on a read error, and ferror tells that apart from end of file.
  if (std::ferror(file.get())) throw Failure("cannot read " + path + ": " + system_error_text());
  return content;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  std::string pattern = path_ + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw Failure("cannot create a file beside " + path_ + ": " + system_error_text());
  temp_path_ = pattern;
  // umask can only be read by setting it, so it is set and then restored. mkstemp creates 0600,
  // and a mask of 022 turns that into 0644 here.
  mode_t mask = umask(0);
  umask(mask);
  stream_.reset(fdopen(fd, "wb"));
  if (!stream_ || fchmod(fd, 0666 & ~mask) != 0) {
    // Once fdopen has worked, stream_ owns the descriptor and will close it itself.
    if (!stream_) close(fd);
    unlink(temp_path_.c_str());
    throw Failure("cannot create a file beside " + path_ + ": " + system_error_text());
  }
}

OutputFile::~OutputFile() {
  if (!temp_path_.empty()) {
    stream_.reset();
    unlink(temp_path_.c_str());
  }
}

void OutputFile::commit() {
  bool written = std::fflush(stream_.get()) == 0 && fsync(fileno(stream_.get())) == 0;
  // Ownership is released so that fclose runs even when the flush or sync failed. stream_ is null
  // afterwards.
  written = std::fclose(stream_.release()) == 0 && written;
  if (!written) throw Failure("cannot write " + path_ + ": " + system_error_text());
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    throw Failure("cannot rename onto " + path_ + ": " + system_error_text());
  }
  // An empty temp_path_ tells the destructor there is nothing to remove. When commit throws, it
  // stays set and the temporary file is deleted.
  temp_path_.clear();
}

}  // namespace zektool
