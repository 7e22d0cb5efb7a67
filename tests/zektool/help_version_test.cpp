// Help and version of the real zektool program: what goes to standard output and standard
// error, and the exit status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.hpp"

namespace {

using update_test::run_program;
using update_test::RunResult;

const std::string kVersionLine = std::string("zektool ") + PROJECT_VERSION_TEXT + "\n";

// Runs the built program as a separate process and collects its standard output, standard error
// and exit code.
RunResult zektool(const std::vector<std::string>& args) {
  return run_program(ZEKTOOL_PROGRAM, args);
}

TEST(ZektoolHelpTest, HelpAndVersionRequests) {
  const std::string usage = zektool({"--help"}).out;
  // rfind with position 0 is a starts-with test, so the usage must open with the create line.
  ASSERT_EQ(usage.rfind("usage:\n  zektool create OUT --channel ID", 0), 0u) << usage;
  EXPECT_NE(usage.find("\n  zektool help [COMMAND]\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n  zektool --version\n"), std::string::npos) << usage;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // expected within standard error (empty: standard error stays empty)
  };
  // Usage errors exit with 2; a non-empty err is matched as a prefix, so the usage text that
  // follows some messages need not be spelled out.
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--version"}, 0, kVersionLine, ""},
      {{"help", "sign"},
       0,
       "usage: zektool sign IN OUT --key KEY.pem [--key KEY.pem]...\n"
       "replaces the signatures with one per key, in the given order\n",
       ""},
      {{"help", "patch"},
       0,
       "usage: zektool patch OLD PATCH NEW\nrebuilds NEW from OLD and PATCH\n",
       ""},
      {{"help", "frobnicate"}, 2, "", "zektool: help: unknown command: frobnicate\nusage:\n"},
      {{"help", "sign", "list"}, 2, "", "zektool: help: more than one command\nusage:\n"},
      {{"help", "--help"}, 2, "", "zektool: help: unknown command: --help\n"},
      {{"--help", "list"}, 2, "", "zektool: --help takes no arguments\nusage:\n"},
      {{"-h", "list"}, 2, "", "zektool: -h takes no arguments\n"},
      {{"--version", "list"}, 2, "", "zektool: --version takes no arguments\n"},
      {{"--verbose"}, 2, "", "zektool: unknown command: --verbose\nusage:\n"},
      {{}, 2, "", "zektool: no command given\nusage:\n"},
  };
  for (const Case& check : cases) {
    RunResult result = zektool(check.args);
    std::string shown;
    // Rebuilds the command line so that failure messages show which invocation failed.
    for (const std::string& word : check.args) shown += " " + word;
    EXPECT_EQ(result.exit_code, check.status) << "zektool" << shown << '\n' << result.err;
    EXPECT_EQ(result.out, check.out) << "zektool" << shown;
    if (check.err.empty()) {
      EXPECT_EQ(result.err, "") << "zektool" << shown;
    } else {
      EXPECT_EQ(result.err.rfind(check.err, 0), 0u) << "zektool" << shown << '\n' << result.err;
    }
  }
}

// `zektool help COMMAND` answers for every command that the usage lists, with that command's
// usage line first.
TEST(ZektoolHelpTest, EveryListedCommandHasHelp) {
  std::istringstream usage(zektool({"--help"}).out);
  std::string line;
  int commands = 0;
  while (std::getline(usage, line)) {
    const std::string prefix = "  zektool ";
    // Keeps only the command lines: option lines such as "  zektool --version" begin with a dash
    // after the prefix, and the help line is skipped because help was tested above.
    if (line.rfind(prefix, 0) != 0 || line.rfind(prefix + "-", 0) == 0) continue;
    if (line.rfind(prefix + "help ", 0) == 0) continue;
    const std::string usage_line = line.substr(prefix.size());
    // The command is the first word of the usage line: "create OUT --channel ID ..." gives
    // "create".
    const std::string name = usage_line.substr(0, usage_line.find(' '));
    RunResult result = zektool({"help", name});
    EXPECT_EQ(result.exit_code, 0) << name << '\n' << result.err;
    // The help must begin with exactly the line the general usage shows, so the two cannot drift
    // apart.
    EXPECT_EQ(result.out.rfind("usage: zektool " + usage_line + "\n", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "") << name;
    ++commands;
  }
  // Stops the test from passing with no checks if the usage format changes and no line matches.
  EXPECT_GT(commands, 0) << "the usage lists no command";
}

}  // namespace
