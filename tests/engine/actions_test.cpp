// The seven actions through prepare, execute and finish on real files, with items and patches
// from signed archives made by zektool: what each step changes, the backups of an in-place
// update and their removal or restoration, the skipped and failing cases and their log lines.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "archive/update_status.hpp"
#include "engine/passes.hpp"
#include "engine/run_plan.hpp"
#include "engine_run_fixture.hpp"
#include "test_files.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using update_test::read_optional;

// kNew is longer than kOld, so a patch from one to the other changes the file's length; the
// size-mismatch case below derives its expected message from kOld.size().
const std::string kOld = "old contents of the file, long enough to be patched\n";
const std::string kNew = "new contents of the file, long enough to be patched, and more\n";

// Parses a one-line manifest, then drives its single action through prepare, execute and finish
// against the workspace; parsed_ owns the actions and plan_ is built only when execute runs.
class ActionsTest : public EngineRunTest {
 protected:
  void SetUp() override {
    EngineRunTest::SetUp();
    // The patch tests expect their numbered temporary files, such as updating/0.patch, in this
    // directory under the working directory.
    fs::create_directory(work("updating"));
  }

  // The one action of a one-line manifest; the test fails when the line does not parse.
  Action& parse_one(const std::string& line) {
    // The plan was described from the list that is about to be replaced, so it is dropped before
    // that list.
    plan_.reset();
    parsed_ = std::make_unique<ParsedManifest>(line);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_EQ(parsed_->status, 0) << line;
    EXPECT_EQ(parsed_->list.count, 1) << line;
    return *parsed_->list.head;
  }

  // The plan goes before the actions it was described from; destroying the actions is also what
  // removes a patch action's temporary file, as the patch tests check.
  void destroy_actions() {
    plan_.reset();
    parsed_.reset();
  }

  // Executes the parsed line's action as the run does, its plan described first.
  UpdateStatus execute(Action& action) {
    // The plan takes the base directory and the staged flag as they are when execute runs, so a
    // test's set_state call before execute decides both.
    plan_ = std::make_unique<RunPlan>(target_base_dir(), update_state().staged_update);
    plan_->describe(parsed_->list);
    return action.execute();
  }

  // Finishes the parsed line's action as the run's finish pass does, settling its plan.
  void finish(Action& action, UpdateStatus status) {
    // Only a one-line manifest is supported, so the action passed in must be the list's head.
    ASSERT_EQ(&action, parsed_->list.head);
    ASSERT_NE(plan_, nullptr) << "finished without being executed";
    // The whole list goes through the finish pass with the given status, which decides whether
    // backups are removed or restored.
    finish_pass(parsed_->list, status, plan_.get());
  }

  // The directory that the actions work on: the installation, or the working copy when staged.
  std::string target(const std::string& rel) const {
    return update_state().staged_update ? work(rel) : install(rel);
  }
  // The suffix that backup_create appends when it moves a file aside.
  std::string backup(const std::string& rel) const { return target(rel) + ".qel-backup"; }

  std::unique_ptr<ParsedManifest> parsed_;
  std::unique_ptr<RunPlan> plan_;
};

// Runs `step` with the file-size limit lowered to `limit` bytes (SIGXFSZ ignored, so writes
// beyond it fail with EFBIG); its result.
UpdateStatus with_file_size_limit(rlim_t limit, const std::function<UpdateStatus()>& step) {
  // If the current limit cannot be read, `step` is not run at all.
  struct rlimit saved;
  if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return kStatusSystemCallFailed;
  struct rlimit limited = saved;
  limited.rlim_cur = limit;
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit returns EFBIG
  // instead of killing the test process.
  sighandler_t saved_handler = signal(SIGXFSZ, SIG_IGN);
  // `step` runs only if the lower limit took effect; otherwise the result is
  // kStatusSystemCallFailed.
  const UpdateStatus result =
      setrlimit(RLIMIT_FSIZE, &limited) == 0 ? step() : kStatusSystemCallFailed;
  // The saved limit is put back before the old handler, so no write can exceed the limit while
  // SIGXFSZ is handled again.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  return result;
}

// A patch whose header declares `length` as the length of the file it produces.
std::string with_target_length(std::string patch, std::uint32_t length) {
  // Bytes 16 to 19 (after the 8-byte magic and two 4-byte fields) take the length big-endian: for
  // length 62, bytes 16, 17 and 18 become 0 and byte 19 becomes 62.
  for (int i = 0; i < 4; ++i) patch[16 + i] = static_cast<char>(length >> (24 - 8 * i));
  return patch;
}

