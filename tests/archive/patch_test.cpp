// Patch header checks, the bounds of patch application and the patch checksum, over hand-made
// patch files.
#include "archive/patch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/coding.hpp"
#include "patch_application.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// One control triple as make_patch encodes it: `add` bytes are diff bytes summed with source
// bytes, `copy` bytes come straight from the extra block, then `seek` moves the source position.
// Worked from "add then copy": source "abcd", diff {1,1} gives 'a'+1, 'b'+1 = "bc", then extra
// "XY".
struct Triple {
  uint32_t add;
  uint32_t copy;
  int32_t seek;
};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A patch file: header, then the control, diff and extra blocks. `control_tail` appends bytes
// to the control block that are not a whole triple.
Bytes make_patch(const Bytes& source, const std::vector<Triple>& triples, const Bytes& diff,
                 const Bytes& extra, const Bytes& control_tail = {}) {
  // Each triple becomes twelve bytes, three big-endian words, with `seek` written as its
  // two's-complement bits; `control_tail` follows so the block length can be made no multiple of
  // twelve.
  Bytes control;
  for (const Triple& t : triples) {
    put_be32(&control, t.add);
    put_be32(&control, t.copy);
    put_be32(&control, static_cast<uint32_t>(t.seek));
  }
  control.insert(control.end(), control_tail.begin(), control_tail.end());
  // The header is the eight-byte tag and six big-endian words, 32 bytes in all: source length,
  // source CRC, a zero word, then the control, diff and extra lengths, in the order the blocks
  // follow.
  Bytes patch = bytes_of("XBDIFF10");
  put_be32(&patch, static_cast<uint32_t>(source.size()));
  put_be32(&patch, patch_crc32(source.data(), source.size()));
  put_be32(&patch, 0);
  put_be32(&patch, static_cast<uint32_t>(control.size()));
  put_be32(&patch, static_cast<uint32_t>(diff.size()));
  put_be32(&patch, static_cast<uint32_t>(extra.size()));
  patch.insert(patch.end(), control.begin(), control.end());
  patch.insert(patch.end(), diff.begin(), diff.end());
  patch.insert(patch.end(), extra.begin(), extra.end());
  return patch;
}

// A real file holding `bytes`, positioned at 0.
FILE* file_with(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Rewinding puts the header reader at byte 0, since the writes left the position at the end.
  std::rewind(f);
  return f;
}

TEST(PatchHeaderTest, TiesTheTagAndTheLengthsToTheFile) {
  const Bytes source = bytes_of("source");
  const Bytes valid = make_patch(source, {{2, 1, 0}}, Bytes(2), bytes_of("x"));
  struct Case {
    const char* name;
    Bytes patch;
    int expected;
  };
  // 31 bytes is one short of the 32-byte header, giving 6; a file whose size differs from 32 plus
  // the three block lengths gives 41.
  std::vector<Case> cases = {
      {"valid", valid, 0},
      {"shorter than a header", Bytes(valid.begin(), valid.begin() + 31), 6},
      {"empty file", {}, 6},
      {"one byte longer", valid, 41},
      {"one byte shorter", Bytes(valid.begin(), valid.end() - 1), 41},
  };
  // The "one byte longer" case starts as a copy of `valid`, so its extra byte is added here.
  cases[3].patch.push_back(0);
  // One bit flipped in each of the eight tag bytes, one case per byte.
  for (size_t i = 0; i < 8; ++i) {
    Bytes bad_tag = valid;
    bad_tag[i] ^= 0x01;
    cases.push_back({"tag byte differs", bad_tag, 41});
  }
  // Lengths whose sum only matches the file size when it wraps around 32 bits.
  Bytes wrapping = valid;
  // Bytes 20 to 23 are the control length, and byte 27 is the low byte of the diff length, which
  // makes it 15.
  wrapping[20] = 0xFF, wrapping[21] = 0xFF, wrapping[22] = 0xFF, wrapping[23] = 0xFF;
  wrapping[27] = 15;  // 32 + (2^32 - 1) + 15 + 1 is the file size modulo 2^32
  cases.push_back({"lengths that wrap", wrapping, 41});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = file_with(c.patch);
    PatchHeader header;
    EXPECT_EQ(read_patch_header(f, &header), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(header.source_length, source.size());
      EXPECT_EQ(header.source_crc32, patch_crc32(source.data(), source.size()));
      EXPECT_EQ(header.control_length, 12u);
      EXPECT_EQ(header.diff_length, 2u);
      EXPECT_EQ(header.extra_length, 1u);
      EXPECT_EQ(std::ftell(f), 32) << "the stream stands at the control block";
    }
    std::fclose(f);
  }
}

struct ApplyCase {
  const char* name;
  std::string source;
  std::vector<Triple> triples;
  Bytes diff;
  std::string extra;
  int expected;
  std::string output;  // what was written, also on failure
  Bytes control_tail = {};
};

