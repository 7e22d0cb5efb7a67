// The update run as the worker thread performs it, in-process: real signed archives in the
// patch directory, the installation compared before and after, the status file and the log.
#include <filesystem>

#include "archive/update_status.hpp"
#include "engine/run_progress.hpp"
#include "engine/update_run.hpp"
#include "engine_run_fixture.hpp"
#include "test_files.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using update_test::expected_tree;
using update_test::snapshot_tree;

// make_patch turns kOld into kNew; the tests install kOld as bin/tool so the patch applies, or
// alter it so it does not.
const std::string kOld = "old contents of the file, long enough to be patched\n";
const std::string kNew = "new contents of the file, long enough to be patched, and more\n";

class UpdateRunTest : public EngineRunTest {
 protected:
  // Runs the update; the status file's text.
  std::string run() {
    DoUpdate();
    return read_file(status_file());
  }

  // Lines of the log that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log_lines()) {
      // With a start of 0, rfind can only match at the first character, which makes this a
      // starts-with test.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// bin/tool holds kOld with mode 0755, so a patch must keep its bits; "empty" is a folder with
// nothing in it, for rmdir.
const update_test::Tree kInstalled = {file_entry("a", "a1"), file_entry("bin/tool", kOld, 0755),
                                      file_entry("doc/readme", "r"), dir_entry("empty")};

TEST_F(UpdateRunTest, UpdateInPlace) {
  update_test::make_tree(workspace_.install_dir(), kInstalled);
  // One manifest covers every action: replacing a, adding a file two new folders deep with mode
  // 0600, patching, and removing a file and then the two folders that end up empty.
  open_archive(
      "type \"partial\"\n"
      "add \"a\"\n"
      "add \"new/dir/file\"\n"
      "patch \"bin/tool.patch\" \"bin/tool\"\n"
      "remove \"doc/readme\"\n"
      "rmdir \"doc/\"\n"
      "rmdir \"empty/\"\n",
      {file_entry("a", "a2"), file_entry("new/dir/file", "n", 0600),
       file_entry("bin/tool.patch", update_test::make_patch(kOld, kNew))});
  update_archive_reader().close_archive();  // the run opens it itself

  EXPECT_EQ(run(), "succeeded\n");
  EXPECT_TRUE(update_state().update_succeeded);
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()),
            expected_tree({file_entry("a", "a2"), file_entry("bin/tool", kNew, 0755),
                           file_entry("new/dir/file", "n", 0600)}));
  // No "updating" entry remains in the working directory after a successful run.
  EXPECT_FALSE(fs::exists(work("updating")));
  std::vector<std::string> lines = log_lines();
  // The log starts with the manifest's type line and ends with the status and the call that ends
  // the progress UI.
  EXPECT_EQ(lines.front(), "UPDATE TYPE partial");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"succeeded", "calling QuitProgressUI"}));
}

TEST_F(UpdateRunTest, StagedUpdateChangesOnlyTheWorkingCopy) {
  set_state(true);
  update_test::make_tree(workspace_.install_dir(), kInstalled);
  workspace_.write_archive("add \"a\"\nremove \"doc/readme\"\n", {file_entry("a", "a2")});
  // The status is "applied", not "succeeded": the installation keeps its files, and in the copy
  // doc stays as an empty folder because only doc/readme was removed.
  EXPECT_EQ(run(), "applied\n");
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(kInstalled));
  // The copy is marked complete, its very last step.
  EXPECT_EQ(snapshot_tree(work_dir()),
            expected_tree({file_entry("a", "a2"), file_entry("bin/tool", kOld, 0755),
                           dir_entry("doc"), dir_entry("empty"),
                           file_entry(".qel-staged-complete", "")}));
}

TEST_F(UpdateRunTest, FailedStagedUpdateRemovesTheWorkingCopy) {
  set_state(true);
  update_test::make_tree(workspace_.install_dir(), kInstalled);
  // The manifest adds an item that the archive does not hold, so the run ends with status 6 and
  // deletes the partly built copy.
  workspace_.write_archive("add \"missing-item\"\n", {file_entry("a", "a2")});
  EXPECT_EQ(run(), "failed: 6\n");
  EXPECT_FALSE(fs::exists(work_dir()));
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(kInstalled));
}

