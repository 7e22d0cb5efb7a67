// The .xz decoder against real streams made by the xz command-line tool at test time.
#include "archive/xz_decoder.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// 64 MiB is 67108864 bytes, the decoder's memory limit unless a test passes its own. A 64 MiB
// dictionary fits it and a 96 MiB one does not.
constexpr uint64_t kLimit = 64ull << 20;
// 262144 bytes is the input and output window size of the archive reader.
constexpr size_t kReaderWindow = 256 * 1024;

// Reads the whole file and keeps at most `max` bytes.
Bytes read_file(const fs::path& path, size_t max = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > max) bytes.resize(max);
  return bytes;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Real machine code, so that the x86 filter has branches to convert.
Bytes sample_input(size_t size) {
  // /proc/self/exe is the running test binary. If it is shorter than `size`, its bytes are
  // repeated until `size` is reached. For example, a request for 524288 bytes from a 300000-byte
  // file appends its first 224288 bytes.
  Bytes bytes = read_file("/proc/self/exe", size);
  while (bytes.size() < size)
    bytes.insert(bytes.end(), bytes.begin(),
                 bytes.begin() + std::min(bytes.size(), size - bytes.size()));
  return bytes;
}

struct Decoded {
  XzResult result;
  Bytes output;
  size_t consumed;  // input bytes the decoder took
};

// Drives the decoder the way the archive reader does: the input window is refilled only when
// used up, the output window drained only when full, and the loop runs while the result is 0.
Decoded decode(const Bytes& stream, size_t in_window, size_t out_window, uint64_t limit = kLimit) {
  // Each call makes its own decoder with `limit`, so streams never share state.
  XzDecoder* decoder = xz_decoder_create(XzMode::dynamic, limit);
  EXPECT_NE(decoder, nullptr);
  Bytes out(out_window);
  XzBuffers b{stream.data(), 0, 0, out.data(), 0, out_window};
  Decoded d{XZ_OK, {}, 0};
  size_t fed = 0;
  do {
    // A new window is fed only once the current one is used up and input remains. After the input
    // is exhausted, the decoder is called again with no new input, and it must answer XZ_BUF_ERROR
    // when the stream is truncated.
    if (b.in_pos == b.in_size && fed < stream.size()) {
      b.in = stream.data() + fed;
      b.in_pos = 0;
      b.in_size = std::min(in_window, stream.size() - fed);
      fed += b.in_size;
    }
    d.result = xz_decoder_run(decoder, &b);
    // Only a full window is drained. A partial window is appended once after the loop, and only on
    // XZ_STREAM_END.
    if (b.out_pos == b.out_size) {
      d.output.insert(d.output.end(), out.begin(), out.end());
      b.out_pos = 0;
    }
  } while (d.result == XZ_OK);
  if (d.result == XZ_STREAM_END)
    d.output.insert(d.output.end(), out.begin(), out.begin() + b.out_pos);
  // Consumed input is all bytes fed minus those left unread in the last window. For example, with
  // 1000 bytes fed in 256-byte windows, the last window holds 232 bytes; if it stopped at position
  // 200, consumed is 968.
  d.consumed = fed - (b.in_size - b.in_pos);
  xz_decoder_free(decoder);
  return d;
}

class XzDecoderTest : public ::testing::Test {
 protected:
  // The checksum tables are set up before each test, ahead of any decoding.
  void SetUp() override { xz_checksum_tables_init(); }

  // Compresses `input` with the xz tool and the given options.
  Bytes xz(const std::string& options, const Bytes& input) {
    // Fixed names in the test's temporary directory are overwritten on each call.
    const fs::path in = dir_ / "input", out = dir_ / "input.xz";
    write_file(in, input);
    const std::string command = "xz -q -c " + options + " " + in.string() + " > " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(out);
  }

  TempDir temp_;
  // dir_ is declared after temp_, so it is initialized from an existing directory.
  const fs::path dir_ = temp_.path();
};

struct SubsetCase {
  const char* name;
  const char* options;
  XzResult expected;
  // The default of 64 KiB of input unless a case gives its own size.
  size_t input_size = 64 * 1024;
};

