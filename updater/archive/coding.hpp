// Byte order of the archive formats: every integer field of a ZEK archive and of an
// "XBDIFF10" patch is unsigned and big-endian. This is the one place that encodes and decodes
// such fields; readers and writers of both formats, and the fixtures that forge them, use it.
//
//   encode_be32 / encode_be64   write the field into the 4 or 8 bytes at `bytes`
//   decode_be32 / decode_be64   read the field from the 4 or 8 bytes at `bytes`
//   put_be32 / put_be64         append the field to a byte buffer (std::string or
//                               std::vector<std::uint8_t>)
//   read_be32                   read one field from a stream
//
// `bytes` may point into any byte array (char, unsigned char or std::uint8_t); nothing here
// checks bounds, allocates beyond the appended field, or throws other than what the buffer's
// own growth throws.
#pragma once

#include <cstdint>
#include <cstdio>

inline void encode_be32(void* bytes, std::uint32_t value) {
  auto* p = static_cast<unsigned char*>(bytes);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

inline void encode_be64(void* bytes, std::uint64_t value) {
  auto* p = static_cast<unsigned char*>(bytes);
  encode_be32(p, static_cast<std::uint32_t>(value >> 32));
  encode_be32(p + 4, static_cast<std::uint32_t>(value));
}

inline std::uint32_t decode_be32(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint64_t decode_be64(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return (std::uint64_t{decode_be32(p)} << 32) | decode_be32(p + 4);
}

template <typename Buffer>
void put_be32(Buffer* buffer, std::uint32_t value) {
  unsigned char bytes[4];
  encode_be32(bytes, value);
  buffer->insert(buffer->end(), bytes, bytes + sizeof bytes);
}

template <typename Buffer>
void put_be64(Buffer* buffer, std::uint64_t value) {
  unsigned char bytes[8];
  encode_be64(bytes, value);
  buffer->insert(buffer->end(), bytes, bytes + sizeof bytes);
}

// Reads one 4-byte field from the stream's position; false when it cannot be read whole.
inline bool read_be32(std::FILE* stream, std::uint32_t* value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) return false;
  *value = decode_be32(bytes);
  return true;
}