TEST_F(ActionsTest, AddCreatesMissingDirectoriesAndTakesTheItemsMode) {
  // The item sits two directories deep in a fresh installation, so execute has to create bin and
  // bin/sub.
  open_archive("", {file_entry("bin/sub/tool", "#!/bin/sh\n", 0750)});
  Action& add = parse_one("add \"bin/sub/tool\"");
  ASSERT_EQ(add.prepare(), 0);
  ASSERT_EQ(execute(add), 0);
  finish(add, kStatusOk);
  EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
            update_test::expected_tree({file_entry("bin/sub/tool", "#!/bin/sh\n", 0750)}));
  std::vector<std::string> lines = log_lines();
  // A successful add logs exactly one line per pass and nothing else.
  EXPECT_EQ(lines, (std::vector<std::string>{"PREPARE ADD bin/sub/tool", "EXECUTE ADD bin/sub/tool",
                                             "FINISH ADD bin/sub/tool"}));
}

TEST_F(ActionsTest, AddOverAnExistingFileKeepsABackupOnlyInPlace) {
  struct Case {
    const char* name;
    bool staged;
    // A failed status makes finish restore the backup instead of deleting it.
    UpdateStatus status;   // of the execute pass, given to finish
    const char* contents;  // of the file after finish
  };
  const Case cases[] = {
      {"in place, update succeeded", false, kStatusOk, "new"},
      {"in place, update failed", false, kStatusWriteError, "old"},
      {"staged", true, kStatusOk, "new"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    set_state(test.staged);
    // The archive is rewritten and reopened for each case.
    open_archive("", {file_entry("a", "new", 0755)});
    write_file(target("a"), "old");
    Action& add = parse_one("add \"a\"");
    ASSERT_EQ(add.prepare(), 0);
    ASSERT_EQ(execute(add), 0);
    EXPECT_EQ(read_optional(target("a")), "new");
    // Only an in-place update moves the old file to a backup; a staged one works on a copy that
    // can be thrown away.
    EXPECT_EQ(read_optional(backup("a")),
              test.staged ? std::nullopt : std::optional<std::string>("old"));
    finish(add, test.status);
    EXPECT_EQ(read_optional(target("a")), test.contents);
    // Finish removes the backup in either direction: deleted on success, renamed back over the new
    // file on failure.
    EXPECT_FALSE(fs::exists(backup("a")));
    // The next case starts with no file at the target.
    fs::remove(target("a"));
  }
}

TEST_F(ActionsTest, FailedUpdateDeletesAnAddedFileThatHadNoPredecessor) {
  open_archive("", {file_entry("dir/new", "new")});
  Action& add = parse_one("add \"dir/new\"");
  ASSERT_EQ(add.prepare(), 0);
  ASSERT_EQ(execute(add), 0);
  finish(add, kStatusWriteError);
  EXPECT_FALSE(fs::exists(install("dir/new")));
  // With no predecessor there is nothing to restore, so finish deletes the new file and the
  // missing backup only produces this log line.
  EXPECT_TRUE(
      has_line(log_lines(), "backup_restore: backup file doesn't exist: dir/new.qel-backup"));
}

TEST_F(ActionsTest, FailedExtractionLeavesTheOldFileInPlace) {
  open_archive("", {file_entry("other", "x")});
  write_file(install("a"), "old");
  Action& add = parse_one("add \"a\"");  // no such item in the archive
  ASSERT_EQ(add.prepare(), 0);
  // The item is missing, so execute fails before the existing file is touched or moved to a
  // backup.
  EXPECT_EQ(execute(add), kStatusReadError);
  finish(add, kStatusReadError);
  EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
            update_test::expected_tree({file_entry("a", "old")}));
}

TEST_F(ActionsTest, FailedUpdateDeletesAPartlyExtractedFile) {
  // The file-size limit stops the extraction after its first block of output.
  std::string big(1 << 20, 'b');
  // Every seventh byte varies, for example index 7 becomes 217 (7 × 31 = 217), so the item is not
  // one repeated byte.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i * 31);
  open_archive("", {file_entry("big", big)});
  Action& add = parse_one("add \"big\"");
  ASSERT_EQ(add.prepare(), 0);

  // 65536 bytes is far below the 1 MiB item, so the extraction's writes fail partway.
  UpdateStatus result = with_file_size_limit(65536, [&] { return execute(add); });

  EXPECT_EQ(result, kStatusExtractWriteFailed);
  // The partly written file stays until finish, which deletes it because the status is a failure.
  EXPECT_TRUE(fs::exists(install("big")));
  finish(add, result);
  EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()), update_test::Tree{});
}

