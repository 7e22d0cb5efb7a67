// sentrel: the website check service. Reads its command line (app/command_line.hpp), then prints
// the start-up lines and serves until a signal (app/serve.hpp): SIGTERM stops gracefully
// (requests in progress may finish, for at most 30 seconds), SIGINT and SIGQUIT stop at once.
// Exit status 0 after a signal or --help or --version, 1 when a listener cannot be bound, 2 for
// a command line that cannot be used.
#include <malloc.h>

#include <iostream>
#include <span>

#include "app/command_line.hpp"
#include "app/serve.hpp"
#include "app/version.hpp"
#include "server/server.hpp"

int main(int argc, char* argv[]) {
  // One malloc arena for every thread, set before any thread starts. A check's memory is taken
  // on its worker and on the shared client's thread and given back on either; with an arena per
  // thread, what one thread frees is not reused by the other, and held checks cost about a tenth
  // more memory for it, with no gain in time at this service's few threads. Should the call
  // fail, glibc's default stays, which is merely larger.
  mallopt(M_ARENA_MAX, 1);

  using namespace sentrel::app;
  const auto invocation = parse_command_line(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
      sentrel::server::available_cpus());
  if (!invocation) {
    std::cerr << "sentrel: " << invocation.error().problem << "\n" << usage_text();
    return 2;
  }
  switch (invocation.value().action) {
    case Action::Help: std::cout << usage_text(); return 0;
    case Action::Version: std::cout << "sentrel " << kVersion << "\n"; return 0;
    case Action::Serve: break;
  }
  return serve(invocation.value().options);
}
