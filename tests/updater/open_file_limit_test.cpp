// An update of many files applies within the open-file limit that the updater is started with:
// under a soft and hard RLIMIT_NOFILE of 1,024, 5,000 patch actions in place, and 2,000 staged,
// end in success with every file patched. A run that kept a descriptor per action until its
// execute step would run out after about a thousand; the staged update uses fewer files only to
// keep the test short, since its copy of the tree doubles the work.
//
// The files are tiny and alike, so that one patch item serves every action and the archive
// stays small.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "hostile_scene.hpp"

namespace update_test {
namespace {

constexpr rlim_t kOpenFileLimit = 1024;
constexpr int kFilesPerFolder = 250;

const std::string kOldBytes = "old bytes of a small data file\n";
const std::string kNewBytes = "new bytes of a small data file, patched\n";

struct ManyFiles {
  Mode mode;
  int count;
};

void PrintTo(const ManyFiles& many, std::ostream* out) {
  *out << many.count << " files, " << mode_name(many.mode);
}

std::string data_path(int number) {
  char path[32];
  std::snprintf(path, sizeof path, "d%02d/f%04d", number / kFilesPerFolder, number);
  return path;
}

Tree data_tree(int count, const std::string& bytes) {
  Tree tree;
  for (int number = 0; number < count; ++number) {
    tree.push_back(file_entry(data_path(number), bytes));
  }
  return expected_tree(tree);
}

std::string many_patches_manifest(int count) {
  std::string manifest;
  for (int number = 0; number < count; ++number) {
    manifest += "patch \"data.patch\" \"" + data_path(number) + "\"\n";
  }
  return manifest;
}

class OpenFileLimit : public ::testing::TestWithParam<ManyFiles> {
 private:
  CreationMask mask_;
};

TEST_P(OpenFileLimit, ThousandsOfPatchesApplyUnderALimitOf1024) {
  rlimit current{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < kOpenFileLimit) {
    GTEST_SKIP() << "the hard open-file limit here is " << current.rlim_max << ", below "
                 << kOpenFileLimit;
  }
  const auto [mode, count] = GetParam();
  UpdateScene scene;
  make_tree(scene.install_dir(), data_tree(count, kOldBytes));
  make_update_archive(scene.patch_dir() + "/update.zek", many_patches_manifest(count),
                      {file_entry("data.patch", make_patch(kOldBytes, kNewBytes))});

  const RunResult run = run_updater(
      scene.args(mode), {},
      RunLimits{.timeout_seconds = 120, .open_files = kOpenFileLimit});

  ASSERT_FALSE(run.timed_out);
  const std::string log = scene.log().value_or("(no log)");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(scene.status(), mode == Mode::kStaged ? "applied\n" : "succeeded\n")
      << "log (last part):\n"
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  const Tree after = snapshot_tree(scene.install_dir());
  const Tree expected = data_tree(count, mode == Mode::kStaged ? kOldBytes : kNewBytes);
  EXPECT_TRUE(without(after, "updated") == expected)
      << tree_differences(expected, without(after, "updated")).substr(0, 3000);
  if (mode == Mode::kStaged) {
    const Tree copy = without(subtree(after, "updated"), kStagedCompleteName);
    EXPECT_TRUE(copy == data_tree(count, kNewBytes))
        << tree_differences(data_tree(count, kNewBytes), copy).substr(0, 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(EachMode, OpenFileLimit,
                         ::testing::Values(ManyFiles{Mode::kInPlace, 5000},
                                           ManyFiles{Mode::kStaged, 2000}),
                         [](const ::testing::TestParamInfo<ManyFiles>& info) {
                           return std::string(info.param.mode == Mode::kStaged ? "Staged" : "InPlace") +
                                  std::to_string(info.param.count);
                         });

}  // namespace
}  // namespace update_test
