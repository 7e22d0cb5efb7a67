// Kill tables: the real updater killed (SIGKILL, from the fault shim) right before its k-th call
// that can change the file system, for k spread over every such call of a run, then run again
// as a user would. One table per mode:
//   - an in-place update, run again: it ends "succeeded\n" with the installation exactly the new
//     version (no backup, journal or "updating" folder left), and says that it recovered when the
//     killed run had left a journal;
//   - a staged update, then the replace request: the installation is never touched by the staged
//     run; a copy marked complete is complete; the replace swaps in only a complete copy and
//     otherwise ends "pending" with the installation exactly as it was;
//   - a staged update run again over a complete copy, killed at each removal of the old copy,
//     then the replace request: as above, a copy that still counts as complete is complete;
//   - a replace request, run again: at the kill the installation's path names a complete tree,
//     old or new; the rerun ends "succeeded\n" with the new tree exactly and nothing beside it.
// Where the killed run had already written its final status, the run was over: the tree must
// then be what that status says.
// N, the number of such calls, is learned from a first run that only counts them, so that the
// kill points follow the program as it is, not a guess at its timing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sample_update.hpp"
#include "update_scene.hpp"

namespace update_test {
namespace {

// Every kill point up to this many calls, else this many spread evenly from the first call to
// the last, so that a table stays within a few seconds per mode even under the sanitizers.
constexpr long kMaxKillPoints = 40;

std::vector<long> kill_points(long calls) {
  std::vector<long> points;
  if (calls <= kMaxKillPoints) {
    for (long k = 1; k <= calls; ++k) points.push_back(k);
    return points;
  }
  for (long i = 0; i < kMaxKillPoints; ++i) {
    points.push_back(1 + i * (calls - 1) / (kMaxKillPoints - 1));
  }
  return points;
}

std::string shown(const std::optional<std::string>& text) {
  if (!text) return "(none)";
  std::string result = "\"";
  for (char c : *text) result += c == '\n' ? std::string("\\n") : std::string(1, c);
  return result + "\"";
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// At most `lines` lines of `text`, so that one broken kill point does not drown the others.
std::string clipped(const std::string& text, int lines = 8) {
  std::size_t at = 0;
  for (int line = 0; line < lines && at != std::string::npos; ++line) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos || at >= text.size() ? text : text.substr(0, at) + "  ...\n";
}

// What went wrong at one kill point, one finding a line.
class Findings {
 public:
  void add(const std::string& finding) { text_ += "    " + finding + "\n"; }
  void compare_tree(const std::string& what, const Tree& expected, const Tree& actual) {
    if (actual != expected) add(what + " differs:\n" + clipped(tree_differences(expected, actual)));
  }
  void expect_run(const std::string& what, const RunResult& run, int exit_code,
                  const std::optional<std::string>& status, const std::string& expected_status) {
    if (run.exit_code != exit_code || status != expected_status) {
      add(what + ": exit " + std::to_string(run.exit_code) + ", status " + shown(status) +
          ", expected exit " + std::to_string(exit_code) + " and " + shown(expected_status) +
          (run.err.empty() ? "" : "; stderr: " + first_line(run.err)));
    }
  }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class KillTable : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

  // The calls of kind `call` (as the fault shim names them) below the scene, one line each, made
  // by `mode` run as it stands, which must then succeed.
  std::vector<std::string> count_calls(const UpdateScene& scene, Mode mode, const std::string& call) {
    const std::string report = scene.path("count-report");
    RunResult counted =
        scene.run(mode, shim_env({"FAULT_CALL=" + call, "FAULT_ACTION=count",
                                  "FAULT_PATH=" + scene.root() + "/*", "FAULT_REPORT=" + report}));
    EXPECT_EQ(counted.exit_code, 0)
        << mode_name(mode) << " without a kill: " << counted.err << scene.log().value_or("");
    std::vector<std::string> calls;
    std::istringstream lines(read_optional(report).value_or(""));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

  // Runs `mode` killed right before its k-th call of kind `call`; the call it died at, or "(ran
  // to its end)".
  std::string run_killed(const UpdateScene& scene, Mode mode, const std::string& call, long k) {
    const std::string report = scene.path("kill-report");
    RunResult killed = scene.run(
        mode,
        shim_env({"FAULT_CALL=" + call, "FAULT_ACTION=kill", "FAULT_PATH=" + scene.root() + "/*",
                  "FAULT_AT=" + std::to_string(k), "FAULT_REPORT=" + report}));
    std::optional<std::string> hit = read_optional(report);
    if (killed.exit_code != -1 || !hit)
      return "(ran to its end, exit " + std::to_string(killed.exit_code) + ")";
    std::string where = first_line(*hit);
    const std::string root = scene.root() + "/";
    for (std::size_t at = where.find(root); at != std::string::npos; at = where.find(root)) {
      where.erase(at, root.size());
    }
    return where;
  }

  // Runs `check` at every kill point of `mode`, before calls of kind `call` (by default every
  // call that can change the file system), and reports the points that failed together.
  template <typename Prepare, typename Check>
  void run_table(Mode mode, Prepare prepare, Check check, const std::string& call = "change") {
    std::vector<std::string> calls;
    {
      UpdateScene scene;
      prepare(scene);
      calls = count_calls(scene, mode, call);
    }
    ASSERT_GT(calls.size(), 0u) << "the shim counted no call of the " << mode_name(mode);
    std::string failures;
    int failed = 0;
    const std::vector<long> points = kill_points(static_cast<long>(calls.size()));
    for (long k : points) {
      UpdateScene scene;
      prepare(scene);
      const std::string where = run_killed(scene, mode, call, k);
      Findings findings;
      check(scene, findings);
      if (!findings.empty()) {
        ++failed;
        failures += "  kill before call " + std::to_string(k) + " of " +
                    std::to_string(calls.size()) + " (" + where + "):\n" + findings.text();
      }
    }
    EXPECT_EQ(failed, 0) << failed << " of " << points.size() << " kill points of the "
                         << mode_name(mode) << " failed:\n"
                         << failures;
  }

 private:
  mode_t saved_mask_ = 022;
};

// After an in-place update was killed: a run that had reported success left the new tree, and
// the next run, whatever the killed one left, ends with the new tree and "succeeded", telling of
// the recovery of any journal left, and never applies an archive a second time.
void check_in_place_then_rerun(const UpdateScene& scene, Findings& findings) {
  const Tree new_tree = sample_new_tree();
  const std::string journal = scene.install_dir() + "/" + kJournalName;
  const bool journal_at_kill = exists(journal);
  const std::optional<std::string> status_at_kill = scene.status();
  if (status_at_kill && *status_at_kill != "applying" && *status_at_kill != "succeeded\n") {
    findings.add("status file at the kill: " + shown(status_at_kill));
  }
  if (status_at_kill == "succeeded\n") {
    // The run had reported success: the tree is new whatever clean-up was still to come.
    findings.compare_tree("the installation that the killed run reported as updated", new_tree,
                          without(snapshot_tree(scene.install_dir()), kJournalName));
    if (!journal_at_kill) return;
  }

  RunResult rerun = scene.run(Mode::kInPlace);

  const std::string log = scene.log().value_or("");
  findings.expect_run("the run after the kill", rerun, 0, scene.status(), "succeeded\n");
  findings.compare_tree("the installation after the rerun", new_tree,
                        snapshot_tree(scene.install_dir()));
  if (journal_at_kill && !has_line_starting(log, "Recovering an interrupted update")) {
    findings.add("the killed run left a journal, but the rerun's log tells of no recovery");
  }
  if (log.find("The interrupted update had already applied this archive") != std::string::npos &&
      has_line_starting(log, "EXECUTE ")) {
    findings.add("the rerun says the archive was applied already, yet applied it again");
  }
}

TEST_F(KillTable, InPlaceUpdateKilledAnywhereIsCompletedByTheNextRun) {
  run_table(
      Mode::kInPlace, [](const UpdateScene& scene) { scene.lay_out(); }, check_in_place_then_rerun);
}

// The run's items are decoded ahead on the other CPUs while the actions run: a kill at any read
// of the archive, by whichever thread, falls while items wait decoded in memory or are being
// decoded, and the next run completes the update all the same.
TEST_F(KillTable, InPlaceUpdateKilledWhileItsItemsAreDecodedAheadIsCompletedByTheNextRun) {
  run_table(
      Mode::kInPlace, [](const UpdateScene& scene) { scene.lay_out(); }, check_in_place_then_rerun,
      "pread");
}

// After a staged update was killed: the installation was never touched, a copy marked complete
// is the new version exactly, and the replace request swaps in only such a copy; otherwise it
// ends "pending" with the installation as it was.
void check_staged_copy_then_replace(const UpdateScene& scene, Findings& findings) {
  const Tree old_tree = sample_old_tree();
  const Tree new_tree = sample_new_tree();
  const std::optional<std::string> status_at_kill = scene.status();
  if (status_at_kill && *status_at_kill != "applying" && *status_at_kill != "applied\n") {
    findings.add("status file at the kill: " + shown(status_at_kill));
  }
  const Tree at_kill = snapshot_tree(scene.install_dir());
  findings.compare_tree("the installation beside the staged copy at the kill", old_tree,
                        without(at_kill, "updated"));
  const bool complete = exists(scene.staged_dir() + "/" + kStagedCompleteName);
  if (complete) {
    findings.compare_tree("the staged copy marked complete", new_tree,
                          without(subtree(at_kill, "updated"), kStagedCompleteName));
  } else if (status_at_kill == "applied\n") {
    findings.add("the staged update reported \"applied\" without marking its copy complete");
  }

  RunResult replace = scene.run(Mode::kReplace);

  if (complete) {
    findings.expect_run("the replace request of a complete copy", replace, 0, scene.status(),
                        "succeeded\n");
    findings.compare_tree("the installation after the replace", new_tree,
                          snapshot_tree(scene.install_dir()));
  } else {
    findings.expect_run("the replace request of an unfinished copy", replace, 1, scene.status(),
                        "pending");
    findings.compare_tree("the installation after the refused replace", old_tree,
                          snapshot_tree(scene.install_dir()));
  }
  if (exists(scene.backup_dir())) findings.add("\"app.bak\" is left after the replace");
}

TEST_F(KillTable, StagedUpdateKilledAnywhereLeavesTheReplacePendingUnlessTheCopyIsComplete) {
  run_table(
      Mode::kStaged, [](const UpdateScene& scene) { scene.lay_out(); },
      check_staged_copy_then_replace);
}

// A staged update run again over a complete copy clears the old copy first: killed at any of
// its removals, it must never leave a part of a copy that still counts as complete.
TEST_F(KillTable, StagedUpdateRunAgainKilledWhileItClearsTheOldCopyLeavesNoPartialCompleteCopy) {
  run_table(
      Mode::kStaged,
      [](const UpdateScene& scene) {
        scene.lay_out();
        RunResult staged = scene.run(Mode::kStaged);
        ASSERT_EQ(scene.status(), "applied\n") << staged.err << scene.log().value_or("");
      },
      check_staged_copy_then_replace, "unlink");
}

TEST_F(KillTable, ReplaceRequestKilledAnywhereLeavesACompleteTreeAndIsFinishedByTheNextRun) {
  const Tree old_tree = sample_old_tree();
  // The replace carries the log that the installation wrote while the copy waited over to the
  // new tree.
  const std::string kWaitingLog = "log of the staged run\n";
  Tree new_tree = without(sample_new_tree(), "updates/last-update.log");
  const Tree new_tree_without_log = new_tree;
  new_tree.push_back(file_entry("updates/last-update.log", kWaitingLog));
  new_tree = expected_tree(new_tree);
  Tree staged_copy = sample_new_tree();  // the copy as staged, marker aside
  Tree before_replace = old_tree;
  before_replace = without(before_replace, "updates/last-update.log");
  before_replace.push_back(file_entry("updates/last-update.log", kWaitingLog));
  before_replace = expected_tree(before_replace);

  run_table(
      Mode::kReplace,
      [&](const UpdateScene& scene) {
        scene.lay_out();
        RunResult staged = scene.run(Mode::kStaged);
        ASSERT_EQ(scene.status(), "applied\n") << staged.err << scene.log().value_or("");
        write_bytes(scene.install_dir() + "/updates/last-update.log", kWaitingLog);
      },
      [&](const UpdateScene& scene, Findings& findings) {
        const std::optional<std::string> status_at_kill = scene.status();
        const bool replace_marker_at_kill = exists(scene.backup_dir() + "/" + kReplaceMarkerName);
        if (!exists(scene.install_dir())) {
          findings.add("no installation at its path at the kill");
        } else {
          const Tree at_kill = snapshot_tree(scene.install_dir());
          // The old tree, with the staged copy inside or already moved aside.
          const bool old_whole =
              without(at_kill, "updated") == before_replace &&
              (!exists(scene.staged_dir()) ||
               without(subtree(at_kill, "updated"), kStagedCompleteName) == staged_copy);
          // The new tree, its marker and the log still to be carried over aside.
          const bool new_whole = without(without(at_kill, kStagedCompleteName),
                                         "updates/last-update.log") == new_tree_without_log;
          if (!old_whole && !new_whole) {
            findings.add("the installation's path names neither the old tree nor the new one:\n" +
                         clipped(tree_differences(new_tree, at_kill)));
          }
          if (status_at_kill == "succeeded\n") {
            findings.compare_tree("the installation that the killed run reported as replaced",
                                  new_tree, at_kill);
            // The emptied, marked "app.bak" outlives the status, so that a run killed before
            // the status knows that its swap was made; the next run removes it.
            if (!exists(scene.backup_dir())) return;
            if (!replace_marker_at_kill) {
              findings.add("\"app.bak\" without its marker is left by a replace that reported success");
              return;
            }
          }
        }

        RunResult rerun = scene.run(Mode::kReplace);

        findings.expect_run("the replace request after the kill", rerun, 0, scene.status(),
                            "succeeded\n");
        if (exists(scene.install_dir())) {
          findings.compare_tree("the installation after the rerun", new_tree,
                                snapshot_tree(scene.install_dir()));
        } else {
          findings.add("no installation at its path after the rerun");
        }
        if (exists(scene.backup_dir())) findings.add("\"app.bak\" is left after the rerun");
        if (replace_marker_at_kill &&
            !has_line_starting(scene.log().value_or(""),
                               "Recovering an interrupted replace request")) {
          findings.add(
              "the killed replace left its marker, but the rerun's log tells of no "
              "recovery");
        }
      });
}

}  // namespace
}  // namespace update_test
