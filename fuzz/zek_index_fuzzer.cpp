// Fuzzes the ZEK index loader, the lookup, the stored-bytes reader and the product information
// reader with arbitrary archive bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/zek_container.hpp"

namespace {

// Every item must be found again under its own name and read within its bounds.
void exercise_items(ZekArchive* archive) {
  unsigned char buffer[64];
  for (ZekEntry* head : archive->buckets) {
    for (ZekEntry* entry = head; entry != nullptr; entry = entry->next) {
      ZekEntry* found = zek_lookup(archive, entry->name);
      if (found == nullptr || std::strcmp(found->name, entry->name) != 0) std::abort();
      long n = zek_read_at(archive, entry, 0, buffer, sizeof buffer);
      if (n > static_cast<long>(sizeof buffer)) std::abort();
      if (zek_read_at(archive, entry, entry->length, buffer, sizeof buffer) != 0) std::abort();
      if (entry->length != 0xffffffffu &&
          zek_read_at(archive, entry, entry->length + 1, buffer, sizeof buffer) != -1) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A file in memory: the stored bytes are read at positions of the archive's descriptor, which a
  // memory stream does not have.
  const int file = memfd_create("zek", MFD_CLOEXEC);
  if (file < 0 || write(file, data, size) != static_cast<ssize_t>(size)) std::abort();
  std::FILE* stream = fdopen(file, "rb");
  if (stream == nullptr) std::abort();
  auto* archive = static_cast<ZekArchive*>(std::calloc(1, sizeof(ZekArchive)));
  archive->stream = stream;
  archive->descriptor = file;

  zek_lookup(archive, "updatev3.manifest");
  if (archive->index_loaded == 1) exercise_items(archive);

  ZekProductInfo info{nullptr, nullptr};
  if (zek_read_product_info(archive, &info) == 0) {
    if (std::strlen(info.channel_id) > kZekMaxChannelIdLength ||
        std::strlen(info.product_version) > kZekMaxProductVersionLength) {
      std::abort();
    }
    std::free(info.channel_id);
    std::free(info.product_version);
  }
  zek_close(archive);
  return 0;
}
