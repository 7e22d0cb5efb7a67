/*
 * Parses and prints the "ADDR:PORT" listen form. parse_listen_address splits the text at its last
 * colon, checks the port with parse_port and the host with asio. listen_address_text writes an
 * endpoint back in the form that parse_listen_address reads.
 */
#include "app/listen_address.hpp"

#include <charconv>
#include <cstdint>

namespace sentrel::app {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The port may have five digits at most, then the range is checked: "65536" fails, while "00080"
  // gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
  // Splitting at the last colon keeps the colons of an IPv6 address in the host: "[::1]:80" splits
  // into "[::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || host.empty()) return std::nullopt;
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() >= 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  // make_address_v6 also takes a zone ("fe80::1%eth0"), which a link-local listener needs.
  if (bracketed) {
    const auto address = asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
    return asio::ip::tcp::endpoint(address, *port);
  }
  // Without brackets only IPv4 is tried, so "::1:80" is rejected.
  const auto address = asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return asio::ip::tcp::endpoint(address, *port);
}

std::string listen_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

}  // namespace sentrel::app
