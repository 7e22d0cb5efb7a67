/*
 * Compresses one input into a single xz stream appended to an output FILE. compress_stream_to_item
 * finds the input's size by seeking to its end, then reads the first 64 KiB chunk to decide
 * whether the x86 filter applies. It sets up the encoder with a dictionary limited by that size,
 * then loops: it feeds 64 KiB input chunks, writes out each output chunk, and switches to
 * finishing at end of input. The returned length counts the bytes written to `out`.
 */
#include "zektool/archive/xz_item.hpp"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

// No dictionary is smaller than 4096 bytes, however small the file.
constexpr std::uint32_t kSmallestDictionary = 4096;

struct EncoderCloser {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// The preset's dictionary, shrunk to the file's size: a larger one only costs the updater
// memory, because the decoder allocates what the stream declares.
std::uint32_t dictionary_size_for(std::uint64_t file_size, std::uint32_t preset_size) {
  // With an 8 MiB preset dictionary, a 100-byte file gets 4096, a 1 MiB file gets 1 MiB, and a 20
  // MiB file stays at 8 MiB.
  std::uint64_t wanted = std::max<std::uint64_t>(file_size, kSmallestDictionary);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, preset_size));
}

std::uint32_t preset_of(CompressionLevel level) {
  // The level number goes in the preset's low bits with the extreme flag OR'd in, so "6e" becomes
  // 6 | LZMA_PRESET_EXTREME.
  return level.number | (level.extreme ? LZMA_PRESET_EXTREME : 0);
}

void start_encoder(lzma_stream& stream, std::uint64_t file_size, bool x86, CompressionLevel level,
                   const std::string& path) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset_of(level)))
    throw Failure("cannot set up compression for " + path);
  options.dict_size = dictionary_size_for(file_size, options.dict_size);
  // There are three slots: the optional x86 filter, LZMA2, and the LZMA_VLI_UNKNOWN terminator
  // that ends the chain.
  lzma_filter filters[3];
  std::size_t count = 0;
  if (x86) filters[count++] = {LZMA_FILTER_X86, nullptr};
  filters[count++] = {LZMA_FILTER_LZMA2, &options};
  filters[count] = {LZMA_VLI_UNKNOWN, nullptr};
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64) != LZMA_OK) {
    throw Failure("cannot set up compression for " + path);
  }
}

void write_output(std::span<const std::uint8_t> bytes, std::FILE* out, std::uint64_t& written) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    throw Failure("cannot write compressed data: " + system_error_text());
  }
  written += bytes.size();
}

}  // namespace

bool is_x86_elf(std::span<const std::uint8_t> head) {
  constexpr std::uint8_t kLittleEndian = 1;
  constexpr std::uint16_t kMachine386 = 3;
  constexpr std::uint16_t kMachineX86_64 = 62;
  // head[5] is the ELF data-encoding byte, and the machine field is bytes 18 and 19,
  // little-endian, hence at least 20 bytes; bytes 0x3E 0x00 give machine 62.
  if (head.size() < 20 || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' ||
      head[5] != kLittleEndian) {
    return false;
  }
  std::uint16_t machine = static_cast<std::uint16_t>(head[18] | head[19] << 8);
  return machine == kMachine386 || machine == kMachineX86_64;
}

std::uint64_t compress_file_to_item(const std::string& path, CompressionLevel level,
                                    std::FILE* out) {
  UniqueFile in = open_file(path, "rb");
  return compress_stream_to_item(in.get(), path, level, out);
}

std::uint64_t compress_stream_to_item(std::FILE* in, const std::string& path,
                                      CompressionLevel level, std::FILE* out) {
  // The size is found by seeking, so the input must be seekable; it is rewound afterwards so
  // compression starts at byte 0.
  const off_t end = fseeko(in, 0, SEEK_END) == 0 ? ftello(in) : -1;
  if (end < 0 || fseeko(in, 0, SEEK_SET) != 0)
    throw Failure("cannot read " + path + ": " + system_error_text());
  const std::uint64_t file_size = static_cast<std::uint64_t>(end);

  std::vector<std::uint8_t> input(64 * 1024);
  std::vector<std::uint8_t> output(64 * 1024);
  // The first chunk is read before the encoder exists, because the filter choice depends on it;
  // the same chunk then becomes the first input.
  std::size_t got = std::fread(input.data(), 1, input.size(), in);
  bool x86 = is_x86_elf({input.data(), got});

  lzma_stream stream = LZMA_STREAM_INIT;
  start_encoder(stream, file_size, x86, level, path);
  std::unique_ptr<lzma_stream, EncoderCloser> encoder(&stream);

  std::uint64_t written = 0;
  stream.next_in = input.data();
  stream.avail_in = got;
  for (;;) {
    lzma_action action = LZMA_RUN;
    // Input is refilled only once the encoder has taken all of it. A read of zero bytes switches
    // to LZMA_FINISH, and every later pass reads zero again, so finishing continues until the
    // stream ends.
    if (stream.avail_in == 0) {
      got = std::fread(input.data(), 1, input.size(), in);
      if (std::ferror(in)) throw Failure("cannot read " + path + ": " + system_error_text());
      stream.next_in = input.data();
      stream.avail_in = got;
      if (got == 0) action = LZMA_FINISH;
    }
    stream.next_out = output.data();
    stream.avail_out = output.size();
    lzma_ret result = lzma_code(&stream, action);
    // Whatever the encoder produced in this pass is written, possibly nothing.
    write_output({output.data(), output.size() - stream.avail_out}, out, written);
    // LZMA_STREAM_END comes only after LZMA_FINISH, once all output has been produced.
    if (result == LZMA_STREAM_END) return written;
    if (result != LZMA_OK) throw Failure("cannot compress " + path);
  }
}

}  // namespace zektool
