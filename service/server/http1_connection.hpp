// Serves one accepted connection. It starts as HTTP/1 (Beast's parser; HTTP/1.0 and 1.1,
// keep-alive as each version defines it, answers in request order) and hands the connection to
// the HTTP/2 session when it begins with the HTTP/2 client preface.
#pragma once

#include "common/asio.hpp"
#include "server/worker.hpp"

namespace sentrel::server {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Worker& worker);

}  // namespace sentrel::server
