#include "virtual_display.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace update_test {

namespace {

constexpr char kServer[] = "/usr/bin/Xvfb";
constexpr int kFirstDisplay = 90;
constexpr int kLastDisplay = 119;
constexpr auto kStartLimit = std::chrono::seconds(20);

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// A display number is free when no server left its lock file or socket behind.
bool is_free(int number) { return !exists(lock_path(number)) && !exists(socket_path(number)); }

// True when server `pid` owns display `number` and accepts connections: its process id is in
// the lock file and the socket is there. Two tests may race for the same number; the loser's
// server ends, and the winner's socket must not be taken for its own.
bool serves(pid_t pid, int number) {
  std::ifstream lock(lock_path(number));
  long owner = 0;
  return lock >> owner && owner == pid && exists(socket_path(number));
}

// True when the child has ended; reaps it.
bool has_ended(pid_t child) {
  int status = 0;
  return waitpid(child, &status, WNOHANG) == child;
}

}  // namespace

std::optional<std::string> VirtualDisplay::unavailable_reason() {
  if (access(kServer, X_OK) != 0) {
    return std::string(kServer) + " is not installed (Debian package xvfb), so no display";
  }
  return std::nullopt;
}

VirtualDisplay::VirtualDisplay() {
  for (int number = kFirstDisplay; number <= kLastDisplay; ++number) {
    if (is_free(number) && start(number)) return;
  }
  throw std::runtime_error("no free display number for Xvfb");
}

VirtualDisplay::~VirtualDisplay() {
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
}

bool VirtualDisplay::start(int number) {
  // Appended rather than ":" + ..., which g++ 12 warns about wrongly (-Wrestrict).
  std::string display = ":";
  display += std::to_string(number);
  const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  std::vector<std::string> args = {kServer,   display, "-nolisten", "tcp",
                                   "-screen", "0",     screen,      "-nocursor"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The server's chatter would only clutter the test's output.
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    execv(kServer, argv.data());
    _exit(127);
  }
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (!serves(child, number)) {
    if (has_ended(child)) return false;
    if (std::chrono::steady_clock::now() > limit) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      throw std::runtime_error("Xvfb did not open display " + display);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_ = child;
  name_ = display;
  return true;
}

}  // namespace update_test
