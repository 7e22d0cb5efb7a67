// The updater's command line: refusals with their status, message and exit code, the
// directories as the run sees them, the modes chosen by wait-pid, and the callback program.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updater_test.hpp"

namespace update_test {
namespace {

// Expected on standard error, exactly, when fewer than the three required arguments are given;
// those refusals write no status file.
constexpr char kUsage[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid [callback-working-dir "
    "callback-path args...]]\n";

// Replaces every "{R}" (the workspace), "{P}" (the patch directory) and "{I}" (the
// installation) in `text`.
std::string expand(const std::string& text, const UpdateWorkspace& ws) {
  // Markers are replaced in turn ({R}, then {P}, then {I}), everywhere in the text, so an argument
  // and the message that quotes it expand to the same path.
  return replace_all(replace_all(replace_all(text, "{R}", ws.root()), "{P}", ws.patch_dir()), "{I}",
                     ws.install_dir());
}

// One command line that the updater must refuse, with what it prints and the only file it may
// leave behind.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // standard error, exactly
  // Where the status file is written, relative to the workspace, and what it holds; no status
  // file is written when empty.
  std::string status_file;
  // "failed: N", where N tells which argument was refused: 75 the install directory, 76 the
  // working directory, 77 a malformed callback path, 78 a callback outside the installation.
  std::string status;
};

// With the leading "/" added by its case, this makes an absolute patch directory path of 1024
// bytes, which must be refused.
const std::string kLong(1023, 'a');

// Patch-directory refusals expect no status file, since the status lives in that directory.
// InstallDirRefusedIntoMissingPatchDir expects the status inside a patch directory that did not
// exist before the run.
const Refusal kRefusals[] = {
    {"NoArguments", {}, kUsage, "", ""},
    {"TwoArguments", {"{P}", "{I}"}, kUsage, "", ""},
    {"RelativePatchDir",
     {"patch", "{I}", "{I}"},
     "The patch directory path is not valid for this application (patch)\n",
     "",
     ""},
    {"PatchDirWithDotSlash",
     {"{R}/./patch", "{I}", "{I}"},
     "The patch directory path is not valid for this application ({R}/./patch)\n",
     "",
     ""},
    {"PatchDirOf1024Bytes",
     {"/" + kLong, "{I}", "{I}"},
     "The patch directory path is not valid for this application (/" + kLong + ")\n",
     "",
     ""},
    {"RelativeInstallDir",
     {"{P}", "app", "{I}"},
     "The install directory path is not valid for this application (app)\n",
     "patch/update.status",
     "failed: 75\n"},
    {"InstallDirWithDotDot",
     {"{P}", "{P}/../app", "{I}"},
     "The install directory path is not valid for this application ({P}/../app)\n",
     "patch/update.status",
     "failed: 75\n"},
    {"InstallDirRefusedIntoMissingPatchDir",
     {"{R}/new/patch", "app", "{I}"},
     "The install directory path is not valid for this application (app)\n",
     "new/patch/update.status",
     "failed: 75\n"},
    {"RelativeWorkingDir",
     {"{P}", "{I}", "app"},
     "The working directory path is not valid for this application (app)\n",
     "patch/update.status",
     "failed: 76\n"},
    {"WorkingDirWithDotSlash",
     {"{P}", "{I}", "{I}/./"},
     "The working directory path is not valid for this application ({I}/./)\n",
     "patch/update.status",
     "failed: 76\n"},
    // A staged update and a replace request remove their working directory: never the
    // installation nor a directory holding it.
    {"StagedIntoInstallDir",
     {"{P}", "{I}", "{I}", "-1"},
     "The working directory path is not valid for this application ({I})\n",
     "patch/update.status",
     "failed: 76\n"},
    {"StagedIntoInstallDirWithSlash",
     {"{P}", "{I}/", "{I}/", "-1"},
     "The working directory path is not valid for this application ({I}/)\n",
     "patch/update.status",
     "failed: 76\n"},
    {"StagedIntoAncestorOfInstallDir",
     {"{P}", "{I}", "{R}", "-1"},
     "The working directory path is not valid for this application ({R})\n",
     "patch/update.status",
     "failed: 76\n"},
    {"ReplaceIntoInstallDir",
     {"{P}", "{I}", "{I}", "0/replace"},
     "The working directory path is not valid for this application ({I})\n",
     "patch/update.status",
     "failed: 76\n"},
    {"RelativeCallback",
     {"{P}", "{I}", "{I}", "0", "{R}", "app/cb"},
     "The callback file path is not valid for this application (app/cb)\n",
     "patch/update.status",
     "failed: 77\n"},
    {"CallbackWithDotDot",
     {"{P}", "{I}", "{I}", "0", "{R}", "{I}/../cb"},
     "The callback file path is not valid for this application ({I}/../cb)\n",
     "patch/update.status",
     "failed: 77\n"},
    {"CallbackOutsideInstallDir",
     {"{P}", "{I}", "{I}", "0", "{R}", "{R}/cb"},
     "The callback file must be located in the installation directory ({R}/cb)\n",
     "patch/update.status",
     "failed: 78\n"},
    // "{I}s" starts with the installation's name but lies beside it.
    {"CallbackInSiblingWithInstallDirAsPrefix",
     {"{P}", "{I}", "{I}", "0", "{R}", "{I}s/cb"},
     "The callback file must be located in the installation directory ({I}s/cb)\n",
     "patch/update.status",
     "failed: 78\n"},
    {"CallbackIsInstallDir",
     {"{P}", "{I}", "{I}", "0", "{R}", "{I}"},
     "The callback file must be located in the installation directory ({I})\n",
     "patch/update.status",
     "failed: 78\n"},
};

// Lets gtest show the case's name instead of the raw bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusalTest : public UpdaterTest, public ::testing::WithParamInterface<Refusal> {};

// The updater must exit 1 with nothing on stdout, its message on stderr, and the workspace
// unchanged apart from the expected status file.
TEST_P(RefusalTest, ExitsWithOneAndChangesNothingButTheStatus) {
  const Refusal& refusal = GetParam();
  // An executable callback inside the installation and a valid archive are in place, so each
  // refusal can only come from the argument under test.
  make_tree(ws_.install_dir(), {file_entry("bin/cb", "#!/bin/sh\n", 0755)});
  ws_.write_archive("add \"x\"\n", {file_entry("x", "new")});
  // Taken before the run; the expected status file, if any, is then the one permitted addition.
  Tree expected = snapshot_tree(ws_.root());
  if (!refusal.status_file.empty()) {
    expected.push_back(file_entry(refusal.status_file, refusal.status));
  }

  std::vector<std::string> args;
  for (const std::string& arg : refusal.args) args.push_back(expand(arg, ws_));
  RunResult result = run_updater(args);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expand(refusal.message, ws_));
  // expected_tree puts the hand-extended list into the form snapshot_tree returns, so the
  // comparison can match.
  EXPECT_EQ(snapshot_tree(ws_.root()), expected_tree(expected));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Every accepted run below fails at once for want of an archive, which is enough to see how
// the run took its arguments.
TEST_F(UpdaterTest, TrailingSlashIsDroppedOnceFromInstallAndWorkingDirOnly) {
  // The patch directory gets one trailing slash, the installation one, and the working directory
  // two.
  RunResult result =
      run_updater({ws_.patch_dir() + "/", ws_.install_dir() + "/", ws_.install_dir() + "//"});

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), "failed: 6\n");
  // The logged paths show the patch directory keeping its slash, the installation losing its one,
  // and the working directory losing only one of its two.
  EXPECT_EQ(ws_.log(), log_text({"PATCH DIRECTORY " + ws_.patch_dir() + "/",
                                 "INSTALLATION DIRECTORY " + ws_.install_dir(),
                                 "WORKING DIRECTORY " + ws_.install_dir() + "/", "failed: 6",
                                 "calling QuitProgressUI"}));
}

// mode_line is the first log line, logged before the usual header; none for an in-place update.
// keeps_working_dir says whether the working directory exists after the run.
struct WaitPidMode {
  const char* name;
  const char* wait_pid;
  std::optional<std::string> mode_line;
  std::string status;
  bool keeps_working_dir;
};

// "-1/replace" is still staged, so "-1" wins over "/replace". The replace request ends "pending"
// rather than "failed: 6". Zero and a non-number both select the in-place update.
const WaitPidMode kWaitPidModes[] = {
    {"MinusOneIsStaged", "-1", "Performing a staged update", "failed: 6\n", false},
    {"MinusOneWithReplaceIsStaged", "-1/replace", "Performing a staged update", "failed: 6\n",
     false},
    {"ReplaceAnywhereIsReplace", "0/replace", "Performing a replace request", "pending", false},
    {"ZeroIsInPlace", "0", std::nullopt, "failed: 6\n", true},
    {"NonNumberIsInPlace", "abc", std::nullopt, "failed: 6\n", true},
};

void PrintTo(const WaitPidMode& mode, std::ostream* out) { *out << mode.name; }

class WaitPidModeTest : public UpdaterTest, public ::testing::WithParamInterface<WaitPidMode> {};

TEST_P(WaitPidModeTest, SelectsTheMode) {
  const WaitPidMode& mode = GetParam();
  // The working directory does not exist beforehand; afterwards it exists only where
  // keeps_working_dir is true.
  const std::string working_dir = ws_.path("work");

  RunResult result = run_updater({ws_.patch_dir(), ws_.install_dir(), working_dir, mode.wait_pid});

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), mode.status);
  std::vector<std::string> expected_start = log_header(working_dir);
  if (mode.mode_line) expected_start.insert(expected_start.begin(), *mode.mode_line);
  ASSERT_TRUE(ws_.log().has_value());
  // Only the start of the log is compared, since what follows the header differs by mode.
  EXPECT_EQ(ws_.log()->substr(0, log_text(expected_start).size()), log_text(expected_start));
  EXPECT_EQ(std::filesystem::exists(working_dir), mode.keeps_working_dir);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, WaitPidModeTest, ::testing::ValuesIn(kWaitPidModes),
                         [](const auto& info) { return std::string(info.param.name); });

