// Decoding of one stored archive item: its stored bytes, read at their positions in the archive
// (zek_read_at), go through a fresh .xz decoder, and the output goes to a sink one full output
// window at a time, then the last, partial window once the stream has ended. The archive reader
// decodes this way on its caller's thread and the decode-ahead pool (archive/decode_ahead.hpp) on
// its own threads, so an item decoded ahead is exactly what a direct decode would have written.
//
// Results (UpdateStatus): 0; 6 the stored bytes cannot be read; 39 the decoder cannot be created or
// the stream does not decode completely (a dictionary over `dictionary_limit` included); 40 the
// item has no stored bytes; 70 the sink refused bytes. What reached the sink before a failure
// stays there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/update_status.hpp"
#include "archive/zek_container.hpp"

// The caller's two work buffers: stored bytes are read into `in`, decoded bytes gathered in `out`.
struct ItemWindows {
  unsigned char* in;
  std::size_t in_size;
  unsigned char* out;
  std::size_t out_size;
};

// Where decoded bytes go. `take` returns false when it cannot take all of them.
class DecodedSink {
 public:
  virtual bool take(const unsigned char* bytes, std::size_t size) = 0;

 protected:
  ~DecodedSink() = default;
};

// Decodes `item` of `archive` into `sink`; only zek_read_at touches the archive.
UpdateStatus decode_stored_item(ZekArchive* archive, const ZekEntry& item,
                                std::uint64_t dictionary_limit, const ItemWindows& windows,
                                DecodedSink& sink);
