// Reads and applies arbitrary patch files the way the updater does. The first two bytes give
// the length of a source sample that follows; the rest is the patch file. When the header
// passes, the source handed to apply_patch is that sample repeated to the length the header
// declares (up to a bound), as the updater hands over a file of exactly that size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/patch.hpp"
#include "archive/update_status.hpp"

namespace {

constexpr uint32_t kSourceBound = 1 << 20;

FILE* memory_file(const uint8_t* bytes, size_t size) {
  const int fd = memfd_create("patch", 0);
  if (fd < 0) return nullptr;
  if (write(fd, bytes, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  return fdopen(fd, "rb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sample_size = data[0] | data[1] << 8;
  if (sample_size > size - 2) sample_size = size - 2;
  const uint8_t* sample = data + 2;
  const uint8_t* patch = sample + sample_size;
  const size_t patch_size = size - 2 - sample_size;

  FILE* in = memory_file(patch, patch_size);
  if (in == nullptr) return 0;
  PatchHeader header;
  if (read_patch_header(in, &header) == kStatusOk && header.source_length <= kSourceBound) {
    std::vector<uint8_t> source(header.source_length);
    for (size_t i = 0; i < source.size() && sample_size > 0; ++i)
      source[i] = sample[i % sample_size];
    static FILE* sink = std::fopen("/dev/null", "wb");
    apply_patch(header, in, source.data(), sink);
  }
  std::fclose(in);
  return 0;
}
