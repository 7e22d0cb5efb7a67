// Big-endian fields of the archive formats.
#pragma once

#include <cstdint>
#include <cstdio>

inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Reads one 4-byte big-endian field from the stream; false when it cannot be read whole.
inline bool read_be32(std::FILE* stream, std::uint32_t* value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) return false;
  *value = load_be32(bytes);
  return true;
}
