// Two runs of the updater on one installation at once. The first is held by the fault shim at
// a call it makes while it works on the installation; a second run started meanwhile, in any
// mode, is refused at once: exit 1, one line on stderr naming the installation, and neither the
// status file nor the log touched (both belong to the run that holds the installation). Released,
// the first run ends as if alone. Two runs started together end with exactly one success and the
// installation exactly the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "sample_update.hpp"
#include "update_scene.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

struct HeldCase {
  const char* name;
  Mode first;
  const char* hold_call;                // a kind of call, as the shim's HOLD_CALL
  std::vector<std::string> hold_paths;  // below the scene's root; the first reached holds
  Mode second;
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

// The backup of bin/tool is made by the first action of the in-place update; a staged update
// copies bin/tool into its copy; a replace request moves the staged copy (or, before that, the
// installation) out of the way.
const HeldCase kHeldCases[] = {
    {"InPlaceThenInPlace", Mode::kInPlace, "rename", {"app/bin/tool"}, Mode::kInPlace},
    {"InPlaceThenReplace", Mode::kInPlace, "rename", {"app/bin/tool"}, Mode::kReplace},
    {"InPlaceThenStaged", Mode::kInPlace, "rename", {"app/bin/tool"}, Mode::kStaged},
    {"StagedThenInPlace", Mode::kStaged, "open", {"app/updated/bin/tool"}, Mode::kInPlace},
    {"ReplaceThenInPlace", Mode::kReplace, "rename", {"app/updated", "app"}, Mode::kInPlace},
    {"ReplaceThenReplace", Mode::kReplace, "rename", {"app/updated", "app"}, Mode::kReplace},
};

class ConcurrentRuns : public ::testing::TestWithParam<HeldCase> {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

 private:
  mode_t saved_mask_ = 022;
};

// Waits until one of the `count` gates of `gate` holds a run; false after half a minute.
bool wait_until_held(const std::string& gate, std::size_t count) {
  for (int waited = 0; waited < 3000; ++waited) {
    for (std::size_t i = 1; i <= count; ++i) {
      if (exists(gate + "/held-" + std::to_string(i))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void release(const std::string& gate, std::size_t count) {
  for (std::size_t i = 1; i <= count; ++i) write_bytes(gate + "/" + std::to_string(i), "");
}

TEST_P(ConcurrentRuns, ASecondRunWhileTheFirstHoldsTheInstallationIsRefused) {
  const HeldCase& held = GetParam();
  UpdateScene scene;
  scene.lay_out();
  if (held.first == Mode::kReplace) {
    RunResult staged = scene.run(Mode::kStaged);
    ASSERT_EQ(scene.status(), "applied\n") << staged.err << scene.log().value_or("");
  }
  const Tree before = snapshot_tree(scene.install_dir());
  const std::string gate = scene.path("gate");
  fs::create_directory(gate);
  std::string hold_paths;
  for (const std::string& path : held.hold_paths) {
    if (!hold_paths.empty()) hold_paths += ':';
    hold_paths += scene.path(path);
  }

  std::future<RunResult> first = std::async(std::launch::async, [&] {
    return scene.run(held.first, shim_env({std::string("HOLD_CALL=") + held.hold_call,
                                           "HOLD_PATHS=" + hold_paths, "HOLD_GATE=" + gate}));
  });
  if (!wait_until_held(gate, held.hold_paths.size())) {
    release(gate, held.hold_paths.size());
    RunResult ended = first.get();
    FAIL() << "the " << mode_name(held.first) << " never reached the step it is held at; exit "
           << ended.exit_code << '\n'
           << ended.err << scene.log().value_or("");
  }
  const std::optional<std::string> status_while_held = scene.status();
  const std::optional<std::string> log_while_held = scene.log();

  RunResult second = scene.run(held.second);

  const std::optional<std::string> status_after_second = scene.status();
  const std::optional<std::string> log_after_second = scene.log();
  release(gate, held.hold_paths.size());
  RunResult ended = first.get();

  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, scene.refusal());
  EXPECT_EQ(status_after_second, status_while_held) << "the refused run wrote the status file";
  EXPECT_EQ(log_after_second, log_while_held) << "the refused run wrote the log";

  const std::string log = scene.log().value_or("");
  switch (held.first) {
    case Mode::kInPlace:
    case Mode::kReplace:
      EXPECT_EQ(ended.exit_code, 0) << ended.err << log;
      EXPECT_EQ(scene.status(), "succeeded\n") << log;
      {
        const Tree after = snapshot_tree(scene.install_dir());
        EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
      }
      break;
    case Mode::kStaged: {
      EXPECT_EQ(ended.exit_code, 0) << ended.err << log;
      EXPECT_EQ(scene.status(), "applied\n") << log;
      const Tree after = snapshot_tree(scene.install_dir());
      EXPECT_TRUE(without(after, "updated") == before)
          << tree_differences(before, without(after, "updated"));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachPair, ConcurrentRuns, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return std::string(info.param.name);
                         });

class SimultaneousRuns : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

 private:
  mode_t saved_mask_ = 022;
};

// Started from two threads at one moment, a few times over, since which one wins is up to the
// scheduler: one run succeeds; the other is refused (then the status is the winner's) or, when
// it came after the winner was done, fails on the already updated files; the installation is the
// new version exactly.
TEST_F(SimultaneousRuns, ExactlyOneInPlaceUpdateOfTwoStartedTogetherSucceeds) {
  constexpr int kTrials = 5;
  for (int trial = 1; trial <= kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    UpdateScene scene;
    scene.lay_out();
    std::latch start(2);
    auto run = [&] {
      start.arrive_and_wait();
      return scene.run(Mode::kInPlace);
    };
    std::future<RunResult> one = std::async(std::launch::async, run);
    std::future<RunResult> other = std::async(std::launch::async, run);
    RunResult first = one.get();
    RunResult second = other.get();

    const int successes = (first.exit_code == 0) + (second.exit_code == 0);
    EXPECT_EQ(successes, 1) << "exits " << first.exit_code << " and " << second.exit_code << '\n'
                            << first.err << second.err << scene.log().value_or("");
    const RunResult& loser = first.exit_code == 0 ? second : first;
    if (loser.err == scene.refusal()) {
      EXPECT_EQ(scene.status(), "succeeded\n") << "the refused run changed the winner's status";
    }
    const Tree after = snapshot_tree(scene.install_dir());
    EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
  }
}

}  // namespace
}  // namespace update_test
