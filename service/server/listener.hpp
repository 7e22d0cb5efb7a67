// The listening sockets: by default "[::]:9091", dual-stack; always SO_REUSEADDR and backlog
// 1024.
#pragma once

#include <string>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::server {

// "[::]:9091": the IPv6 unspecified address, port 9091.
asio::ip::tcp::endpoint default_listen_endpoint();

// Opens, binds and listens on `acceptor` at `endpoint`; on failure the acceptor is closed and the
// error given. An IPv6 socket on the unspecified address also takes IPv4 clients (IPV6_V6ONLY
// off).
Result<void, boost::system::error_code> open_listener(asio::ip::tcp::acceptor& acceptor,
                                                      const asio::ip::tcp::endpoint& endpoint);

// The debug form of an operating-system error: its kind, its code and its message, e.g.
// {kind: AddressInUse, code: 98, message: "Address already in use"}.
std::string os_error_debug_form(const boost::system::error_code& error);

}  // namespace sentrel::server
