// The staged update and the replace request end to end: the updated copy is built beside the
// untouched installation, then swapped in; a swap without a copy leaves the installation as it
// was and the update pending.
#include <filesystem>
#include <string>
#include <vector>

#include "updater_test.hpp"

namespace update_test {
namespace {

// The two contents differ in their words and the trailing "!", so a patch from one to the other is
// not empty.
const std::string kOldLibrary = "old library bytes, repeated; old library bytes, repeated\n";
const std::string kNewLibrary = "new library bytes, repeated; new library bytes, repeated!\n";

// Stages into "updated" inside the installation. The fourth argument selects the mode: "-1" for a
// staged update and "0/replace" for a replace request, as in UpdateScene::args.
class StagedTest : public UpdaterTest {
 protected:
  std::string staging_dir() const { return ws_.install_dir() + "/updated"; }

  RunResult run_staged() const {
    return run_updater({ws_.patch_dir(), ws_.install_dir(), staging_dir(), "-1"});
  }
  RunResult run_replace() const {
    return run_updater({ws_.patch_dir(), ws_.install_dir(), staging_dir(), "0/replace"});
  }

  // The "Performing" line comes before log_header's lines. The three moves follow: the
  // installation goes to install.bak, then the staged copy, which sat inside the installation and
  // moved with it to install.bak/updated, goes back to the installation's path.
  std::vector<std::string> replace_log_start() const {
    std::vector<std::string> log = log_header(staging_dir());
    log.insert(log.begin(), "Performing a replace request");
    const std::string install = ws_.install_dir();
    log.insert(log.end(),
               {"Begin moving destDir (" + install + ") to tmpDir (" + install + ".bak)",
                "rename_file: proceeding to rename the directory",
                "Begin moving newDir (" + install + ".bak/updated) to destDir (" + install + ")"});
    return log;
  }

  // The log of a replace request that first recovers one interrupted after its swap.
  std::vector<std::string> recovered_replace_log_start() const {
    // end() - 3 points at the first of the three move lines that replace_log_start always appends,
    // so the recovery lines fall between the header and the first move.
    std::vector<std::string> log = replace_log_start();
    const auto first_move = log.end() - 3;
    log.insert(first_move, {"Recovering an interrupted replace request: " + ws_.install_dir() + ".bak",
                            "Now, remove the tmpDir"});
    return log;
  }
};

// Entries with `prefix` put before their paths.
Tree under(const std::string& prefix, Tree entries) {
  // Takes the tree by value and returns it with each path prefixed, e.g. "updated/" + "bin/tool".
  for (TreeEntry& entry : entries) entry.path = prefix + entry.path;
  return entries;
}

TEST_F(StagedTest, StagedUpdateThenReplaceRequestSwapsTheUpdatedCopyIn) {
  // Entries that the manifest never names, expected unchanged in both the installation and the
  // copy.
  const Tree kept = {file_entry("readonly.txt", "read only\n", 0444),
                     symlink_entry("lib/libcore.so.1", "libcore.so"),
                     file_entry("updates/1/note", "kept\n")};
  // UPDATED/stale stays in the installation, because the case-sensitive filter below drops only
  // paths starting with "updated". Neither it nor updates/0 appears in the expected copy.
  Tree install = {file_entry("bin/tool", "#!/bin/sh\necho old\n", 0755),
                  file_entry("lib/libcore.so", kOldLibrary, 0755), file_entry("gone.txt", "gone\n"),
                  file_entry("updates/last-update.log", "previous run\n"),
                  // Never copied: the download area and the staging directory, in any case.
                  file_entry("updates/0/update.zek", "pending download\n"),
                  file_entry("UPDATED/stale", "stale\n"),
                  // Left by an earlier attempt; the staged update starts afresh.
                  file_entry("updated/leftover", "leftover\n")};
  install.insert(install.end(), kept.begin(), kept.end());
  make_tree(ws_.install_dir(), install);
  ws_.write_archive(
      "patch \"lib.patch\" \"lib/libcore.so\"\nadd \"bin/tool\"\nremove \"gone.txt\"\n"
      "add \"new.txt\"\n",
      {file_entry("lib.patch", make_patch(kOldLibrary, kNewLibrary)),
       file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755), file_entry("new.txt", "new\n")});
  // The copy is the installation after the manifest: patched, added and removed, with the
  // last-update log copied along.
  Tree updated = {file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755),
                  file_entry("lib/libcore.so", kNewLibrary, 0755), file_entry("new.txt", "new\n"),
                  file_entry("updates/last-update.log", "previous run\n")};
  updated.insert(updated.end(), kept.begin(), kept.end());
  // The expectation is taken before the run. Everything under "updated" is dropped, the leftover
  // included, because staging starts afresh; the expected copy then goes in its place.
  Tree installed_after_staging = snapshot_tree(ws_.install_dir());
  std::erase_if(installed_after_staging,
                [](const TreeEntry& entry) { return entry.path.starts_with("updated"); });
  for (const TreeEntry& entry : under("updated/", updated)) {
    installed_after_staging.push_back(entry);
  }
  // The copy is marked complete, its very last step.
  installed_after_staging.push_back(file_entry("updated/.qel-staged-complete", ""));

