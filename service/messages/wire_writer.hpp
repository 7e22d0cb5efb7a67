// Writes keys and values of the proto3 binary format. The field helpers are templates over the
// output so that one description of a message's layout serves both for measuring its length
// (LengthCounter) and for writing it (WireWriter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "messages/wire_format.hpp"

namespace sentrel::messages::wire {

std::size_t varint_size(std::uint64_t value);

// Counts the bytes a layout would write.
class LengthCounter {
 public:
  void varint(std::uint64_t value) { total_ += varint_size(value); }
  void raw(std::string_view bytes) { total_ += bytes.size(); }
  std::size_t total() const { return total_; }

 private:
  std::size_t total_ = 0;
};

// Writes a layout to memory that the caller has sized with a LengthCounter.
class WireWriter {
 public:
  explicit WireWriter(char* out) : out_(out) {}
  void varint(std::uint64_t value);
  void raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(out_ + written_, bytes.data(), bytes.size());
    written_ += bytes.size();
  }
  std::size_t written() const { return written_; }

 private:
  char* out_;
  std::size_t written_ = 0;
};

template <class Out>
void put_key(Out& out, std::uint32_t field_number, WireType type) {
  out.varint(key_value(field_number, type));
}

// Unsigned integers, written only when not zero.
template <class Out>
void put_unsigned(Out& out, std::uint32_t field_number, std::uint64_t value) {
  if (value == 0) return;
  put_key(out, field_number, WireType::Varint);
  out.varint(value);
}

// Enum values, written only when not zero, sign-extended as int32 values are: a negative one
// takes ten bytes.
template <class Out>
void put_enum(Out& out, std::uint32_t field_number, std::int32_t value) {
  if (value == 0) return;
  put_key(out, field_number, WireType::Varint);
  out.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// A length-delimited value, written even when empty (an element of a repeated field).
template <class Out>
void put_delimited(Out& out, std::uint32_t field_number, std::string_view bytes) {
  put_key(out, field_number, WireType::LengthDelimited);
  out.varint(bytes.size());
  out.raw(bytes);
}

// A singular string or bytes field, written only when not empty.
template <class Out>
void put_text(Out& out, std::uint32_t field_number, std::string_view bytes) {
  if (!bytes.empty()) put_delimited(out, field_number, bytes);
}

// A nested message, written whenever it is there, even with all its fields at their defaults.
// `put_fields(out, message)` is the message's own layout.
template <class Out, class Message, class PutFields>
void put_message(Out& out, std::uint32_t field_number, const Message& message,
                 PutFields put_fields) {
  LengthCounter length;
  put_fields(length, message);
  put_key(out, field_number, WireType::LengthDelimited);
  out.varint(length.total());
  put_fields(out, message);
}

}  // namespace sentrel::messages::wire