TEST_F(UpdateRunTest, RefusedRunsLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::string manifest;
    bool sign;
    const char* settings;  // update-settings.ini of the working directory, or null
    std::string status;
    std::string line;  // a line of the log, or empty
  };
  // Each bad line comes after a valid removal, so the refusal must come from that line and not
  // from an empty action list.
  const Case cases[] = {
      {"unsigned archive", "add \"a\"\n", false, nullptr, "failed: 19\n", "failed: 19"},
      {"channel not accepted", "add \"a\"\n", true, "[Settings]\nACCEPTED_ZEK_CHANNEL_IDS=beta\n",
       "failed: 22\n", ""},
      {"empty manifest", "", true, nullptr, "failed: 1\n", "empty action list"},
      {"comments only", "# nothing\n\n", true, nullptr, "failed: 1\n", "empty action list"},
      {"parent path", "remove \"a\"\nadd \"../x\"\n", true, nullptr, "failed: 5\n",
       "get_valid_path: paths must not contain '..': ../x"},
      {"absolute path", "remove \"a\"\nadd \"/etc/x\"\n", true, nullptr, "failed: 5\n", ""},
      {"path that would not fit", "remove \"a\"\nadd \"" + std::string(1100, 'x') + "\"\n", true,
       nullptr, "failed: 5\n", ""},
      {"unknown token", "remove \"a\"\nremove-cc \"a\"\n", true, nullptr, "failed: 5\n",
       "DoUpdate: unknown token: remove-cc"},
  };
  // Each case rebuilds the log, the success flag, the tree, the settings file and the archive, so
  // no case sees what the previous run left behind.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_open(workspace_.patch_dir().c_str(), "update.log");
    update_state().update_succeeded = false;
    update_test::make_tree(workspace_.install_dir(), kInstalled);
    fs::remove(work("update-settings.ini"));
    if (test.settings != nullptr) write_file(work("update-settings.ini"), test.settings);
    workspace_.write_archive(test.manifest, {file_entry("a", "a2")}, {}, test.sign);
    EXPECT_EQ(run(), test.status);
    EXPECT_FALSE(update_state().update_succeeded);
    EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(kInstalled));
    std::vector<std::string> lines = log_lines();
    if (!test.line.empty()) {
      EXPECT_TRUE(has_line(lines, test.line));
    }
    // Refused runs still end their log with the call that ends the progress UI.
    EXPECT_EQ(lines.back(), "calling QuitProgressUI");
  }
}

TEST_F(UpdateRunTest, PrepareFailureOnTheThirdOfFiveActionsExecutesNothing) {
  update_test::make_tree(workspace_.install_dir(), kInstalled);
  // The third line, remove "doc/", fails in prepare; every action is prepared before any is
  // executed, so none of the five touches the tree and no EXECUTE line is logged.
  workspace_.write_archive(
      "add \"a\"\nremove \"bin/tool\"\nremove \"doc/\"\nadd \"c\"\n"
      "remove \"a\"\n",
      {file_entry("a", "a2"), file_entry("c", "c")});
  EXPECT_EQ(run(), "failed: 47\n");
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(kInstalled));
  EXPECT_EQ(lines_starting("EXECUTE"), std::vector<std::string>{});
}

TEST_F(UpdateRunTest, ExecuteFailureOnTheThirdOfFiveActionsUndoesTheOthers) {
  // The patch's file has one byte changed, which execute finds (4) after two actions changed
  // the installation; all five are finished with the failure and restore their backups.
  update_test::Tree installed = kInstalled;
  // installed[1] is bin/tool; flipping the low bit of its first byte keeps its size but makes it
  // differ from kOld, the patch's source.
  installed[1].data[0] ^= 1;
  update_test::make_tree(workspace_.install_dir(), installed);
  workspace_.write_archive(
      "add \"a\"\nremove \"doc/readme\"\npatch \"tool.patch\" \"bin/tool\"\nadd \"c\"\n"
      "rmdir \"empty/\"\n",
      {file_entry("a", "a2"), file_entry("c", "c"),
       file_entry("tool.patch", update_test::make_patch(kOld, kNew))});
  EXPECT_EQ(run(), "failed: 4\n");
  // The addition of a and the removal of doc/readme had already run and are undone, so the tree
  // equals the altered installation.
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(installed));
  EXPECT_EQ(lines_starting("FINISH").size(), 4u);  // a finished directory removal logs nothing
  std::vector<std::string> lines = log_lines();
  EXPECT_TRUE(has_line(lines, "### execution failed"));
  // Execution stops at the failed patch, so the fourth action, adding c, never runs.
  EXPECT_FALSE(has_line(lines, "EXECUTE ADD c"));
}

