// What no run of the updater made is not the updater's to change:
//   - a leftover backup ("X.qel-backup") beside a file X that a failing in-place update does not
//     touch (not named by the update, or named by an action that the run never reached), or
//     with no file X at all, stays as it is, and X stays as it was: a failing run puts back only
//     the backups that it made;
//   - a folder "<install>.bak" that the user made (it lacks the replace request's marker) is never
//     deleted: the replace request ends "pending" and the installation stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sample_update.hpp"
#include "update_scene.hpp"

namespace update_test {
namespace {

enum class Failure { kChangedSourceOfLastPatch, kDiskFullAtLastAdd };

struct LeftoverCase {
  const char* name;
  const char* backup;    // the leftover backup, relative to the installation
  const char* contents;  // its contents
  Failure failure;
  const char* expected_status;
};

void PrintTo(const LeftoverCase& leftover, std::ostream* out) { *out << leftover.name; }

// data/part-7.bin is one of the files that the sample update leaves alone; ghost.txt exists in
// neither version; etc/config is added by the last action, which a run that fails at the patch
// before it never reaches. Both failures come after most actions of the update have run.
const LeftoverCase kLeftoverCases[] = {
    {"BesideAnUntouchedFileWhenAPatchFails", "data/part-7.bin.qel-backup", "an older part 7\n",
     Failure::kChangedSourceOfLastPatch, "failed: 4\n"},
    {"BesideAnUntouchedFileWhenTheDiskIsFull", "data/part-7.bin.qel-backup", "an older part 7\n",
     Failure::kDiskFullAtLastAdd, "failed: 7\n"},
    {"BesideAFileThatTheFailingRunNeverReached", "etc/config.qel-backup", "an older config\n",
     Failure::kChangedSourceOfLastPatch, "failed: 4\n"},
    {"WithoutItsFileWhenAPatchFails", "ghost.txt.qel-backup", "a ghost\n",
     Failure::kChangedSourceOfLastPatch, "failed: 4\n"},
    {"WithoutItsFileWhenTheDiskIsFull", "ghost.txt.qel-backup", "a ghost\n",
     Failure::kDiskFullAtLastAdd, "failed: 7\n"},
};

class ForeignLeftovers : public ::testing::TestWithParam<LeftoverCase> {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

 private:
  mode_t saved_mask_ = 022;
};

TEST_P(ForeignLeftovers, AFailingUpdateLeavesABackupItDidNotMake) {
  const LeftoverCase& leftover = GetParam();
  UpdateScene scene;
  scene.lay_out();
  write_bytes(scene.install_dir() + "/" + leftover.backup, leftover.contents);
  std::vector<std::string> env;
  if (leftover.failure == Failure::kChangedSourceOfLastPatch) {
    // Same size, one byte changed: the patch's source check fails in the execute pass.
    const std::string readme = scene.install_dir() + "/share/doc/readme.txt";
    std::string text = *read_optional(readme);
    text[0] = 'L';
    chmod(readme.c_str(), 0644);
    write_bytes(readme, text);
    chmod(readme.c_str(), 0444);
  } else {
    env = shim_env({"FAULT_CALL=open", "FAULT_PATH=" + scene.install_dir() + "/etc/config",
                    "FAULT_AT=1", "FAULT_ERRNO=ENOSPC"});
  }
  const Tree before = snapshot_tree(scene.install_dir());

  RunResult result = scene.run(Mode::kInPlace, env);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(scene.status(), leftover.expected_status) << scene.log().value_or("");
  const Tree after = snapshot_tree(scene.install_dir());
  EXPECT_TRUE(after == before) << tree_differences(before, after);
}

INSTANTIATE_TEST_SUITE_P(EachLeftover, ForeignLeftovers, ::testing::ValuesIn(kLeftoverCases),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) {
                           return std::string(info.param.name);
                         });

class UserMadeBackupFolder : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

 private:
  mode_t saved_mask_ = 022;
};

TEST_F(UserMadeBackupFolder, SurvivesTheReplaceRequestWhichStaysPending) {
  UpdateScene scene;
  scene.lay_out();
  RunResult staged = scene.run(Mode::kStaged);
  ASSERT_EQ(scene.status(), "applied\n") << staged.err << scene.log().value_or("");
  make_tree(scene.backup_dir(), {file_entry("notes/mine.txt", "the user's own notes\n", 0600),
                                 file_entry("updated/also-mine", "not a staged copy\n")});
  const Tree users = snapshot_tree(scene.backup_dir());
  const Tree staged_copy = subtree(snapshot_tree(scene.install_dir()), "updated");

  RunResult replace = scene.run(Mode::kReplace);

  EXPECT_EQ(replace.exit_code, 1);
  EXPECT_EQ(scene.status(), "pending") << scene.log().value_or("");
  ASSERT_TRUE(exists(scene.backup_dir())) << "the user's folder was deleted";
  const Tree users_after = snapshot_tree(scene.backup_dir());
  EXPECT_TRUE(users_after == users) << tree_differences(users, users_after);
  // The installation as it was; its staged copy may have been dropped with the pending request.
  const Tree after = snapshot_tree(scene.install_dir());
  EXPECT_TRUE(without(after, "updated") == sample_old_tree())
      << tree_differences(sample_old_tree(), without(after, "updated"));
  if (exists(scene.staged_dir())) {
    EXPECT_TRUE(subtree(after, "updated") == staged_copy)
        << tree_differences(staged_copy, subtree(after, "updated"));
  }
}

}  // namespace
}  // namespace update_test
