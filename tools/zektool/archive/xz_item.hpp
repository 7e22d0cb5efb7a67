// Compression of one file into an archive item: a single .xz stream with a CRC64 check, LZMA2
// (at the given level, its dictionary shrunk to the file's size) alone, or x86 BCJ then LZMA2
// for x86 and x86-64 ELF executables (the branch filter turns relative call and jump targets
// into absolute ones, which makes machine code compress better). The same input at the same
// level gives the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "zektool/archive/compression_level.hpp"

namespace zektool {

// True when `head` (the first bytes of a file) starts an ELF file for x86 or x86-64.
bool is_x86_elf(std::span<const std::uint8_t> head);

// Compresses the file at `path` at `level` and appends the stream to `out`; returns the
// stream's length. Throws Failure naming the file when it cannot be read or compressed, or
// `out` not written.
std::uint64_t compress_file_to_item(const std::string& path, CompressionLevel level,
                                    std::FILE* out);

// The same for the whole of the seekable stream `in` (read from its start), named `what` in
// messages.
std::uint64_t compress_stream_to_item(std::FILE* in, const std::string& what,
                                      CompressionLevel level, std::FILE* out);

}  // namespace zektool
