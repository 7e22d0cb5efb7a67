/*
 * Fills a check's WebsiteResponse from the stages of its transfer and formats heads for diagnostic
 * records. record_failure stands alone when no response arrived. Otherwise record_response stores
 * the head and tests its status, and record_body_end later adds the size or body error and both
 * timings, all appending to the same errors list. elapsed_ms converts clock points into the
 * millisecond values passed to record_body_end.
 */
#include "check/result_assembly.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/quoted.hpp"

namespace sentrel::check {
namespace {

using messages::CheckErrorCode;

void add_error(messages::WebsiteResponse& response, CheckErrorCode code, std::string message) {
  response.errors.push_back({static_cast<std::int32_t>(code), std::move(message)});
}

// Header fields grouped by name: names in the order of first appearance, values in arrival
// order within each name.
std::vector<messages::Header> grouped_by_name(std::vector<messages::Header> fields) {
  // The keys are views into the field names. All lookups finish before the final loop moves any
  // field out.
  std::unordered_map<std::string_view, std::size_t> first_seen;
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (first appearance of name, arrival)
  order.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    order.emplace_back(first_seen.try_emplace(fields[i].name, i).first->second, i);
  // A stable sort on the tag alone keeps arrival order within a name. The example becomes (0,0),
  // (0,2), (1,1), so the output is a, a, b.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<messages::Header> grouped;
  grouped.reserve(fields.size());
  for (auto [name_rank, arrival] : order) grouped.push_back(std::move(fields[arrival]));
  return grouped;
}

bool accepted(std::uint32_t status, std::span<const messages::StatusCodeRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [status](const auto& range) {
    // Both bounds are inclusive, and a match in any one range accepts the status; an empty span
    // accepts none.
    return range.lower <= status && status <= range.upper;
  });
}

}  // namespace

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // A clock difference of zero or less yields 0 rather than a wrapped unsigned value.
  if (elapsed <= 0) return 0;
  const auto whole = std::chrono::nanoseconds(elapsed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(whole);
  // Splitting into whole seconds and a remainder truncates the sub-millisecond part. For example,
  // 2.0034567 s gives secs 2 and sub_ms 3, so the result is 2003.
  const std::uint64_t sub_ms = static_cast<std::uint64_t>((whole - seconds).count()) / 1000000;
  const auto secs = static_cast<std::uint64_t>(seconds.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The result saturates at the maximum instead of wrapping when secs * 1000 + sub_ms would
  // overflow.
  if (secs > (kMax - sub_ms) / 1000) return kMax;
  return secs * 1000 + sub_ms;
}

void record_failure(messages::WebsiteResponse& response, const TransferFailure& failure) {
  response.errors.push_back({failure.code, failure.message()});
}

void record_response(messages::WebsiteResponse& response, ResponseHead head,
                     std::span<const messages::StatusCodeRange> accepted_ranges) {
  response.version = static_cast<std::int32_t>(head.version);
  response.headers = grouped_by_name(std::move(head.headers));
  response.status_code = head.status;
  // The head is stored before the test, so a refused status still reports its version, status and
  // headers alongside error 23.
  if (!accepted(head.status, accepted_ranges))
    add_error(response, CheckErrorCode::StatusNotAccepted, std::to_string(head.status));
}

void record_body_end(messages::WebsiteResponse& response, const BodyEnd& end,
                     std::uint64_t header_time, std::uint64_t total_time) {
  // A late failure leaves content_size unset, so a size is reported only for a body read to its
  // end or to the limit.
  if (end.failure) {
    add_error(response, CheckErrorCode::BodyReadFailed, end.failure->message());
  } else {
    response.content_size = end.size;
    // more_available marks a byte waiting beyond the content limit; the transfer then reports a
    // size equal to the limit.
    if (end.more_available)
      add_error(response, CheckErrorCode::ContentTooLarge, std::to_string(end.size));
  }
  response.timings = messages::Timings{total_time, header_time};
}

std::string debug_form(const ResponseHead& head) {
  std::string out = "Response { status: " + std::to_string(head.status) + ", version: HTTP/";
  switch (head.version) {
    case messages::Version::Http09: out += "0.9"; break;
    case messages::Version::Http10: out += "1.0"; break;
    // Http2 prints as 2.0, while Auto and any other value print as 1.1.
    case messages::Version::Http2: out += "2.0"; break;
    default: out += "1.1"; break;
  }
  out += ", headers: {";
  const char* separator = "";
  for (const auto& header : head.headers) {
    // Names and values are quoted, so control bytes or bad UTF-8 in a header cannot break the
    // record's line.
    out += separator + quoted(header.name) + ": " + quoted(header.value);
    separator = ", ";
  }
  out += "} }";
  return out;
}

}  // namespace sentrel::check
