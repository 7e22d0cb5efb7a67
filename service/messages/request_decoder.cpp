#include "messages/request_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "messages/utf8.hpp"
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

Decoded expect_wire_type(Key key, WireType wanted) {
  if (key.wire_type == wanted) return {};
  std::string text = "invalid wire type: ";
  text.append(wire::wire_type_name(key.wire_type)).append(" (expected ");
  text.append(wire::wire_type_name(wanted)).append(")");
  return Failure{{}, std::move(text)};
}

Decoded read_raw_varint(WireReader& in, Key key, std::uint64_t& value) {
  if (auto expected = expect_wire_type(key, WireType::Varint); !expected) return expected;
  auto read = in.read_varint();
  if (!read) return failure_of(std::move(read).error());
  value = read.value();
  return {};
}

Decoded read_uint64(WireReader& in, Key key, std::uint64_t& field) {
  return read_raw_varint(in, key, field);
}

// uint32 keeps the low 32 bits of the varint.
Decoded read_uint32(WireReader& in, Key key, std::uint32_t& field) {
  std::uint64_t value = 0;
  if (auto read = read_raw_varint(in, key, value); !read) return read;
  field = static_cast<std::uint32_t>(value);
  return {};
}

// Enums keep the low 32 bits as a signed number, so unknown and negative values survive.
Decoded read_enum(WireReader& in, Key key, std::int32_t& field) {
  std::uint64_t value = 0;
  if (auto read = read_raw_varint(in, key, value); !read) return read;
  field = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return {};
}

Decoded read_bool(WireReader& in, Key key, bool& field) {
  std::uint64_t value = 0;
  if (auto read = read_raw_varint(in, key, value); !read) return read;
  field = value != 0;
  return {};
}

Decoded read_bytes(WireReader& in, Key key, std::string& field) {
  if (auto expected = expect_wire_type(key, WireType::LengthDelimited); !expected) return expected;
  auto read = in.read_delimited();
  if (!read) return failure_of(std::move(read).error());
  field.assign(read.value());
  return {};
}

Decoded read_string(WireReader& in, Key key, std::string& field) {
  if (auto read = read_bytes(in, key, field); !read) return read;
  if (!is_valid_utf8(field)) return Failure{{}, "invalid string value: data is not UTF-8 encoded"};
  return {};
}

Decoded read_strings(WireReader& in, Key key, std::vector<std::string>& list) {
  return read_string(in, key, list.emplace_back());
}

// Field dispatch of each message; a field number the message does not define is skipped.
Decoded decode_field(WireReader& in, Key key, Header& header);
Decoded decode_field(WireReader& in, Key key, Credentials& credentials);
Decoded decode_field(WireReader& in, Key key, Certificate& certificate);
Decoded decode_field(WireReader& in, Key key, StatusCodeRange& range);
Decoded decode_field(WireReader& in, Key key, TextCheck& check);
Decoded decode_field(WireReader& in, Key key, HeaderCheck& check);
Decoded decode_field(WireReader& in, Key key, ModifiedCheck& check);
Decoded decode_field(WireReader& in, Key key, WebsiteRequest& request);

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

template <class Message>
Decoded read_nested(WireReader& in, Key key, Message& message) {
  if (auto expected = expect_wire_type(key, WireType::LengthDelimited); !expected) return expected;
  auto length = in.read_length();
  if (!length) return failure_of(std::move(length).error());
  return decode_fields(in, in.position() + length.value(), message);
}

// A singular message that occurs again is merged into the one decoded before.
template <class Message>
Decoded read_message(WireReader& in, Key key, std::optional<Message>& field) {
  if (!field) field.emplace();
  return read_nested(in, key, *field);
}

template <class Message>
Decoded read_messages(WireReader& in, Key key, std::vector<Message>& list) {
  return read_nested(in, key, list.emplace_back());
}

Decoded skip(WireReader& in, Key key) {
  auto skipped = in.skip_value(key.wire_type);
  if (!skipped) return failure_of(std::move(skipped).error());
  return {};
}

Decoded decode_field(WireReader& in, Key key, Header& header) {
  constexpr std::string_view kName = "Header";
  switch (key.field_number) {
    case 1: return in_field(kName, "name", read_string(in, key, header.name));
    case 2: return in_field(kName, "value", read_bytes(in, key, header.value));
    default: return skip(in, key);
  }
}