// Each case is decoded through the reader's 256 KiB windows and through tiny windows that
// split every header, block and check across calls.
TEST_F(XzDecoderTest, AcceptsExactlyTheSubset) {
  const SubsetCase cases[] = {
      {"no check", "--check=none", XZ_STREAM_END},
      {"CRC32", "--check=crc32", XZ_STREAM_END},
      {"CRC64", "--check=crc64", XZ_STREAM_END},
      {"SHA-256", "--check=sha256", XZ_OPTIONS_ERROR},
      {"x86 then LZMA2", "--x86 --lzma2", XZ_STREAM_END},
      {"x86 with a start offset", "--x86=start=16 --lzma2", XZ_OPTIONS_ERROR},
      {"ARM-Thumb then LZMA2", "--armthumb --lzma2", XZ_OPTIONS_ERROR},
      {"delta then LZMA2", "--delta --lzma2", XZ_OPTIONS_ERROR},
      {"three filters", "--delta --x86 --lzma2", XZ_OPTIONS_ERROR},
      {"dictionary at the limit", "--lzma2=dict=64MiB", XZ_STREAM_END},
      {"dictionary above the limit", "--lzma2=dict=96MiB", XZ_MEMLIMIT_ERROR},
      {"many blocks", "--block-size=8KiB", XZ_STREAM_END},
      {"sizes in block headers", "-T2 --block-size=16KiB", XZ_STREAM_END},
      {"no blocks: empty input", "", XZ_STREAM_END, 0},
      {"output of two whole windows", "", XZ_STREAM_END, 2 * kReaderWindow},
  };
  for (const SubsetCase& c : cases) {
    const Bytes input = sample_input(c.input_size);
    const Bytes stream = xz(c.options, input);
    for (auto [in_window, out_window] :
         {std::pair<size_t, size_t>{kReaderWindow, kReaderWindow}, {1, 7}}) {
      SCOPED_TRACE(std::string(c.name) + ", windows " + std::to_string(in_window));
      const Decoded d = decode(stream, in_window, out_window);
      EXPECT_EQ(d.result, c.expected);
      if (c.expected == XZ_STREAM_END) {
        EXPECT_TRUE(d.output == input);
        EXPECT_EQ(d.consumed, stream.size());
      }
    }
  }
}

TEST_F(XzDecoderTest, NeverReadsPastTheFooter) {
  const Bytes input = sample_input(10000);
  const Bytes stream = xz("", input);
  // The followers are text, 8 zero bytes and a whole second stream. In each case decoding must
  // stop at the first footer and take exactly the first stream's bytes.
  const Bytes followers[] = {Bytes{'t', 'r', 'a', 'i', 'l'}, Bytes(8, 0), stream};
  for (const Bytes& after : followers) {
    Bytes item = stream;
    item.insert(item.end(), after.begin(), after.end());
    const Decoded d = decode(item, kReaderWindow, kReaderWindow);
    EXPECT_EQ(d.result, XZ_STREAM_END);
    EXPECT_EQ(d.consumed, stream.size());
    EXPECT_TRUE(d.output == input);
  }
}

TEST_F(XzDecoderTest, TruncatedStreamStopsWithNoProgress) {
  const Bytes stream = xz("", sample_input(50000));
  // The prefixes are empty, mid-magic, a bare 12-byte stream header, two bytes into the block
  // header, half the stream, and all but the last byte.
  for (size_t keep :
       {size_t{0}, size_t{6}, size_t{12}, size_t{14}, stream.size() / 2, stream.size() - 1}) {
    SCOPED_TRACE(keep);
    const Decoded d =
        decode(Bytes(stream.begin(), stream.begin() + keep), kReaderWindow, kReaderWindow);
    EXPECT_EQ(d.result, XZ_BUF_ERROR);
  }
}

