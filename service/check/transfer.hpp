// One transfer of the shared HTTP client: the libcurl easy handle that performs it, the state its
// callbacks keep on the client's thread, and its outcome, which reaches the worker that owns the
// check in one post once the transfer has ended.
//
// Threads: the constructor runs on the worker; once handed over, the easy handle, the head parser,
// the byte count and the outcome belong to the client's thread until the transfer ends; then the
// client posts the transfer to its worker, which alone reads the outcome from there on.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/response_head.hpp"
#include "check/transfer_description.hpp"
#include "check/transfer_failure.hpp"
#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::check {

// How the body of a delivered response ended, as far as a check reads it.
struct BodyEnd {
  std::uint64_t size = 0;       // bytes read, at most the content limit
  bool more_available = false;  // a byte beyond the limit had already arrived (the probe)
  std::optional<TransferFailure> failure;  // the transfer failed after its response was delivered
};

// A transfer that delivered a response: its head, and how its body ended.
struct TransferredResponse {
  ResponseHead head;
  BodyEnd body_end;
  // When the head was complete (with the first body byte, or at the end of a transfer without
  // one), and when the body ended; taken on the client's thread as it happened.
  std::chrono::steady_clock::time_point head_time;
  std::chrono::steady_clock::time_point end_time;
};

// The outcome of a transfer: a response, or the failure that ended it before one.
using TransferOutcome = Result<TransferredResponse, TransferFailure>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Sets every libcurl option of the transfer on a new easy handle. Fails when libcurl cannot
  // allocate the handle or its header list, or refuses one of the options that keep the
  // transfer to http and https and verify its peer; the failure is libcurl's result.
  static Result<std::shared_ptr<Transfer>, TransferFailure> create(TransferDescription description,
                                                                   std::uint64_t content_limit,
                                                                   asio::any_io_executor worker);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- client thread ----
  CURL* easy() const { return easy_; }
  static Transfer* of(CURL* easy);
  // The easy handle is done: removed from the multi handle, or never added.
  void release_easy();
  // libcurl finished the transfer with `result`, or the multi handle refused it.
  void finish(CURLcode result);
  void refuse(CURLMcode result);

  // ---- worker ----
  // The client's post of the ended transfer arrived: resumes the check waiting for it.
  void deliver();
  // The check no longer waits; a waiting check is resumed (later, from the worker's queue).
  void abandon();
  bool abandoned() const { return abandoned_; }
  // The outcome was delivered; the client has let go of the transfer.
  bool ended() const { return ended_; }
  // Only once ended().
  TransferOutcome& outcome() { return *outcome_; }
  const asio::any_io_executor& worker() const { return worker_; }

  // Runs `continuation` on the worker once deliver() or abandon() has come, and keeps the
  // worker's io_context from running out of work until then.
  template <class Continuation>
  void when_done(Continuation continuation) {
    waiter_ = std::make_unique<Waiter<Continuation>>(std::move(continuation), worker_);
  }

 private:
  // The HTTP client sets notify_list_ and holds keep_alive_; no one else reaches them.
  friend class HttpClient;

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  // What runs once the transfer is done, with the work it keeps counted.
  template <class Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler h, const asio::any_io_executor& ex)
        : handler(std::move(h)),
          work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}
    void resume() override {
      auto held = std::move(work);  // released only after the check ran
      std::move(handler)();
    }
    Handler handler;
    asio::any_io_executor work;
  };

  Transfer(std::string body, std::uint64_t content_limit, asio::any_io_executor worker);
  Result<void, CURLcode> configure(const TransferDescription& description);
  void wake();
  void complete_head();
  void end(TransferOutcome outcome);
  void end_body(BodyEnd body_end);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);

  // Fixed at creation.
  std::string body_;
  const std::uint64_t content_limit_;
  const asio::any_io_executor worker_;
  CURL* easy_ = nullptr;
  curl_slist* header_lines_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  // Client thread.
  // Where the transfer reports itself once its outcome is ready; set by the client at hand-over.
  std::vector<Transfer*>* notify_list_ = nullptr;
  std::shared_ptr<Transfer> keep_alive_;  // held while the client owns the transfer
  HeadParser head_;
  std::size_t body_sent_ = 0;
  std::uint64_t received_ = 0;
  bool head_complete_ = false;  // the final response's head is known (first body byte or success)
  std::chrono::steady_clock::time_point head_time_;
  // Set once, on the client's thread, before the post that hands it to the worker.
  std::optional<TransferOutcome> outcome_;

  // Worker.
  bool ended_ = false;
  bool abandoned_ = false;
  std::unique_ptr<WaiterBase> waiter_;
};

// "sentrel-http-client/1.0.0 libcurl/<version>": sent when a check has no User-Agent header of its
// own.
const std::string& default_user_agent();

}  // namespace sentrel::check
