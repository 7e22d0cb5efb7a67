// Items made on several threads: the archive is the same byte for byte whatever the number of
// threads, and the progress line appears only on a terminal, unless --quiet silences it.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "zektool_fixture.hpp"

namespace zektool_test {
namespace {

// Copies regular files of /usr/bin, in name order, into `dir` until about `bytes` are there.
void copy_real_binaries(const std::string& dir, std::uintmax_t bytes) {
  std::vector<fs::path> programs;
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/bin")) {
    if (!entry.is_symlink() && entry.is_regular_file() && entry.file_size() <= (2 << 20))
      programs.push_back(entry.path());
  }
  std::sort(programs.begin(), programs.end());
  fs::create_directories(dir);
  std::uintmax_t total = 0;
  for (const fs::path& program : programs) {
    if (total >= bytes) break;
    fs::copy_file(program, dir + "/" + program.filename().string());
    total += fs::file_size(program);
  }
}

// Output and exit status of a child process.
struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs zektool with `args` on a new pseudo-terminal (standard output and error both on it);
// everything it printed there.
ChildRun run_on_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> words = {ZEKTOOL_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  ChildRun run;
  if (pid < 0) return run;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got > 0) {
      run.output.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ParallelTest : public ZektoolTest {
 protected:
  RunResult create(const std::string& out, const std::string& tree, const std::string& threads) {
    return zektool({"create", out, "--channel", "release", "--version", "64.0", "--threads",
                    threads, "-C", tree, "."});
  }
};

TEST_F(ParallelTest, ArchivesAreTheSameOnOneAndOnFourThreads) {
  copy_real_binaries(path("old/bin"), 3 << 19);
  fs::copy(path("old"), path("new"), fs::copy_options::recursive);
  // Changes that make the update hold adds, patches and removals.
  for (const fs::directory_entry& entry : fs::directory_iterator(path("new/bin"))) {
    std::string bytes = read_file(entry.path().string());
    bytes[bytes.size() / 2] ^= 1;
    write_file(entry.path().string(), bytes, 0755);
    if (bytes.size() % 3 == 0) fs::remove(entry.path());
  }
  write_file(path("new/added.txt"), "added\n");

  for (const std::string threads : {"1", "4"}) {
    RunResult created = create(path("create-" + threads + ".zek"), path("new"), threads);
    ASSERT_EQ(created.status, 0) << created.err;
    RunResult made = zektool({"make-update", "--from", path("old"), "--to", path("new"), "--out",
                              path("update-" + threads + ".zek"), "--channel", "release",
                              "--version", "64.0", "--threads", threads});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find(" patched"), std::string::npos);
  }
  EXPECT_EQ(read_file(path("create-1.zek")), read_file(path("create-4.zek")));
  EXPECT_EQ(read_file(path("update-1.zek")), read_file(path("update-4.zek")));
  EXPECT_EQ(shell("cmp -s " + path("update-1.zek") + " " + path("update-4.zek")), 0);
}

// A run long enough for the progress line (about 1 s on one thread) shows it on a terminal only.
TEST_F(ParallelTest, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
  copy_real_binaries(path("tree"), 4 << 20);
  const std::vector<std::string> args = {"create",    path("t.zek"), "--channel", "release",
                                         "--version", "64.0",        "--threads", "1",
                                         "-C",        path("tree"),  "."};

  ChildRun on_terminal = run_on_terminal(args);
  ASSERT_EQ(on_terminal.status, 0) << on_terminal.output;
  EXPECT_NE(on_terminal.output.find(" items, "), std::string::npos) << on_terminal.output;
  EXPECT_NE(on_terminal.output.find(" MiB/s, "), std::string::npos) << on_terminal.output;
  EXPECT_NE(on_terminal.output.find(" left"), std::string::npos) << on_terminal.output;
  // The line is erased at the end: nothing but the erasure follows its last redraw.
  EXPECT_TRUE(on_terminal.output.ends_with("\r\033[K")) << on_terminal.output;

  std::vector<std::string> quiet = args;
  quiet.push_back("--quiet");
  ChildRun silenced = run_on_terminal(quiet);
  EXPECT_EQ(silenced.status, 0);
  EXPECT_EQ(silenced.output, "");

  const std::string command = std::string(ZEKTOOL_PROGRAM) + " create " + path("t.zek") +
                              " --channel release --version 64.0 --threads 1 -C " + path("tree") +
                              " . 2>" + path("err.txt");
  EXPECT_EQ(shell(command), 0);
  EXPECT_EQ(read_file(path("err.txt")), "");
}

}  // namespace
}  // namespace zektool_test
