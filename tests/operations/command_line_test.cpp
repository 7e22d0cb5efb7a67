// The command line and its listen addresses, as tables of arguments and what they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/listen_address.hpp"

namespace sentrel::app {
namespace {

// Passed as the CPU count. The default test expects workers to equal it, so the default comes from
// this argument.
constexpr unsigned kCpus = 3;

// Wraps parse_command_line with the fixed CPU count so each table lists only arguments.
Result<Invocation, UsageError> parse(std::vector<const char*> arguments) {
  return parse_command_line(arguments, kCpus);
}

TEST(CommandLine, NoArgumentKeepsTheFixedSettings) {
  const auto parsed = parse({});
  ASSERT_TRUE(parsed);
  const Options& options = parsed.value().options;
  EXPECT_EQ(parsed.value().action, Action::Serve);
  EXPECT_EQ(listen_address_text(options.listen), "[::]:9091");
  // The default address is not marked as given; the next test shows listen_given turning true once
  // --listen appears.
  EXPECT_FALSE(options.listen_given);
  EXPECT_EQ(options.log_level, log::Level::Off);
  EXPECT_FALSE(options.metrics_listen);
  EXPECT_EQ(options.workers, kCpus);
}

TEST(CommandLine, EveryOptionInBothSpellings) {
  // The separate-value spelling and the name=value spelling must yield identical options. The
  // failure message prints the first argument so it shows which spelling broke.
  for (const auto& arguments : std::vector<std::vector<const char*>>{
           {"--listen", "127.0.0.1:0", "--log-level", "debug", "--metrics-listen", "[::1]:9100",
            "--workers", "7"},
           {"--listen=127.0.0.1:0", "--log-level=debug", "--metrics-listen=[::1]:9100",
            "--workers=7"}}) {
    const auto parsed = parse(arguments);
    ASSERT_TRUE(parsed) << arguments[0];
    const Options& options = parsed.value().options;
    EXPECT_EQ(listen_address_text(options.listen), "127.0.0.1:0");
    EXPECT_TRUE(options.listen_given);
    EXPECT_EQ(options.log_level, log::Level::Debug);
    ASSERT_TRUE(options.metrics_listen);
    EXPECT_EQ(listen_address_text(*options.metrics_listen), "[::1]:9100");
    EXPECT_EQ(options.workers, 7u);
  }
}

TEST(CommandLine, HelpAndVersionEndTheParse) {
  EXPECT_EQ(parse({"--help"}).value().action, Action::Help);
  // Options before --version are still parsed, and an unknown option after it raises no error, so
  // parsing ends at that flag.
  EXPECT_EQ(parse({"--workers", "2", "--version"}).value().action, Action::Version);
  EXPECT_EQ(parse({"--version", "--no-such-option"}).value().action, Action::Version);
}

TEST(CommandLine, LogLevels) {
  const std::pair<const char*, log::Level> cases[] = {{"off", log::Level::Off},
                                                      {"error", log::Level::Error},
                                                      {"warn", log::Level::Warn},
                                                      {"info", log::Level::Info},
                                                      {"debug", log::Level::Debug}};
  for (const auto& [text, level] : cases)
    EXPECT_EQ(parse({"--log-level", text}).value().options.log_level, level) << text;
}

// Each bad input gives an exact message. Unknown options and stray words are quoted back. A
// value-taking option left at the end is reported as lacking its value. Bad values name the option
// and the accepted forms. Workers must be 1 to 1024, and "two" and "-1" get the same message as
// out-of-range numbers.
TEST(CommandLine, BadInputNamesTheProblem) {
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--port", "9091"}, "unknown option '--port'"},
      {{"-h"}, "unknown option '-h'"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--listen"}, "option '--listen' needs a value"},
      {{"--workers", "2", "--metrics-listen"}, "option '--metrics-listen' needs a value"},
      {{"--listen", "localhost:9091"},
       "invalid address for --listen: 'localhost:9091' (expected IPV4:PORT or [IPV6]:PORT)"},
      {{"--metrics-listen=9100"},
       "invalid address for --metrics-listen: '9100' (expected IPV4:PORT or [IPV6]:PORT)"},
      {{"--log-level", "verbose"},
       "invalid log level: 'verbose' (expected off, error, warn, info or debug)"},
      {{"--workers", "0"}, "invalid worker count: '0' (expected 1 to 1024)"},
      {{"--workers", "1025"}, "invalid worker count: '1025' (expected 1 to 1024)"},
      {{"--workers", "two"}, "invalid worker count: 'two' (expected 1 to 1024)"},
      {{"--workers", "-1"}, "invalid worker count: '-1' (expected 1 to 1024)"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, and its message shows which expected
  // problem it was.
  for (const auto& [arguments, problem] : cases) {
    const auto parsed = parse(arguments);
    ASSERT_FALSE(parsed) << problem;
    EXPECT_EQ(parsed.error().problem, problem);
  }
}

// Each text comes back unchanged from listen_address_text, so these inputs are already canonical,
// including an IPv4-mapped IPv6 address and port 0.
TEST(ListenAddress, AcceptedForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9091", "127.0.0.1:9091"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:9091", "[::]:9091"},           {"[::1]:65535", "[::1]:65535"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
  };
  for (const auto& [text, canonical] : cases) {
    const auto endpoint = parse_listen_address(text);
    ASSERT_TRUE(endpoint) << text;
    EXPECT_EQ(listen_address_text(*endpoint), canonical);
  }
}

// Refused forms include host names, short IPv4 such as 127.1 and bare IPv6 without brackets. They
// also include IPv4 inside brackets, missing ports, ports above 65535, signs, trailing junk and a
// port with leading zeros.
TEST(ListenAddress, RefusedForms) {
  for (const char* text : {"", ":9091", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:80x", "127.1:80",
                           "::1:9091", "[::1]", "[::1]:", "[127.0.0.1]:80", "[::1:80",
                           "localhost:80", "1.2.3.4:000009091"})
    EXPECT_FALSE(parse_listen_address(text)) << text;
}

}  // namespace
}  // namespace sentrel::app
