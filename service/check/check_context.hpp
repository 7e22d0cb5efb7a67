// What one check carries from the send of its transfer to the assembly of its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "messages/website.hpp"

namespace sentrel::check {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMaxContentLimit = 10485760;  // 10 MiB

struct CheckContext {
  messages::WebsiteRequest request;    // its body has moved into the transfer description
  Clock::time_point start;             // taken just before the transfer is handed over
  messages::WebsiteResponse response;  // monitor_id copied, everything else at its default
  std::vector<messages::StatusCodeRange> accepted_ranges;  // never empty
  std::uint64_t content_limit = kMaxContentLimit;          // 1 to kMaxContentLimit
};

}  // namespace sentrel::check
