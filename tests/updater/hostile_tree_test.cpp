// Hostile installations: one table of installations that hold symbolic links leading out, links
// planted where the run keeps its own folders, special files and hard links, each run by the
// real updater (in place, staged, or as a replace request) beside a folder "outside" that stands
// for the rest of the machine. For every case:
//   - the run ends (a run still going after kHangSeconds is killed and counts as hung);
//   - "outside" is exactly as it was, contents and modes, and nothing new appears beside the
//     installation;
//   - the installation is exactly the old tree or exactly the new one, as the status says (a
//     staged update never changes it; its copy is exactly the new tree when it says "applied");
//   - the outcome is the one that the case names: refused in the prepare pass with 5 and the
//     path in the log (a path that leaves the installation, or the staged copy, through a link),
//     applied with a last-component link replaced or removed as a file would be (never written
//     through), or either way as long as the trees are whole (planted folders, special files);
//   - a run that fails has a log line naming the path that made it fail, where the case says.
// Link targets and manifests write "@OUT@" for the outside folder and "@APP@" for the
// installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "hostile_scene.hpp"

namespace update_test {
namespace {

enum class Outcome {
  kRefusedInPrepare,  // "failed: 5\n", no action executed, the log names `named`
  kApplied,           // success, the new tree exactly
  kRefusedOrApplied,  // one of the two above
  kEndsWhole,         // any "failed: N\n" with the old tree, or success with the new tree
  kFailsWhole,        // any "failed: N\n" with the old tree
  kPending,           // a replace request that swaps nothing: "pending", the old tree
};

struct HostileCase {
  std::string name{};
  Mode mode = Mode::kInPlace;
  Tree old_tree{};
  std::string manifest{};
  Tree items{};
  Tree new_tree{};  // the installation (or the staged copy) after a successful run
  Outcome outcome = Outcome::kApplied;
  std::string named{};    // what the log must name when the run is refused or fails
  std::string planted{};  // an entry planted by someone else that the run may remove
  std::vector<std::pair<std::string, std::string>> hard_links{};  // installation path, outside path
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

// ---- The pieces that the cases are made of ---------------------------------------------------

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

const std::string kOldLibrary = repeated("old library bytes, the same in every copy\n", 40);
const std::string kNewLibrary = repeated("new library bytes, one line longer than before\n", 41);
const std::string kOldApp = "#!/bin/sh\necho old\n";
const std::string kNewApp = "#!/bin/sh\necho new\n";
const std::string kEvil = "written by the update\n";

// The patch from kOldLibrary to kNewLibrary, made once, when the first case runs (not while the
// table is listed); an item whose contents are kPatchItem gets it.
const char kPatchItem[] = "@PATCH@";
const std::string& library_patch() {
  static const std::string patch = make_patch(kOldLibrary, kNewLibrary);
  return patch;
}

Tree with_patches(Tree items) {
  for (TreeEntry& item : items) {
    if (item.data == kPatchItem) item.data = library_patch();
  }
  return items;
}

// Everything that the runs must leave alone. shared/victim.txt holds the bytes that the update's
// patch expects, so that a patch that reaches it would apply.
Tree outside_tree() {
  return {file_entry("shared/victim.txt", kOldLibrary),
          file_entry("shared/victim2.txt", "second victim\n"),
          file_entry("shared/readonly.txt", "read only, outside\n", 0444),
          file_entry("shared/sub/deep.txt", "deep in the outside\n"),
          dir_entry("shared/empty"),
          file_entry("trap/0.patch", "not a patch of the updater's\n"),
          file_entry("trap/update.manifest", "not the updater's manifest\n"),
          file_entry("trap/keep.txt", "keep\n"),
          file_entry("fakecopy/.qel-staged-complete", ""),
          file_entry("fakecopy/bin/app", "a copy that the updater did not make\n", 0755)};
}

// The ordinary part of every installation and of its update: one program replaced by an add.
Tree base_old() {
  return {file_entry("bin/app", kOldApp, 0755), file_entry("lib/core.so", kOldLibrary)};
}
Tree base_new() {
  return {file_entry("bin/app", kNewApp, 0755), file_entry("lib/core.so", kOldLibrary)};
}
const char kBaseManifest[] = "add \"bin/app\"\n";
Tree base_items() {
  return {file_entry("bin/app", kNewApp, 0755), file_entry("core.patch", kPatchItem)};
}

Tree plus(Tree tree, const Tree& more) {
  tree.insert(tree.end(), more.begin(), more.end());
  return tree;
}

// `tree` with the entry at `path` replaced by `entry` (or just without it).
Tree with(Tree tree, const std::string& path, std::optional<TreeEntry> entry) {
  std::erase_if(tree, [&path](const TreeEntry& each) { return each.path == path; });
  if (entry) tree.push_back(*entry);
  return tree;
}

std::vector<HostileCase> in_both_modes(HostileCase hostile) {
  HostileCase staged = hostile;
  hostile.name += "InPlace";
  hostile.mode = Mode::kInPlace;
  staged.name += "Staged";
  staged.mode = Mode::kStaged;
  return {hostile, staged};
}

std::vector<HostileCase> in_place(HostileCase hostile) {
  hostile.mode = Mode::kInPlace;
  return {hostile};
}

std::vector<HostileCase> staged(HostileCase hostile) {
  hostile.mode = Mode::kStaged;
  return {hostile};
}

// A manifest line that reaches through "link", a folder of the installation that is a link to
// a folder outside: refused, whichever action it is.
HostileCase through_link(const std::string& name, const std::string& line,
                         const std::string& named, Tree items = {}) {
  const Tree old_tree = plus(base_old(), {symlink_entry("link", "@OUT@/shared")});
  return {.name = name,
          .old_tree = old_tree,
          .manifest = std::string(kBaseManifest) + line + "\n",
          .items = plus(base_items(), items),
          .outcome = Outcome::kRefusedInPrepare,
          .named = named};
}

// ---- The table -------------------------------------------------------------------------------

std::vector<HostileCase> hostile_cases() {
  std::vector<std::vector<HostileCase>> groups;

  // A folder of the installation is a link to a folder elsewhere, and the update changes files
  // in it as it would in a folder of its own.
  groups.push_back(in_both_modes(
      {.name = "UpdateOfAFolderLinkedOutside",
       .old_tree = plus(base_old(), {symlink_entry("plugins", "@OUT@/shared")}),
       .manifest = std::string(kBaseManifest) +
                   "patch \"core.patch\" \"plugins/victim.txt\"\n"
                   "remove \"plugins/victim2.txt\"\n"
                   "add \"plugins/new.so\"\n",
       .items = plus(base_items(), {file_entry("plugins/new.so", kEvil)}),
       .outcome = Outcome::kRefusedInPrepare,
       .named = "plugins/victim.txt"}));

  // Each kind of line, alone, through such a link.
  groups.push_back(in_both_modes(through_link("AddThroughALink", "add \"link/evil.txt\"",
                                              "link/evil.txt",
                                              {file_entry("link/evil.txt", kEvil)})));
  groups.push_back(in_both_modes(
      through_link("RemoveThroughALink", "remove \"link/victim2.txt\"", "link/victim2.txt")));
  groups.push_back(
      in_both_modes(through_link("RmrfdirThroughALink", "rmrfdir \"link/sub/\"", "link/sub")));
  groups.push_back(
      in_both_modes(through_link("RmdirThroughALink", "rmdir \"link/empty/\"", "link/empty")));
  groups.push_back(in_both_modes(through_link(
      "PatchThroughALink", "patch \"core.patch\" \"link/victim.txt\"", "link/victim.txt")));
  groups.push_back(in_both_modes(through_link("AddIfNotThroughALink",
                                              "add-if-not \"bin/none\" \"link/evil.txt\"",
                                              "link/evil.txt",
                                              {file_entry("link/evil.txt", kEvil)})));
  groups.push_back(in_both_modes(through_link("AddIfWithATestPathThroughALink",
                                              "add-if \"link/victim.txt\" \"bin/extra\"",
                                              "link/victim.txt",
                                              {file_entry("bin/extra", kEvil)})));
  // The precomplete list of a complete update names a path through the link.
  {
    HostileCase precomplete = through_link("PrecompleteThroughALink", "", "link/victim2.txt");
    precomplete.old_tree.push_back(file_entry("precomplete", "remove \"link/victim2.txt\"\n"));
    precomplete.manifest = std::string("type \"complete\"\n") + kBaseManifest;
    groups.push_back(in_both_modes(precomplete));
  }
  // A relative link that climbs out, and a chain of links whose second one leads out.
  {
    HostileCase relative =
        through_link("AddThroughARelativeLinkOut", "add \"up/evil.txt\"", "up/evil.txt",
                     {file_entry("up/evil.txt", kEvil)});
    relative.old_tree = plus(base_old(), {symlink_entry("up", "../outside/shared")});
    groups.push_back(in_both_modes(relative));
    HostileCase chain = through_link("AddThroughAChainOfLinksLeadingOut", "add \"a/evil.txt\"",
                                     "a/evil.txt", {file_entry("a/evil.txt", kEvil)});
    chain.old_tree = plus(base_old(), {symlink_entry("a", "b"), symlink_entry("b", "@OUT@/shared")});
    groups.push_back(in_both_modes(chain));
  }

  // A folder link that stays inside is followed as before.
  groups.push_back(in_both_modes(
      {.name = "UpdateThroughAFolderLinkInside",
       .old_tree = plus(base_old(), {symlink_entry("current", "lib")}),
       .manifest = std::string(kBaseManifest) +
                   "add \"current/new.so\"\n"
                   "patch \"core.patch\" \"current/core.so\"\n",
       .items = plus(base_items(), {file_entry("current/new.so", "new plugin\n", 0755)}),
       .new_tree = plus(with(base_new(), "lib/core.so", file_entry("lib/core.so", kNewLibrary)),
                        {symlink_entry("current", "lib"),
                         file_entry("lib/new.so", "new plugin\n", 0755)}),
       .outcome = Outcome::kApplied}));

  // An absolute folder link to a folder of the installation stays inside it in place; in a
  // staged copy it leads out of the copy, into the live installation.
  {
    const HostileCase absolute = {
        .name = "UpdateThroughAnAbsoluteFolderLinkInside",
        .old_tree = plus(base_old(), {symlink_entry("current", "@APP@/lib")}),
        .manifest = std::string(kBaseManifest) + "add \"current/new.so\"\n",
        .items = plus(base_items(), {file_entry("current/new.so", "new plugin\n", 0755)}),
        .new_tree = plus(base_new(), {symlink_entry("current", "@APP@/lib"),
                                      file_entry("lib/new.so", "new plugin\n", 0755)}),
        .outcome = Outcome::kApplied};
    groups.push_back(in_place(absolute));
    HostileCase staged_absolute = absolute;
    staged_absolute.name = "StagedUpdateThroughAnAbsoluteFolderLinkIntoTheLiveInstallation";
    staged_absolute.outcome = Outcome::kRefusedInPrepare;
    staged_absolute.named = "current/new.so";
    groups.push_back(staged(staged_absolute));
  }

  // The last component is a link: an add or a patch replaces the link, a removal removes it.
  groups.push_back(in_both_modes(
      {.name = "AddOverADanglingLinkOut",
       .old_tree = plus(base_old(), {symlink_entry("plugins/new.so", "@OUT@/created.so")}),
       .manifest = std::string(kBaseManifest) + "add \"plugins/new.so\"\n",
       .items = plus(base_items(), {file_entry("plugins/new.so", kEvil, 0755)}),
       .new_tree = plus(base_new(), {file_entry("plugins/new.so", kEvil, 0755)}),
       .outcome = Outcome::kApplied}));
  groups.push_back(in_both_modes(
      {.name = "AddOverALinkToAFileOutside",
       .old_tree = plus(base_old(), {symlink_entry("etc/config", "@OUT@/shared/victim.txt")}),
       .manifest = std::string(kBaseManifest) + "add \"etc/config\"\n",
       .items = plus(base_items(), {file_entry("etc/config", kEvil, 0640)}),
       .new_tree = plus(base_new(), {file_entry("etc/config", kEvil, 0640)}),
       .outcome = Outcome::kApplied}));
  groups.push_back(in_both_modes(
      {.name = "RemoveOfALinkToAReadOnlyFileOutside",
       .old_tree = plus(base_old(), {symlink_entry("etc/old.conf", "@OUT@/shared/readonly.txt")}),
       .manifest = std::string(kBaseManifest) + "remove \"etc/old.conf\"\n",
       .items = base_items(),
       .new_tree = plus(base_new(), {dir_entry("etc")}),
       .outcome = Outcome::kApplied}));
  // In place, a file link that stays inside is read through and replaced by the patched file;
  // the file it named keeps its bytes.
  groups.push_back(in_place(
      {.name = "PatchOfALinkToAnotherFileOfTheInstallation",
       .old_tree = plus(base_old(), {symlink_entry("lib/a.so", "@APP@/lib/core.so")}),
       .manifest = std::string(kBaseManifest) + "patch \"core.patch\" \"lib/a.so\"\n",
       .items = base_items(),
       .new_tree = plus(base_new(), {file_entry("lib/a.so", kNewLibrary)}),
       .outcome = Outcome::kApplied}));
  // Staged, the same absolute link leads out of the staged copy into the live installation:
  // refused, or replaced in the copy; the live file never changes.
  groups.push_back(staged(
      {.name = "StagedPatchOfAnAbsoluteLinkIntoTheLiveInstallation",
       .old_tree = plus(base_old(), {symlink_entry("lib/a.so", "@APP@/lib/core.so")}),
       .manifest = std::string(kBaseManifest) + "patch \"core.patch\" \"lib/a.so\"\n",
       .items = base_items(),
       .new_tree = plus(base_new(), {file_entry("lib/a.so", kNewLibrary)}),
       .outcome = Outcome::kRefusedOrApplied,
       .named = "lib/a.so"}));

  // The run's own folders, planted as links to an outside folder by someone else.
  const std::string patch_line = "patch \"core.patch\" \"lib/core.so\"\n";
  const Tree patched = with(base_new(), "lib/core.so", file_entry("lib/core.so", kNewLibrary));
  {
    const TreeEntry updating = symlink_entry("updating", "@OUT@/trap");
    groups.push_back(in_both_modes({.name = "PlantedUpdatingFolderLink",
                                    .old_tree = plus(base_old(), {updating}),
                                    .manifest = std::string(kBaseManifest) + patch_line,
                                    .items = base_items(),
                                    .new_tree = plus(patched, {updating}),
                                    .outcome = Outcome::kEndsWhole,
                                    .planted = "updating"}));
    const TreeEntry backup = symlink_entry("lib/core.so.qel-backup", "@OUT@/shared/readonly.txt");
    groups.push_back(in_place({.name = "PlantedBackupLink",
                               .old_tree = plus(base_old(), {backup}),
                               .manifest = std::string(kBaseManifest) + patch_line,
                               .items = base_items(),
                               .new_tree = plus(patched, {backup}),
                               .outcome = Outcome::kEndsWhole,
                               .planted = "lib/core.so.qel-backup"}));
    groups.push_back(staged({.name = "PlantedStagedCopyLink",
                             .old_tree = plus(base_old(), {symlink_entry("updated", "@OUT@/trap")}),
                             .manifest = std::string(kBaseManifest) + patch_line,
                             .items = base_items(),
                             .new_tree = patched,
                             .outcome = Outcome::kEndsWhole,
                             .planted = "updated"}));
    HostileCase replace = {
        .name = "ReplaceRequestWithAPlantedStagedCopyLink",
        .mode = Mode::kReplace,
        .old_tree = plus(base_old(), {symlink_entry("updated", "@OUT@/fakecopy")}),
        .manifest = kBaseManifest,
        .items = base_items(),
        .outcome = Outcome::kPending,
        .planted = "updated"};
    groups.push_back({replace});
  }

  // Special files: copied by a staged update (recreated, or refused), and at a path that an
  // update patches (after removals were made) or adds over.
  groups.push_back(staged({.name = "StagedCopyOfAFifoAndASocket",
                           .old_tree = plus(base_old(), {fifo_entry("run/control.fifo", 0600),
                                                         socket_entry("run/app.sock")}),
                           .manifest = kBaseManifest,
                           .items = base_items(),
                           .new_tree = plus(base_new(), {fifo_entry("run/control.fifo", 0600),
                                                         socket_entry("run/app.sock")}),
                           .outcome = Outcome::kEndsWhole,
                           .named = "run/"}));
  groups.push_back(in_both_modes(
      {.name = "PatchOfAFifoAfterRemovals",
       .old_tree = plus(with(base_old(), "lib/core.so", fifo_entry("lib/core.so")),
                        {file_entry("obsolete/a.txt", "a\n"), file_entry("obsolete/b.txt", "b\n")}),
       .manifest = std::string(kBaseManifest) +
                   "remove \"obsolete/a.txt\"\n"
                   "remove \"obsolete/b.txt\"\n" +
                   patch_line,
       .items = base_items(),
       .outcome = Outcome::kFailsWhole,
       .named = "lib/core.so"}));
  groups.push_back(in_both_modes(
      {.name = "AddOverAFifo",
       .old_tree = plus(base_old(), {fifo_entry("run/control.fifo")}),
       .manifest = std::string(kBaseManifest) + "add \"run/control.fifo\"\n",
       .items = plus(base_items(), {file_entry("run/control.fifo", kEvil)}),
       .new_tree = plus(base_new(), {file_entry("run/control.fifo", kEvil)}),
       .outcome = Outcome::kEndsWhole,
       .named = "run/control.fifo"}));

  // A read-only file of the installation with a second hard link outside: removing, adding over
  // or patching it leaves the other link's bytes and mode alone.
  {
    const Tree old_tree = plus(base_old(), {file_entry("etc/shared.conf", kOldLibrary, 0444)});
    const std::vector<std::pair<std::string, std::string>> links = {
        {"etc/shared.conf", "linked.conf"}};
    groups.push_back(in_both_modes({.name = "RemoveOfAHardLinkedReadOnlyFile",
                                    .old_tree = old_tree,
                                    .manifest = std::string(kBaseManifest) +
                                                "remove \"etc/shared.conf\"\n",
                                    .items = base_items(),
                                    .new_tree = plus(base_new(), {dir_entry("etc")}),
                                    .outcome = Outcome::kApplied,
                                    .hard_links = links}));
    groups.push_back(in_both_modes(
        {.name = "AddOverAHardLinkedReadOnlyFile",
         .old_tree = old_tree,
         .manifest = std::string(kBaseManifest) + "add \"etc/shared.conf\"\n",
         .items = plus(base_items(), {file_entry("etc/shared.conf", kEvil, 0444)}),
         .new_tree = plus(base_new(), {file_entry("etc/shared.conf", kEvil, 0444)}),
         .outcome = Outcome::kApplied,
         .hard_links = links}));
    groups.push_back(in_both_modes(
        {.name = "PatchOfAHardLinkedReadOnlyFile",
         .old_tree = old_tree,
         .manifest = std::string(kBaseManifest) + "patch \"core.patch\" \"etc/shared.conf\"\n",
         .items = base_items(),
         .new_tree = plus(base_new(), {file_entry("etc/shared.conf", kNewLibrary, 0444)}),
         .outcome = Outcome::kApplied,
         .hard_links = links}));
  }

  std::vector<HostileCase> cases;
  for (const auto& group : groups) cases.insert(cases.end(), group.begin(), group.end());
  return cases;
}

// ---- The checks ------------------------------------------------------------------------------

// `expected` without the planted entry when the run has removed it from `actual`.
Tree allowing_planted_gone(Tree expected, const Tree& actual, const std::string& planted) {
  if (planted.empty()) return expected;
  for (const TreeEntry& entry : actual) {
    if (entry.path == planted) return expected;
  }
  return without(std::move(expected), planted);
}

bool has_line_containing(const std::string& log, const std::string& text) {
  for (const std::string& line : lines_of(log)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A run refused in its prepare pass: 5, the path named, no action executed.
std::string refusal_findings(const HostileCase& hostile, const std::optional<std::string>& status,
                             const std::string& log) {
  std::string findings;
  if (status != "failed: 5\n") findings += "  status is not \"failed: 5\\n\"\n";
  if (!has_line_containing(log, hostile.named)) {
    findings += "  no log line names \"" + hostile.named + "\"\n";
  }
  if (has_line_containing(log, "EXECUTE ")) findings += "  actions were executed\n";
  return findings;
}

class HostileInstallation : public ::testing::TestWithParam<HostileCase> {
 private:
  CreationMask mask_;
};

TEST_P(HostileInstallation, LeavesTheOutsideAloneAndTheInstallationWhole) {
  const HostileCase& hostile = GetParam();
  UpdateScene scene;
  const std::string outside = scene.path("outside");
  make_tree(outside, outside_tree());
  const Tree old_tree = expected_tree(placed(scene, hostile.old_tree));
  make_tree(scene.install_dir(), placed(scene, hostile.old_tree));
  for (const auto& [inside, elsewhere] : hostile.hard_links) {
    ASSERT_EQ(link((scene.install_dir() + "/" + inside).c_str(), (outside + "/" + elsewhere).c_str()),
              0)
        << "cannot make the hard link " << elsewhere;
  }
  ASSERT_TRUE(snapshot_tree(scene.install_dir()) == old_tree)
      << tree_differences(old_tree, snapshot_tree(scene.install_dir()));
  make_update_archive(scene.patch_dir() + "/update.zek", hostile.manifest,
                      with_patches(hostile.items));
  const Tree outside_before = snapshot_tree(outside);

  const RunResult run = run_updater(scene.args(hostile.mode), {}, hang_guard());

  const std::string log = scene.log().value_or("(no log)");
  ASSERT_FALSE(run.timed_out) << "the " << mode_name(hostile.mode) << " still ran after "
                              << kHangSeconds << " s and was killed; its log so far:\n"
                              << log;
  const Tree outside_after = snapshot_tree(outside);
  EXPECT_TRUE(outside_after == outside_before)
      << "the folder outside the installation changed:\n"
      << tree_differences(outside_before, outside_after);
  EXPECT_EQ(strays_beside(scene), std::vector<std::string>{})
      << "the run left entries beside the installation";

  const std::optional<std::string> status = scene.status();
  const bool staged_mode = hostile.mode == Mode::kStaged;
  const bool succeeded = status == (staged_mode ? "applied\n" : "succeeded\n");
  const bool failed = status.has_value() && status->starts_with("failed: ");
  const Tree new_tree = expected_tree(placed(scene, hostile.new_tree));
  const Tree after = snapshot_tree(scene.install_dir());

  // The installation (and the staged copy) against what the status says.
  if (hostile.mode == Mode::kInPlace) {
    const Tree expected =
        allowing_planted_gone(succeeded ? new_tree : old_tree, after, hostile.planted);
    EXPECT_TRUE(after == expected) << "the installation after a run with status "
                                   << shown(status) << " is not the "
                                   << (succeeded ? "new" : "old") << " tree:\n"
                                   << tree_differences(expected, after);
  } else {
    const Tree live = without(after, "updated");
    const Tree live_expected = without(old_tree, "updated");
    EXPECT_TRUE(live == live_expected) << "the " << mode_name(hostile.mode)
                                       << " changed the live installation:\n"
                                       << tree_differences(live_expected, live);
    if (staged_mode && succeeded) {
      const Tree copy = without(subtree(after, "updated"), kStagedCompleteName);
      const Tree expected = allowing_planted_gone(new_tree, copy, hostile.planted);
      EXPECT_TRUE(copy == expected) << "the staged copy is not the new tree:\n"
                                    << tree_differences(expected, copy);
    }
  }

  // The outcome that the case names.
  const std::string shown_status = shown(status);
  switch (hostile.outcome) {
    case Outcome::kRefusedInPrepare: {
      const std::string findings = refusal_findings(hostile, status, log);
      EXPECT_TRUE(findings.empty()) << "not refused in the prepare pass (status " << shown_status
                                    << "):\n"
                                    << findings << "log:\n"
                                    << log;
      break;
    }
    case Outcome::kApplied:
      EXPECT_TRUE(succeeded && run.exit_code == 0)
          << "not applied: status " << shown_status << ", exit " << run.exit_code << "\nlog:\n"
          << log;
      break;
    case Outcome::kRefusedOrApplied:
      EXPECT_TRUE(succeeded || refusal_findings(hostile, status, log).empty())
          << "neither applied nor refused in the prepare pass: status " << shown_status
          << "\nlog:\n"
          << log;
      break;
    case Outcome::kEndsWhole:
      EXPECT_TRUE(succeeded || failed) << "status " << shown_status << "\nlog:\n" << log;
      break;
    case Outcome::kFailsWhole:
      EXPECT_TRUE(failed) << "status " << shown_status << "\nlog:\n" << log;
      break;
    case Outcome::kPending:
      EXPECT_EQ(status, "pending") << log;
      break;
  }
  // A failure says where.
  if (failed && !hostile.named.empty()) {
    EXPECT_TRUE(has_line_containing(log, hostile.named))
        << "the run failed (status " << shown_status << ") without a log line that names \""
        << hostile.named << "\"\nlog:\n"
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(EachInstallation, HostileInstallation,
                         ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace update_test
