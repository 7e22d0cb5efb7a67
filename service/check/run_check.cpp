#include "check/run_check.hpp"

#include <cstdint>
#include <string>
#include <utility>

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

// The failure branch of the response stage.
HttpAnswer failed_check(CheckContext& context, const TransferFailure& failure) {
  check_record(context.request.enable_logs,
               [&] { return "UPTIME::: Httpclient " + failure.diagnostic; });
  record_failure(context.response, failure);
  return answer(context.response);
}

// A check whose transfer could not even be handed over.
HttpAnswer unsent_check(messages::WebsiteRequest& request, const TransferFailure& failure) {
  CheckContext context;
  context.response.monitor_id = request.monitor_id;
  context.request = std::move(request);
  return failed_check(context, failure);
}

}  // namespace

asio::awaitable<HttpAnswer> run_check(messages::WebsiteRequest request, CancelSignal& cancel) {
  check_record(request.enable_logs, [&] {
    return uptime_prefix(request) +
           " Incoming Request : ProtoBuf: " + messages::debug_form(request);
  });
  auto prepared = prepare_check(std::move(request));
  if (!prepared) co_return std::move(prepared).error();
  TransferDescription& description = prepared.value().transfer;
  CheckContext context = std::move(prepared.value().context);

  const auto client = HttpClient::shared();
  if (!client) co_return unsent_check(context.request, failure_from_multi(client.error()));
  const bool logs = context.request.enable_logs;
  std::string described = logs ? debug_form(description) : std::string();
  auto transfer = Transfer::create(std::move(description), context.content_limit,
                                   co_await asio::this_coro::executor);
  if (!transfer) co_return failed_check(context, transfer.error());

  context.start = Clock::now();
  check_record(
      logs, [&] { return uptime_prefix(context.request) + " Request constructed : " + described; });
  Exchange exchange(*client.value(), std::move(transfer).value());
  CancelReaction reaction(cancel, exchange);

  // Response stage.
  auto outcome = co_await exchange.response();
  if (!outcome) co_return failed_check(context, outcome.error());
  ResponseHead& head = outcome.value();
  check_record(
      logs, [&] { return uptime_prefix(context.request) + " Httpclient : " + debug_form(head); });
  const std::uint64_t header_time = elapsed_ms(context.start, Clock::now());
  record_response(context.response, std::move(head), context.accepted_ranges);
  context.request = {};
  context.accepted_ranges = {};

  // Body stage.
  const BodyEnd end = co_await exchange.body_end();
  const std::uint64_t total_time = elapsed_ms(context.start, Clock::now());
  record_body_end(context.response, end, header_time, total_time);
  co_return answer(context.response);
}

}  // namespace sentrel::check