TEST_F(ActionsTest, RemoveFile) {
  struct Case {
    const char* name;
    bool staged;
    UpdateStatus status;  // of the execute pass, given to finish
    bool present_after_finish;
  };
  const Case cases[] = {
      {"in place, update succeeded", false, kStatusOk, false},
      {"in place, update failed", false, kStatusWriteError, true},
      {"staged", true, kStatusOk, false},
      {"staged, update failed", true, kStatusWriteError, false},  // the copy is thrown away
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    set_state(test.staged);
    update_test::make_tree(target(""), {file_entry("d/f", "f", 0444)});
    Action& remove = parse_one("remove \"d/f\"");
    ASSERT_EQ(remove.prepare(), 0);
    // An existing file gives the action a cost of 1; a missing one costs 0.
    EXPECT_EQ(remove.cost, 1);
    ASSERT_EQ(execute(remove), 0);
    EXPECT_FALSE(fs::exists(target("d/f")));
    // An in-place removal moves the file to its backup rather than deleting it, so a failed update
    // can bring it back.
    EXPECT_EQ(fs::exists(backup("d/f")), !test.staged);
    finish(remove, test.status);
    EXPECT_EQ(fs::exists(target("d/f")), test.present_after_finish);
    if (test.present_after_finish) {
      // The restored file keeps its read-only mode.
      EXPECT_EQ(mode_of(target("d/f")), 0444);
    }
    EXPECT_FALSE(fs::exists(backup("d/f")));
    // Clears the directory so the next case starts from the same tree.
    fs::remove_all(target("d"));
  }
}

TEST_F(ActionsTest, RemoveOfAMissingFileIsSkippedSilently) {
  Action& remove = parse_one("remove \"missing\"");
  ASSERT_EQ(remove.prepare(), 0);
  EXPECT_EQ(remove.cost, 0);
  ASSERT_EQ(execute(remove), 0);
  finish(remove, kStatusOk);
  // A file already missing at prepare logs nothing, not even the PREPARE line.
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST_F(ActionsTest, RemoveOfAFileThatVanishedAfterPrepare) {
  write_file(install("f"), "f");
  Action& remove = parse_one("remove \"f\"");
  ASSERT_EQ(remove.prepare(), 0);
  fs::remove(install("f"));
  ASSERT_EQ(execute(remove), 0);
  finish(remove, kStatusOk);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "PREPARE REMOVEFILE f", "EXECUTE REMOVEFILE f",
                             "file cannot be removed because it does not exist; skipping"}));
}

TEST_F(ActionsTest, RemovalsOfTheWrongKind) {
  update_test::make_tree(workspace_.install_dir(), {dir_entry("d"), file_entry("f", "f")});
  struct Case {
    const char* line;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"remove \"d\"", kStatusNotARegularFile, "path present, but not a file: " + install("d")},
      {"rmdir \"f/\"", kStatusNotADirectory, "path present, but not a directory: f"},
  };
  for (const Case& test : cases) {
    // Reopened for each case, because log_lines closes the log.
    log_open(workspace_.patch_dir().c_str(), "update.log");
    EXPECT_EQ(parse_one(test.line).prepare(), test.status) << test.line;
    EXPECT_TRUE(has_line(log_lines(), test.message)) << test.line;
  }
}

TEST_F(ActionsTest, RemovalsNeedWritableDirectories) {
  // The expected failures depend on the permission check refusing, which does not happen for root.
  if (geteuid() == 0) GTEST_SKIP() << "root may write into any directory";
  update_test::make_tree(workspace_.install_dir(), {file_entry("ro/f", "f"), dir_entry("ro/d")});
  // The inner directory is made read-only before its parent and made writable again after it, so
  // the parent is still writable each time its child's mode changes.
  fs::permissions(install("ro/d"), fs::perms(0555));
  fs::permissions(install("ro"), fs::perms(0555));
  EXPECT_EQ(parse_one("remove \"ro/f\"").prepare(), kStatusFileDirNotWritable);
  EXPECT_EQ(parse_one("rmdir \"ro/d/\"").prepare(), kStatusDirNotWritable);
  // Modes are restored so that the workspace can be removed after the test.
  fs::permissions(install("ro"), fs::perms(0755));
  fs::permissions(install("ro/d"), fs::perms(0755));
}

