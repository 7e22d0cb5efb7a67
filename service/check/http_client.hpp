// The shared HTTP client: one per process, created by the first check and never closed. Its own
// thread owns one libcurl multi handle, so libcurl's connection and DNS caches serve every check.
//
// Workers hand transfers over through a small mutex-protected queue and wake the thread, once per
// batch. The thread drives all transfers the event-based way (CurlEventLoop), so a round costs in
// proportion to the sockets that are ready, and posts each transfer that ended, with its outcome,
// to the executor of the worker that owns it, one post per worker and round. Nothing crosses to
// the worker while a transfer runs: body bytes are counted on the thread. Nothing a worker does waits
// for the thread, except release_context() before its io_context goes away.
#pragma once

#include <curl/curl.h>

#include <future>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "check/curl_event_loop.hpp"
#include "check/transfer.hpp"
#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::check {

class HttpClient {
 public:
  // The process's client, created on first use. Fails, then and on every later call, when
  // libcurl or the client's thread could not be set up.
  static Result<HttpClient*, CURLMcode> shared();

  // The client starts the transfer at once.
  void send(std::shared_ptr<Transfer> transfer);
  // Ends a transfer that was sent: its easy handle is removed and nothing more is delivered.
  void cancel(std::shared_ptr<Transfer> transfer);

  // Called before an io_context that ran checks is destroyed, off that context's threads. Ends
  // every transfer whose worker runs on `context` and returns once the client's thread posts
  // nothing more to it, not even the tail of a post already under way. Does nothing when no
  // check ever created the client.
  static void release_context(const asio::execution_context& context);

 private:
  enum class Action { start, cancel, release };
  struct Command {
    Action action;
    std::shared_ptr<Transfer> transfer;                // start, cancel
    const asio::execution_context* context = nullptr;  // release
    std::promise<void>* released = nullptr;            // release: set once done
  };

  HttpClient() = default;
  void submit(Command command);
  void run();
  void take_commands();
  void collect_finished();
  void start(std::shared_ptr<Transfer> transfer);
  void stop(Transfer& transfer);
  void finish(Transfer& transfer, CURLcode result);
  void release(const asio::execution_context& context);
  void forget(Transfer& transfer);
  void post_deliveries();
  // Sizes libcurl's connection cache: every running transfer's connection and a bounded number
  // of idle ones.
  void keep_idle_connections();

  CURLM* multi_ = nullptr;
  std::unique_ptr<CurlEventLoop> events_;
  std::mutex mutex_;
  std::vector<Command> incoming_;  // guarded by mutex_
  // Client thread: the transfers added to the multi handle, and those that ended this round,
  // still to be posted to their workers.
  std::unordered_set<Transfer*> running_;
  std::vector<Transfer*> notify_;
};

}  // namespace sentrel::check
