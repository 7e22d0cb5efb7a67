// Binary patches: the "XBDIFF10" format, its header check, its application and the checksum
// that identifies the file a patch applies to.
//
// Layout, all integers big-endian:
//   0  "XBDIFF10"
//   8  source length, 12 source CRC (patch_crc32 of the whole source), 16 target length,
//   20 control length, 24 diff length, 28 extra length
//   32 control block: triples (x: u32 add length, y: u32 copy length, z: s32 seek)
//      diff block: bytes added to source bytes; extra block: bytes copied unchanged
// The file ends exactly after the extra block.
//
// Applying a triple: output x bytes that are diff bytes plus the next x source bytes (modulo
// 256), then y extra bytes, then move the source position by x + z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/update_status.hpp"

inline constexpr char kPatchTag[8] = {'X', 'B', 'D', 'I', 'F', 'F', '1', '0'};
inline constexpr size_t kPatchHeaderSize = 32;
inline constexpr size_t kPatchTripleSize = 12;

// The header in memory; the six lengths are in host byte order.
struct PatchHeader {
  char tag[8];
  uint32_t source_length;
  uint32_t source_crc32;
  uint32_t target_length;
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};

// One triple of the control block in memory.
struct PatchTriple {
  uint32_t add;   // bytes of diff added to source bytes
  uint32_t copy;  // bytes copied from the extra block
  int32_t seek;   // source move after the add
};

// The stored forms: the header's kPatchHeaderSize bytes and a triple's kPatchTripleSize bytes.
// Writer and reader both go through these, so the field positions are written down once.
void encode_patch_header(const PatchHeader& header, uint8_t* out);
PatchHeader decode_patch_header(const uint8_t* bytes);
void encode_patch_triple(const PatchTriple& triple, uint8_t* out);
PatchTriple decode_patch_triple(const uint8_t* bytes);

// Reads the 32-byte header from the current position of `stream` (the caller positions it at
// 0) and checks it against the size of the file behind the stream. Returns kStatusOk with the
// stream at the control block; kStatusReadError (6) when the header or the file size cannot be
// read; kStatusCorruptPatch (41) when the tag is wrong or 32 plus the three block lengths is
// not exactly the file size.
UpdateStatus read_patch_header(FILE* stream, PatchHeader* header);

// Writes the patched file to `output`. `header` comes from read_patch_header on `stream`, which
// stands at the control block; that check ties the blocks' lengths to the patch file's size and
// so bounds the one allocation made here. `source` holds exactly header.source_length bytes.
// Returns kStatusOk; kStatusReadError (6) when the blocks cannot be read; kStatusPatchNoMemory
// (12) when there is no memory for them; kStatusCorruptPatch (41) for a corrupt patch (a
// control block that is not whole triples, or a triple that would add from outside the source,
// take more diff or extra bytes than are left, or seek past the source's end);
// kStatusPatchWriteFailed (64) when `output` accepts fewer bytes than written. Output written
// before a failure is left in place. Nothing is ever read or written outside the source and the
// blocks.
UpdateStatus apply_patch(const PatchHeader& header, FILE* stream, const uint8_t* source,
                         FILE* output);

// CRC-32/BZIP2 of `length` bytes: polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, final value complemented. An empty input yields 0.
uint32_t patch_crc32(const uint8_t* bytes, size_t length);
