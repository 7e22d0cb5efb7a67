// Socket addresses as the DNS server list of a check gives them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sentrel::check {

// The text is not an IP address with a port.
struct AddressSyntaxError {
  std::string_view description = "invalid IP address syntax";
};

// Parses "192.0.2.1:53" or "[2001:db8::1]:53" (an IP address and a decimal port of at most
// 65535) and gives its usual text form, the IPv6 address in its canonical spelling. Any other
// text fails, including an address without a port.
Result<std::string, AddressSyntaxError> socket_address_text(std::string_view text);

}  // namespace sentrel::check
