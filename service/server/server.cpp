#include "server/server.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <utility>

#include "common/log.hpp"
#include "server/http1_connection.hpp"
#include "server/listener.hpp"

namespace sentrel::server {

namespace {

// Running out of descriptors or memory is an error of the service's set-up; anything else is a
// client's connection that failed before it was accepted.
void record_accept_failure(const boost::system::error_code& error) {
  const int code = error.category() == boost::system::system_category() ? error.value() : 0;
  const bool shortage = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
  log::record(shortage ? log::Level::Error : log::Level::Warn, log::kServerTarget, [&] {
    return (shortage ? "accepting connections failed, retrying every 10 ms: "
                     : "refused a connection that failed while it was accepted: ") +
           os_error_debug_form(error);
  });
}

}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Server::Server(unsigned workers) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() { stop_now(); }

Result<void, boost::system::error_code> Server::bind(const asio::ip::tcp::endpoint& endpoint) {
  return open_listener(acceptor_, endpoint);
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void Server::start() {
  for (auto& worker : workers_) worker->start();
  asio::co_spawn(accept_context_, accept_connections(), asio::detached);
  accept_thread_ = std::thread([this] { accept_context_.run(); });
}

asio::awaitable<void> Server::accept_connections() {
  std::size_t next = 0;
  bool failing = false;  // the last accept failed; its failure was recorded
  for (;;) {
    Worker& worker = *workers_[next];
    boost::system::error_code error;
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(
        worker.context(), asio::redirect_error(asio::use_awaitable, error));
    if (!acceptor_.is_open()) co_return;
    if (error) {
      // Out of descriptors or memory, or a connection that died in the queue: keep serving
      // the others, pausing briefly so that a lasting shortage does not spin. One record per
      // run of failures, so that a lasting shortage does not flood the log either.
      if (!std::exchange(failing, true)) record_accept_failure(error);
      asio::steady_timer pause(accept_context_, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    failing = false;
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(worker.context(), serve_connection(std::move(socket), worker), asio::detached);
    next = (next + 1) % workers_.size();
  }
}

void Server::stop_accepting() {
  asio::post(accept_context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  if (accept_thread_.joinable()) accept_thread_.join();
}

void Server::begin_drain() {
  for (auto& worker : workers_) worker->begin_drain();
}

bool Server::drained() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const auto& worker) { return worker->drained(); });
}

void Server::stop_now() {
  accept_context_.stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& worker : workers_) worker->stop_and_join();
}

}  // namespace sentrel::server
