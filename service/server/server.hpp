// The HTTP server: one acceptor thread with its own io_context handing accepted connections in
// turn to the workers, by default one per CPU available to the process.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "server/worker.hpp"

namespace sentrel::server {

class Server {
 public:
  explicit Server(unsigned workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `endpoint` (by default "[::]:9091"); fails with the error of the operating system.
  Result<void, boost::system::error_code> bind(const asio::ip::tcp::endpoint& endpoint);
  // After bind(): the address bound, with the port chosen when port 0 was asked for.
  asio::ip::tcp::endpoint local_endpoint() const;
  // Starts the workers and the acceptor.
  void start();

  // Graceful stop, in this order: stop_accepting(), begin_drain(), then poll drained().
  void stop_accepting();
  void begin_drain();
  bool drained() const;

  // Stops every thread at once; requests in progress are dropped.
  void stop_now();

 private:
  asio::awaitable<void> accept_connections();

  std::vector<std::unique_ptr<Worker>> workers_;
  asio::io_context accept_context_{1};
  asio::ip::tcp::acceptor acceptor_{accept_context_};
  std::thread accept_thread_;
};

// The number of CPUs this process may run on.
unsigned available_cpus();

}  // namespace sentrel::server
