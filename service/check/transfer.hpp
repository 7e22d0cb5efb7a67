// One transfer of the shared HTTP client: the libcurl easy handle that performs it, the state its
// callbacks keep on the client's thread, and the mailbox through which the outcome reaches the
// worker that owns the check.
//
// Threads: the constructor runs on the worker; once handed over, the easy handle, the head parser
// and the byte count belong to the client's thread until the transfer ends; the mailbox belongs
// to the worker. The two sides exchange only Delivery values, posted to the worker's executor.
#pragma once

#include <curl/curl.h>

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

// What the client's thread hands to the worker in one post: any of the three, in this order.
struct Delivery {
  std::optional<TransferFailure> failure;  // ends a transfer that delivered no response
  std::optional<ResponseHead> head;        // the response was delivered
  std::optional<BodyEnd> body_end;
};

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
  // Called for every transfer that has something to deliver; set by the client at hand-over.
  std::vector<Transfer*>* notify_list = nullptr;
  std::shared_ptr<Transfer> keep_alive;  // held while the client owns the transfer
  // The easy handle is done: removed from the multi handle, or never added.
  void release_easy();
  // libcurl finished the transfer with `result`, or the multi handle refused it.
  void finish(CURLcode result);
  void refuse(CURLMcode result);
  // Takes what is ready to be delivered since the last call.
  Delivery take_delivery();

  // ---- worker ----
  // Stores a delivery and resumes the check waiting for it.
  void receive(Delivery delivery);
  // The check no longer waits; a waiting check is resumed (later, from the worker's queue).
  void abandon();
  bool abandoned() const { return abandoned_; }
  // Set once a failure or the body end arrived: the client has let go of the transfer.
  bool ended() const { return mailbox_.failure || mailbox_.body_end; }
  Delivery& mailbox() { return mailbox_; }
  const asio::any_io_executor& worker() const { return worker_; }

  // Suspends the calling check until the next delivery or abandon().
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler), worker_);
        },
        token);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  // A suspended check; keeps the worker's io_context from running out of work meanwhile.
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
  void notify();
  void deliver_head();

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
  HeadParser head_;
  std::size_t body_sent_ = 0;
  std::uint64_t received_ = 0;
  bool delivered_ = false;  // the response head went out (first body byte or success)
  bool head_pending_ = false;
  bool finished_ = false;
  bool queued_ = false;
  Delivery outbox_;

  // Worker.
  Delivery mailbox_;
  bool abandoned_ = false;
  std::unique_ptr<WaiterBase> waiter_;
};

// "sentrel-http-client/1.0.0 libcurl/<version>": sent when a check has no User-Agent header of its
// own.
const std::string& default_user_agent();

}  // namespace sentrel::check
