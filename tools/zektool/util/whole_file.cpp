/*
 * Reads a regular file in one allocation sized from fstat, after refusing non-regular files and
 * files over `limit`.
 */
#include "zektool/util/whole_file.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {

std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit) {
  UniqueFile file = open_file(path, "rb");
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0)
    throw Failure("cannot read " + path + ": " + system_error_text());
  if (!S_ISREG(st.st_mode)) throw Failure("cannot read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit) throw Failure(path + " is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  // The extra fgetc must hit end of file, so a file that grew or shrank after fstat is refused.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fgetc(file.get()) != EOF)
    throw Failure("cannot read " + path + ": the file changed while it was read");
  return bytes;
}

}  // namespace zektool
