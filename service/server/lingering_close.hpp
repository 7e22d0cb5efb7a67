// Ends a connection without destroying the answer just sent on it.
#pragma once

#include <memory>

#include "common/asio.hpp"
#include "server/watchdog.hpp"

namespace sentrel::server {

// Closing a socket with unread bytes in its receive queue resets the connection, and the reset
// can destroy the answer before the client has read it. So the sending side is shut first and
// whatever the client still sends is read and dropped until it closes too, for at most the
// client shutdown timeout. `watchdog` must cancel the socket's operations when it expires;
// `owner` (the connection) is kept alive meanwhile. The watchdog is stopped for good and the
// socket closed on return.
asio::awaitable<void> close_lingering(asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                      std::shared_ptr<void> owner);

}  // namespace sentrel::server
