// The journal that an in-place update leaves is input to the next run, which acts on it only as
// far as the installation bears it out, and the journal outlives everything that it backs:
//   - killed between its clean-up and its final status (the run that updated, or the run that
//     recovered it), the update is finished by the next run, which says "succeeded" without
//     applying the archive again;
//   - a failed flush before the final status ends "failed: 7" with the journal kept, and the next
//     run finishes the update; a failed flush after it changes nothing that was reported;
//   - an interrupted installation copied with cp -a is recovered like the original;
//   - a journal whose paths lead outside (absolute, "..", through a link) is refused with 5
//     before anything changes;
//   - a committed journal copied into an installation that is still the old version does not
//     make the run say "succeeded": the archive is applied;
//   - an uncommitted journal of another installation deletes nothing that the run cannot prove
//     it made: the run ends "failed: 6" and tells the user what to do.
// Each case checks that the installation ends whole, old or new, that "succeeded" is written
// only over the new version, and that nothing outside the installation changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sample_update.hpp"
#include "update_scene.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

constexpr char kUntrustedJournalStart[] =
    "The installation holds the journal of an interrupted update that does not fit it";
constexpr char kAppliedAlready[] = "The interrupted update had already applied this archive";

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

  std::string journal_of(const UpdateScene& scene) const {
    return scene.install_dir() + "/" + kJournalName;
  }

  // A folder beside the installation that no run may change.
  std::string lay_out_outside(const UpdateScene& scene) const {
    const std::string outside = scene.path("outside");
    make_tree(outside, {file_entry("victim.txt", "not the updater's\n"),
                        file_entry("victim.txt.qel-backup", "planted beside it\n"),
                        dir_entry("emptydir")});
    return outside;
  }

  // The run ended "succeeded" over the new version exactly, with nothing of its own left.
  void expect_updated(const UpdateScene& scene, const RunResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(scene.status(), "succeeded\n") << scene.log().value_or("");
    const Tree after = snapshot_tree(scene.install_dir());
    EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
  }

 private:
  mode_t saved_mask_ = 022;
};

// ---- The order at the end of a run

struct StatusKillCase {
  const char* name;
  std::vector<KillPoint> kills;  // in-place runs killed one after the other
};

void PrintTo(const StatusKillCase& kill, std::ostream* out) { *out << kill.name; }

// Writing the final status: the second open of the status file's temporary name (the first one
// writes "applying").
constexpr KillPoint kAtTheFinalStatus = {"AtTheFinalStatus", "open", "patch/update.status.new", 2};

const StatusKillCase kStatusKillCases[] = {
    {"InTheRunThatUpdated", {kAtTheFinalStatus}},
    {"InTheRunThatRecovered", {kAfterTheCommit, kAtTheFinalStatus}},
};

class KilledBeforeTheFinalStatus : public JournalTest,
                                   public ::testing::WithParamInterface<StatusKillCase> {};

TEST_P(KilledBeforeTheFinalStatus, TheNextRunSaysSucceededWithoutApplyingAgain) {
  UpdateScene scene;
  scene.lay_out();
  for (const KillPoint& kill : GetParam().kills) {
    RunResult killed = scene.run_killed(Mode::kInPlace, kill);
    ASSERT_EQ(killed.exit_code, -1) << "not killed at " << kill.call << " " << kill.path << "\n"
                                    << scene.log().value_or("");
    EXPECT_EQ(scene.status(), "applying");
    ASSERT_TRUE(exists(journal_of(scene))) << "the killed run left no journal";
  }

  RunResult rerun = scene.run(Mode::kInPlace);

  expect_updated(scene, rerun);
  const std::string log = scene.log().value_or("");
  EXPECT_NE(log.find(kAppliedAlready), std::string::npos) << log;
  EXPECT_FALSE(has_line_starting(log, "EXECUTE ")) << log;
}

INSTANTIATE_TEST_SUITE_P(EachRun, KilledBeforeTheFinalStatus,
                         ::testing::ValuesIn(kStatusKillCases),
                         [](const ::testing::TestParamInfo<StatusKillCase>& info) {
                           return std::string(info.param.name);
                         });

// The flushes of the installation folder and of its file system that the sample update makes in
// place, one line each ("<call> <path>"), in their order.
std::vector<std::string> installation_flushes() {
  UpdateScene counting;
  counting.lay_out();
  const std::string report = counting.path("flushes");
  RunResult counted = counting.run(
      Mode::kInPlace, shim_env({"FAULT_CALL=sync", "FAULT_ACTION=count",
                                "FAULT_PATH=" + counting.install_dir(), "FAULT_REPORT=" + report}));
  EXPECT_EQ(counted.exit_code, 0) << counted.err;
  std::vector<std::string> flushes;
  std::istringstream lines(read_optional(report).value_or(""));
  for (std::string line; std::getline(lines, line);) flushes.push_back(line);
  return flushes;
}

