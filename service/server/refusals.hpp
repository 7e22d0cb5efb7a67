// Requests and connections answered with an HTTP error before any check could start: each is
// counted by its status (sentrel_requests_refused_total) and recorded as a warning, so that an
// operator sees what clients get wrong.
#pragma once

#include <string_view>

#include "common/asio.hpp"
#include "common/http_answer.hpp"
#include "server/request.hpp"

namespace sentrel::server {

// A routed request that is refused; the record names its method, target, status and body.
// Returns `answer`.
HttpAnswer refuse_request(const RequestHead& head, HttpAnswer answer);

// A connection whose request could not be read (a malformed head, a request or body that did not
// arrive in time) and which is closed after `answer`; the record names the peer and `reason`.
// Returns `answer`.
HttpAnswer refuse_connection(const asio::ip::tcp::socket& socket, std::string_view reason,
                             HttpAnswer answer);

}  // namespace sentrel::server