// A call that makes no progress is allowed once. The second such call in a row fails, and every
// later call keeps failing.
TEST_F(XzDecoderTest, SecondCallWithoutProgressFails) {
  const Bytes stream = xz("", sample_input(1000));
  XzDecoder* decoder = xz_decoder_create(XzMode::dynamic, kLimit);
  uint8_t out[16];
  XzBuffers b{stream.data(), 0, 0, out, 0, sizeof out};
  // The first call gets an empty input window, so it makes no progress.
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_OK);
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_BUF_ERROR);
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_BUF_ERROR) << "a failure is final";
  xz_decoder_free(decoder);

  // Progress in between clears the flag; a full output window counts as no progress too.
  decoder = xz_decoder_create(XzMode::dynamic, kLimit);
  b = XzBuffers{stream.data(), 0, 0, out, 0, sizeof out};
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_OK);
  // Making the whole stream available lets this call fill all 16 output bytes.
  b.in_size = stream.size();
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_OK);
  EXPECT_EQ(b.out_pos, sizeof out);
  // With the output window full, this call can make no progress: it is tolerated once, and the
  // next one fails.
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_OK);
  EXPECT_EQ(xz_decoder_run(decoder, &b), XZ_BUF_ERROR);
  xz_decoder_free(decoder);
}

uint32_t load_le32(const uint8_t* p) {
  // The top byte is widened to uint32_t first, because shifting a promoted int holding a byte of
  // 128 or more left by 24 would overflow.
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

struct Corruption {
  const char* name;
  size_t (*offset)(const Bytes& stream);  // byte to flip
  XzResult expected;
};

// The footer is the last 12 bytes: CRC32, backward size, flags and magic. The backward size at
// size - 8 stores the index size divided by 4, minus 1. For example, a stored 2 means a 12-byte
// index starting at size - 24.
size_t index_start(const Bytes& s) { return s.size() - 12 - (load_le32(&s[s.size() - 8]) + 1) * 4; }

TEST_F(XzDecoderTest, CorruptionIsDetected) {
  // Byte 7 is the second stream-flags byte and byte 13 is inside the first block header.
  // index_start - 1 is the last byte of the block's CRC64. size - 13 is the last byte of the index
  // CRC32. Only the leading magic gives a format error.
  const Corruption cases[] = {
      {"magic", [](const Bytes&) -> size_t { return 0; }, XZ_FORMAT_ERROR},
      {"stream flags", [](const Bytes&) -> size_t { return 7; }, XZ_DATA_ERROR},
      {"block header", [](const Bytes&) -> size_t { return 13; }, XZ_DATA_ERROR},
      {"compressed data", [](const Bytes& s) { return s.size() / 2; }, XZ_DATA_ERROR},
      {"block check", [](const Bytes& s) { return index_start(s) - 1; }, XZ_DATA_ERROR},
      {"index record", [](const Bytes& s) { return index_start(s) + 2; }, XZ_DATA_ERROR},
      {"index CRC", [](const Bytes& s) { return s.size() - 13; }, XZ_DATA_ERROR},
      {"footer CRC", [](const Bytes& s) { return s.size() - 12; }, XZ_DATA_ERROR},
      {"footer backward size", [](const Bytes& s) { return s.size() - 8; }, XZ_DATA_ERROR},
      {"footer magic", [](const Bytes& s) { return s.size() - 1; }, XZ_DATA_ERROR},
  };
  const Bytes stream = xz("--check=crc64", sample_input(40000));
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = stream;
    // XOR with 0x10 flips one bit of the chosen byte.
    damaged[c.offset(stream)] ^= 0x10;
    EXPECT_EQ(decode(damaged, kReaderWindow, kReaderWindow).result, c.expected);
  }
}

TEST_F(XzDecoderTest, LimitIsTheCreationLimit) {
  const Bytes stream = xz("--lzma2=dict=1MiB", sample_input(5000));
  // A 1 MiB dictionary needs exactly 1048576 bytes, so a limit one byte lower is refused.
  EXPECT_EQ(decode(stream, kReaderWindow, kReaderWindow, 1 << 20).result, XZ_STREAM_END);
  EXPECT_EQ(decode(stream, kReaderWindow, kReaderWindow, (1 << 20) - 1).result, XZ_MEMLIMIT_ERROR);
}

}  // namespace
