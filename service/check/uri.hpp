// Syntax check of the URI a check fetches, before anything is handed to libcurl.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace sentrel::check {

// Succeeds when `uri` is acceptable, otherwise fails with the description of the first fault:
//   "empty string"           the URI is empty;
//   "invalid uri character"  a byte outside the URI character set (RFC 3986, plus " { } | ^ `
//                            after the start of the query, which clients send unescaped);
//   "invalid scheme"         the part before "://" is not a scheme name.
// Whether the URI names something that can be fetched is libcurl's to say: a missing host or
// a scheme other than http and https fails the transfer.
Result<void, std::string_view> validate_uri(std::string_view uri);

}  // namespace sentrel::check
