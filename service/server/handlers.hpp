// The one set of handlers behind both protocols: routes a request and produces its answer.
#pragma once

#include <functional>

#include "common/asio.hpp"
#include "common/cancel_signal.hpp"
#include "common/http_answer.hpp"
#include "server/request.hpp"

namespace sentrel::server {

// Receives the answer to a request.
using AnswerHandler = std::function<void(HttpAnswer)>;

// Answers one request: `done` runs once with the answer, on `worker`, and never before
// handle_request has returned. A request whose handling throws is answered 500. `cancel` is
// emitted by the connection when the client stops waiting; the answer that comes after that is
// discarded by the connection. `head`, `body` and `cancel` must stay until `done` has run.
//
// Nothing of the handling waits as a coroutine once a check has started: a check held for
// minutes costs its own state and `done`, no more.
void handle_request(const asio::any_io_executor& worker, const RequestHead& head, BodySource& body,
                    CancelSignal& cancel, AnswerHandler done);

}  // namespace sentrel::server
