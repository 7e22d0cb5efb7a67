// Quoting of texts and bytes for diagnostic forms.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::check {

// Replaces every byte sequence that is not UTF-8 with U+FFFD, so the text can travel in a
// protobuf string field.
std::string valid_utf8(std::string_view text);

// `text` in double quotes; quote, backslash, \t, \r, \n and \0 escaped by a backslash, other
// control characters as \u{hex}. Bytes that are not UTF-8 become U+FFFD first.
std::string quoted(std::string_view text);

}  // namespace sentrel::check
