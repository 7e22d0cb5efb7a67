// Byte rules for HTTP header fields, shared by the server (the heads that clients send) and the
// check (the headers a check sends and the head lines libcurl hands over).
#pragma once

#include <string>
#include <string_view>

namespace sentrel {

// A field name: one or more token characters (letters, digits and !#$%&'*+-.^_`|~).
bool is_header_name(std::string_view name);

// A field value: any byte except the control bytes 0x00-0x1F other than horizontal tab, and
// 0x7F. Bytes 0x80-0xFF are allowed and kept as they are.
bool is_header_value(std::string_view value);

// Only bytes 0x20-0x7E and horizontal tab.
bool is_visible_ascii(std::string_view text);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Compares ignoring the case of ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace sentrel
