// Syntax check of the URI a check fetches, before anything is handed to libcurl.
#pragma once

#include <optional>
#include <string_view>

namespace sentrel::check {

// Nothing when `uri` is acceptable, otherwise the description of the first fault found:
//   "empty string"           the URI is empty;
//   "invalid uri character"  a byte outside the URI character set (RFC 3986, plus " { } | ^ `
//                            after the start of the query, which clients send unescaped);
//   "invalid scheme"         the part before "://" is not a scheme name;
//   "invalid authority"      nothing between "://" and the path, query or fragment.
// A URI without "://" is passed on as it is (libcurl takes "host/path" as http).
std::optional<std::string_view> uri_error(std::string_view uri);

}  // namespace sentrel::check
