// The three programs together, as an installed Java application uses them to update itself: the
// application (tests/jni/java/selfupdate) runs from an installation made of two trees by
// `zektool make-update`, loads the cmdexec built here, starts the real updater detached through
// it and exits; the updater waits for it, applies the signed update and replaces itself with the
// installation's bin/relaunch.sh.
//
// Each case is one or more such runs. The test starts the application and reads what the
// others leave behind: the status and the view of its installation that the application saw just
// before it exited, the status file, the relaunch's record of how it was started, and two lists of open descriptors,
// taken by a small front script as the updater starts and by the relaunch. The updater is
// waited for through the pipes of the application's output, which the updater and the
// relaunch inherit: the run is over when the last of them has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Lists the open descriptors of the shell that runs it (not of find) in FILE.fds, as
// "fd device:inode" of the open file, and in FILE.paths as "fd path", for messages. Comes before
// the script's last command, which the shell may run in its own place.
std::string list_descriptors(const std::string& file) {
  return "find -L /proc/$$/fd -mindepth 1 -fprintf \"" + file + ".fds\" '%f %D:%i\\n'\n" +
         "find /proc/$$/fd -mindepth 1 -fprintf \"" + file + ".paths\" '%f %l\\n'\n";
}

// The relaunch program of both versions. It lists its descriptors as RESULTS/relaunch and
// appends to RESULTS/relaunch.record how it was started and which version it finds installed.
// RESULTS is its first argument.
std::string relaunch_script() {
  return "#!/bin/sh\nresults=$1\n" + list_descriptors("$results/relaunch") + R"script({
  echo "QEL_LAUNCHED_CHILD=${QEL_LAUNCHED_CHILD-unset}"
  echo "cwd $(pwd -P)"
  for argument in "$@"; do echo "argument $argument"; done
  echo "version $(cat "${0%/bin/relaunch.sh}/version")"
} >> "$results/relaunch.record"
)script";
}

// The creation mask under which the application, and so the updater, run. New files get the
// archive's permission bits filtered by it.
constexpr mode_t kUmask = 022;

// What an installed version holds: the application, cmdexec, the relaunch program, settings
// that no update touches, and files that differ between the versions. Version 2 drops a file
// and adds two whose archive modes the creation mask narrows.
Tree installed_version(int version) {
  Tree tree = {
      file_entry("bin/relaunch.sh", relaunch_script(), 0755),
      file_entry("lib/app.jar", read_optional(SELF_UPDATING_APP_JAR).value(), 0644),
      file_entry("lib/cmdexec.jar", read_optional(CMDEXEC_JAR).value(), 0644),
      file_entry("lib/libcmdexec.so", read_optional(CMDEXEC_LIBRARY).value(), 0755),
      file_entry("etc/settings", "colour=blue\n", 0600),
      file_entry("version", std::to_string(version) + "\n"),
  };
  if (version == 1) {
    tree.push_back(file_entry("share/notes-1.txt", "notes of version 1\n"));
  } else {
    tree.push_back(file_entry("share/new/notes.txt", "notes of version 2\n", 0666));
    tree.push_back(file_entry("bin/tool", "#!/bin/sh\necho tool\n", 0777));
  }
  return expected_tree(tree);
}

// `tree` as the updater leaves it under the creation mask.
Tree under_umask(Tree tree) {
  for (TreeEntry& entry : tree) entry.mode &= ~kUmask;
  return tree;
}

// "path kind mode size": how the application describes an entry of its installation.
std::string describe(const TreeEntry& entry) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(entry.mode));
  const std::size_t size = entry.kind == TreeEntry::Kind::kFile ? entry.data.size() : 0;
  return entry.path + " " + kind_name(entry.kind) + " " + mode + " " + std::to_string(size);
}

