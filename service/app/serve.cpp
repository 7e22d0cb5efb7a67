#include "app/serve.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "app/listen_address.hpp"
#include "app/metrics_listener.hpp"
#include "app/version.hpp"
#include "common/log.hpp"
#include "common/stderr_sink.hpp"
#include "metrics/counters.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "server/startup_lines.hpp"

namespace sentrel::app {
namespace {

using server::Server;

// How long the last records may take to reach standard error before the process exits anyway.
constexpr std::chrono::seconds kLogFlushLimit{2};

// The signals are taken synchronously by the main thread; blocking them before any other
// thread starts keeps them from being delivered elsewhere.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

int bind_failed(const boost::system::error_code& error) {
  std::cerr << "Error: " << server::os_error_debug_form(error) << std::endl;
  return 1;
}

// Waits up to the graceful shutdown timeout for the requests in progress; an immediate-stop
// signal during the wait cuts it short.
void wait_for_requests_in_progress(Server& server, const sigset_t& signals) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + server::kGracefulShutdownTimeout;
  const timespec poll_interval{0, 20'000'000};
  while (!server.drained() && Clock::now() < deadline) {
    const int signal = sigtimedwait(&signals, nullptr, &poll_interval);
    if (signal == SIGINT || signal == SIGQUIT) {
      log::record(log::Level::Info, log::kServerTarget,
                  [] { return std::string("stopping at once: the requests in progress end"); });
      return;
    }
  }
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIGQUIT";
  }
}

// Stops as the signal says: SIGTERM lets requests in progress finish, the others do not.
void stop(Server& server, int signal, const sigset_t& signals) {
  log::record(log::Level::Info, log::kServerTarget, [&] {
    return std::string("shutdown started by ") + signal_name(signal) +
           (signal == SIGTERM ? ": no new connections; requests in progress may finish for up "
                                "to 30 s"
                              : ": stopping at once");
  });
  if (signal == SIGTERM) {
    server.stop_accepting();
    server.begin_drain();
    wait_for_requests_in_progress(server, signals);
  }
  server.stop_now();
  log::record(log::Level::Info, log::kServerTarget,
              [] { return std::string("shutdown finished"); });
}

}  // namespace

int serve(const Options& options) {
  if (options.log_level != log::Level::Off) log::install_stderr_sink(options.log_level);
  server::write_startup_lines(std::cout);
  const sigset_t signals = block_stop_signals();

  Server server(options.workers);
  if (auto bound = server.bind(options.listen); !bound) return bind_failed(bound.error());
  std::optional<MetricsListener> metrics;
  if (options.metrics_listen) {
    metrics.emplace(std::string(kVersion));
    if (auto bound = metrics->bind(*options.metrics_listen); !bound)
      return bind_failed(bound.error());
    metrics::enable_counting();  // before the threads that count start
  }
  // Only when asked for, so that `sentrel` alone prints exactly its start-up lines.
  if (options.listen_given)
    std::cout << "Listening on " << listen_address_text(server.local_endpoint()) << std::endl;
  if (metrics)
    std::cout << "Metrics on " << listen_address_text(metrics->local_endpoint()) << std::endl;

  server.start();
  if (metrics) metrics->start();
  log::record(log::Level::Info, log::kServerTarget, [&] {
    return "listening on " + listen_address_text(server.local_endpoint()) + " with " +
           std::to_string(options.workers) + " workers";
  });
  if (metrics)
    log::record(log::Level::Info, log::kMetricsTarget, [&] {
      return "serving GET /metrics on " + listen_address_text(metrics->local_endpoint());
    });

  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  stop(server, signal, signals);
  if (metrics) metrics->stop();
  log::flush_stderr_sink(kLogFlushLimit);
  return 0;
}

}  // namespace sentrel::app
