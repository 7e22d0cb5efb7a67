// The one Transfer-Encoding an HTTP/1 request may carry here. The service applies no transfer
// coding but chunked, so a request body is framed by chunked coding alone or not by this field
// at all (RFC 9112 §6.1, §6.3).
#pragma once

#include <string_view>

namespace sentrel::server {

enum class TransferCoding {
  Chunked,    // exactly "chunked" (in any case): the body is read chunk by chunk
  Unapplied,  // a well-formed list ending in chunked after a coding the service does not apply
  Malformed,  // not a list of tokens, or chunked not the last coding exactly once
};

// Judges a request's Transfer-Encoding, all its field lines joined with ", ". A list is tokens
// separated by commas, each with optional whitespace around it; an empty element, a parameter
// (";x=y") or anything else that is not a token makes it malformed. Unapplied earns 501 (RFC 9112
// §6.1), Malformed 400 (§6.3: the body's length cannot be known); both close the connection.
TransferCoding judge_transfer_encoding(std::string_view list);

}  // namespace sentrel::server
