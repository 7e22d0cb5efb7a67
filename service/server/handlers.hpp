// The one set of handlers behind both protocols: routes a request and produces its answer.
#pragma once

#include "common/asio.hpp"
#include "common/cancel_signal.hpp"
#include "common/http_answer.hpp"
#include "server/request.hpp"

namespace sentrel::server {

// Answers one request. `cancel` is emitted by the connection when the client stops waiting;
// the answer produced after that is discarded by the connection.
asio::awaitable<HttpAnswer> handle_request(const RequestHead& head, BodySource& body,
                                           CancelSignal& cancel);

}  // namespace sentrel::server
