// The metrics page: everything a scrape reports, in the Prometheus text exposition format 0.0.4.
//
// Names follow Prometheus' conventions: base units (seconds, bytes), counters ending in _total,
// the process_* family as the client libraries name it, and sentrel_build_info carrying the
// version as a label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/counters.hpp"
#include "metrics/process_stats.hpp"

namespace sentrel::metrics {

// The Content-Type of the page.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Scrape {
  Totals totals;
  std::optional<ProcessStats> process;  // its family is left out when absent
  std::uint64_t log_records_dropped = 0;
  std::string_view version;
};

std::string render(const Scrape& scrape);

}  // namespace sentrel::metrics
