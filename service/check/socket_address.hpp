// Socket addresses as the DNS server list of a check gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sentrel::check {

// Parses "192.0.2.1:53" or "[2001:db8::1]:53" (an IP address and a decimal port of at most
// 65535) and gives its usual text form, the IPv6 address in its canonical spelling. Nothing for
// any other text, including an address without a port.
std::optional<std::string> socket_address_text(std::string_view text);

}  // namespace sentrel::check