TEST_F(JournalTest, AFailedFlushBeforeTheFinalStatusKeepsTheJournalForTheNextRun) {
  UpdateScene scene;
  scene.lay_out();
  const std::vector<std::string> flushes = installation_flushes();
  // The final flush is the last flush of the whole file system; the journal's removal after the
  // status only flushes the folder.
  long final_flush = 0;
  for (std::size_t i = 0; i < flushes.size(); ++i) {
    if (flushes[i].starts_with("syncfs ")) final_flush = static_cast<long>(i) + 1;
  }
  ASSERT_GT(final_flush, 0) << "no flush of the file system counted";

  RunResult failed = scene.run(
      Mode::kInPlace, shim_env({"FAULT_CALL=sync", "FAULT_ERRNO=EIO",
                                "FAULT_PATH=" + scene.install_dir(),
                                "FAULT_AT=" + std::to_string(final_flush)}));

  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(scene.status(), "failed: 7\n") << scene.log().value_or("");
  EXPECT_TRUE(exists(journal_of(scene)));

  RunResult rerun = scene.run(Mode::kInPlace);

  expect_updated(scene, rerun);
  EXPECT_NE(scene.log().value_or("").find(kAppliedAlready), std::string::npos);
}

TEST_F(JournalTest, AFailedFlushAfterTheFinalStatusLeavesTheUpdateAsReported) {
  UpdateScene scene;
  scene.lay_out();
  const std::vector<std::string> flushes = installation_flushes();
  ASSERT_FALSE(flushes.empty());
  ASSERT_FALSE(flushes.back().starts_with("syncfs ")) << "the last flush is not the folder's";

  RunResult run = scene.run(
      Mode::kInPlace, shim_env({"FAULT_CALL=sync", "FAULT_ERRNO=EIO",
                                "FAULT_PATH=" + scene.install_dir(),
                                "FAULT_AT=" + std::to_string(flushes.size())}));

  expect_updated(scene, run);
}

// ---- Copies of an interrupted installation

class CopiedWhenInterrupted : public JournalTest,
                              public ::testing::WithParamInterface<KillPoint> {};

TEST_P(CopiedWhenInterrupted, TheCopyIsRecoveredLikeTheOriginal) {
  UpdateScene original;
  original.lay_out();
  ASSERT_EQ(original.run_killed(Mode::kInPlace, GetParam()).exit_code, -1);
  UpdateScene copy;
  write_bytes(copy.patch_dir() + "/update.zek", sample_archive_bytes());
  fs::remove(copy.install_dir());
  RunResult copied = run_program("/bin/cp", {"-a", original.install_dir(), copy.install_dir()});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;

  RunResult rerun = copy.run(Mode::kInPlace);

  expect_updated(copy, rerun);
  EXPECT_TRUE(has_line_starting(copy.log().value_or(""), "Recovering an interrupted update"));
}

INSTANTIATE_TEST_SUITE_P(EitherSideOfTheCommit, CopiedWhenInterrupted,
                         ::testing::Values(kBeforeTheCommit, kAfterTheCommit),
                         kill_point_name);

// ---- Journals whose paths lead outside

// "<inode> <size> <modification time in ns> <mode>" of `path`, as a journal records a file.
std::string recorded_identity(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  const long long modified_ns =
      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
         std::to_string(modified_ns) + " " + std::to_string(info.st_mode);
}

