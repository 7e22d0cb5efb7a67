// sentrel: the website check service. Prints the start-up lines, binds "[::]:9091", serves until
// a signal: SIGTERM stops gracefully (requests in progress may finish, for at most 30 seconds),
// SIGINT and SIGQUIT stop at once. Exit status 0 after a signal, 1 when the port cannot be bound.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>

#include "server/listener.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "server/startup_lines.hpp"

namespace {

using sentrel::server::Server;

// Waits up to the graceful shutdown timeout for the requests in progress; an immediate-stop
// signal during the wait cuts it short.
void wait_for_requests_in_progress(Server& server, const sigset_t& signals) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + sentrel::server::kGracefulShutdownTimeout;
  const timespec poll_interval{0, 20'000'000};
  while (!server.drained() && Clock::now() < deadline) {
    const int signal = sigtimedwait(&signals, nullptr, &poll_interval);
    if (signal == SIGINT || signal == SIGQUIT) return;
  }
}

}  // namespace

int main() {
  // One malloc arena for every thread, set before any thread starts. A check's memory is taken
  // on its worker and on the shared client's thread and given back on either; with an arena per
  // thread, what one thread frees is not reused by the other, and held checks cost about a tenth
  // more memory for it, with no gain in time at this service's few threads. Should the call
  // fail, glibc's default stays, which is merely larger.
  mallopt(M_ARENA_MAX, 1);

  sentrel::server::write_startup_lines(std::cout);

  // The signals are taken synchronously by the main thread; blocking them before any other
  // thread starts keeps them from being delivered elsewhere.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Server server;
  if (const auto bound = server.bind(); !bound) {
    std::cerr << "Error: " << sentrel::server::os_error_debug_form(bound.error()) << std::endl;
    return 1;
  }
  server.start();

  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  if (signal == SIGTERM) {
    server.stop_accepting();
    server.begin_drain();
    wait_for_requests_in_progress(server, signals);
  }
  server.stop_now();
  return 0;
}
