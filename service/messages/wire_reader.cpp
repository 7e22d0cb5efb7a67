/*
 * Reads move position_ forward through a view of the whole body. read_varint underlies read_key,
 * read_length and varint skips, and read_length in turn bounds read_delimited and length-delimited
 * skips. Every length is checked against remaining() before use, so no slice or skip passes the
 * end of the input.
 */
#include "messages/wire_reader.hpp"

#include <limits>

namespace sentrel::messages::wire {
namespace {

ReadFault buffer_underflow() { return ReadFault{"buffer underflow"}; }

}  // namespace

Result<std::uint64_t, ReadFault> WireReader::read_varint() {
  std::uint64_t result = 0;
  for (std::size_t count = 0; count < kMaxVarintBytes; ++count) {
    // Input ending mid-varint is "buffer underflow", not "invalid varint".
    if (position_ == input_.size()) return buffer_underflow();
    const auto byte = static_cast<unsigned char>(input_[position_++]);
    // The tenth group holds only bit 63; anything more would not fit 64 bits.
    if (count == kMaxVarintBytes - 1 && byte > 0x01) break;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
    if ((byte & 0x80) == 0) return result;
  }
  // Reached after ten bytes that all set the continuation bit, or a tenth byte above 0x01.
  return ReadFault{"invalid varint"};
}

Result<Key, ReadFault> WireReader::read_key() {
  const auto raw = read_varint();
  if (!raw) return raw.error();
  // A key varint of 4294967296 (2^32) fails here as "invalid key value: 4294967296".
  if (raw.value() > std::numeric_limits<std::uint32_t>::max()) {
    return ReadFault{"invalid key value: " + std::to_string(raw.value())};
  }
  Key key;
  // The wire type is checked before the field number: raw 11 has type 3 and fails as "invalid wire
  // type value: 3".
  const auto type = static_cast<unsigned>(raw.value() & 0x07);
  switch (type) {
    case 0: key.wire_type = WireType::Varint; break;
    case 1: key.wire_type = WireType::SixtyFourBit; break;
    case 2: key.wire_type = WireType::LengthDelimited; break;
    case 5: key.wire_type = WireType::ThirtyTwoBit; break;
    default: return ReadFault{"invalid wire type value: " + std::to_string(type)};
  }
  key.field_number = static_cast<std::uint32_t>(raw.value() >> 3);
  if (key.field_number == 0) return ReadFault{"invalid tag value: 0"};
  return key;
}

Result<std::size_t, ReadFault> WireReader::read_length() {
  const auto raw = read_varint();
  if (!raw) return raw.error();
  // Comparing the 64-bit value before the cast keeps a huge length from being truncated into a
  // small one where size_t is 32 bits.
  if (raw.value() > remaining()) return buffer_underflow();
  return static_cast<std::size_t>(raw.value());
}

Result<std::string_view, ReadFault> WireReader::read_delimited() {
  const auto length = read_length();
  if (!length) return length.error();
  // The view borrows the input, so it lives only as long as the body passed to the reader.
  const std::string_view value = input_.substr(position_, length.value());
  position_ += length.value();
  return value;
}

Result<void, ReadFault> WireReader::skip_bytes(std::size_t count) {
  if (count > remaining()) return buffer_underflow();
  position_ += count;
  return {};
}

Result<void, ReadFault> WireReader::skip_value(WireType type) {
  switch (type) {
    case WireType::Varint: {
      const auto skipped = read_varint();
      if (!skipped) return skipped.error();
      return {};
    }
    case WireType::SixtyFourBit: return skip_bytes(8);
    case WireType::ThirtyTwoBit: return skip_bytes(4);
    case WireType::LengthDelimited: {
      const auto length = read_length();
      if (!length) return length.error();
      return skip_bytes(length.value());
    }
  }
  return {};
}

}  // namespace sentrel::messages::wire