// The header of a journal written in the directory `dir`, as the run writes it.
std::string journal_header(const std::string& dir) {
  struct statx info;
  EXPECT_EQ(statx(AT_FDCWD, dir.c_str(), 0, STATX_INO | STATX_BTIME, &info), 0) << dir;
  const long long born_ns =
      (info.stx_mask & STATX_BTIME) != 0
          ? static_cast<long long>(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec
          : 0;
  return "qel-journal 2 planted " + std::to_string(info.stx_ino) + " " + std::to_string(born_ns);
}

struct OutsideCase {
  const char* name;
  bool link_out;  // "app/out" is a link to the outside folder
  // The journal's records; "OUTSIDE" stands for the outside folder's path and "IDENTITY" for
  // what the journal would have recorded of outside/victim.txt.qel-backup.
  std::vector<std::string> records;
};

void PrintTo(const OutsideCase& outside, std::ostream* out) { *out << outside.name; }

const OutsideCase kOutsideCases[] = {
    {"ParentReferences", false, {"F ../outside/victim.txt", "D ../outside/emptydir"}},
    {"Absolute", false, {"F OUTSIDE/victim.txt", "D OUTSIDE/emptydir"}},
    {"ThroughALink", true, {"F out/victim.txt", "D out/emptydir"}},
    {"ABackupOutside", false, {"B IDENTITY ../outside/victim.txt"}},
    {"ABackupThroughALink", true, {"B IDENTITY out/victim.txt"}},
    {"CommittedThroughALink", true, {"B IDENTITY out/victim.txt", "R out/emptydir", "C"}},
};

class JournalLeadingOutside : public JournalTest,
                              public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(JournalLeadingOutside, IsRefusedBeforeAnythingChanges) {
  const OutsideCase& planted = GetParam();
  UpdateScene scene;
  scene.lay_out();
  const std::string outside = lay_out_outside(scene);
  if (planted.link_out) fs::create_symlink(outside, scene.install_dir() + "/out");
  std::string journal = journal_header(scene.install_dir()) + '\0';
  for (std::string record : planted.records) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"OUTSIDE", outside},
                               {"IDENTITY", recorded_identity(outside + "/victim.txt.qel-backup")}}) {
      if (std::size_t at = record.find(mark); at != std::string::npos) {
        record.replace(at, mark.size(), value);
      }
    }
    journal += record + '\0';
  }
  write_bytes(journal_of(scene), journal);
  const Tree outside_before = snapshot_tree(outside);
  const Tree installation_before = snapshot_tree(scene.install_dir());

  RunResult run = scene.run(Mode::kInPlace);

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(scene.status(), "failed: 5\n") << scene.log().value_or("");
  EXPECT_NE(run.err.find(kUntrustedJournalStart), std::string::npos) << run.err;
  EXPECT_TRUE(snapshot_tree(outside) == outside_before)
      << tree_differences(outside_before, snapshot_tree(outside));
  EXPECT_TRUE(snapshot_tree(scene.install_dir()) == installation_before)
      << tree_differences(installation_before, snapshot_tree(scene.install_dir()));
}

INSTANTIATE_TEST_SUITE_P(EachWayOut, JournalLeadingOutside, ::testing::ValuesIn(kOutsideCases),
                         [](const ::testing::TestParamInfo<OutsideCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Journals of another installation

// The journal of the sample update in an installation of its own, killed at `point`.
std::string foreign_journal(const KillPoint& point) {
  UpdateScene other;
  other.lay_out();
  EXPECT_EQ(other.run_killed(Mode::kInPlace, point).exit_code, -1);
  return read_optional(other.install_dir() + "/" + kJournalName).value_or("");
}

struct ForeignCase {
  const char* name;
  KillPoint kill;            // where the other installation's run was killed
  bool installation_is_new;  // this installation is the new version already, else the old one
  int exit_code;
  const char* status;
};

void PrintTo(const ForeignCase& foreign, std::ostream* out) { *out << foreign.name; }

const ForeignCase kForeignCases[] = {
    // Its new files are there, but nothing proves that its run made them: nothing is deleted.
    {"UncommittedIntoTheNewVersion", kBeforeTheCommit, true, 1, "failed: 6\n"},
    // Nothing that it names is there to delete: the update is applied.
    {"UncommittedIntoTheOldVersion", kBeforeTheCommit, false, 0, "succeeded\n"},
    // The tree is not what it recorded: the update is applied rather than taken as done.
    {"CommittedIntoTheOldVersion", kAfterTheCommit, false, 0, "succeeded\n"},
};

class ForeignJournal : public JournalTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignJournal, DeletesNothingItCannotProveAndNeverFakesSuccess) {
  const ForeignCase& foreign = GetParam();
  const std::string journal = foreign_journal(foreign.kill);
  ASSERT_FALSE(journal.empty());
  UpdateScene scene;
  const Tree installed = foreign.installation_is_new ? sample_new_tree() : sample_old_tree();
  make_tree(scene.install_dir(), installed);
  write_bytes(scene.patch_dir() + "/update.zek", sample_archive_bytes());
  write_bytes(journal_of(scene), journal);

  RunResult run = scene.run(Mode::kInPlace);

  EXPECT_EQ(run.exit_code, foreign.exit_code) << run.err;
  EXPECT_EQ(scene.status(), foreign.status) << scene.log().value_or("");
  const Tree after = without(snapshot_tree(scene.install_dir()), kJournalName);
  if (foreign.exit_code == 0) {
    EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
    EXPECT_FALSE(exists(journal_of(scene)));
  } else {
    EXPECT_TRUE(after == installed) << tree_differences(installed, after);
    EXPECT_TRUE(exists(journal_of(scene))) << "the journal that could not be trusted is gone";
    EXPECT_NE(run.err.find(kUntrustedJournalStart), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(EachState, ForeignJournal, ::testing::ValuesIn(kForeignCases),
                         [](const ::testing::TestParamInfo<ForeignCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace update_test