// The source position may leave the source only while the add length is zero, and failures keep
// the output written so far: "seek past the end" writes "a" and then fails on the next add. In
// "most negative seek" the seeks go 0, INT32_MIN, -1, 0, so the position must not wrap in 32 bits.
TEST(ApplyPatchTest, KeepsEveryTripleInsideItsBlocks) {
  const ApplyCase cases[] = {
      {"no control block", "abcd", {}, {}, "", 0, ""},
      {"add then copy", "abcd", {{2, 2, 0}}, {1, 1}, "XY", 0, "bcXY"},
      {"addition wraps", " ", {{1, 0, 0}}, {0xF0}, "", 0, "\x10"},
      {"add ends at the source's end", "abcd", {{4, 0, 0}}, Bytes(4), "", 0, "abcd"},
      {"add one byte past the end", "abcd", {{5, 0, 0}}, Bytes(5), "", 41, ""},
      {"negative seek re-reads", "abcd", {{2, 0, -2}, {2, 0, 0}}, Bytes(4), "", 0, "abab"},
      {"empty add before the start",
       "abcd",
       {{0, 1, -3}, {0, 1, 3}, {1, 0, 0}},
       Bytes(1),
       "XY",
       0,
       "XYa"},
      {"add from before the start", "abcd", {{0, 0, -1}, {1, 0, 0}}, Bytes(1), "", 41, ""},
      {"seek to the end", "abcd", {{0, 0, 4}}, {}, "", 0, ""},
      {"seek past the end", "abcd", {{1, 0, 4}}, Bytes(1), "", 41, "a"},
      {"more diff than left", "abcd", {{2, 0, 0}, {2, 0, 0}}, Bytes(3), "", 41, "ab"},
      {"copy more than left, after the add", "abcd", {{2, 2, 0}}, Bytes(2), "X", 41, "ab"},
      {"copy without a source", "", {{0, 3, 0}}, {}, "new", 0, "new"},
      {"control block not whole triples", "abcd", {{1, 0, 0}}, Bytes(1), "", 41, "", {0}},
      {"largest add length", "abcd", {{0xFFFFFFFF, 0, 0}}, Bytes(4), "", 41, ""},
      {"largest copy length", "abcd", {{0, 0xFFFFFFFF, 0}}, {}, "X", 41, ""},
      {"most negative seek",
       "abcd",
       {{0, 0, INT32_MIN}, {0, 0, INT32_MAX}, {0, 0, 1}, {4, 0, 0}},
       Bytes(4),
       "",
       0,
       "abcd"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = bytes_of(c.source);
    FILE* patch =
        file_with(make_patch(source, c.triples, c.diff, bytes_of(c.extra), c.control_tail));
    // The result holds the header status, the apply status and the bytes written to the output.
    const zek_test::PatchApplication a = zek_test::apply_patch_file(patch, source);
    std::fclose(patch);
    ASSERT_EQ(a.header_status, 0);
    EXPECT_EQ(a.apply_status, c.expected);
    EXPECT_EQ(std::string(a.output.begin(), a.output.end()), c.output);
  }
}

TEST(ApplyPatchTest, ReportsUnreadableBlocksAndFailedWrites) {
  const Bytes source = bytes_of("abcd");
  const Bytes patch = make_patch(source, {{4, 0, 0}}, Bytes(4), {});

  // Blocks longer than what the stream still holds.
  FILE* in = file_with(patch);
  PatchHeader header;
  ASSERT_EQ(read_patch_header(in, &header), 0);
  // The header now claims 100 extra bytes that the stream does not hold, so reading the blocks
  // fails with 6.
  header.extra_length = 100;
  FILE* out = std::tmpfile();
  EXPECT_EQ(apply_patch(header, in, source.data(), out), 6);
  std::fclose(out);

  // An output that accepts nothing.
  std::rewind(in);
  ASSERT_EQ(read_patch_header(in, &header), 0);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Unbuffered, each write reaches /dev/full at once and fails inside apply_patch, giving 64,
  // rather than failing later at fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(apply_patch(header, in, source.data(), full), 64);
  std::fclose(full);
  std::fclose(in);
}

TEST(PatchCrc32Test, IsCrc32Bzip2) {
  // With no input, the all-ones start and the final inversion cancel out, giving 0.
  EXPECT_EQ(patch_crc32(nullptr, 0), 0u);
  const Bytes check = bytes_of("123456789");
  // This is the standard CRC-32/BZIP2 check value for "123456789".
  EXPECT_EQ(patch_crc32(check.data(), check.size()), 0xFC891918u);

  // Every length around the eight-byte steps against the one-bit-at-a-time definition.
  Bytes data(100);
  // Byte i is (131i + 7) mod 256, so no run of bytes repeats within the buffer.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t length = 0; length <= data.size(); ++length) {
    // The reference: all-ones start, most significant bit first, polynomial 0x04C11DB7, result
    // inverted.
    uint32_t reg = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
      reg ^= uint32_t{data[i]} << 24;
      for (int bit = 0; bit < 8; ++bit)
        reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    EXPECT_EQ(patch_crc32(data.data(), length), ~reg) << length;
  }
}

}  // namespace