// The run's plan settles what the actions changed whatever the order of the manifest's lines: a
// folder to remove that the run emptied goes even when its line comes before the removal of
// what it held, and a failed run takes away the folders that it created for its additions,
// however deep, also when a later addition put a second file into them.
TEST_F(UpdateRunTest, ThePlanSettlesFoldersWhateverTheOrderOfTheLines) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string status;
    update_test::Tree after;
  };
  // d holds one file directly and one in d/sub, so both folders can go only after their contents
  // do.
  const update_test::Tree installed = {file_entry("d/sub/f", "f"), file_entry("d/g", "g"),
                                       file_entry("keep", "k")};
  const update_test::Tree kept_only = {file_entry("keep", "k")};
  const Case cases[] = {
      {"folders before what they hold",
       "rmdir \"d/\"\nrmdir \"d/sub/\"\nremove \"d/sub/f\"\nremove \"d/g\"\n", "succeeded\n",
       kept_only},
      {"folders after what they hold",
       "remove \"d/sub/f\"\nremove \"d/g\"\nrmdir \"d/sub/\"\nrmdir \"d/\"\n", "succeeded\n",
       kept_only},
      {"failed run with additions into new folders",
       "add \"n/m/x\"\nadd \"n/m/y\"\nadd \"n/z\"\nremove \"d/g\"\nadd \"missing\"\n",
       "failed: 6\n", installed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The whole installation is rebuilt, so folders that an earlier case created or removed do not
    // carry over.
    fs::remove_all(workspace_.install_dir());
    update_test::make_tree(workspace_.install_dir(), installed);
    workspace_.write_archive(test.manifest, {file_entry("n/m/x", "x"), file_entry("n/m/y", "y"),
                                             file_entry("n/z", "z")});
    EXPECT_EQ(run(), test.status);
    EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(test.after));
  }
}

TEST_F(UpdateRunTest, ReplaceRequestWithoutAStagedCopyIsStillPending) {
  update_state().replace_request = true;
  update_test::make_tree(workspace_.install_dir(), kInstalled);
  // A replace request with no staged copy to take leaves the status at "pending", compared without
  // a newline, and the installation untouched.
  EXPECT_EQ(run(), "pending");
  EXPECT_EQ(snapshot_tree(workspace_.install_dir()), expected_tree(kInstalled));
}

TEST(RunProgressTest, PassesFillTheirShareOfTheBar) {
  struct Case {
    const char* pass;
    float shown;
    float expected;
  };
  // The values fit a bar split into prepare 0–20, execute 20–95 and finish 95–100, each filled in
  // proportion: execute 1 of 4 gives 20 + 75 × 1/4 = 38.75, finish 1 of 4 gives 95 + 5 × 1/4 =
  // 96.25, and an execute pass of no weight counts as done at 95.
  const Case cases[] = {
      {"prepare 1 of 4", prepare_progress(1, 4), 5.0f},
      {"prepare 4 of 4", prepare_progress(4, 4), 20.0f},
      {"execute weight 1 of 4", execute_progress(1, 4), 38.75f},
      {"execute weight 4 of 4", execute_progress(4, 4), 95.0f},
      {"execute that weighs nothing", execute_progress(0, 0), 95.0f},
      {"finish 1 of 4", finish_progress(1, 4), 96.25f},
      {"finish 4 of 4", finish_progress(4, 4), 100.0f},
  };
  for (const Case& test : cases) EXPECT_EQ(test.shown, test.expected) << test.pass;
}

TEST(RunProgressTest, ProgressNeverGoesBackAndStaysWithinTheBar) {
  // Even over 99991 steps the values may never drop, and the last must equal 100 exactly rather
  // than fall short by float rounding.
  for (int count : {1, 3, 7, 1000, 99991}) {
    float last = 0.0f;
    auto show = [&](float value) {
      EXPECT_GE(value, last) << count;
      EXPECT_LE(value, 100.0f) << count;
      last = value;
    };
    for (int i = 1; i <= count; ++i) show(prepare_progress(i, count));
    // Here the execute pass has a total weight of count, each step adding one.
    for (int sum = 1; sum <= count; ++sum) show(execute_progress(sum, count));
    for (int i = 1; i <= count; ++i) show(finish_progress(i, count));
    EXPECT_EQ(last, 100.0f);
  }
}

}  // namespace
}  // namespace engine_test
