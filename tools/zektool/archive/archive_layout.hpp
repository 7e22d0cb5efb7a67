// An archive as zektool writes it: signature entries, header blocks and items whose stored
// bytes (complete .xz streams) lie in some source file. `serialize_archive` lays it out in the
// ZEK format, big-endian throughout:
//   "ZEK1", index offset (4), total size (8), signature count (4),
//   per signature: algorithm ID (4), length (4), bytes,
//   when there are blocks: block count (4), per block: size (4, counting its 8 header bytes),
//   ID (4), payload,
//   the items' stored bytes in item order,
//   index length (4), per item in the same order: offset (4), length (4), mode (4), name, NUL.
// Items are written in index order, so the first index entry's data begins right after the
// header blocks, which is how readers find out whether a blocks section is present.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "archive/zek_format.hpp"

namespace zektool {

struct SignatureEntry {
  std::uint32_t algorithm_id = kZekSignatureAlgorithmRsaSha384;
  std::vector<std::uint8_t> bytes;
};

struct HeaderBlock {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

struct Item {
  std::string name;
  std::uint32_t mode = 0;
  std::FILE* source = nullptr;      // holds the stored bytes; not owned
  std::uint64_t source_offset = 0;  // where they start in `source`
  std::uint32_t length = 0;         // how many there are
};

struct ArchiveLayout {
  std::vector<SignatureEntry> signatures;
  std::vector<HeaderBlock> blocks;
  std::vector<Item> items;
};

// Receives the serialized archive. Signature bytes come through their own call, because they
// are the only bytes of the file that are not signed.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual void bytes(std::span<const std::uint8_t> data) = 0;
  virtual void signature_bytes(std::span<const std::uint8_t> data) = 0;
};

// The size of the file that serialize_archive makes of `layout`.
std::uint64_t archive_size(const ArchiveLayout& layout);

// Lays out `layout` into `sink`. Throws Failure when the archive would not fit the format's
// 32-bit offsets, a field exceeds its limit, or an item's stored bytes cannot be read.
void serialize_archive(const ArchiveLayout& layout, ArchiveSink& sink);

// Writes the archive to `path` (replacing it only once complete).
void write_archive_file(const ArchiveLayout& layout, const std::string& path);

}  // namespace zektool
