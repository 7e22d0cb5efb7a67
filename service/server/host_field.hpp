// The syntax of a request's Host field value.
#pragma once

#include <string_view>

namespace sentrel::server {

// Whether `value` is a valid Host field value: uri-host [ ":" port ] (RFC 9110 §7.2), where the
// host is a bracketed IPv6 address or IPvFuture literal, or a registered name (which also covers
// IPv4 addresses) of unreserved characters, percent-encodings and sub-delims (RFC 3986 §3.2.2),
// and the port is digits. An empty value is valid: a client sends one for a target without an
// authority. A user part ("a@b"), whitespace or a second colon make the value invalid.
bool is_valid_host(std::string_view value);

}  // namespace sentrel::server
