// The website check behind POST "/monitor/website": one HTTP(S) transfer made from a decoded
// WebsiteRequest, and the answer that reports its outcome.
//
// A check is started, then awaited. While thousands of checks are held against slow targets,
// each costs little beyond its transfer: the decoded request is gone once the transfer is
// handed over, and the check waits as one small object and one short coroutine frame.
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

  // Status 200 with the encoded WebsiteResponse, whatever the target did, once the transfer has
  // ended. When `cancel` is emitted the transfer is ended and the answer comes promptly; it is
  // then of no use.
  asio::awaitable<HttpAnswer> answer(CancelSignal& cancel);

 private:
  WebsiteCheck(CheckContext context, std::string prefix, HttpClient& client,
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
