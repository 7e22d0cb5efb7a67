#include "archive/zek_container.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/coding.hpp"

namespace {

constexpr std::size_t kStreamBufferSize = 65536;

bool read_exact(std::FILE* stream, void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, stream) == size;
}

bool seek_to(std::FILE* stream, off_t position) { return fseeko(stream, position, SEEK_SET) == 0; }

bool seek_forward(std::FILE* stream, off_t distance) {
  return fseeko(stream, distance, SEEK_CUR) == 0;
}

// Size of the stream's file, or -1. Leaves the position at the end.
off_t file_size(std::FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  return ftello(stream);
}

// Appends a record at the tail of its bucket so that every chain keeps index order.
void append_entry(ZekArchive* archive, ZekEntry* entry) {
  ZekEntry** link = &archive->buckets[zek_hash(entry->name)];
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
}

ZekEntry* new_entry(const unsigned char* fields, const char* name, std::size_t name_length) {
  // One block: the record, then its name (char storage needs no further alignment).
  void* block = std::malloc(sizeof(ZekEntry) + name_length + 1);
  if (block == nullptr) return nullptr;
  auto* entry = static_cast<ZekEntry*>(block);
  char* stored_name = static_cast<char*>(block) + sizeof(ZekEntry);
  std::memcpy(stored_name, name, name_length + 1);
  entry->next = nullptr;
  entry->offset = decode_be32(fields);
  entry->length = decode_be32(fields + kZekEntryLengthAt);
  entry->mode = decode_be32(fields + kZekEntryModeAt);
  entry->name = stored_name;
  return entry;
}

// Walks the index bytes and adds one record per entry. Succeeds only when the entries use the
// bytes up exactly.
int add_index_entries(ZekArchive* archive, const unsigned char* index, std::size_t size) {
  const unsigned char* cursor = index;
  const unsigned char* const end = index + size;
  while (cursor<end&& static_cast<std::size_t>(end - cursor)> kZekEntryFixedSize + 1) {
    const char* name = reinterpret_cast<const char*>(cursor + kZekEntryFixedSize);
    const void* nul = std::memchr(name, '\0', end - cursor - kZekEntryFixedSize);
    if (nul == nullptr) return -1;  // the last name is not terminated inside the index
    std::size_t name_length = static_cast<const char*>(nul) - name;
    ZekEntry* entry = new_entry(cursor, name, name_length);
    if (entry == nullptr) return -1;
    append_entry(archive, entry);
    cursor = reinterpret_cast<const unsigned char*>(nul) + 1;
  }
  return cursor == end ? 0 : -1;
}

// Copies `length` bytes of `text` and its terminating NUL to the heap.
char* copy_string(const char* text, std::size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Positions the stream at the first additional block and returns the block count, or -1 when
// the archive has no additional blocks section or a read or seek fails.
long long locate_additional_blocks(std::FILE* stream) {
  std::uint32_t index_offset;
  std::uint32_t data_start;
  if (!seek_to(stream, kZekIndexOffsetAt) || !read_be32(stream, &index_offset)) return -1;
  // The first index entry begins with its data's offset, right after the index length.
  if (!seek_to(stream, off_t{index_offset} + off_t{kZekFieldSize}) ||
      !read_be32(stream, &data_start)) {
    return -1;
  }

  std::uint32_t signature_count;
  if (!seek_to(stream, kZekSignatureCountAt) || !read_be32(stream, &signature_count)) return -1;
  if (signature_count > kZekMaxSignatures) return -1;
  for (std::uint32_t i = 0; i < signature_count; ++i) {
    std::uint32_t length;
    if (!seek_forward(stream, kZekSignatureLengthAt) || !read_be32(stream, &length)) return -1;
    if (!seek_forward(stream, length)) return -1;
  }

  off_t position = ftello(stream);
  if (position < 0 || position == off_t{data_start}) return -1;
  std::uint32_t block_count;
  if (!read_be32(stream, &block_count)) return -1;
  return block_count;
}

// Reads the payload of a product information block and splits it into its two strings.
int read_product_payload(std::FILE* stream, std::size_t payload_length, ZekProductInfo* out) {
  char payload[kZekMaxProductInfoPayload + 1] = {};
  if (!read_exact(stream, payload, payload_length)) return -1;
  // The zero byte after the payload ends a string that is not terminated inside it.
  std::size_t channel_length = std::strlen(payload);
  if (channel_length > kZekMaxChannelIdLength) return -1;
  const char* version = payload + channel_length + 1;
  std::size_t version_length = std::strlen(version);
  if (version_length > kZekMaxProductVersionLength) return -1;

  char* channel_id = copy_string(payload, channel_length);
  char* product_version = copy_string(version, version_length);
  if (channel_id == nullptr || product_version == nullptr) {
    std::free(channel_id);
    std::free(product_version);
    return -1;
  }
  out->channel_id = channel_id;
  out->product_version = product_version;
  return 0;
}

}  // namespace

