/*
 * Starts a website check on a worker, hands its transfer to the shared HTTP client and turns the
 * delivered outcome into the answer. start logs the request and prepares it; a request that cannot
 * be prepared returns that answer as it is, and a failure to reach the client or create the
 * transfer is answered at once with one recorded error. Otherwise the constructor counts the check
 * and sends the transfer, and assemble, run on the worker once the transfer is done, reports an
 * abandoned, failed or delivered transfer. The destructor cancels a transfer that is still
 * running.
 */
#include "check/website_check.hpp"

#include <cstdint>
#include <utility>

#include "check/prepare_check.hpp"
#include "check/reply_protobuf.hpp"
#include "check/result_assembly.hpp"
#include "common/log.hpp"
#include "messages/debug_form.hpp"
#include "metrics/counters.hpp"

namespace sentrel::check {
namespace {

// Makes the check's record when the request asks for records and the facade admits Info.
template <class MakeMessage>
void check_record(bool enabled, MakeMessage&& make_message) {
  // When records are off, make_message is never called, so no message string is built.
  if (enabled)
    log::record(log::Level::Info, log::kWebsiteTarget, std::forward<MakeMessage>(make_message));
}

std::string uptime_prefix(const messages::WebsiteRequest& request) {
  return "UPTIME:: " + std::to_string(request.monitor_id) + "_" +
         std::to_string(request.collection_time);
}

// Every check that was answered 200 comes through here, and is counted by its outcome.
HttpAnswer answer_with(const messages::WebsiteResponse& response) {
  // Counted by the first error's code, or 0 when the response carries no error.
  metrics::count_check_answered(response.errors.empty() ? 0 : response.errors.front().code);
  auto reply = reply_protobuf(response);
  if (reply) return std::move(reply).value();
  // Serialization failure is the one path that answers 500, with plain text instead of the encoded
  // response.
  return HttpAnswer{500, std::string("text/plain"),
                    "Error serializing response: " + reply.error().message()};
}

// A check that failed before a response: its record, and the answer with the one error.
HttpAnswer failed_check(bool logs, messages::WebsiteResponse& response,
                        const TransferFailure& failure) {
  check_record(logs, [&] { return "UPTIME::: Httpclient " + failure.diagnostic; });
  // The failure goes into the response, which is then answered like any other check.
  record_failure(response, failure);
  return answer_with(response);
}

}  // namespace

Result<std::unique_ptr<WebsiteCheck>, HttpAnswer> WebsiteCheck::start(
    messages::WebsiteRequest request, const asio::any_io_executor& worker) {
  const bool logs = request.enable_logs;
  // Left empty without records, so no string work is done for checks that do not log.
  std::string prefix = logs ? uptime_prefix(request) : std::string();
  check_record(logs, [&] {
    return prefix + " Incoming Request : ProtoBuf: " + messages::debug_form(request);
  });
  auto prepared = prepare_check(std::move(request));
  if (!prepared) return std::move(prepared).error();
  TransferDescription& description = prepared.value().transfer;
  CheckContext& context = prepared.value().context;

  const auto client = HttpClient::shared();
  if (!client) return failed_check(logs, context.response, failure_from_multi(client.error()));
  // Built before the next line moves the description into the transfer.
  std::string described = logs ? debug_form(description) : std::string();
  auto transfer = Transfer::create(std::move(description), prepared.value().content_limit, worker);
  if (!transfer) return failed_check(logs, context.response, transfer.error());

  // Set only once setup succeeded; the head and total times are measured from here.
  context.start = Clock::now();
  check_record(logs, [&] { return prefix + " Request constructed : " + described; });
  return std::unique_ptr<WebsiteCheck>(new WebsiteCheck(
      std::move(context), logs, std::move(prefix), *client.value(), std::move(transfer).value()));
}

WebsiteCheck::WebsiteCheck(CheckContext context, bool logs, std::string prefix, HttpClient& client,
                           std::shared_ptr<Transfer> transfer)
    : logs_(logs),
      prefix_(std::move(prefix)),
      start_(context.start),
      response_(std::move(context.response)),
      accepted_ranges_(std::move(context.accepted_ranges)),
      client_(client),
      transfer_(std::move(transfer)) {
  // Paired with count_check_ended in the destructor, so each constructed check is counted once
  // each way.
  metrics::count_check_started();
  client_.send(transfer_);
}

WebsiteCheck::~WebsiteCheck() {
  cancel();
  metrics::count_check_ended();
}

void WebsiteCheck::cancel() {
  // Nothing to do once the outcome was delivered or the check already gave up, so repeated cancels
  // are harmless.
  if (transfer_->abandoned() || transfer_->ended()) return;
  // The client drops the transfer first; abandon then resumes any waiting check later from the
  // worker's queue, where assemble sees it not ended.
  client_.cancel(transfer_);
  transfer_->abandon();
}

// The response stage, then the body stage, from the outcome the client delivered.
HttpAnswer WebsiteCheck::assemble() {
  // Abandoned: the transfer was cancelled before its outcome arrived.
  if (!transfer_->ended()) {
    // No outcome arrived, so only the total time is observed, taken now.
    metrics::observe_total_time(Clock::now() - start_);
    return failed_check(logs_, response_, aborted_failure());
  }
  TransferOutcome& outcome = transfer_->outcome();
  if (!outcome) {
    metrics::observe_total_time(Clock::now() - start_);
    return failed_check(logs_, response_, outcome.error());
  }
  TransferredResponse& delivered = outcome.value();
  // Both times were taken on the client's thread as the head completed and the body ended, not
  // when the worker got to them.
  metrics::observe_head_time(delivered.head_time - start_);
  metrics::observe_total_time(delivered.end_time - start_);
  check_record(logs_, [&] { return prefix_ + " Httpclient : " + debug_form(delivered.head); });
  record_response(response_, std::move(delivered.head), accepted_ranges_);
  record_body_end(response_, delivered.body_end, elapsed_ms(start_, delivered.head_time),
                  elapsed_ms(start_, delivered.end_time));
  return answer_with(response_);
}

}  // namespace sentrel::check