// With a directory at the status file's path, setting "applying" fails; the run still writes its
// log, holding only that failure line.
TEST_F(UpdaterTest, StatusThatCannotBeWrittenEndsTheRunWithTheLogWritten) {
  std::filesystem::create_directory(ws_.patch_dir() + "/update.status");

  RunResult result = run_in_place();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.log(), "failed setting status to 'applying'\n");
}

// The working directory would lie below a regular file, so it cannot be created. The status stays
// "applying", set before, and the log holds only the header.
TEST_F(UpdaterTest, WorkingDirThatCannotBeCreatedLeavesApplying) {
  make_tree(ws_.root(), {file_entry("file", "not a directory\n")});
  const std::string working_dir = ws_.path("file/work");

  RunResult result = run_updater({ws_.patch_dir(), ws_.install_dir(), working_dir});

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), "applying");
  EXPECT_EQ(ws_.log(), log_text(log_header(working_dir)));
}

// A callback script that records what it was started with, and what the updater had left in
// the patch directory by then, next to the installation; it exits with 7.
class CallbackTest : public UpdaterTest {
 protected:
  // The script records $0 and its arguments, its physical working directory and QEL_LAUNCHED_CHILD
  // ("unset" when absent). It also copies the status file and the log as they are at the moment it
  // runs, then exits 7.
  void SetUp() override {
    UpdaterTest::SetUp();
    const std::string record = ws_.path("callback");
    make_tree(ws_.install_dir(),
              {file_entry("bin/cb",
                          "#!/bin/sh\n"
                          "{ for a in \"$0\" \"$@\"; do echo \"arg:$a\"; done\n"
                          "  echo \"pwd:$(pwd -P)\"\n"
                          "  echo \"env:${QEL_LAUNCHED_CHILD-unset}\"; } > " +
                              record + ".txt\n" + "cp " + ws_.patch_dir() + "/update.status " +
                              record + ".status\n" + "cp " + ws_.patch_dir() + "/update.log " +
                              record + ".log\n" + "exit 7\n",
                          0755),
               file_entry("bin/not-executable", "#!/bin/sh\nexit 7\n", 0644)});
    // The callback working directory passed by most tests.
    std::filesystem::create_directory(ws_.path("cbdir"));
  }

