// The listening socket: "[::]:9091", dual-stack, SO_REUSEADDR, backlog 1024.
#pragma once

#include <string>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::server {

// Opens, binds and listens on `acceptor`; on failure the acceptor is closed and the error given.
Result<void, boost::system::error_code> open_listener(asio::ip::tcp::acceptor& acceptor);

// The debug form of an operating-system error: its kind, its code and its message, e.g.
// {kind: AddressInUse, code: 98, message: "Address already in use"}.
std::string os_error_debug_form(const boost::system::error_code& error);

}  // namespace sentrel::server
