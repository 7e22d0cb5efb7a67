// sentrel's command line:
//
//   sentrel [--listen ADDR:PORT] [--log-level off|error|warn|info|debug]
//           [--metrics-listen ADDR:PORT] [--workers N]
//   sentrel --help | --version
//
// Every option left out keeps the service's fixed value, so that `sentrel` alone serves as it
// always has. An option's value follows it as the next argument or after "=".
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

namespace sentrel::app {

struct Options {
  asio::ip::tcp::endpoint listen;  // default: [::]:9091, dual-stack
  bool listen_given = false;       // standard output then names the address bound
  log::Level log_level = log::Level::Off;
  std::optional<asio::ip::tcp::endpoint> metrics_listen;
  unsigned workers = 0;  // default: the CPUs available to the process
};

enum class Action { Serve, Help, Version };

struct Invocation {
  Action action = Action::Serve;
  Options options;  // for Serve
};

// One line naming what is wrong, e.g. "unknown option '--port'".
struct UsageError {
  std::string problem;
};

// The most worker threads that --workers accepts.
inline constexpr unsigned kMaxWorkers = 1024;

// `arguments` without the program's name. `default_workers` stands for an absent --workers.
Result<Invocation, UsageError> parse_command_line(std::span<const char* const> arguments,
                                                  unsigned default_workers);

// The usage and the options, for --help and after a usage error.
std::string usage_text();

}  // namespace sentrel::app