std::vector<std::string> view_of(const Tree& tree) {
  std::vector<std::string> lines;
  for (const TreeEntry& entry : tree) lines.push_back(describe(entry));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The view with a digest of each file's contents, so that a difference prints briefly.
std::vector<std::string> summary_of(const Tree& tree) {
  std::vector<std::string> lines;
  for (const TreeEntry& entry : tree) {
    lines.push_back(describe(entry) + " " + std::to_string(std::hash<std::string>()(entry.data)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_optional(path).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The open descriptors listed in `listing`.fds, without the one through which the listing
// shell reads its own script `script`.
std::map<int, std::string> descriptors(const std::string& listing, const std::string& script) {
  struct stat info;
  if (stat(script.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + script);
  const std::string script_identity =
      std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  std::map<int, std::string> open;
  for (const std::string& line : lines_of(listing + ".fds")) {
    const std::size_t space = line.find(' ');
    const std::string identity = line.substr(space + 1);
    if (identity != script_identity) open[std::stoi(line.substr(0, space))] = identity;
  }
  return open;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// One start of the application, and what it must lead to.
struct Step {
  const char* wait_pid;  // "{pid}" stands for the application's process id
  const char* start;     // how the application detaches the updater: "shell" or "thread"
  bool staged_copy;      // apply-to-dir is the installation's "updated", else the installation
  bool waits;            // for the application's exit; the application then sees "applying"
  const char* status;    // update.status after the run
  int version_seen;      // by the relaunch
};

struct FlowCase {
  const char* name;
  bool corrupt_archive;  // one byte of the signed archive changed
  std::vector<Step> steps;
  int final_version;  // the installation's version in the end
};

void PrintTo(const FlowCase& flow, std::ostream* out) { *out << flow.name; }

class SelfUpdateFlow : public ::testing::TestWithParam<FlowCase> {
 protected:
  void SetUp() override {
    if (!UPDATER_EMBEDS_DEV_CERTS) GTEST_SKIP() << "release certificates are embedded";
    const RunResult jvm = run_program(JAVA_PROGRAM, {"-version"});
    if (jvm.exit_code != 0) {
      GTEST_SKIP() << "no JVM can run here: " JAVA_PROGRAM " -version exited with "
                   << jvm.exit_code << ": " << jvm.out << jvm.err;
    }
    saved_umask_ = umask(kUmask);
    // The relaunch must get the variable from the updater, not from this process.
    unsetenv("QEL_LAUNCHED_CHILD");
    fs::create_directories(callback_dir());
  }
  void TearDown() override { umask(saved_umask_); }

  std::string callback_dir() const { return ws_.path("callback-cwd"); }
  std::string relaunch_path() const { return ws_.install_dir() + "/bin/relaunch.sh"; }

  // The update from version 1 to 2 in the patch directory, signed with the development key.
  void make_update() const {
    make_tree(ws_.path("v1"), installed_version(1));
    make_tree(ws_.path("v2"), installed_version(2));
    const RunResult made = run_program(
        ZEKTOOL_PROGRAM, {"make-update", "--from", ws_.path("v1"), "--to", ws_.path("v2"), "--out",
                          ws_.patch_dir() + "/update.zek", "--channel", "release", "--version",
                          "64.0", "--key", UPDATER_DEV_PRIMARY_KEY});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  void corrupt_archive() const {
    const std::string archive = ws_.patch_dir() + "/update.zek";
    std::string bytes = read_optional(archive).value();
    bytes.back() ^= 0x01;
    write_bytes(archive, bytes);
  }

  // A script that lists the descriptors that the updater starts with as `dir`/updater and
  // then becomes the updater.
  std::string updater_front(const std::string& dir) const {
    const std::string front = dir + "/updater";
    write_bytes(front, "#!/bin/sh\n" + list_descriptors(front) +
                           "exec '" UPDATER_PROGRAM "' \"$@\"\n");
    fs::permissions(front, fs::perms(0755));
    return front;
  }

  // Starts the installed application for `step`; returns when the application, the updater and
  // the relaunch have all ended. Their records go to `dir`.
  RunResult run_application(const Step& step, const std::string& dir) const {
    const std::string lib = ws_.install_dir() + "/lib/";
    const std::string apply_to =
        step.staged_copy ? ws_.install_dir() + "/updated" : ws_.install_dir();
    return run_program(JAVA_PROGRAM,
                       {"-cp", lib + "app.jar:" + lib + "cmdexec.jar", "selfupdate.SelfUpdatingApp",
                        updater_front(dir), ws_.patch_dir(), ws_.install_dir(), apply_to,
                        step.wait_pid, step.start, callback_dir(), dir,
                        // the relaunch's arguments
                        dir, "two words", "--last"});
  }

  // The relaunch's record of one start with the arguments that run_application() passes.
  std::string expected_record(const std::string& dir, int version) const {
    return "QEL_LAUNCHED_CHILD=1\ncwd " + fs::canonical(callback_dir()).string() +
           "\nargument " + dir + "\nargument two words\nargument --last\nversion " +
           std::to_string(version) + "\n";
  }

  UpdateWorkspace ws_;

 private:
  mode_t saved_umask_ = kUmask;
};

TEST_P(SelfUpdateFlow, UpdatesAndRelaunchesTheApplicationThatStartedIt) {
  const FlowCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_update());
  if (c.corrupt_archive) corrupt_archive();
  make_tree(ws_.install_dir(), installed_version(1));

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = c.steps[i];
    const std::string dir = ws_.path("step-" + std::to_string(i + 1));
    fs::create_directory(dir);
    fs::remove(ws_.patch_dir() + "/update.status");

    const RunResult run = run_application(step, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The application saw the updater waiting for it and its installation as it was installed.
    if (step.waits) EXPECT_EQ(read_optional(dir + "/app.status"), "applying");
    EXPECT_EQ(lines_of(dir + "/app.view"), view_of(installed_version(1)));
    EXPECT_EQ(ws_.status(), step.status) << ws_.log().value_or("no log");
    EXPECT_EQ(read_optional(dir + "/relaunch.record").value_or("no record"),
              expected_record(dir, step.version_seen));
    // The relaunch holds what the updater was started with, the caller's descriptors, and
    // nothing that the updater opened itself.
    EXPECT_EQ(descriptors(dir + "/relaunch", relaunch_path()),
              descriptors(dir + "/updater", dir + "/updater"))
        << "relaunch:\n" << read_optional(dir + "/relaunch.paths").value_or("")
        << "updater:\n" << read_optional(dir + "/updater.paths").value_or("");
    if (c.corrupt_archive) {
      EXPECT_EQ(occurrences(run.err, "ERROR: Error verifying signature.\n"), 1u) << run.err;
    }
  }
  const Tree expected = c.final_version == 1 ? installed_version(1)
                                             : under_umask(installed_version(2));
  EXPECT_EQ(summary_of(snapshot_tree(ws_.install_dir())), summary_of(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SelfUpdateFlow,
    ::testing::Values(
        FlowCase{"InPlace", false, {{"{pid}", "shell", false, true, "succeeded\n", 2}}, 2},
        FlowCase{"StagedThenReplace",
                 false,
                 {{"-1", "thread", true, false, "applied\n", 1},
                  {"{pid}/replace", "shell", true, true, "succeeded\n", 2}},
                 2},
        FlowCase{"CorruptArchive",
                 true,
                 {{"{pid}", "thread", false, true, "failed: 19\n", 1}},
                 1}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace update_test
