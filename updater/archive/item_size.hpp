// The decoded size of an archive item, read from the index of its .xz stream instead of decoding
// it: the stream footer in the item's last 12 bytes gives the size of the index just before it,
// and the index gives the sum of its blocks' decoded sizes. Nothing else is checked; a decode
// that relies on the figure must hold the stream to it.
//
// Reads the archive through zek_read_at only, so any thread may call it
// (archive/zek_container.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/zek_container.hpp"

// Indexes larger than this (streams of hundreds of blocks) are not read.
inline constexpr std::size_t kItemIndexSizeLimit = 4096;

// True with `*size` set when the item's stored bytes end in a stream footer and the index before
// it parses. False when they cannot be read, are too short, end in anything else (stream padding,
// a second stream, other bytes), or hold an index that is malformed or larger than the limit.
bool read_decoded_size(ZekArchive* archive, const ZekEntry& item, std::uint64_t* size);
