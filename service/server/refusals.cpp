#include "server/refusals.hpp"

#include <sstream>
#include <string>

#include "common/log.hpp"
#include "metrics/counters.hpp"

namespace sentrel::server {
namespace {

std::string peer_text(const asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return "a peer that has gone";
  std::ostringstream text;
  text << peer;
  return text.str();
}

}  // namespace

HttpAnswer refuse_request(const RequestHead& head, HttpAnswer answer) {
  metrics::count_request_refused(answer.status);
  log::record(log::Level::Warn, log::kServerTarget, [&] {
    std::string message =
        "refused " + head.method + " " + head.target + ": " + std::to_string(answer.status);
    if (!answer.body.empty()) message += " " + answer.body;
    return message;
  });
  return answer;
}

HttpAnswer refuse_connection(const asio::ip::tcp::socket& socket, std::string_view reason,
                             HttpAnswer answer) {
  metrics::count_request_refused(answer.status);
  log::record(log::Level::Warn, log::kServerTarget, [&] {
    return "refused the connection from " + peer_text(socket) + ": " + std::to_string(answer.status) +
           " " + std::string(reason);
  });
  return answer;
}

}  // namespace sentrel::server
