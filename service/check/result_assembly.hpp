// Filling a check's WebsiteResponse from what its transfer delivered.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "check/check_context.hpp"
#include "check/response_head.hpp"
#include "check/transfer.hpp"
#include "check/transfer_failure.hpp"
#include "messages/website.hpp"

namespace sentrel::check {

// Whole milliseconds from `start` to `now`, the sub-millisecond rest dropped, saturating at
// 2^64 - 1.
std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now);

// The transfer failed before a response: the one error, nothing else.
void record_failure(messages::WebsiteResponse& response, const TransferFailure& failure);

// A response was delivered: its version, status and header fields (names in the order of their
// first appearance, each with all its values in arrival order), then the status test, which
// adds error 23 with the status as text when no range lower <= status <= upper accepts it.
void record_response(messages::WebsiteResponse& response, ResponseHead head,
                     std::span<const messages::StatusCodeRange> accepted_ranges);

// The body ended: error 2 with the failure's message (the size stays unset) after a late
// failure, otherwise the size, and error 24 with the size as text when a byte beyond the limit
// was waiting. The timings are set in both cases.
void record_body_end(messages::WebsiteResponse& response, const BodyEnd& end,
                     std::uint64_t header_time, std::uint64_t total_time);

// Status, version and header fields of a head, for diagnostic records.
std::string debug_form(const ResponseHead& head);

}  // namespace sentrel::check