TEST_F(ActionsTest, RemoveDirTakesEffectOnlyInAFinishAfterSuccess) {
  struct Case {
    const char* name;
    bool staged;
    UpdateStatus status;
    bool present_after_finish;
  };
  const Case cases[] = {
      {"in place, update succeeded", false, kStatusOk, false},
      {"in place, update failed", false, kStatusWriteError, true},
      {"staged", true, kStatusOk, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    set_state(test.staged);
    fs::create_directories(target("d/e"));
    Action& rmdir = parse_one("rmdir \"d/e/\"");
    ASSERT_EQ(rmdir.prepare(), 0);
    ASSERT_EQ(execute(rmdir), 0);
    // Execute leaves the directory in place; only a finish with a successful status removes it.
    EXPECT_TRUE(fs::exists(target("d/e")));
    finish(rmdir, test.status);
    EXPECT_EQ(fs::exists(target("d/e")), test.present_after_finish);
    // Only d/e is the action's target, so d is removed here before the next case.
    fs::remove_all(target("d"));
  }
}

TEST_F(ActionsTest, RemoveDirOfADirectoryThatIsNotEmptyIsNotAnError) {
  update_test::make_tree(workspace_.install_dir(), {file_entry("d/left", "l")});
  Action& rmdir = parse_one("rmdir \"d/\"");
  ASSERT_EQ(rmdir.prepare(), 0);
  ASSERT_EQ(execute(rmdir), 0);
  finish(rmdir, kStatusOk);
  EXPECT_TRUE(fs::exists(install("d/left")));
  // A directory that still holds files is left in place, and finish logs the failed removal's
  // result and ENOTEMPTY without failing the update.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "PREPARE REMOVEDIR d/", "EXECUTE REMOVEDIR d/", "FINISH REMOVEDIR d/",
                             "non-fatal error removing directory: d/, rv: -1, err: " +
                                 std::to_string(ENOTEMPTY)}));
}

TEST_F(ActionsTest, RemoveDirOfAMissingOrVanishedDirectory) {
  Action& missing = parse_one("rmdir \"missing/\"");
  ASSERT_EQ(missing.prepare(), 0);
  // A directory already missing at prepare costs 0 and logs nothing, as the log holds only the
  // vanished directory's lines.
  EXPECT_EQ(missing.cost, 0);
  ASSERT_EQ(execute(missing), 0);
  finish(missing, kStatusOk);

  fs::create_directory(install("gone"));
  Action& vanished = parse_one("rmdir \"gone/\"");
  ASSERT_EQ(vanished.prepare(), 0);
  fs::remove(install("gone"));
  ASSERT_EQ(execute(vanished), 0);
  finish(vanished, kStatusOk);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"PREPARE REMOVEDIR gone/", "EXECUTE REMOVEDIR gone/",
                                      "directory no longer exists; skipping"}));
}

TEST_F(ActionsTest, ConditionalActionsDependOnTheTestFileAtPrepareTime) {
  open_archive(
      "", {file_entry("a", "new"), file_entry("a.patch", update_test::make_patch(kOld, kNew))});
  struct Case {
    const char* line;
    bool test_file_present;
    bool changes;
  };
  const Case cases[] = {
      {"add-if \"t\" \"a\"", false, false},
      {"add-if \"t\" \"a\"", true, true},
      {"add-if-not \"t\" \"a\"", true, false},
      {"add-if-not \"t\" \"a\"", false, true},
      {"patch-if \"t\" \"a.patch\" \"a\"", false, false},
      {"patch-if \"t\" \"a.patch\" \"a\"", true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.line) + (test.test_file_present ? " with" : " without"));
    // Reopened for each case because log_lines closed it in the case before.
    log_open(workspace_.patch_dir().c_str(), "update.log");
    write_file(install("a"), kOld);
    if (test.test_file_present) write_file(install("t"), "t");
    Action& action = parse_one(test.line);
    ASSERT_EQ(action.prepare(), 0);
    // Removing the test file after prepare shows that execute and finish do not test it again.
    fs::remove(install("t"));  // only prepare looks at it
    ASSERT_EQ(execute(action), 0);
    finish(action, kStatusOk);
    EXPECT_EQ(read_optional(install("a")),
              test.changes ? (test.line[0] == 'p' ? kNew : "new") : kOld);
    std::vector<std::string> lines = log_lines();
    // A performed action logs its three pass lines and a skipped one logs none.
    EXPECT_EQ(lines.size(), test.changes ? 3u : 0u);
    EXPECT_FALSE(fs::exists(work("updating/0.patch")));
    destroy_actions();
    // The counter and the actions are reset so that the next patch-if case again uses
    // updating/0.patch.
    patch_counter = 0;
  }
}

