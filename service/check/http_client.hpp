// The shared HTTP client: one per process, created by the first check and never closed. Its own
// thread owns one libcurl multi handle, so libcurl's connection and DNS caches serve every check.
//
// Workers hand transfers over through a small mutex-protected queue and wake the thread with
// curl_multi_wakeup; the thread drives all transfers with curl_multi_poll and posts what each
// one delivers (response head, body end, failure) to the executor of the worker that owns it.
// Nothing a worker does waits for the thread.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "check/transfer.hpp"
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

 private:
  struct Command {
    std::shared_ptr<Transfer> transfer;
    bool cancel = false;
  };

  HttpClient() = default;
  void submit(Command command);
  void run();
  void start(std::shared_ptr<Transfer> transfer);
  void stop(Transfer& transfer);
  void finish(Transfer& transfer, CURLcode result);
  void post_deliveries();

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> incoming_;  // guarded by mutex_
  std::vector<Transfer*> notify_;  // client thread: transfers with something to deliver
};

}  // namespace sentrel::check
