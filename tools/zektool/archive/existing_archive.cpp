/*
 * Reads an existing archive through the archive library's reader and recovers its header by
 * reading the file directly. The constructor opens the file, forces the index to load, and gathers
 * every entry from the index's bucket chains, sorted by stored offset. layout() then walks the
 * header from kZekHeaderSize: first the signature entries, then header blocks up to the item data,
 * and it returns items that point into the archive's open stream. The entries and the items borrow
 * from the open archive, so they stay valid only while this object lives.
 */
#include "zektool/archive/existing_archive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "archive/coding.hpp"
#include "archive/zek_format.hpp"
#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

// Reads one field at an absolute file offset and decodes it as a big-endian 32-bit value; `what`
// names the region in messages.
std::uint32_t read32_at(std::FILE* stream, std::uint64_t offset, const std::string& what) {
  std::array<std::uint8_t, kZekFieldSize> bytes;
  read_exact_at(stream, offset, bytes, what);
  return decode_be32(bytes.data());
}

// `size` comes from the file, so callers bound it first: signature lengths are checked against a
// maximum, and block sizes against data_start.
std::vector<std::uint8_t> read_bytes_at(std::FILE* stream, std::uint64_t offset, std::uint32_t size,
                                        const std::string& what) {
  std::vector<std::uint8_t> bytes(size);
  read_exact_at(stream, offset, bytes, what);
  return bytes;
}

}  // namespace

UniqueZekArchive open_zek_archive(const std::string& path) {
  // Probing first gives one clean message instead of the reader's own diagnostics.
  open_file(path, "rb");
  // The handle is closed by zek_close when the unique pointer goes.
  UniqueZekArchive archive(zek_open(path.c_str()));
  if (!archive) throw Failure("cannot open " + path);
  return archive;
}

ExistingArchive::ExistingArchive(const std::string& path)
    : path_(path), archive_(open_zek_archive(path)) {
  // The lookup's result is ignored; it runs only so the index gets loaded, and index_loaded then
  // reports whether that worked.
  zek_lookup(archive_.get(), "");  // loads the index
  if (archive_->index_loaded != 1) throw Failure(path + " is not a readable ZEK archive");
  // Buckets give entries in hash order; the stable sort below turns this into file order, and
  // entries with equal offsets keep their bucket order.
  for (const ZekEntry* bucket : archive_->buckets) {
    for (const ZekEntry* entry = bucket; entry != nullptr; entry = entry->next)
      entries_.push_back(entry);
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const ZekEntry* a, const ZekEntry* b) { return a->offset < b->offset; });
}

ArchiveLayout ExistingArchive::layout() const {
  std::FILE* stream = archive_->stream;
  const std::string where = "the header of " + path_;
  ArchiveLayout layout;

  // The count is checked before any entry is read, so a corrupt count cannot drive a huge loop.
  std::uint32_t signature_count = read32_at(stream, kZekSignatureCountAt, where);
  if (signature_count > kZekMaxSignatures) throw Failure(path_ + " has more than 8 signatures");
  std::uint64_t position = kZekHeaderSize;
  for (std::uint32_t i = 0; i < signature_count; ++i) {
    SignatureEntry signature;
    signature.algorithm_id = read32_at(stream, position, where);
    std::uint32_t length = read32_at(stream, position + kZekSignatureLengthAt, where);
    if (length > kZekMaxSignatureLength)
      throw Failure(path_ + " has a signature longer than 2048 bytes");
    signature.bytes = read_bytes_at(stream, position + kZekSignatureEntryHeaderSize, length, where);
    layout.signatures.push_back(std::move(signature));
    // Each entry is its own header plus `length` signature bytes; a 256-byte signature moves
    // position by kZekSignatureEntryHeaderSize + 256.
    position += kZekSignatureEntryHeaderSize + length;
  }

  // The header blocks fill the space between the signature block and the first item's data.
  std::uint64_t data_start = read32_at(stream, kZekIndexOffsetAt, where);
  // Header blocks must end before both the index and the first item's data; with no items, only
  // the index offset bounds them.
  if (!entries_.empty()) data_start = std::min<std::uint64_t>(data_start, entries_.front()->offset);
  // When the signatures reach data_start exactly, there is no block count to read, and the layout
  // has no blocks.
  if (position < data_start) {
    std::uint32_t block_count = read32_at(stream, position, where);
    position += kZekFieldSize;  // the block count
    for (std::uint32_t i = 0; i < block_count; ++i) {
      std::uint32_t size = read32_at(stream, position, where);
      // A block's size includes its own header, so a smaller size is malformed, and the block must
      // end at or before data_start.
      if (size < kZekBlockHeaderSize || position + size > data_start)
        throw Failure(path_ + " has a malformed header block");
      HeaderBlock block;
      block.id = read32_at(stream, position + kZekBlockIdAt, where);
      block.payload = read_bytes_at(stream, position + kZekBlockHeaderSize,
                                    static_cast<std::uint32_t>(size - kZekBlockHeaderSize), where);
      layout.blocks.push_back(std::move(block));
      position += size;
    }
  }
  // This also catches signature entries that run past the start of the item data.
  if (position > data_start) throw Failure(path_ + " has a header that overlaps its item data");

  for (const ZekEntry* entry : entries_) {
    // Items refer to the stored bytes by stream and offset, so writing the layout copies them
    // without recompressing.
    layout.items.push_back({entry->name, entry->mode, stream, entry->offset, entry->length});
  }
  return layout;
}

}  // namespace zektool
