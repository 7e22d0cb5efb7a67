// What one check carries from the send of its transfer to the assembly of its result: the three
// values that assembly reads, and nothing else of the decoded request.
#pragma once

#include <chrono>
#include <vector>

#include "messages/website.hpp"

namespace sentrel::check {

using Clock = std::chrono::steady_clock;

struct CheckContext {
  Clock::time_point start;             // taken just before the transfer is handed over
  messages::WebsiteResponse response;  // monitor_id copied, everything else at its default
  std::vector<messages::StatusCodeRange> accepted_ranges;  // never empty
};

}  // namespace sentrel::check
