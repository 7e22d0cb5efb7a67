// The website check behind POST "/monitor/website": one HTTP(S) transfer made from a decoded
// WebsiteRequest, and the answer that reports its outcome.
#pragma once

#include "common/asio.hpp"
#include "common/cancel_signal.hpp"
#include "common/http_answer.hpp"
#include "messages/website.hpp"

namespace sentrel::check {

// Runs on the worker that received the request and never blocks it. A request that cannot
// become a transfer (bad version, DNS server address, method, URL or header) is answered with
// status 400 at once, without sending anything. Otherwise the transfer runs in the shared HTTP
// client and the answer is status 200 with the encoded WebsiteResponse, whatever the target did.
// When `cancel` is emitted the transfer is ended and the check finishes promptly; its answer is
// then of no use.
asio::awaitable<HttpAnswer> run_check(messages::WebsiteRequest request, CancelSignal& cancel);

}  // namespace sentrel::check
