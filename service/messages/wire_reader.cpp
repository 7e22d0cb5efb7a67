#include "messages/wire_reader.hpp"

#include <limits>

namespace sentrel::messages::wire {

ReadFault WireReader::read_varint(std::uint64_t& value) {
  std::uint64_t result = 0;
  for (std::size_t count = 0; count < kMaxVarintBytes; ++count) {
    if (position_ == input_.size()) return "buffer underflow";
    const auto byte = static_cast<unsigned char>(input_[position_++]);
    // The tenth group holds only bit 63; anything more would not fit 64 bits.
    if (count == kMaxVarintBytes - 1 && byte > 0x01) return "invalid varint";
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
    if ((byte & 0x80) == 0) {
      value = result;
      return std::nullopt;
    }
  }
  return "invalid varint";
}

ReadFault WireReader::read_key(Key& key) {
  std::uint64_t raw = 0;
  if (auto fault = read_varint(raw)) return fault;
  if (raw > std::numeric_limits<std::uint32_t>::max()) {
    return "invalid key value: " + std::to_string(raw);
  }
  const auto type = static_cast<unsigned>(raw & 0x07);
  switch (type) {
    case 0: key.wire_type = WireType::Varint; break;
    case 1: key.wire_type = WireType::SixtyFourBit; break;
    case 2: key.wire_type = WireType::LengthDelimited; break;
    case 5: key.wire_type = WireType::ThirtyTwoBit; break;
    default: return "invalid wire type value: " + std::to_string(type);
  }
  key.field_number = static_cast<std::uint32_t>(raw >> 3);
  if (key.field_number == 0) return "invalid tag value: 0";
  return std::nullopt;
}

ReadFault WireReader::read_length(std::size_t& length) {
  std::uint64_t raw = 0;
  if (auto fault = read_varint(raw)) return fault;
  if (raw > remaining()) return "buffer underflow";
  length = static_cast<std::size_t>(raw);
  return std::nullopt;
}

ReadFault WireReader::read_delimited(std::string& value) {
  std::size_t length = 0;
  if (auto fault = read_length(length)) return fault;
  value.assign(input_.substr(position_, length));
  position_ += length;
  return std::nullopt;
}

ReadFault WireReader::skip_bytes(std::size_t count) {
  if (count > remaining()) return "buffer underflow";
  position_ += count;
  return std::nullopt;
}

ReadFault WireReader::skip_value(WireType type) {
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(ignored);
    }
    case WireType::SixtyFourBit: return skip_bytes(8);
    case WireType::ThirtyTwoBit: return skip_bytes(4);
    case WireType::LengthDelimited: {
      std::size_t length = 0;
      if (auto fault = read_length(length)) return fault;
      return skip_bytes(length);
    }
  }
  return std::nullopt;
}

}  // namespace sentrel::messages::wire