Decoded decode_field(WireReader& in, Key key, Credentials& credentials) {
  constexpr std::string_view kName = "Credentials";
  switch (key.field_number) {
    case 1: return in_field(kName, "type", read_enum(in, key, credentials.type));
    case 2: return in_field(kName, "username", read_string(in, key, credentials.username));
    case 3: return in_field(kName, "password", read_string(in, key, credentials.password));
    default: return skip(in, key);
  }
}

Decoded decode_field(WireReader& in, Key key, Certificate& certificate) {
  constexpr std::string_view kName = "Certificate";
  switch (key.field_number) {
    case 1: return in_field(kName, "type", read_enum(in, key, certificate.type));
    case 2: return in_field(kName, "certificate", read_bytes(in, key, certificate.certificate));
    case 3: return in_field(kName, "key", read_bytes(in, key, certificate.key));
    case 4: return in_field(kName, "password", read_string(in, key, certificate.password));
    default: return skip(in, key);
  }
}

Decoded decode_field(WireReader& in, Key key, StatusCodeRange& range) {
  constexpr std::string_view kName = "StatusCodeRange";
  switch (key.field_number) {
    case 1: return in_field(kName, "lower", read_uint32(in, key, range.lower));
    case 2: return in_field(kName, "upper", read_uint32(in, key, range.upper));
    default: return skip(in, key);
  }
}

Decoded decode_field(WireReader& in, Key key, TextCheck& check) {
  constexpr std::string_view kName = "TextCheck";
  switch (key.field_number) {
    case 1: return in_field(kName, "contain_strings", read_strings(in, key, check.contain_strings));
    case 2:
      return in_field(kName, "not_contain_strings",
                      read_strings(in, key, check.not_contain_strings));
    case 3:
      return in_field(kName, "is_case_sensitive", read_bool(in, key, check.is_case_sensitive));
    case 4:
      return in_field(kName, "regular_expressions",
                      read_strings(in, key, check.regular_expressions));
    default: return skip(in, key);
  }
}

Decoded decode_field(WireReader& in, Key key, HeaderCheck& check) {
  if (key.field_number == 1) {
    return in_field("HeaderCheck", "headers", read_messages(in, key, check.headers));
  }
  return skip(in, key);
}

Decoded decode_field(WireReader& in, Key key, ModifiedCheck&) { return skip(in, key); }

Decoded decode_field(WireReader& in, Key key, WebsiteRequest& r) {
  constexpr std::string_view kName = "WebsiteRequest";
  switch (key.field_number) {
    case 1: return in_field(kName, "monitor_id", read_uint64(in, key, r.monitor_id));
    case 2: return in_field(kName, "url", read_string(in, key, r.url));
    case 3: return in_field(kName, "version", read_enum(in, key, r.version));
    case 4: return in_field(kName, "dns_servers", read_strings(in, key, r.dns_servers));
    case 5:
      return in_field(kName, "force_ip_addresses", read_strings(in, key, r.force_ip_addresses));
    case 6: return in_field(kName, "connect_timeout", read_uint64(in, key, r.connect_timeout));
    case 7: return in_field(kName, "idle_timeout", read_uint64(in, key, r.idle_timeout));
    case 8: return in_field(kName, "request_timeout", read_uint64(in, key, r.request_timeout));
    case 9: return in_field(kName, "tls_no_verify_peer", read_bool(in, key, r.tls_no_verify_peer));
    case 10: return in_field(kName, "tls_no_verify_host", read_bool(in, key, r.tls_no_verify_host));
    case 11: return in_field(kName, "method", read_enum(in, key, r.method));
    case 12: return in_field(kName, "headers", read_messages(in, key, r.headers));
    case 13: return in_field(kName, "credentials", read_message(in, key, r.credentials));
    case 14: return in_field(kName, "certificate", read_message(in, key, r.certificate));
    case 15: return in_field(kName, "body", read_bytes(in, key, r.body));
    case 16: return in_field(kName, "redirect_limit", read_uint32(in, key, r.redirect_limit));
    case 17: return in_field(kName, "content_limit", read_uint64(in, key, r.content_limit));
    case 18:
      return in_field(kName, "accept_status_code_ranges",
                      read_messages(in, key, r.accept_status_code_ranges));
    case 19: return in_field(kName, "text_check", read_message(in, key, r.text_check));
    case 20: return in_field(kName, "header_check", read_message(in, key, r.header_check));
    case 21: return in_field(kName, "modified_check", read_message(in, key, r.modified_check));
    case 22: return in_field(kName, "collection_time", read_uint64(in, key, r.collection_time));
    case 23: return in_field(kName, "enable_logs", read_bool(in, key, r.enable_logs));
    default: return skip(in, key);
  }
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
