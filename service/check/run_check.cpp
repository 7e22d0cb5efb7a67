#include "check/run_check.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "check/exchange.hpp"
#include "check/http_client.hpp"
#include "check/prepare_check.hpp"
#include "check/reply_protobuf.hpp"
#include "check/result_assembly.hpp"
#include "common/log.hpp"
#include "messages/debug_form.hpp"

namespace sentrel::check {
namespace {

// Makes the check's record when the request asks for records and the facade admits Info.
template <class MakeMessage>
void check_record(bool enabled, MakeMessage&& make_message) {
  if (enabled)
    log::record(log::Level::Info, log::kWebsiteTarget, std::forward<MakeMessage>(make_message));
}

std::string uptime_prefix(const messages::WebsiteRequest& request) {
  return "UPTIME:: " + std::to_string(request.monitor_id) + "_" +
         std::to_string(request.collection_time);
}

HttpAnswer answer(const messages::WebsiteResponse& response) {
  auto reply = reply_protobuf(response);
  if (reply) return std::move(reply).value();
  return HttpAnswer{500, std::string("text/plain"),
                    "Error serializing response: " + reply.error().message()};
}

// Ends the check's transfer when the client goes away, for as long as the check runs.
class CancelReaction {
 public:
  CancelReaction(CancelSignal& signal, Exchange& exchange) : signal_(signal) {
    signal_.on_emit([&exchange] { exchange.cancel(); });
  }
  ~CancelReaction() { signal_.on_emit(nullptr); }
  CancelReaction(const CancelReaction&) = delete;
  CancelReaction& operator=(const CancelReaction&) = delete;

 private:
  CancelSignal& signal_;
};

// A check whose transfer runs: what its result still needs, and the exchange. It lives on the
// heap, apart from the coroutine frames that wait for it, which keep every local for the whole
// check: while thousands of checks are held, each should cost little beyond its transfer.
struct SentCheck {
  std::string prefix;  // "UPTIME:: <monitor_id>_<collection_time>", only when records are asked for
  bool logs = false;
  Clock::time_point start;
  messages::WebsiteResponse response;
  std::vector<messages::StatusCodeRange> accepted_ranges;
  Exchange exchange;
};

// The failure branch of the response stage.
HttpAnswer failed_check(bool logs, messages::WebsiteResponse& response,
                        const TransferFailure& failure) {
  check_record(logs, [&] { return "UPTIME::: Httpclient " + failure.diagnostic; });
  record_failure(response, failure);
  return answer(response);
}

// Everything up to the hand-over of the transfer, or the answer when the check ends before it.
Result<std::unique_ptr<SentCheck>, HttpAnswer> send_check(messages::WebsiteRequest request,
                                                          const asio::any_io_executor& worker) {
  check_record(request.enable_logs, [&] {
    return uptime_prefix(request) + " Incoming Request : ProtoBuf: " + messages::debug_form(request);
  });
  auto prepared = prepare_check(std::move(request));
  if (!prepared) return std::move(prepared).error();
  TransferDescription& description = prepared.value().transfer;
  CheckContext& context = prepared.value().context;
  const bool logs = context.request.enable_logs;

  const auto client = HttpClient::shared();
  if (!client) return failed_check(logs, context.response, failure_from_multi(client.error()));
  std::string described = logs ? debug_form(description) : std::string();
  auto transfer = Transfer::create(std::move(description), context.content_limit, worker);
  if (!transfer) return failed_check(logs, context.response, transfer.error());

  std::string prefix = logs ? uptime_prefix(context.request) : std::string();
  context.start = Clock::now();
  check_record(logs, [&] { return prefix + " Request constructed : " + described; });
  return std::unique_ptr<SentCheck>(new SentCheck{
      std::move(prefix), logs, context.start, std::move(context.response),
      std::move(context.accepted_ranges), Exchange(*client.value(), std::move(transfer).value())});
}

// The response stage, then the body stage.
asio::awaitable<HttpAnswer> await_result(SentCheck& check, CancelSignal& cancel) {
  CancelReaction reaction(cancel, check.exchange);
  auto outcome = co_await check.exchange.response();
  if (!outcome) co_return failed_check(check.logs, check.response, outcome.error());
  ResponseHead& head = outcome.value();
  check_record(check.logs, [&] { return check.prefix + " Httpclient : " + debug_form(head); });
  const std::uint64_t header_time = elapsed_ms(check.start, Clock::now());
  record_response(check.response, std::move(head), check.accepted_ranges);
  check.accepted_ranges = {};

  const BodyEnd end = co_await check.exchange.body_end();
  const std::uint64_t total_time = elapsed_ms(check.start, Clock::now());
  record_body_end(check.response, end, header_time, total_time);
  co_return answer(check.response);
}

}  // namespace

asio::awaitable<HttpAnswer> run_check(messages::WebsiteRequest request, CancelSignal& cancel) {
  const asio::any_io_executor worker = co_await asio::this_coro::executor;
  auto sent = send_check(std::move(request), worker);
  if (!sent) co_return std::move(sent).error();
  co_return co_await await_result(*sent.value(), cancel);
}

}  // namespace sentrel::check
