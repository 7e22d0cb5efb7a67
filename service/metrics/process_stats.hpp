// What the process's metrics report about the process itself, read from /proc and the
// resource limits at the moment of a scrape.
#pragma once

#include <cstdint>
#include <optional>

namespace sentrel::metrics {

struct ProcessStats {
  double cpu_seconds = 0;                // user and system time of all threads
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::optional<std::uint64_t> max_fds;  // the soft limit; absent when unlimited
  double start_time_seconds = 0;         // since the Unix epoch
};

// Absent when /proc cannot be read (not mounted, say).
std::optional<ProcessStats> read_process_stats();

}  // namespace sentrel::metrics
