// Listen addresses as the command line writes them: "ADDR:PORT", where ADDR is an IPv4 address
// in dotted form or an IPv6 address in brackets, and PORT a decimal number from 0 to 65535
// (0: any free port). Host names are not taken: a listener binds one address, known before
// anything is resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"

namespace sentrel::app {

// Absent when `text` is not of that form.
std::optional<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

// The same form: "127.0.0.1:9091", "[::]:9091".
std::string listen_address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace sentrel::app
