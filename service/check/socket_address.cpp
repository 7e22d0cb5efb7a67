/*
 * Checks and canonicalizes a DNS server address given as host:port. socket_address_text splits at
 * the last colon and validates the port with parse_port. It takes a bracketed host as IPv6 and any
 * other as IPv4, then round-trips the host through inet_pton and inet_ntop to get the system's
 * canonical spelling.
 */
#include "check/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace sentrel::check {
namespace {

Result<std::uint16_t, AddressSyntaxError> parse_port(std::string_view text) {
  // More than five characters is refused before parsing, so "000053" fails though its value fits.
  // "65536" passes the length test and fails the range test.
  if (text.empty() || text.size() > 5) return AddressSyntaxError{};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return AddressSyntaxError{};
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<std::string, AddressSyntaxError> socket_address_text(std::string_view text) {
  // The last colon is used because an IPv6 host contains colons itself: "[::1]:53" splits into
  // "[::1]" and "53".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return AddressSyntaxError{};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return port.error();
  std::string host(text.substr(0, colon));
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // An unbracketed IPv6 address fails: "::1:53" splits at the last colon, and "::1" is then parsed
  // as IPv4.
  const int family = bracketed ? AF_INET6 : AF_INET;
  if (bracketed) host = host.substr(1, host.size() - 2);

  // The buffer is sized for an IPv6 address and also holds the smaller IPv4 form.
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(family, host.c_str(), address) != 1) return AddressSyntaxError{};
  char canonical[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, address, canonical, sizeof canonical)) return AddressSyntaxError{};
  return bracketed ? "[" + std::string(canonical) + "]:" + std::to_string(port.value())
                   : std::string(canonical) + ":" + std::to_string(port.value());
}

}  // namespace sentrel::check
