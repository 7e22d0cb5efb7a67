#include "check/http_client.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/counters.hpp"

namespace sentrel::check {
namespace {

// Idle connections kept for reuse. Left to itself the multi handle sizes its cache from the
// transfers added at the moment, and since each check's easy handle is removed when it ends,
// that count is low and connections to busy targets are closed and opened again and again.
// libcurl's limit counts the connections in use too, and once it is passed every connection
// that comes back is closed after a search through all of them; so the limit follows the
// transfers running, and only the idle connections beyond them are bounded.
constexpr long kIdleConnectionsKept = 256;

// Set once the client exists, so that release_context() need not create it.
std::atomic<HttpClient*> g_created{nullptr};

const asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

Result<HttpClient*, CURLMcode> HttpClient::shared() {
  static const Result<HttpClient*, CURLMcode> client = []() -> Result<HttpClient*, CURLMcode> {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return CURLM_OUT_OF_MEMORY;
    auto* created = new HttpClient();
    created->multi_ = curl_multi_init();
    if (!created->multi_) {
      delete created;
      return CURLM_OUT_OF_MEMORY;
    }
    created->keep_idle_connections();
    // Short of descriptors or memory, like a thread that cannot start.
    auto events = CurlEventLoop::create(created->multi_);
    if (!events) {
      curl_multi_cleanup(created->multi_);
      delete created;
      return CURLM_OUT_OF_MEMORY;
    }
    created->events_ = std::move(events).value();
    try {
      std::thread thread([created] { created->run(); });
      pthread_setname_np(thread.native_handle(), "sentrel-http");
      thread.detach();
    } catch (const std::system_error&) {
      created->events_.reset();
      curl_multi_cleanup(created->multi_);
      delete created;
      return CURLM_OUT_OF_MEMORY;
    }
    g_created.store(created, std::memory_order_release);
    return created;  // lives until the process ends
  }();
  return client;
}

void HttpClient::send(std::shared_ptr<Transfer> transfer) {
  submit({Action::start, std::move(transfer)});
}

void HttpClient::cancel(std::shared_ptr<Transfer> transfer) {
  submit({Action::cancel, std::move(transfer)});
}

void HttpClient::release_context(const asio::execution_context& context) {
  HttpClient* client = g_created.load(std::memory_order_acquire);
  if (!client) return;
  std::promise<void> released;
  std::future<void> done = released.get_future();
  client->submit({Action::release, nullptr, &context, &released});
  done.wait();
}

void HttpClient::submit(Command command) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = incoming_.empty();
    incoming_.push_back(std::move(command));
  }
  // Commands queued behind another one are taken with it: its wakeup is still to be seen.
  if (first) events_->wake();
}

// A round: commands first, while no delivery is waiting (release() relies on it), then whatever
// libcurl has to do, then one post per worker with everything the round produced.
void HttpClient::run() {
  for (;;) {
    if (events_->wait()) take_commands();
    metrics::count_client_wakeup();
    events_->act();
    collect_finished();
    post_deliveries();
    metrics::set_client_transfers(running_.size());
  }
}

void HttpClient::take_commands() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(incoming_);
  }
  for (auto& command : commands) {
    switch (command.action) {
      case Action::start: start(std::move(command.transfer)); break;
      case Action::cancel: stop(*command.transfer); break;
      case Action::release:
        release(*command.context);
        command.released->set_value();
        break;
    }
  }
}

void HttpClient::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
    if (message->msg == CURLMSG_DONE)
      finish(*Transfer::of(message->easy_handle), message->data.result);
}

void HttpClient::start(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  t.notify_list_ = &notify_;
  events_->adopt(t.easy());
  if (CURLMcode refused = curl_multi_add_handle(multi_, t.easy()); refused != CURLM_OK) {
    t.release_easy();
    t.refuse(refused);
  } else {
    running_.insert(&t);
    keep_idle_connections();
  }
  t.keep_alive_ = std::move(transfer);
}

void HttpClient::stop(Transfer& transfer) {
  if (!transfer.easy()) return;  // already ended
  forget(transfer);
  transfer.keep_alive_.reset();
}

void HttpClient::finish(Transfer& transfer, CURLcode result) {
  forget(transfer);
  transfer.finish(result);
}

// Runs between rounds, when every post of the previous round has returned and no delivery is
// waiting in notify_.
void HttpClient::release(const asio::execution_context& context) {
  std::vector<Transfer*> ending;
  for (Transfer* transfer : running_)
    if (context_of(transfer->worker()) == &context) ending.push_back(transfer);
  for (Transfer* transfer : ending) stop(*transfer);
}

// Removes the transfer's easy handle from the multi handle and frees it.
void HttpClient::forget(Transfer& transfer) {
  curl_multi_remove_handle(multi_, transfer.easy());
  transfer.release_easy();
  running_.erase(&transfer);
  keep_idle_connections();
}

void HttpClient::keep_idle_connections() {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(running_.size()) + kIdleConnectionsKept);
}

void HttpClient::post_deliveries() {
  // One post per worker and round: every post may wake its worker, and a worker woken for one
  // transfer would run before the others of the round are handed over.
  while (!notify_.empty()) {
    const asio::any_io_executor worker = notify_.front()->worker();
    std::vector<std::shared_ptr<Transfer>> ended;
    std::erase_if(notify_, [&](Transfer* transfer) {
      if (transfer->worker() != worker) return false;
      // A transfer that its own callback ended may not have been reported done by libcurl yet.
      if (transfer->easy()) forget(*transfer);
      ended.push_back(std::move(transfer->keep_alive_));  // the client lets go of it here
      return true;
    });
    asio::post(worker, [ended = std::move(ended)] {
      for (const auto& transfer : ended) transfer->deliver();
    });
  }
}

}  // namespace sentrel::check
