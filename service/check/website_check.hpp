// The website check behind POST "/monitor/website": one HTTP(S) transfer made from a decoded
// WebsiteRequest, and the answer that reports its outcome.
//
// A check is started, then awaited. While thousands of checks are held against slow targets,
// each costs little beyond its transfer: the decoded request is gone once the transfer is
// handed over, and the check waits as one small object, with no coroutine frame of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "check/check_context.hpp"
#include "check/http_client.hpp"
#include "check/transfer.hpp"
#include "common/asio.hpp"
#include "common/cancel_signal.hpp"
#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "messages/website.hpp"

namespace sentrel::check {

class WebsiteCheck {
 public:
  // Runs on the worker that received the request and never blocks it. A request that cannot
  // become a transfer (bad version, DNS server address, method, URL or header) is answered with
  // status 400 at once, without sending anything; a transfer that cannot be set up, with its
  // failure. Otherwise the transfer is handed to the shared HTTP client, which starts it at once.
  static Result<std::unique_ptr<WebsiteCheck>, HttpAnswer> start(
      messages::WebsiteRequest request, const asio::any_io_executor& worker);

  // Dropping a check whose transfer still runs cancels the transfer.
  ~WebsiteCheck();
  WebsiteCheck(const WebsiteCheck&) = delete;
  WebsiteCheck& operator=(const WebsiteCheck&) = delete;

  // Completes with status 200 and the encoded WebsiteResponse, whatever the target did, once the
  // transfer has ended. When `cancel` is emitted first, the transfer is ended and the answer
  // comes promptly; it is then of no use. Started once per check; `cancel` must outlive the
  // operation. Completion signature: void(HttpAnswer).
  template <class Token>
  auto async_answer(CancelSignal& cancel, Token&& token) {
    return asio::async_initiate<Token, void(HttpAnswer)>(
        [this, &cancel](auto handler) {
          transfer_->when_done([this, &cancel, handler = std::move(handler)]() mutable {
            cancel.on_emit(nullptr);
            std::move(handler)(assemble());
          });
          cancel.on_emit([this] { this->cancel(); });
        },
        token);
  }

 private:
  WebsiteCheck(CheckContext context, bool logs, std::string prefix, HttpClient& client,
               std::shared_ptr<Transfer> transfer);
  void cancel();
  HttpAnswer assemble();

  const bool logs_;
  const std::string prefix_;  // "UPTIME:: <monitor_id>_<collection_time>", only with records
  const Clock::time_point start_;
  messages::WebsiteResponse response_;
  const std::vector<messages::StatusCodeRange> accepted_ranges_;
  HttpClient& client_;
  const std::shared_ptr<Transfer> transfer_;
};

}  // namespace sentrel::check
