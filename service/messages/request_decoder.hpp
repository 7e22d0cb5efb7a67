// Decoding of a posted check request body (proto3 binary encoding) into a WebsiteRequest.
//
// Every key is checked (at most 10 varint bytes, at most 32 bits, wire type 0, 1, 2 or 5, field
// number not 0); a known field must come with its own wire type; uint32 fields keep the low 32
// bits of the varint, enum fields the low 32 bits as a signed number, bools are true for any
// non-zero varint; a later scalar, string or bytes occurrence replaces the earlier one; strings
// must be UTF-8, bytes need not; repeated fields append; a singular message field that occurs
// again is merged into the one already decoded; unknown fields are skipped by their wire type.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "messages/website.hpp"

namespace sentrel::messages {

struct DecodeError {
  // The complete text: "failed to decode Protobuf message: ", then one "Message.field: " for
  // every field being decoded when the failure occurred, innermost first, then the description
  // ("invalid varint", "buffer underflow", "delimited length exceeded", "invalid key value: N",
  // "invalid tag value: 0", "invalid wire type value: N",
  // "invalid wire type: Found (expected Wanted)",
  // "invalid string value: data is not UTF-8 encoded").
  std::string text;
};

// An empty body gives a request with every field at its default. Nothing of a request that
// fails part-way is returned.
Result<WebsiteRequest, DecodeError> decode_website_request(std::string_view body);

}  // namespace sentrel::messages
