// Serves a connection that began with the HTTP/2 client preface (cleartext HTTP/2 with prior
// knowledge) through an nghttp2 server session. Every stream is one request, handled by its own
// coroutine through the same handlers as HTTP/1, so streams of one connection run concurrently.
#pragma once

#include "common/beast.hpp"
#include "server/worker.hpp"

namespace sentrel::server {

// `received` holds the bytes already read from the socket, starting with the preface.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, beast::flat_buffer received,
                                  Worker& worker);

}  // namespace sentrel::server
