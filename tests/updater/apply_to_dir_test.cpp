// The apply-to-dir of a staged update and of a replace request, which both remove their working
// folder: a value that is the installation, an ancestor of it, or any folder inside it other than
// "<install>/updated" (however the path is spelt) is refused before anything is removed: status
// "failed: 76\n", the working-directory message on stderr, exit 1, and every file of the scratch
// directory as it was. "<install>/updated" and siblings whose names merely share a prefix with
// the installation's are accepted. The in-place update keeps accepting the installation itself.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "hostile_scene.hpp"

namespace update_test {
namespace {

struct ApplyToCase {
  const char* name;
  const char* apply_to;  // "@ROOT@" is the scratch directory, "@APP@" the installation
  bool refused;
};

void PrintTo(const ApplyToCase& apply, std::ostream* out) { *out << apply.name; }

const ApplyToCase kApplyToCases[] = {
    {"TheInstallation", "@APP@", true},
    {"TheInstallationWithATrailingSlash", "@APP@/", true},
    {"AnAncestor", "@ROOT@", true},
    {"AFolderInside", "@APP@/lib", true},
    {"AFolderInsideWithATrailingSlash", "@APP@/lib/", true},
    {"AFolderInsideTheStagingFolder", "@APP@/updated/x", true},
    {"AFolderInsideSpeltWithADoubleSlash", "@APP@//lib", true},
    {"AFolderInsideBelowADoubleSlash", "@ROOT@//app/lib", true},
    // "alias" is a link to the installation: the folder that the path names is inside it.
    {"AFolderInsideThroughALinkToTheInstallation", "@ROOT@/alias/lib", true},
    {"TheStagingFolder", "@APP@/updated", false},
    {"ASiblingWhoseNameIsAPrefix", "@ROOT@/ap", false},
    {"ASiblingWhoseNameStartsWithTheInstallations", "@ROOT@/app2", false},
};

const Tree kInstallation = {file_entry("bin/app", "#!/bin/sh\necho old\n", 0755),
                            file_entry("lib/core.so", "core\n"),
                            file_entry("lib/extra.so", "extra\n")};
const char kManifest[] = "add \"bin/app\"\n";
const Tree kItems = {file_entry("bin/app", "#!/bin/sh\necho new\n", 0755)};

class ApplyToDir : public ::testing::TestWithParam<std::tuple<ApplyToCase, Mode>> {
 protected:
  // The scratch directory but the patch directory (which the run writes).
  static Tree scene_files(const UpdateScene& scene) {
    return without(snapshot_tree(scene.root()), "patch");
  }

 private:
  CreationMask mask_;
};

TEST_P(ApplyToDir, IsRefusedBeforeAnythingIsRemovedOrAccepted) {
  const auto& [apply, mode] = GetParam();
  UpdateScene scene;
  make_tree(scene.install_dir(), kInstallation);
  make_tree(scene.root(), {symlink_entry("alias", "app")});
  make_update_archive(scene.patch_dir() + "/update.zek", kManifest, kItems);
  const std::string apply_to =
      replace_all(replace_all(apply.apply_to, "@APP@", scene.install_dir()), "@ROOT@", scene.root());
  const Tree before = scene_files(scene);

  const RunResult run = run_updater(
      {scene.patch_dir(), scene.install_dir(), apply_to, mode == Mode::kStaged ? "-1" : "0/replace"},
      {}, hang_guard());

  ASSERT_FALSE(run.timed_out);
  const std::string message =
      "The working directory path is not valid for this application (" + apply_to + ")\n";
  if (apply.refused) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(scene.status(), "failed: 76\n") << scene.log().value_or("(no log)");
    EXPECT_EQ(run.err, message);
    const Tree after = scene_files(scene);
    EXPECT_TRUE(after == before) << "a refused " << mode_name(mode) << " changed files:\n"
                                 << tree_differences(before, after);
  } else {
    EXPECT_NE(scene.status(), "failed: 76\n");
    EXPECT_EQ(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(scene.status(), mode == Mode::kStaged ? "applied\n" : "pending")
        << scene.log().value_or("(no log)");
    const Tree installation = without(snapshot_tree(scene.install_dir()), "updated");
    EXPECT_TRUE(installation == expected_tree(kInstallation))
        << tree_differences(expected_tree(kInstallation), installation);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachValue, ApplyToDir,
    ::testing::Combine(::testing::ValuesIn(kApplyToCases),
                       ::testing::Values(Mode::kStaged, Mode::kReplace)),
    [](const ::testing::TestParamInfo<std::tuple<ApplyToCase, Mode>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::kStaged ? "Staged" : "Replace");
    });

class ApplyToDirInPlace : public ::testing::Test {
 private:
  CreationMask mask_;
};

TEST_F(ApplyToDirInPlace, TheInstallationItselfIsAccepted) {
  UpdateScene scene;
  make_tree(scene.install_dir(), kInstallation);
  make_update_archive(scene.patch_dir() + "/update.zek", kManifest, kItems);

  const RunResult run = run_updater(scene.args(Mode::kInPlace), {}, hang_guard());

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(scene.status(), "succeeded\n") << scene.log().value_or("(no log)");
  EXPECT_EQ(*read_optional(scene.install_dir() + "/bin/app"), "#!/bin/sh\necho new\n");
}

}  // namespace
}  // namespace update_test
