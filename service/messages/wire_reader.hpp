// Reads keys and values of the proto3 binary format from a byte sequence.
//
// Every read either succeeds and advances, or fails with the description of what is wrong with
// the input ("invalid varint", "buffer underflow", ...) in the words of the decoding failure
// texts. Reads are bounded by the end of the whole input only; the message decoder checks that
// a nested message ends exactly where its declared length says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "messages/wire_format.hpp"

namespace sentrel::messages::wire {

// What is wrong with the input where a read failed.
struct ReadFault {
  std::string description;
};

class WireReader {
 public:
  explicit WireReader(std::string_view input) : input_(input) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }

  // A base-128 varint of at most 10 bytes whose value fits 64 bits.
  Result<std::uint64_t, ReadFault> read_varint();

  // A key: at most 32 bits, a wire type this codec accepts, a field number other than 0.
  Result<Key, ReadFault> read_key();

  // A length varint that does not exceed what is left of the input.
  Result<std::size_t, ReadFault> read_length();

  // A length-delimited value: its length, then that many bytes. The view points into the input.
  Result<std::string_view, ReadFault> read_delimited();

  // Skips the value of a field that the schema does not define.
  Result<void, ReadFault> skip_value(WireType type);

 private:
  Result<void, ReadFault> skip_bytes(std::size_t count);

  std::string_view input_;
  std::size_t position_ = 0;
};

}  // namespace sentrel::messages::wire
