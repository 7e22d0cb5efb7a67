// The text form of one log record: one line, so that a record can never be mistaken for two.
//
//   2024-05-01T12:00:00.123Z INFO sentrel::server listening on [::]:9091
//
// The time is UTC in RFC 3339 form with milliseconds, then the level, the target and the
// message. Line breaks and backslashes in the message are escaped ("\n", "\r", "\\"), so a
// record always ends at the one line feed that follows it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace sentrel::log {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off, which no record carries).
std::string_view level_name(Level level);

// The record's line, with its terminating line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace sentrel::log
