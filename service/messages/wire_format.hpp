// The proto3 binary format's building blocks shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sentrel::messages::wire {

// The wire types this codec accepts. Groups (3 and 4) and the unassigned 6 and 7 are refused
// when a key is read.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  ThirtyTwoBit = 5
};

// The name used in decoding failure texts, e.g. "LengthDelimited".
std::string_view wire_type_name(WireType type);

// The largest varint: 64 bits in groups of 7.
inline constexpr std::size_t kMaxVarintBytes = 10;

struct Key {
  std::uint32_t field_number = 0;
  WireType wire_type = WireType::Varint;
};

constexpr std::uint32_t key_value(std::uint32_t field_number, WireType type) {
  return (field_number << 3) | static_cast<std::uint32_t>(type);
}

}  // namespace sentrel::messages::wire
