// Reads keys and values of the proto3 binary format from a byte sequence.
//
// Every read either succeeds and advances, or gives the description of what is wrong with the
// input ("invalid varint", "buffer underflow", ...) in the words of the decoding failure texts.
// Reads are bounded by the end of the whole input only; the message decoder checks that a
// nested message ends exactly where its declared length says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/wire_format.hpp"

namespace sentrel::messages::wire {

// Empty when the read succeeded, otherwise the description of the fault.
using ReadFault = std::optional<std::string>;

class WireReader {
 public:
  explicit WireReader(std::string_view input) : input_(input) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }

  // A base-128 varint of at most 10 bytes whose value fits 64 bits.
  ReadFault read_varint(std::uint64_t& value);

  // A key: at most 32 bits, a wire type this codec accepts, a field number other than 0.
  ReadFault read_key(Key& key);

  // A length varint that does not exceed what is left of the input.
  ReadFault read_length(std::size_t& length);

  // A length-delimited value: its length, then that many bytes, which replace `value`.
  ReadFault read_delimited(std::string& value);

  // Skips the value of a field that the schema does not define.
  ReadFault skip_value(WireType type);

 private:
  ReadFault skip_bytes(std::size_t count);

  std::string_view input_;
  std::size_t position_ = 0;
};

}  // namespace sentrel::messages::wire
