// Reader of ZEK update archives: a flat container of named items, each stored as one .xz
// stream, with a header that carries the signatures and an optional product information
// block, and an index at the end that maps item names to byte ranges.
//
// The file format is described and named in archive/zek_format.hpp.
//
// Every function here reports through its result only (0 / -1, a pointer or null) and never
// throws; only zek_open prints, when the file cannot be opened. Each operation seeks to what
// it needs, so the stream position is never relied upon between calls. A hostile file can make
// any call fail but never makes one read outside its buffers, loop, or allocate more than the
// file itself holds.
//
// Threads: zek_read_at reads at a position of the file's descriptor, leaving the stream alone,
// and uses nothing of the handle but the descriptor. Several threads may therefore call it at
// once, each with an item record of its own, beside one thread that uses everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/zek_format.hpp"

inline constexpr std::size_t kZekBucketCount = 256;

// One item of the index. Records of a bucket are chained in index order. Each record is one
// allocation: the name's bytes follow the fixed fields, and `name` points at them.
struct ZekEntry {
  ZekEntry* next;
  std::uint32_t offset;  // absolute offset of the item's stored bytes
  std::uint32_t length;  // number of stored bytes
  std::uint32_t mode;    // permission bits for extraction to a file
  const char* name;      // NUL-terminated, possibly empty
};

struct ZekArchive {
  std::FILE* stream;                   // opened for binary reading
  int descriptor;                      // the stream's, for reads at a position (zek_read_at)
  ZekEntry* buckets[kZekBucketCount];  // chained hash table, empty until the index is loaded
  std::uint32_t index_loaded;          // 1 once the index has been loaded successfully
};

// Channel ID and product version of an archive; both heap strings belong to the caller after a
// successful zek_read_product_info, who releases them with std::free.
struct ZekProductInfo {
  char* channel_id;
  char* product_version;
};

// Bucket of a name: h = h * 37 + byte over the name's bytes, modulo 256.
std::size_t zek_hash(const char* name);

// Opens `path` for binary reading, close-on-exec, and returns an empty handle; reads nothing
// yet. When the file cannot be opened, prints "ERROR: could not open file in zek_open()" and
// perror(path) to stderr and returns null.
ZekArchive* zek_open(const char* path);

// Closes the stream and frees every item and the handle. Null is accepted.
void zek_close(ZekArchive* archive);

// Reads the magic and the index and builds the item table: 0, or -1 for a wrong magic, an index
// outside the file, a truncated index or a malformed entry (items added before the failure stay).
int zek_load_index(ZekArchive* archive);

// Loads the index on first use (a failed load is retried by the next lookup) and returns the
// first item in index order named exactly `name`, or null.
ZekEntry* zek_lookup(ZekArchive* archive, const char* name);

// Reads up to `capacity` stored bytes of `item` starting `position` bytes into its data.
// Returns the number read (0 at position == length or at the end of the file; a short read is
// returned as it is), or -1 for a position past the item or a failed read.
long zek_read_at(ZekArchive* archive, const ZekEntry* item, std::uint32_t position, void* buffer,
                 std::size_t capacity);

// Finds the product information block (ID 1) in the additional blocks section and copies its
// channel ID (at most 63 characters) and product version (at most 31) to the heap.
// 0, or -1 with nothing allocated and `out` untouched.
int zek_read_product_info(ZekArchive* archive, ZekProductInfo* out);
