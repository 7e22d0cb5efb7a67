// The command line: usage errors give status 2 with the usage text, failures status 1 with one
// line naming what failed.
#include "zektool_fixture.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace zektool_test {
namespace {

class ZektoolCommandLineTest : public ZektoolTest {};

TEST_F(ZektoolCommandLineTest, ExitStatusAndMessages) {
  // A valid archive, used by the cases that must get past argument checks.
  std::string archive = make_archive();
  // Readable file contents that are no archive, for the "not a readable ZEK archive" failures.
  write_file(path("not-an-archive"), "hello, world, this is no archive at all");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // expected on stderr (empty: stderr stays empty)
  };
  // Messages are matched as substrings. Those that contain "\nusage:" also check that the usage
  // text starts on the line right after the error.
  const Case cases[] = {
      {{"list", archive}, 0, ""},
      {{}, 2, "no command given\nusage:\n  zektool create OUT"},
      {{"frobnicate"}, 2, "unknown command: frobnicate\nusage:"},
      {{"list"}, 2, "list: missing arguments\nusage: zektool list ARCHIVE\n"},
      {{"list", archive, "extra"}, 2, "too many arguments"},
      {{"list", "--verbose", archive}, 2, "unknown option --verbose"},
      {{"create", path("x.zek"), "--version", "1", "f"}, 2, "option --channel is required"},
      {{"create", path("x.zek"), "--channel", "a", "--channel", "b", "--version", "1", "f"},
       2,
       "more than once"},
      {{"create", path("x.zek"), "--channel", std::string(64, 'c'), "--version", "1", "f"},
       2,
       "1 to 63 characters"},
      {{"create", path("x.zek"), "--channel", "a b", "--version", "1", "f"},
       2,
       "must not contain spaces"},
      {{"create", path("x.zek"), "--channel", "a", "--version", std::string(32, '1'), "f"},
       2,
       "1 to 31 characters"},
      {{"create", path("x.zek"), "--channel", "a", "--version"},
       2,
       "option --version needs a value"},
      {{"create", path("x.zek"), "--channel", "a", "--version", "1", "--level", "10", "f"},
       2,
       "--level must be a digit from 0 to 9, optionally followed by e (extreme)\n"
       "usage: zektool create OUT"},
      {{"create", path("x.zek"), "--channel", "a", "--version", "1", "--level", "", "f"},
       2,
       "--level must be"},
      {{"create", path("x.zek"), "--channel", "a", "--version", "1", "--level", "6E", "f"},
       2,
       "--level must be"},
      {{"make-update", "--level", "6ee", "--from", "a", "--to", "b", "--out", path("x.zek"),
        "--channel", "a", "--version", "1"},
       2,
       "--level must be a digit from 0 to 9, optionally followed by e (extreme)\n"
       "usage: zektool make-update --from"},
      {{"make-update", "--level", "x", "--from", "a", "--to", "b", "--out", path("x.zek"),
        "--channel", "a", "--version", "1"},
       2,
       "--level must be"},
      {{"sign", archive, path("x.zek")}, 2, "option --key is required"},
      {{"verify", archive}, 2, "option --cert is required"},
      {{"export-signature", archive, path("x.b64"), "--index", "9"}, 2, "--index must be"},
      {{"import-signature", archive, path("x.zek")}, 2, "option --signature is required"},
      {{"list", path("missing.zek")},
       1,
       "zektool: list: cannot open " + path("missing.zek") + ": No such file"},
      {{"info", path("not-an-archive")}, 1, "is not a readable ZEK archive\n"},
      {{"extract", path("not-an-archive"), path("out")}, 1, "is not a readable ZEK archive\n"},
      {{"export-signature", archive, path("x.b64")}, 1, "has no signature 0 (it has 0)\n"},
      {{"verify", archive, "--cert", path("missing.der")}, 1, "cannot open"},
  };
  for (const Case& check : cases) {
    RunResult result = zektool(check.args);
    // The first argument, usually the command, tells which case failed.
    std::string shown = check.args.empty() ? "(none)" : check.args.front();
    EXPECT_EQ(result.status, check.status) << shown << '\n' << result.err;
    if (check.message.empty()) {
      EXPECT_EQ(result.err, "") << shown;
    } else {
      EXPECT_NE(result.err.find(check.message), std::string::npos) << shown << '\n' << result.err;
    }
    // A failure with status 1 must print exactly one line. For example, "zektool: list: cannot
    // open …: No such file\n" holds a single line feed.
    if (check.status == 1) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
}

// Help and version that cannot be written out are a failure, as for every command.
TEST_F(ZektoolCommandLineTest, UnwritableHelpAndVersionFail) {
  // Every way of asking for help or the version, each of which writes to the output stream.
  const std::vector<std::string> requests[] = {
      {"--help"}, {"-h"}, {"help"}, {"help", "list"}, {"--version"}};
  for (const std::vector<std::string>& args : requests) {
    std::ostringstream out;
    std::ostringstream err;
    // With badbit set, every write to out fails, so nothing can be printed.
    out.setstate(std::ios::badbit);
    // run is called in-process with these streams rather than as a separate program, so the
    // failing stream reaches it directly.
    EXPECT_EQ(zektool::run(args, out, err), 1) << args.front();
    EXPECT_EQ(err.str(), "zektool: cannot write the output\n") << args.front();
  }
}

TEST_F(ZektoolCommandLineTest, DoubleDashEndsOptions) {
  write_file(path("tree/-odd"), "dash");
  // After "--", "-odd" is taken as a path inside the tree and not as an option.
  RunResult result = zektool({"create", path("dash.zek"), "--channel", "c", "--version", "1", "-C",
                              path("tree"), "--", "-odd"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The list output puts a space before the item name, so " -odd\n" shows the file was stored
  // under its own name.
  EXPECT_NE(zektool({"list", path("dash.zek")}).out.find(" -odd\n"), std::string::npos);
}

}  // namespace
}  // namespace zektool_test
