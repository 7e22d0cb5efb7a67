// Builds proto3 wire bytes by hand, so tests can state exactly what a client sends, including
// encodings that no well-behaved encoder produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sentrel::messages::testing {

inline std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string key(std::uint64_t field_number, unsigned wire_type) {
  return varint((field_number << 3) | wire_type);
}

inline std::string varint_field(std::uint64_t field_number, std::uint64_t value) {
  return key(field_number, 0) + varint(value);
}

inline std::string delimited_field(std::uint64_t field_number, std::string_view bytes) {
  return key(field_number, 2) + varint(bytes.size()) + std::string(bytes);
}

}  // namespace sentrel::messages::testing
