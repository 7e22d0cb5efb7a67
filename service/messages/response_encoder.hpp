// Encoding of a WebsiteResponse in the proto3 binary format with a fixed layout: fields in
// ascending number, elements of repeated fields in list order, scalars only when non-zero,
// strings and bytes only when non-empty, a present message always (an empty one as its key and
// length 0), enum values sign-extended to 64 bits (a negative one takes ten bytes).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/result.hpp"
#include "messages/website.hpp"

namespace sentrel::messages {

struct EncodeError {
  std::string description;  // why the message could not be written
};

// The exact number of bytes encode_website_response writes for `response`.
std::size_t encoded_length(const WebsiteResponse& response);

// Writes the encoding to the start of `out` and gives the number of bytes written. Fails with
// an EncodeError, writing nothing, when `out` is shorter than encoded_length(response).
Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::span<char> out);

// Appends the encoding to `out`, which grows as needed, and gives the number of bytes appended.
// Fails only when `out` cannot grow by that many bytes (its max_size()).
Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::string& out);

}  // namespace sentrel::messages
