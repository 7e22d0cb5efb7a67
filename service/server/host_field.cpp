/*
 * Checks a Host header value against the URI authority grammar without userinfo: a bracketed IP
 * literal or a reg-name, optionally followed by a colon and decimal digits. Bracketed literals are
 * accepted as IPv6 through inet_pton or as IPvFuture by hand; the rest is scanned character by
 * character.
 */
#include "server/host_field.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace sentrel::server {
namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char c = name[at];
    if (c == '%') {
      // A percent sign needs two hex digits after it; "a%2" fails because at + 2 equals the size.
      if (at + 2 >= name.size() || !is_hex_digit(name[at + 1]) || !is_hex_digit(name[at + 2]))
        return false;
      at += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ip_future(std::string_view literal) {
  if (literal.empty() || (literal.front() != 'v' && literal.front() != 'V')) return false;
  const auto dot = literal.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view version = literal.substr(1, dot - 1);
  const std::string_view address = literal.substr(dot + 1);
  // "v1.x" passes; "v.x" fails with an empty version and "v1." with an empty address.
  return !version.empty() && std::all_of(version.begin(), version.end(), is_hex_digit) &&
         !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
           return is_unreserved(c) || is_sub_delim(c) || c == ':';
         });
}

bool is_ipv6_address(std::string_view literal) {
  in6_addr address{};
  // inet_pton takes a null-terminated string, hence the copy.
  return inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

}  // namespace

bool is_valid_host(std::string_view value) {
  std::string_view after_host;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!is_ipv6_address(literal) && !is_ip_future(literal)) return false;
    after_host = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    // An empty name passes, so an empty value or ":80" is accepted.
    if (!is_reg_name(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) after_host = value.substr(colon);
  }
  // An empty port after the colon passes, as in "host:"; a bracketed literal followed by anything
  // but a colon fails.
  if (after_host.empty()) return true;
  const std::string_view port = after_host.substr(1);
  return after_host.front() == ':' && std::all_of(port.begin(), port.end(), is_digit);
}

}  // namespace sentrel::server