TEST_F(ActionsTest, PatchRebuildsTheFileWithItsModeKeepingABackupOnlyInPlace) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "in place");
    set_state(staged);
    // The counter numbers temporary patch files, so it is reset to make this case's file
    // updating/0.patch.
    patch_counter = 0;
    open_archive("", {file_entry("p/a.patch", update_test::make_patch(kOld, kNew))});
    write_file(target("a"), kOld, 0750);
    Action& patch = parse_one("patch \"p/a.patch\" \"a\"");
    ASSERT_EQ(patch.prepare(), 0);
    // Prepare extracts the patch into a numbered file in the working directory, and execute
    // removes it once applied.
    EXPECT_TRUE(fs::exists(work("updating/0.patch")));
    ASSERT_EQ(execute(patch), 0);
    EXPECT_FALSE(fs::exists(work("updating/0.patch")));
    EXPECT_EQ(read_optional(target("a")), kNew);
    // The rebuilt file keeps the mode that the old file had.
    EXPECT_EQ(mode_of(target("a")), 0750);
    EXPECT_EQ(read_optional(backup("a")), staged ? std::nullopt : std::optional(kOld));
    finish(patch, kStatusOk);
    EXPECT_FALSE(fs::exists(backup("a")));
    fs::remove(target("a"));
  }
}

TEST_F(ActionsTest, PatchOfAFileItDoesNotFitLeavesTheFileUntouched) {
  std::string changed = kOld;
  // Flipping the low bit of one byte keeps the size, so the size check passes and the CRC check
  // fails: kOld[3] is a space, which becomes '!'.
  changed[3] ^= 1;
  struct Case {
    const char* name;
    std::string contents;
    UpdateStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"wrong size", kOld + "x", kStatusPatchSourceSize,
       "LoadSourceFile: destination file size " + std::to_string(kOld.size() + 1) +
           " does not match expected size " + std::to_string(kOld.size())},
      {"one byte changed", changed, kStatusPatchSourceCrc, ""},
  };
  open_archive("", {file_entry("a.patch", update_test::make_patch(kOld, kNew))});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_open(workspace_.patch_dir().c_str(), "update.log");
    patch_counter = 0;
    write_file(install("a"), test.contents, 0640);
    Action& patch = parse_one("patch \"a.patch\" \"a\"");
    ASSERT_EQ(patch.prepare(), 0);
    EXPECT_EQ(execute(patch), test.status);
    finish(patch, test.status);
    EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
              update_test::expected_tree({file_entry("a", test.contents, 0640)}));
    EXPECT_TRUE(fs::exists(work("updating/0.patch")));  // until the action is destroyed
    destroy_actions();
    EXPECT_FALSE(fs::exists(work("updating/0.patch")));
    std::vector<std::string> lines = log_lines();
    // Both failures end in this line; only the size failure adds the detailed message.
    EXPECT_TRUE(has_line(lines, "LoadSourceFile failed"));
    if (!test.message.empty()) {
      EXPECT_TRUE(has_line(lines, test.message));
    }
  }
}

TEST_F(ActionsTest, PatchOfAMissingFile) {
  open_archive("", {file_entry("a.patch", update_test::make_patch(kOld, kNew))});
  Action& patch = parse_one("patch \"a.patch\" \"a\"");
  ASSERT_EQ(patch.prepare(), 0);
  EXPECT_EQ(execute(patch), kStatusReadError);
  EXPECT_TRUE(
      has_line(log_lines(), "unable to open destination file: a, err: " + std::to_string(ENOENT)));
}

TEST_F(ActionsTest, PatchItemMissingFromTheArchiveFailsPrepare) {
  open_archive("", {file_entry("other", "x")});
  write_file(install("a"), kOld);
  // The patch item is extracted at prepare, so an item missing from the archive fails there.
  EXPECT_EQ(parse_one("patch \"a.patch\" \"a\"").prepare(), kStatusReadError);
}