std::size_t zek_hash(const char* name) {
  unsigned h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = h * 37 + *p;
  }
  return h % kZekBucketCount;
}

ZekArchive* zek_open(const char* path) {
  // Close-on-exec: the updater may still hold the archive open when it replaces itself with
  // its callback program, which must not inherit it.
  std::FILE* stream = std::fopen(path, "rbe");
  if (stream == nullptr) {
    std::fputs("ERROR: could not open file in zek_open()\n", stderr);
    std::perror(path);
    return nullptr;
  }
  // Signature checks read the whole file in 4096-byte pieces; a larger stream buffer turns
  // them into few system calls. Reads of whole item buffers bypass it anyway.
  std::setvbuf(stream, nullptr, _IOFBF, kStreamBufferSize);
  auto* archive = static_cast<ZekArchive*>(std::calloc(1, sizeof(ZekArchive)));
  if (archive == nullptr) {
    std::fclose(stream);
    return nullptr;
  }
  archive->stream = stream;
  archive->descriptor = fileno(stream);
  return archive;
}

void zek_close(ZekArchive* archive) {
  if (archive == nullptr) return;
  if (archive->stream != nullptr) std::fclose(archive->stream);
  for (ZekEntry* head : archive->buckets) {
    while (head != nullptr) {
      ZekEntry* next = head->next;
      std::free(head);
      head = next;
    }
  }
  std::free(archive);
}

int zek_load_index(ZekArchive* archive) {
  std::FILE* stream = archive->stream;
  char magic[sizeof kZekMagic];
  std::uint32_t index_offset;
  std::uint32_t index_size;
  if (!seek_to(stream, 0) || !read_exact(stream, magic, sizeof magic)) return -1;
  if (std::memcmp(magic, kZekMagic, sizeof magic) != 0) return -1;
  if (!read_be32(stream, &index_offset)) return -1;
  // An index cannot be larger than what the file holds after its length field; testing this
  // first keeps a forged length from allocating up to 4 GiB.
  off_t size = file_size(stream);
  if (!seek_to(stream, index_offset) || !read_be32(stream, &index_size)) return -1;
  if (size < 0 || off_t{index_size} > size - (off_t{index_offset} + off_t{kZekFieldSize})) {
    return -1;
  }

  auto* index = static_cast<unsigned char*>(std::malloc(index_size == 0 ? 1 : index_size));
  if (index == nullptr) return -1;
  int result =
      read_exact(stream, index, index_size) ? add_index_entries(archive, index, index_size) : -1;
  std::free(index);
  return result;
}

ZekEntry* zek_lookup(ZekArchive* archive, const char* name) {
  if (archive->index_loaded == 0) {
    if (zek_load_index(archive) != 0) return nullptr;
    archive->index_loaded = 1;
  }
  for (ZekEntry* entry = archive->buckets[zek_hash(name)]; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

long zek_read_at(ZekArchive* archive, const ZekEntry* item, std::uint32_t position, void* buffer,
                 std::size_t capacity) {
  if (position == item->length) return 0;
  if (position > item->length) return -1;
  std::size_t n = item->length - position;
  if (capacity < n) n = capacity;
  std::uint32_t start = item->offset + position;  // wraps as the format's 32-bit offsets do
  // pread leaves every file position alone, so threads that decode items ahead read beside the
  // one that uses the stream.
  ssize_t got;
  do {
    got = pread(archive->descriptor, buffer, n, off_t{start});
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

int zek_read_product_info(ZekArchive* archive, ZekProductInfo* out) {
  std::FILE* stream = archive->stream;
  long long block_count = locate_additional_blocks(stream);
  if (block_count <= 0) return -1;
  for (long long i = 0; i < block_count; ++i) {
    std::uint32_t block_size;
    std::uint32_t block_id;
    if (!read_be32(stream, &block_size) || !read_be32(stream, &block_id)) return -1;
    // A block smaller than its own header has no payload to skip; stepping back by it would
    // re-read the same block over and over.
    if (block_size < kZekBlockHeaderSize) return -1;
    auto payload_length = static_cast<std::uint32_t>(block_size - kZekBlockHeaderSize);
    if (block_id == kZekProductInfoBlockId) {
      if (payload_length > kZekMaxProductInfoPayload) return -1;
      return read_product_payload(stream, payload_length, out);
    }
    if (!seek_forward(stream, payload_length)) return -1;
  }
  return -1;
}
