/*
 * Keeps each worker's live connections in an intrusive doubly linked list. A Connection links
 * itself in on construction and out on destruction, and is counted as opened and closed in its
 * protocol's metrics once each. Draining marks the worker and asks every listed connection to
 * drain. The atomic drained flag is set once the list is empty, either at once or at a later
 * removal.
 */
#include "server/worker.hpp"

#include <pthread.h>

#include <utility>

#include "check/http_client.hpp"

namespace sentrel::server {

Connection::Connection(Worker& worker, metrics::Protocol protocol)
    : worker_(worker), protocol_(protocol) {
  worker_.add(*this);
  metrics::count_connection_opened(protocol_);
}

Connection::~Connection() {
  hand_over();
  worker_.remove(*this);
}

void Connection::hand_over() {
  // The exchange makes the closed count happen once, whether hand_over runs early or only from the
  // destructor.
  if (std::exchange(counted_, false)) metrics::count_connection_closed(protocol_);
}

Worker::Worker() = default;

Worker::~Worker() {
  stop_and_join();
  check::HttpClient::release_context(context_);
}

void Worker::start() {
  thread_ = std::thread([this] { context_.run(); });
  // Named, so that operators (top -H, /proc) and tests tell the workers from other threads.
  pthread_setname_np(thread_.native_handle(), "sentrel-worker");
}

void Worker::begin_drain() {
  asio::post(context_, [this] {
    draining_ = true;
    // drain() may close a connection and unlink it at once, so step ahead first.
    for (Connection* connection = connections_; connection != nullptr;) {
      Connection* next = connection->next_;
      connection->drain();
      connection = next;
    }
    mark_drained_when_empty();
  });
}

void Worker::stop_and_join() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void Worker::add(Connection& connection) {
  connection.next_ = connections_;
  if (connections_ != nullptr) connections_->previous_ = &connection;
  connections_ = &connection;
}

void Worker::remove(Connection& connection) {
  if (connection.previous_ != nullptr) {
    connection.previous_->next_ = connection.next_;
  } else {
    // With no predecessor the connection is the head, so the head moves on to its successor.
    connections_ = connection.next_;
  }
  if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
  if (draining_) mark_drained_when_empty();
}

void Worker::mark_drained_when_empty() {
  if (connections_ == nullptr) drained_.store(true, std::memory_order_release);
}

}  // namespace sentrel::server