  RunResult staged = run_staged();

  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  // A staged run ends "applied"; only the replace that follows reports "succeeded".
  EXPECT_EQ(ws_.status(), "applied\n");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), expected_tree(installed_after_staging))
      << "the installation is unchanged, read-only files included, beside the updated copy";
  // The manifest has no type line, so no UPDATE TYPE line is expected. Each pass lists the four
  // actions in manifest order.
  std::vector<std::string> log = log_header(staging_dir());
  log.insert(log.begin(), "Performing a staged update");
  for (const char* pass : {"PREPARE", "EXECUTE", "FINISH"}) {
    const std::string p = pass;
    log.insert(log.end(), {p + " PATCH lib/libcore.so", p + " ADD bin/tool",
                           p + " REMOVEFILE gone.txt", p + " ADD new.txt"});
  }
  // The log ends with what the status file says.
  log.insert(log.end(), {"applied", "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));

  // The program writes its log while the copy waits; an earlier replace request was interrupted
  // while it removed the old tree after its swap, and left its marked folder.
  write_bytes(ws_.install_dir() + "/updates/last-update.log", "log of the staged run\n");
  // The .qel-replace marker makes the replace treat install.bak as a run interrupted after its
  // swap, so it removes that folder before its own first move.
  make_tree(ws_.install_dir() + ".bak",
            {file_entry(".qel-replace", ""), file_entry("updated/junk", "junk\n")});

  // The directories of the earlier staged run are reused, since staging_dir() is the same.
  RunResult replaced = run_replace();

  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(ws_.status(), "succeeded\n");
  // The copy held "previous run", but the installation after the swap has the log written while
  // the copy waited.
  std::erase_if(updated, [](const TreeEntry& e) { return e.path == "updates/last-update.log"; });
  updated.push_back(file_entry("updates/last-update.log", "log of the staged run\n"));
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), expected_tree(updated));
  EXPECT_FALSE(std::filesystem::exists(ws_.install_dir() + ".bak"));
  // The second "Now, remove the tmpDir" is for this run's own backup, which is why install.bak is
  // gone afterwards.
  log = recovered_replace_log_start();
  log.insert(log.end(), {"Now, remove the tmpDir", "succeeded", "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// With no complete copy, the run exits 1, writes "pending" without a trailing newline, leaves the
// installation and its link as they were, and creates no install.bak.
TEST_F(StagedTest, ReplaceRequestWithoutUpdatedCopyStaysPending) {
  make_tree(ws_.install_dir(),
            {file_entry("bin/tool", "#!/bin/sh\n", 0755), symlink_entry("tool-link", "bin/tool")});
  const Tree before = snapshot_tree(ws_.install_dir());

  RunResult result = run_replace();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), "pending");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), before);
  EXPECT_FALSE(std::filesystem::exists(ws_.install_dir() + ".bak"));
  std::vector<std::string> log = log_header(staging_dir());
  log.insert(log.begin(), "Performing a replace request");
  log.insert(log.end(), {"replace_install: the staged copy is missing or not complete: " +
                             staging_dir(),
                         "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// The manifest adds an item that the archive lacks, which fails the execute pass with status 6.
TEST_F(StagedTest, FailedStagedUpdateRemovesTheCopyAndLeavesTheInstallation) {
  make_tree(ws_.install_dir(), {file_entry("a.txt", "a\n"), file_entry("updated/leftover", "x\n")});
  ws_.write_archive("add \"missing.txt\"\n", {file_entry("other.txt", "other\n")});
  Tree expected = snapshot_tree(ws_.install_dir());
  // The installation is expected with nothing under "updated": the leftover is gone and the failed
  // copy is not kept.
  std::erase_if(expected, [](const TreeEntry& e) { return e.path.starts_with("updated"); });

  RunResult result = run_staged();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), "failed: 6\n");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), expected);
  std::vector<std::string> log = log_header(staging_dir());
  log.insert(log.begin(), "Performing a staged update");
  log.insert(log.end(),
             {"PREPARE ADD missing.txt", "EXECUTE ADD missing.txt", "### execution failed",
              "FINISH ADD missing.txt", "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// Only the installation and the directories holding it are refused as staging directories.
TEST_F(StagedTest, StagesIntoASiblingWhoseNameIsAPrefixOfTheInstallation) {
  // ws_.path("ap") is beside the installation and its name is a string prefix of it. A refusal
  // that compared plain string prefixes would wrongly reject it.
  make_tree(ws_.install_dir(), {file_entry("a.txt", "a\n")});
  ws_.write_archive("add \"b.txt\"\n", {file_entry("b.txt", "b\n")});
  const std::string sibling = ws_.path("ap");

  RunResult result = run_updater({ws_.patch_dir(), ws_.install_dir(), sibling, "-1"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ws_.status(), "applied\n");
  // The copy in the sibling holds the old file, the added file and the completion marker, and the
  // installation keeps only its own file.
  EXPECT_EQ(snapshot_tree(sibling),
            expected_tree({file_entry("a.txt", "a\n"), file_entry("b.txt", "b\n"),
                           file_entry(".qel-staged-complete", "")}));
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), expected_tree({file_entry("a.txt", "a\n")}));
}

}  // namespace
}  // namespace update_test
