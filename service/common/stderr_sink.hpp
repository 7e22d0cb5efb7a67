// The sink that writes the facade's records on standard error, one line each (log_line.hpp),
// without ever making the thread that records wait for the write.
//
// A record is formatted by the thread that makes it and queued; a thread of the sink's own
// writes the queue out. When standard error takes the lines more slowly than they come (a pipe
// that nobody reads, a stopped terminal), the queue fills up to its bound, and records beyond it
// are dropped and counted instead of waiting or piling up.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/log.hpp"

namespace sentrel::log {

// Installs the sink and raises the facade's maximum level to `level` (not Off). Once per
// process, before any record is made.
void install_stderr_sink(Level level);

// Waits until every record queued so far is written, for at most `limit`. Meant for the end of
// the process, so that its last records reach standard error unless that stays blocked. Returns
// at once when the sink is not installed.
void flush_stderr_sink(std::chrono::milliseconds limit);

// Records dropped so far: the queue was full, or standard error refused the write.
std::uint64_t records_dropped();

}  // namespace sentrel::log