TEST_F(ActionsTest, PatchesUseNumberedTemporaryFilesInPrepareOrder) {
  open_archive("", {file_entry("a.patch", update_test::make_patch(kOld, kNew)),
                    file_entry("b.patch", update_test::make_patch(kNew, kOld))});
  // A file left by an earlier run takes the number that the second patch will use.
  write_file(work("updating/1.patch"), "left by an earlier run");
  parsed_ = std::make_unique<ParsedManifest>("patch \"a.patch\" \"a\"\npatch \"b.patch\" \"b\"\n");
  ASSERT_EQ(parsed_->status, 0);
  // Each prepare takes the next number, so the head gets 0.patch and the tail gets 1.patch,
  // overwriting the stale file.
  ASSERT_EQ(parsed_->list.head->prepare(), 0);
  EXPECT_TRUE(fs::exists(work("updating/0.patch")));
  ASSERT_EQ(parsed_->list.tail->prepare(), 0);
  EXPECT_NE(read_optional(work("updating/1.patch")), "left by an earlier run");
  // Two prepares have advanced the counter to 2.
  EXPECT_EQ(patch_counter, 2);
  destroy_actions();
  EXPECT_FALSE(fs::exists(work("updating/0.patch")));
  EXPECT_FALSE(fs::exists(work("updating/1.patch")));
}

TEST_F(ActionsTest, PatchThatDoesNotProduceItsDeclaredLengthIsCorruptAndUndone) {
  const std::string patch = update_test::make_patch(kOld, kNew);
  // One byte more and one byte less than the patch really produces.
  const std::uint32_t declared[] = {static_cast<std::uint32_t>(kNew.size() + 1),
                                    static_cast<std::uint32_t>(kNew.size() - 1)};
  for (std::uint32_t length : declared) {
    SCOPED_TRACE(length);
    patch_counter = 0;
    open_archive("", {file_entry("a.patch", with_target_length(patch, length))});
    write_file(install("a"), kOld, 0600);
    Action& action = parse_one("patch \"a.patch\" \"a\"");
    ASSERT_EQ(action.prepare(), 0);
    EXPECT_EQ(execute(action), kStatusCorruptPatch);
    finish(action, kStatusCorruptPatch);
    // The corrupt result is undone by finish, leaving kOld with its 0600 mode.
    EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
              update_test::expected_tree({file_entry("a", kOld, 0600)}));
  }
}

TEST_F(ActionsTest, PatchedFileWhoseBytesCannotBeWrittenFailsAndIsUndone) {
  // A patch that copies 100 bytes from an extra block padded to 64 KiB: the patch file fills
  // whole stream buffers, so none of it is left to write during execute, while the whole new
  // file is still in its stream's buffer when the patch has been applied. Only writing that
  // buffer out meets the file-size limit.
  const std::string output(100, 'n');
  // The header is the 8-byte magic plus nine 4-byte fields, 44 bytes, so the whole patch is
  // exactly 65536 bytes, as asserted below.
  const std::uint32_t extra_length = 65536 - 44;
  std::string patch = "XBDIFF10";
  for (std::uint32_t field :
       {static_cast<std::uint32_t>(kOld.size()),
        patch_crc32(reinterpret_cast<const std::uint8_t*>(kOld.data()), kOld.size()),
        static_cast<std::uint32_t>(output.size()), 12u, 0u, extra_length, 0u,
        static_cast<std::uint32_t>(output.size()), 0u}) {
    // Each field is written big-endian, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) patch += static_cast<char>(field >> shift);
  }
  // The extra block starts with the 100 output bytes and is padded with 'x' up to extra_length.
  patch += output + std::string(extra_length - output.size(), 'x');
  ASSERT_EQ(patch.size(), 65536u);

  open_archive("", {file_entry("a.patch", patch)});
  write_file(install("a"), kOld);
  Action& action = parse_one("patch \"a.patch\" \"a\"");
  ASSERT_EQ(action.prepare(), 0);
  // 50 bytes is below the 100-byte output, so writing out the buffered new file fails.
  UpdateStatus result = with_file_size_limit(50, [&] { return execute(action); });
  EXPECT_EQ(result, kStatusPatchWriteFailed);
  finish(action, result);
  EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
            update_test::expected_tree({file_entry("a", kOld)}));
}

}  // namespace
}  // namespace engine_test