  // Empty when the callback never ran.
  std::string callback_record() const {
    return read_optional(ws_.path("callback.txt")).value_or("");
  }
  // Resolves links, to match the script's "pwd -P".
  std::string canonical(const std::string& path) const {
    return std::filesystem::canonical(path).string();
  }
};

TEST_F(CallbackTest, StartsAfterTheRunWithItsArgumentsDirectoryAndVariable) {
  ws_.write_archive("add \"data.txt\"\n", {file_entry("data.txt", "new data\n")});

  // A space inside an argument and an empty argument must both reach the callback unchanged.
  RunResult result =
      run_in_place({"0", ws_.path("cbdir"), ws_.install_dir() + "/bin/cb", "one", "two words", ""});

  EXPECT_EQ(result.exit_code, 7) << "the updater's process is the callback's";
  // "env:1" shows QEL_LAUNCHED_CHILD set to 1 for the callback.
  EXPECT_EQ(callback_record(), "arg:" + ws_.install_dir() +
                                   "/bin/cb\narg:one\narg:two words\n"
                                   "arg:\npwd:" +
                                   canonical(ws_.path("cbdir")) + "\nenv:1\n");
  EXPECT_EQ(read_optional(ws_.path("callback.status")), "succeeded\n");
  // The callback's copy of the log equals the final log, so nothing is logged after the callback
  // starts.
  EXPECT_EQ(read_optional(ws_.path("callback.log")), ws_.log()) << "the log is written first";
  EXPECT_EQ(read_optional(ws_.install_dir() + "/data.txt"), "new data\n");
}

