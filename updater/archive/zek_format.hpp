// The ZEK archive format, named once: the magic, where each header field stands, the sizes of
// the fixed parts of signature entries, header blocks and index entries, and the format's
// limits. The container reader, the signature check, zektool's writer and reader of existing
// archives, and the test fixtures that forge archives all take the layout from here.
//
// File layout (every integer unsigned and big-endian, see archive/coding.hpp; every offset
// absolute and 32 bits wide):
//   0   "ZEK1"
//   4   index offset (4)
//   8   total size (8; never checked by the reader, but signed)
//   16  signature count (4, at most 8)
//   20  signature block: per signature an entry of algorithm ID (4), length (4, at most
//       2048), bytes
//       additional blocks section (optional): block count (4), then blocks of
//       block size (4, counting its own 8 header bytes), block ID (4), payload
//       item data: the stored bytes of every item, each a complete .xz stream
//   index offset: index length n (4), then n bytes of entries:
//       offset (4), length (4), mode (4), name (NUL-terminated, possibly empty)
//
// The additional blocks section is present exactly when the first index entry's data does not
// begin right after the signature block.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kZekMagic[4] = {'Z', 'E', 'K', '1'};

// Every count, length, ID and offset of the format is one 32-bit field.
inline constexpr std::size_t kZekFieldSize = 4;

// The fixed header: positions of its fields, and its size, where the signature block begins.
inline constexpr std::size_t kZekIndexOffsetAt = 4;
inline constexpr std::size_t kZekTotalSizeAt = 8;
inline constexpr std::size_t kZekSignatureCountAt = 16;
inline constexpr std::size_t kZekHeaderSize = 20;

// A signature entry: algorithm ID, then the length of the signature bytes that follow.
inline constexpr std::size_t kZekSignatureLengthAt = 4;
inline constexpr std::size_t kZekSignatureEntryHeaderSize = 8;
inline constexpr std::uint32_t kZekSignatureAlgorithmRsaSha384 = 2;
inline constexpr std::uint32_t kZekMaxSignatures = 8;
inline constexpr std::uint32_t kZekMaxSignatureLength = 2048;

// A header block: its size (header included), then its ID, then the payload.
inline constexpr std::size_t kZekBlockIdAt = 4;
inline constexpr std::size_t kZekBlockHeaderSize = 8;

// The product information block: channel ID and product version, each NUL-terminated.
inline constexpr std::uint32_t kZekProductInfoBlockId = 1;
inline constexpr std::size_t kZekMaxProductInfoPayload = 96;
inline constexpr std::size_t kZekMaxChannelIdLength = 63;
inline constexpr std::size_t kZekMaxProductVersionLength = 31;

// An index entry: item offset, length and mode, then the name and its NUL.
inline constexpr std::size_t kZekEntryLengthAt = 4;
inline constexpr std::size_t kZekEntryModeAt = 8;
inline constexpr std::size_t kZekEntryFixedSize = 12;
