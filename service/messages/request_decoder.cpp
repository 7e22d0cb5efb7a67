#include "messages/request_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "messages/utf8.hpp"
#include "messages/website_fields.hpp"
#include "messages/wire_reader.hpp"

namespace sentrel::messages {
namespace {

using wire::Key;
using wire::ReadFault;
using wire::WireReader;
using wire::WireType;

// A decoding failure on its way out: `context` collects "Message.field: " for each field it
// leaves, so the innermost field comes first.
struct Failure {
  std::string context;
  std::string description;
};
// What each step of the decoding gives: nothing, or the failure that ends it.
using Decoded = Result<void, Failure>;

Failure failure_of(ReadFault fault) { return Failure{{}, std::move(fault.description)}; }

Decoded in_field(std::string_view message, std::string_view field, Decoded decoded) {
  if (!decoded) {
    decoded.error().context.append(message).append(".").append(field).append(": ");
  }
  return decoded;
}

// How each varint kind keeps the value read: uint32 the low 32 bits; enums the low 32 bits as a
// signed number, so that unknown and negative values survive; bools true for any non-zero value.
std::uint64_t from_varint(fields::Uint64Kind, std::uint64_t raw) { return raw; }
std::uint32_t from_varint(fields::Uint32Kind, std::uint64_t raw) {
  return static_cast<std::uint32_t>(raw);
}
template <class Enum>
std::int32_t from_varint(fields::EnumKind<Enum>, std::uint64_t raw) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
}
bool from_varint(fields::BoolKind, std::uint64_t raw) { return raw != 0; }

template <class Message>
Decoded decode_fields(WireReader& in, std::size_t end, Message& message);

template <class Kind>
concept VarintKind = Kind::wire_type == WireType::Varint;

// Reads one value of a kind whose wire type the key has already shown.
template <VarintKind Kind, class Value>
Decoded read_value(WireReader& in, Kind kind, Value& value) {
  auto read = in.read_varint();
  if (!read) return failure_of(std::move(read).error());
  value = from_varint(kind, read.value());
  return {};
}

Decoded read_value(WireReader& in, fields::BytesKind, std::string& value) {
  auto read = in.read_delimited();
  if (!read) return failure_of(std::move(read).error());
  value.assign(read.value());
  return {};
}

Decoded read_value(WireReader& in, fields::StringKind, std::string& value) {
  if (auto read = read_value(in, fields::bytes, value); !read) return read;
  if (!is_valid_utf8(value)) return Failure{{}, "invalid string value: data is not UTF-8 encoded"};
  return {};
}

template <class Message>
Decoded read_value(WireReader& in, fields::MessageKind, Message& message) {
  auto length = in.read_length();
  if (!length) return failure_of(std::move(length).error());
  return decode_fields(in, in.position() + length.value(), message);
}

// Where a value lands: a singular field is replaced, a repeated one gains an element, and a
// singular message that occurs again is merged into the one decoded before.
template <class Kind, class Value>
Decoded read_into(WireReader& in, Kind kind, Value& field) {
  return read_value(in, kind, field);
}

template <class Kind, class Value>
Decoded read_into(WireReader& in, Kind kind, std::vector<Value>& list) {
  return read_value(in, kind, list.emplace_back());
}

template <class Message>
Decoded read_into(WireReader& in, fields::MessageKind kind, std::optional<Message>& field) {
  if (!field) field.emplace();
  return read_value(in, kind, *field);
}

template <class Row, class Message>
Decoded read_field(WireReader& in, Key key, const Row& row, Message& message) {
  if (key.wire_type != row.kind.wire_type) {
    std::string text = "invalid wire type: ";
    text.append(wire::wire_type_name(key.wire_type)).append(" (expected ");
    text.append(wire::wire_type_name(row.kind.wire_type)).append(")");
    return Failure{{}, std::move(text)};
  }
  return read_into(in, row.kind, message.*row.member);
}

// A field number that the message's table does not list is skipped by its wire type.
template <class Message>
Decoded decode_field(WireReader& in, Key key, Message& message) {
  Decoded decoded;
  const bool known = fields::visit_field<Message>(key.field_number, [&](const auto& row) {
    decoded = in_field(fields::Table<Message>::name, row.name, read_field(in, key, row, message));
  });
  if (known) return decoded;
  auto skipped = in.skip_value(key.wire_type);
  if (!skipped) return failure_of(std::move(skipped).error());
  return {};
}

// Decodes fields into `message` until the reader reaches `end`. Reads are bounded by the whole
// input only, so a field that runs past `end` is detected here, after the fact.
template <class Message>
Decoded decode_fields(WireReader& in, std::size_t end, Message& message) {
  while (in.position() < end) {
    auto key = in.read_key();
    if (!key) return failure_of(std::move(key).error());
    if (auto field = decode_field(in, key.value(), message); !field) return field;
  }
  if (in.position() != end) return Failure{{}, "delimited length exceeded"};
  return {};
}

}  // namespace

Result<WebsiteRequest, DecodeError> decode_website_request(std::string_view body) {
  WireReader in(body);
  WebsiteRequest request;
  if (auto decoded = decode_fields(in, body.size(), request); !decoded) {
    const Failure& failure = decoded.error();
    return DecodeError{"failed to decode Protobuf message: " + failure.context +
                       failure.description};
  }
  return request;
}

}  // namespace sentrel::messages
