/*
 * Serializes an ArchiveLayout into the ZEK byte layout, or only measures it. place works out where
 * item data and the index go, encodes the index with each item's offset, and refuses layouts that
 * would break the 32-bit fields or the signature limits. archive_size returns only the total from
 * place, while serialize_archive passes the header, signature entries, blocks, stored item bytes
 * and index through an ArchiveSink in file order. Signature contents go through signature_bytes,
 * so a sink can leave them out. FileSink writes both kinds to a stdio stream, and
 * write_archive_file calls commit only after serialize_archive returns without throwing.
 */
#include "zektool/archive/archive_layout.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "archive/coding.hpp"
#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

// Largest value a 32-bit offset or length field can hold; checked32 refuses anything above it.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

std::uint32_t checked32(std::uint64_t value, const char* what) {
  if (value > kMaxOffset)
    throw Failure(std::string("the archive is too large: ") + what + " exceeds 4 GiB");
  return static_cast<std::uint32_t>(value);
}

// Without blocks the section is absent, taking zero bytes; otherwise a count field plus each
// block's header and payload, e.g. one block with a 10-byte payload takes kZekFieldSize +
// kZekBlockHeaderSize + 10.
std::uint64_t blocks_section_size(const std::vector<HeaderBlock>& blocks) {
  if (blocks.empty()) return 0;
  std::uint64_t size = kZekFieldSize;  // the block count
  for (const HeaderBlock& block : blocks) size += kZekBlockHeaderSize + block.payload.size();
  return size;
}

// Each entry records the offset its item will have when items are stored back to back from
// data_start, so the item order here must match the order serialize_archive copies them in.
std::vector<std::uint8_t> encode_index(const std::vector<Item>& items, std::uint64_t data_start) {
  std::vector<std::uint8_t> index;
  std::uint64_t offset = data_start;
  for (const Item& item : items) {
    // Index names end at a NUL, so an embedded NUL would cut the name short for readers.
    if (item.name.find('\0') != std::string::npos)
      throw Failure("item name holds a NUL byte: " + item.name);
    // The running offset is summed in 64 bits, so an item starting beyond 4 GiB is refused here
    // instead of wrapping around.
    put_be32(&index, checked32(offset, "an item offset"));
    put_be32(&index, item.length);
    put_be32(&index, item.mode);
    index.insert(index.end(), item.name.begin(), item.name.end());
    index.push_back(0);
    offset += item.length;
  }
  return index;
}

void copy_stored_bytes(const Item& item, ArchiveSink& sink) {
  // Copies in 64 KiB pieces with a shorter last piece, e.g. a 150000-byte item goes as 65536,
  // 65536 and 18928 bytes; a zero-length item copies nothing.
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::uint64_t done = 0;
  while (done < item.length) {
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), item.length - done));
    read_exact_at(item.source, item.source_offset + done, {chunk.data(), piece},
                  "the stored bytes of item " + item.name);
    sink.bytes({chunk.data(), piece});
    done += piece;
  }
}

class FileSink : public ArchiveSink {
 public:
  FileSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  void bytes(std::span<const std::uint8_t> data) override { write(data); }
  void signature_bytes(std::span<const std::uint8_t> data) override { write(data); }

 private:
  void write(std::span<const std::uint8_t> data) {
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      throw Failure("cannot write " + path_ + ": " + system_error_text());
    }
  }
  std::FILE* file_;
  std::string path_;
};

// Where the index begins, what it holds, and how large the file is.
struct Placement {
  std::uint64_t index_offset;
  std::vector<std::uint8_t> index;
  std::uint64_t total_size;
};

// Computes every position before anything reaches a sink, so a layout that breaks a limit fails
// before any output is produced.
Placement place(const ArchiveLayout& layout) {
  if (layout.signatures.size() > kZekMaxSignatures)
    throw Failure("an archive holds at most 8 signatures");
  std::uint64_t signature_block_size = 0;
  for (const SignatureEntry& signature : layout.signatures) {
    if (signature.bytes.size() > kZekMaxSignatureLength)
      throw Failure("a signature is longer than 2048 bytes");
    signature_block_size += kZekSignatureEntryHeaderSize + signature.bytes.size();
  }
  Placement placement;
  const std::uint64_t data_start =
      kZekHeaderSize + signature_block_size + blocks_section_size(layout.blocks);
  placement.index_offset = data_start;
  // The index follows all stored bytes, e.g. data_start 100 with items of 30 and 50 bytes puts it
  // at 180.
  for (const Item& item : layout.items) placement.index_offset += item.length;
  placement.index = encode_index(layout.items, data_start);
  // The file ends with the index-length field and then the index itself.
  placement.total_size = placement.index_offset + kZekFieldSize + placement.index.size();
  // The total size is not checked because the header stores it in a 64-bit field.
  checked32(placement.index_offset, "the index offset");
  checked32(placement.index.size(), "the index");
  return placement;
}

}  // namespace

std::uint64_t archive_size(const ArchiveLayout& layout) { return place(layout).total_size; }

void serialize_archive(const ArchiveLayout& layout, ArchiveSink& sink) {
  const Placement placement = place(layout);
  const std::vector<std::uint8_t>& index = placement.index;
  std::vector<std::uint8_t> header(std::begin(kZekMagic), std::end(kZekMagic));
  // The cast keeps every bit because place has already passed the index offset through checked32.
  put_be32(&header, static_cast<std::uint32_t>(placement.index_offset));
  put_be64(&header, placement.total_size);
  put_be32(&header, static_cast<std::uint32_t>(layout.signatures.size()));
  sink.bytes(header);
  // Each entry's algorithm and length go through bytes and so are signed; only the signature
  // contents go through signature_bytes.
  for (const SignatureEntry& signature : layout.signatures) {
    std::vector<std::uint8_t> fields;
    put_be32(&fields, signature.algorithm_id);
    put_be32(&fields, static_cast<std::uint32_t>(signature.bytes.size()));
    sink.bytes(fields);
    sink.signature_bytes(signature.bytes);
  }
  if (!layout.blocks.empty()) {
    std::vector<std::uint8_t> section;
    put_be32(&section, static_cast<std::uint32_t>(layout.blocks.size()));
    for (const HeaderBlock& block : layout.blocks) {
      put_be32(&section, checked32(kZekBlockHeaderSize + block.payload.size(), "a header block"));
      put_be32(&section, block.id);
      section.insert(section.end(), block.payload.begin(), block.payload.end());
    }
    sink.bytes(section);
  }
  // Stored bytes follow in the same item order that encode_index used to assign offsets.
  for (const Item& item : layout.items) copy_stored_bytes(item, sink);
  std::vector<std::uint8_t> index_field;
  put_be32(&index_field, static_cast<std::uint32_t>(index.size()));
  sink.bytes(index_field);
  sink.bytes(index);
}

// If serialization throws, commit is never reached.
void write_archive_file(const ArchiveLayout& layout, const std::string& path) {
  OutputFile output(path);
  FileSink sink(output.stream(), path);
  serialize_archive(layout, sink);
  output.commit();
}

}  // namespace zektool
