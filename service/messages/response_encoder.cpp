/*
 * Encodes a WebsiteResponse by walking its field tables with one PutFields visitor over two sinks.
 * A LengthCounter first gives encoded_length, then a WireWriter writes into memory that was sized
 * and checked beforehand. Each row goes through put_field, then put_member, which chooses by the
 * member's shape (plain, vector or optional), then put_value, which chooses by the row's kind and
 * hands off to the wire writer's put_unsigned, put_enum, put_text or put_message. Nested messages
 * recurse by passing a fresh PutFields to put_message.
 */
#include "messages/response_encoder.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "messages/website_fields.hpp"
#include "messages/wire_writer.hpp"

namespace sentrel::messages {
namespace {

using namespace wire;

// Writes every field of `message` its table lists, in ascending number.
struct PutFields {
  // Templated on the sink so the same walk serves both counting and writing.
  template <class Out, class Message>
  void operator()(Out& out, const Message& message) const;
};

template <class Out>
void put_value(Out& out, std::uint32_t number, fields::Uint64Kind, std::uint64_t value) {
  put_unsigned(out, number, value);
}
template <class Out>
void put_value(Out& out, std::uint32_t number, fields::Uint32Kind, std::uint32_t value) {
  put_unsigned(out, number, value);
}
// The member is the plain int32, so numbers the enum does not name are written as they are.
template <class Out, class Enum>
void put_value(Out& out, std::uint32_t number, fields::EnumKind<Enum>, std::int32_t value) {
  put_enum(out, number, value);
}
// String and bytes alike.
template <class Out, class TextKind>
void put_value(Out& out, std::uint32_t number, TextKind, const std::string& value) {
  put_text(out, number, value);
}
template <class Out, class Message>
void put_value(Out& out, std::uint32_t number, fields::MessageKind, const Message& message) {
  put_message(out, number, message, PutFields{});
}

template <class Out, class Kind, class Value>
void put_member(Out& out, std::uint32_t number, Kind kind, const Value& value) {
  put_value(out, number, kind, value);
}
// Elements of a repeated message field in list order.
template <class Out, class Message>
void put_member(Out& out, std::uint32_t number, fields::MessageKind kind,
                const std::vector<Message>& list) {
  // An empty list writes nothing for the field.
  for (const Message& element : list) put_value(out, number, kind, element);
}
template <class Out, class Message>
void put_member(Out& out, std::uint32_t number, fields::MessageKind kind,
                const std::optional<Message>& message) {
  // An absent message writes nothing for the field.
  if (message) put_value(out, number, kind, *message);
}

template <class Out, class Owner, class Row>
void put_field(Out& out, const Owner& owner, const Row& row) {
  put_member(out, row.number, row.kind, owner.*row.member);
}
// Rows without a member, such as WebsiteResponse's numbers 7 and 9 to 14, are chosen here and
// write nothing.
template <class Out, class Owner>
void put_field(Out&, const Owner&, const fields::NeverFilled&) {}

template <class Out, class Message>
void PutFields::operator()(Out& out, const Message& message) const {
  fields::for_each_field<Message>([&](const auto& row) { put_field(out, message, row); });
}

// Called only after room for encoded_length(response) bytes at `out` has been checked.
std::size_t write_encoding(const WebsiteResponse& response, char* out) {
  WireWriter writer(out);
  PutFields{}(writer, response);
  return writer.written();
}

EncodeError no_room(std::size_t needed, std::size_t available) {
  return EncodeError{"insufficient buffer capacity: the message takes " + std::to_string(needed) +
                     " bytes, the buffer has room for " + std::to_string(available)};
}

}  // namespace

std::size_t encoded_length(const WebsiteResponse& response) {
  LengthCounter counter;
  PutFields{}(counter, response);
  return counter.total();
}

Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::span<char> out) {
  const std::size_t needed = encoded_length(response);
  if (out.size() < needed) return no_room(needed, out.size());
  return write_encoding(response, out.data());
}

Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::string& out) {
  const std::size_t needed = encoded_length(response);
  // Subtracting from max_size() instead of adding to size() keeps the check free of overflow, and
  // start + needed can then reach at most max_size().
  const std::size_t available = out.max_size() - out.size();
  if (available < needed) return no_room(needed, available);
  const std::size_t start = out.size();
  out.resize(start + needed);
  return write_encoding(response, out.data() + start);
}

}  // namespace sentrel::messages
