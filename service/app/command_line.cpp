/*
 * Turns the service's arguments into an Invocation. parse_command_line walks them once, splits
 * each option from its value, and hands every pair to apply, which checks the value with the
 * matching parser and writes it into Options. Defaults are set before the walk, so a later repeat
 * of an option overwrites an earlier one. The first problem found ends the walk as a UsageError.
 */
#include "app/command_line.hpp"

#include <charconv>
#include <string_view>

#include "app/listen_address.hpp"
#include "server/listener.hpp"

namespace sentrel::app {
namespace {

// Matches exactly and case-sensitively, so "Info" or " info" gives nothing.
std::optional<log::Level> parse_level(std::string_view text) {
  if (text == "off") return log::Level::Off;
  if (text == "error") return log::Level::Error;
  if (text == "warn") return log::Level::Warn;
  if (text == "info") return log::Level::Info;
  if (text == "debug") return log::Level::Debug;
  return std::nullopt;
}

std::optional<unsigned> parse_workers(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects anything that from_chars does not consume whole: "4x", " 4" and "+4" fail, while "08"
  // gives 8. A number past unsigned's range fails as out_of_range before the bound is ever
  // checked.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > kMaxWorkers)
    return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Applies one option that takes a value; a UsageError when the value does not fit.
Result<void, UsageError> apply(std::string_view option, std::string_view value, Options& options) {
  if (option == "--listen" || option == "--metrics-listen") {
    const auto endpoint = parse_listen_address(value);
    if (!endpoint)
      return UsageError{"invalid address for " + std::string(option) + ": " + quoted(value) +
                        " (expected IPV4:PORT or [IPV6]:PORT)"};
    // Only --listen records that it was given; for --metrics-listen, the presence of the optional
    // says the same.
    if (option == "--listen") {
      options.listen = *endpoint;
      options.listen_given = true;
    } else {
      options.metrics_listen = *endpoint;
    }
  } else if (option == "--log-level") {
    const auto level = parse_level(value);
    if (!level)
      return UsageError{"invalid log level: " + quoted(value) +
                        " (expected off, error, warn, info or debug)"};
    options.log_level = *level;
  } else {
    const auto workers = parse_workers(value);
    if (!workers)
      return UsageError{"invalid worker count: " + quoted(value) + " (expected 1 to " +
                        std::to_string(kMaxWorkers) + ")"};
    options.workers = *workers;
  }
  return {};
}

bool takes_value(std::string_view option) {
  return option == "--listen" || option == "--metrics-listen" || option == "--log-level" ||
         option == "--workers";
}

}  // namespace

Result<Invocation, UsageError> parse_command_line(std::span<const char* const> arguments,
                                                  unsigned default_workers) {
  Invocation invocation;
  Options& options = invocation.options;
  options.listen = server::default_listen_endpoint();
  options.workers = default_workers;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // --help and --version win over anything after them but not over an error before them:
    // "--workers 0 --help" fails, while "--help --bogus" prints the help.
    if (argument == "--help") return Invocation{Action::Help, {}};
    if (argument == "--version") return Invocation{Action::Version, {}};
    // The option ends at the first '=': "--listen=[::1]:80" gives the option "--listen" and the
    // value "[::1]:80".
    const auto equals = argument.find('=');
    const std::string_view option = argument.substr(0, equals);
    if (!option.starts_with("-")) return UsageError{"unexpected argument " + quoted(argument)};
    if (!takes_value(option)) return UsageError{"unknown option " + quoted(option)};
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken as the value whatever it looks like, so "--workers --help"
      // reports an invalid worker count.
      value = arguments[++i];
    } else {
      return UsageError{"option " + quoted(option) + " needs a value"};
    }
    if (auto applied = apply(option, value, options); !applied) return std::move(applied).error();
  }
  return invocation;
}

std::string usage_text() {
  // The worker range in this text is literal, so it has to be kept in step with kMaxWorkers by
  // hand.
  return R"(Usage: sentrel [--listen ADDR:PORT] [--log-level off|error|warn|info|debug]
               [--metrics-listen ADDR:PORT] [--workers N]
       sentrel --help | --version

The website check service: POST /monitor/website runs a check, GET / answers the banner.

Options:
  --listen ADDR:PORT          where checks are served (default [::]:9091, which takes IPv6 and
                              IPv4 clients). ADDR is an IPv4 address or an IPv6 address in
                              brackets; port 0 takes any free port, which standard output names.
  --log-level LEVEL           write records up to LEVEL (off, error, warn, info or debug) on
                              standard error, one line each (default off: nothing is written)
  --metrics-listen ADDR:PORT  serve GET /metrics, in the Prometheus text format, on a second
                              listener (default: none)
  --workers N                 worker threads, 1 to 1024 (default: one per CPU available)
  --help                      print this help and exit
  --version                   print the version and exit
)";
}

}  // namespace sentrel::app