// No archive is written, so the run fails with "failed: 6", yet the callback is still started.
TEST_F(CallbackTest, StartsAfterAFailedRunToo) {
  RunResult result = run_in_place({"0", ws_.path("cbdir"), ws_.install_dir() + "/bin/cb"});

  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(read_optional(ws_.path("callback.status")), "failed: 6\n");
}

// The callback directory does not exist, so the callback's working directory is the one the
// updater was started in, the test's own.
TEST_F(CallbackTest, StartsInTheUpdatersDirectoryWhenItsOwnIsMissing) {
  RunResult result = run_in_place({"0", ws_.path("missing"), ws_.install_dir() + "/bin/cb"});

  EXPECT_EQ(result.exit_code, 7);
  EXPECT_NE(callback_record().find("pwd:" + canonical(".") + "\n"), std::string::npos)
      << callback_record();
}

// The script has mode 0644 and cannot be started, so the exit code is the updater's own: 1 without
// an archive, 0 once one is written.
TEST_F(CallbackTest, ThatCannotBeExecutedLeavesTheUpdatersExitCode) {
  const std::string callback = ws_.install_dir() + "/bin/not-executable";
  EXPECT_EQ(run_in_place({"0", ws_.path("cbdir"), callback}).exit_code, 1) << "failed update";

  ws_.write_archive("add \"data.txt\"\n", {file_entry("data.txt", "new data\n")});
  EXPECT_EQ(run_in_place({"0", ws_.path("cbdir"), callback}).exit_code, 0) << "succeeded update";
}

TEST_F(CallbackTest, RunsAfterTheProcessToWaitForHasEnded) {
  // The process to wait for is not the updater's child, as a calling program is its parent.
  const std::string marker = ws_.path("waited-for-ended");
  // The child is a sibling of the updater, not its child, so the updater cannot wait for it as a
  // child process.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The marker appears only after half a second.
    execl("/bin/sh", "sh", "-c", ("sleep 0.5; : > " + marker).c_str(), nullptr);
    // Reached only if execl fails; _exit keeps the child from going on to run the test's code.
    _exit(127);
  }
  const std::string cb = ws_.install_dir() + "/bin/marker-seen";
  // Exit 5 if the marker exists when the callback runs, otherwise 6.
  make_tree(ws_.install_dir(),
            {file_entry("bin/marker-seen", "#!/bin/sh\ntest -e " + marker + " && exit 5\nexit 6\n",
                        0755)});

  RunResult result = run_in_place({std::to_string(other), ws_.path("cbdir"), cb});
  // Reaps the forked child once the updater's run is over.
  waitpid(other, nullptr, 0);

  EXPECT_EQ(result.exit_code, 5) << "the callback ran before the process had ended";
}

// A callback working directory without a callback path: the relative "not/checked" is neither
// refused nor used, and the update succeeds.
TEST_F(CallbackTest, WithoutCallbackPathNoneIsCheckedOrStarted) {
  ws_.write_archive("add \"data.txt\"\n", {file_entry("data.txt", "new data\n")});

  RunResult result = run_in_place({"0", "not/checked"});

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ws_.status(), "succeeded\n");
  EXPECT_FALSE(std::filesystem::exists(ws_.path("callback.txt")));
}

}  // namespace
}  // namespace update_test
