// A record's line: time, level, target and message, one line whatever the message holds.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log_line.hpp"

namespace sentrel::log {
namespace {

using namespace std::chrono;

// 2024-05-01T12:00:00Z
constexpr sys_seconds kNoon{seconds(1714564800)};

// The extra 999 microseconds are cut rather than rounded, so the time shows .123.
TEST(LogLine, TimeLevelTargetMessage) {
  EXPECT_EQ(format_line(kNoon + milliseconds(123) + microseconds(999), Level::Info,
                        kServerTarget, "listening on [::]:9091"),
            "2024-05-01T12:00:00.123Z INFO sentrel::server listening on [::]:9091\n");
  // An empty message still keeps the space after the target, and the zero milliseconds are padded
  // to .000.
  EXPECT_EQ(format_line(kNoon, Level::Warn, kWebsiteTarget, ""),
            "2024-05-01T12:00:00.000Z WARN sentrel::monitors::website \n");
}

TEST(LogLine, EveryLevelHasItsName) {
  const std::pair<Level, const char*> cases[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name);
}

// Only line breaks and backslashes are escaped; a tab passes through as it is.
TEST(LogLine, LineBreaksAndBackslashesAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"C:\\n", "C:\\\\n"},  // a backslash before n stays told apart from a line break
      {"\n", "\\n"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const auto& [message, escaped] : cases) {
    const std::string line = format_line(kNoon, Level::Info, "t", message);
    EXPECT_EQ(line, std::string("2024-05-01T12:00:00.000Z INFO t ") + escaped + "\n");
    // The only newline left is the final one, so a message can never begin a second log line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace sentrel::log
