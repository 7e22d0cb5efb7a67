// Runs tests/support/target_server.py, the loopback website whose behaviour is chosen by path,
// for as long as this object lives.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

// posix_spawnp passes this to the child, so python3 gets the test's own environment.
extern char** environ;

namespace sentrel::testing {

class TargetServer {
 public:
  // Blocks until the script prints "http=N https=M" on its stdout, and takes both ports from that.
  explicit TargetServer(const std::string& script = std::string(TEST_SUPPORT_DIR) +
                                                    "/target_server.py") {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    // The child keeps only its own end of each pipe, so the pipes close when it and this object
    // let go.
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const char* argv[] = {"python3", script.c_str(), nullptr};
    const int spawned =
        posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // With the parent's copy of the write end closed, fscanf gets end of file, not a hang, when
    // the child dies before printing the ports.
    close(from_child[1]);
    stdin_ = to_child[1];
    if (spawned != 0) throw std::runtime_error("cannot start python3");
    FILE* out = fdopen(from_child[0], "r");
    if (!out || std::fscanf(out, "http=%d https=%d", &http_port_, &https_port_) != 2)
      throw std::runtime_error("target server did not start");
    std::fclose(out);
  }
  // Closing the child's stdin gives it end of file; SIGTERM then stops it, and waitpid reaps it.
  ~TargetServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Not copyable, so one object alone signals and reaps the process.
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  int http_port() const { return http_port_; }
  std::string http(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
  }
  std::string https(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace sentrel::testing
