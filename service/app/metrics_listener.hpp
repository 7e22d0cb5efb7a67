// The metrics listener (--metrics-listen): GET /metrics answers the metrics page (exposition.hpp)
// in the Prometheus text format (the query string is ignored); every other path is 404 and every
// other method 405.
//
// It has its own thread and event loop, so a scrape (reading /proc, adding up the shards) never
// runs on a worker or delays a check. Connections are HTTP/1.1 with keep-alive, as scrapers use
// them, and one that stays silent for 30 seconds is closed.
#pragma once

#include <string>
#include <thread>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::app {

class MetricsListener {
 public:
  // `version` is the one that sentrel_build_info carries.
  explicit MetricsListener(std::string version);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Fails with the error of the operating system.
  Result<void, boost::system::error_code> bind(const asio::ip::tcp::endpoint& endpoint);
  // After bind(): the address bound, with the port chosen when port 0 was asked for.
  asio::ip::tcp::endpoint local_endpoint() const;

  // Starts serving on the listener's own thread.
  void start();
  // Stops at once; connections in progress are dropped.
  void stop();

 private:
  asio::awaitable<void> accept_connections();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  std::string page() const;

  const std::string version_;
  asio::io_context context_{1};
  asio::ip::tcp::acceptor acceptor_{context_};
  std::thread thread_;
};

}  // namespace sentrel::app
