// A worker: one thread running its own single-threaded io_context, serving every connection
// handed to it. The worker also knows its live connections, so that a graceful stop can let
// each finish what it is doing and then close.
#pragma once

#include <atomic>
#include <thread>

#include "common/asio.hpp"
#include "metrics/counters.hpp"

namespace sentrel::server {

class Worker;

// A connection served by a worker. Registers itself for its lifetime, and is counted among the
// open connections of its protocol; used on the worker's thread only.
class Connection {
 public:
  Connection(Worker& worker, metrics::Protocol protocol);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server is stopping: finish the requests in progress, take no new ones, then close.
  virtual void drain() = 0;

  Worker& worker() const { return worker_; }

  // The connection goes on as another Connection of another protocol (HTTP/1 turning to
  // HTTP/2), which counts it from now on.
  void hand_over();

 private:
  friend class Worker;
  Worker& worker_;
  const metrics::Protocol protocol_;
  bool counted_ = true;
  Connection* previous_ = nullptr;
  Connection* next_ = nullptr;
};

class Worker {
 public:
  Worker();
  // Stops the thread and waits until the shared HTTP client posts nothing more to the context.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return context_; }
  void start();

  // Thread-safe. Asks every connection to finish and close; drained() becomes true once the
  // last one has closed.
  void begin_drain();
  bool drained() const { return drained_.load(std::memory_order_acquire); }
  // Worker thread only: true once a graceful stop has begun.
  bool draining() const { return draining_; }

  // Thread-safe. Stops the event loop at once and waits for the thread to end.
  void stop_and_join();

 private:
  friend class Connection;
  void add(Connection& connection);
  void remove(Connection& connection);
  void mark_drained_when_empty();

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  Connection* connections_ = nullptr;  // intrusive list, worker thread only
  bool draining_ = false;
  std::atomic<bool> drained_{false};
};

}  // namespace sentrel::server
