/*
 * Formats one record as a single line: UTC time with milliseconds, level name, target and escaped
 * message, each separated by one space, built in one reserved string.
 */
#include "common/log_line.hpp"

#include <cstdio>
#include <ctime>

namespace sentrel::log {
namespace {

// "2024-05-01T12:00:00.123Z"
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floor, unlike truncation, keeps a time before the epoch from giving a negative millisecond
  // part.
  const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
  const auto whole_seconds = floor<seconds>(since_epoch);
  const std::time_t seconds_count = whole_seconds.count();
  std::tm utc{};
  // gmtime_r fills this local tm, so threads formatting at once share no static buffer.
  gmtime_r(&seconds_count, &utc);
  char text[32];
  // Gives 24 characters for a four-digit year, inside the 32-byte buffer; since_epoch minus whole
  // seconds is always 0-999, e.g. 123 for 12:00:00.123.
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                   utc.tm_min, utc.tm_sec,
                                   static_cast<int>((since_epoch - whole_seconds).count()));
  out.append(text, static_cast<std::size_t>(length));
}

// Only line feed, carriage return and backslash change, so each escape reads back unambiguously: a
// message "a", line feed, "b" becomes a\nb.
void append_escaped(std::string& out, std::string_view message) {
  for (const char c : message) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a number outside the enumerators, cast into Level.
  return "OFF";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  std::string line;
  // 40 covers the time, the longest level name, three spaces and the line feed; escapes can still
  // grow the line.
  line.reserve(40 + target.size() + message.size());
  append_time(line, time);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += target;
  line += ' ';
  append_escaped(line, message);
  line += '\n';
  return line;
}

}  // namespace sentrel::log
