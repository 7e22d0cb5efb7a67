#include "archive/item_size.hpp"

#include <lzma.h>

namespace {

constexpr std::uint32_t kFooterSize = LZMA_STREAM_HEADER_SIZE;
// What liblzma may allocate for the parsed index; one within the size limit needs far less.
constexpr std::uint64_t kIndexMemoryLimit = 1 << 20;

bool read_exact_at(ZekArchive* archive, const ZekEntry& item, std::uint32_t position,
                   unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long got = zek_read_at(archive, &item, position + static_cast<std::uint32_t>(done),
                                 buffer + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The decoded size that the encoded index `bytes` records, when it parses and uses them all.
bool index_decoded_size(const unsigned char* bytes, std::size_t size, std::uint64_t* decoded) {
  lzma_index* index = nullptr;
  std::uint64_t memory_limit = kIndexMemoryLimit;
  std::size_t position = 0;
  if (lzma_index_buffer_decode(&index, &memory_limit, nullptr, bytes, &position, size) != LZMA_OK)
    return false;
  const bool used_up = position == size;
  if (used_up) *decoded = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return used_up;
}

}  // namespace

bool read_decoded_size(ZekArchive* archive, const ZekEntry& item, std::uint64_t* size) {
  // A stream header and a footer at least.
  if (item.length < 2 * kFooterSize) return false;
  const std::uint32_t footer_at = item.length - kFooterSize;
  unsigned char footer_bytes[kFooterSize];
  lzma_stream_flags footer;
  if (!read_exact_at(archive, item, footer_at, footer_bytes, kFooterSize) ||
      lzma_stream_footer_decode(&footer, footer_bytes) != LZMA_OK) {
    return false;
  }
  if (footer.backward_size > kItemIndexSizeLimit ||
      footer.backward_size > footer_at - LZMA_STREAM_HEADER_SIZE) {
    return false;
  }
  const auto index_size = static_cast<std::size_t>(footer.backward_size);
  unsigned char index[kItemIndexSizeLimit];
  return read_exact_at(archive, item, footer_at - static_cast<std::uint32_t>(index_size), index,
                       index_size) &&
         index_decoded_size(index, index_size, size);
}
