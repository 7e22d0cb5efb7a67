// Power cuts, made real, and a file system that comes back under another device number: the installation and the patch directory live on a small ext4 file
// system in an image file, attached to a loop device and mounted with a one-second commit
// interval. After the update (or while the fault shim holds it at a step), another file of that
// file system is flushed, which makes ext4 commit its journal although the updater did not ask
// for it: what the updater renamed and created is then on disk, and its data is there only if
// the updater flushed it. The image file is copied as it stands, still mounted (that copy is the
// disk after the power cut), then the copy is mounted in place of the original, which replays
// its journal, and inspected:
//   - after a finished update, the status file says "succeeded\n" and the installation is the
//     new version exactly: no empty or zero-filled file, nothing missing;
//   - after a cut in the middle of an in-place update, the same update run again on the copy
//     ends "succeeded\n" with the new version exactly.
// Needs root, loop devices, mkfs.ext4 and mount; skips with the reason where any is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_update.hpp"
#include "update_scene.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

RunResult shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/bin/sh", all);
}

// Why this machine cannot run the test, or nothing.
std::optional<std::string> missing_requirement() {
  if (geteuid() != 0) return "needs root to attach loop devices and mount file systems";
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
    if (shell("command -v \"$1\" >/dev/null", {tool}).exit_code != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  return std::nullopt;
}

// An image file attached to a loop device and mounted at a directory; unmounted and detached by
// the destructor, also when a test fails half-way.
class LoopMount {
 public:
  LoopMount(const std::string& image, const std::string& directory, const std::string& options)
      : directory_(directory) {
    RunResult attached = shell("losetup -f --show \"$1\"", {image});
    if (attached.exit_code != 0) {
      error_ = "losetup failed: " + attached.err;
      return;
    }
    device_ = attached.out.substr(0, attached.out.find('\n'));
    fs::create_directories(directory);
    RunResult mounted =
        shell("mount -t ext4 -o \"$1\" \"$2\" \"$3\"", {options, device_, directory});
    if (mounted.exit_code != 0) {
      error_ = "mount failed: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~LoopMount() { unmount(); }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Why attaching or mounting failed, or nothing.
  const std::optional<std::string>& error() const { return error_; }

  void unmount() {
    unmount_keeping_device();
    if (!device_.empty()) shell("losetup -d \"$1\"", {device_});
    device_.clear();
  }

  // Unmounts the file system but keeps the loop device, so that the image mounted again goes
  // through another one.
  void unmount_keeping_device() {
    if (mounted_) shell("umount \"$1\"", {directory_});
    mounted_ = false;
  }

 private:
  std::string directory_;
  std::string device_;
  bool mounted_ = false;
  std::optional<std::string> error_;
};

// Writes and flushes a file that has nothing to do with the update: ext4 commits its whole
// running transaction for it, the updater's renames and new names included.
void flush_unrelated_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

enum class Cut { kAfterInPlace, kAfterStagedAndReplace, kDuringInPlace };

struct PowerCutCase {
  const char* name;
  Cut cut;
};

void PrintTo(const PowerCutCase& cut, std::ostream* out) { *out << cut.name; }

const PowerCutCase kCases[] = {
    {"AfterAnInPlaceUpdate", Cut::kAfterInPlace},
    {"AfterAStagedUpdateAndItsReplaceRequest", Cut::kAfterStagedAndReplace},
    {"InTheMiddleOfAnInPlaceUpdate", Cut::kDuringInPlace},
};

class LoopDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mask_ = umask(022);
    if (std::optional<std::string> missing = missing_requirement()) GTEST_SKIP() << *missing;
  }
  void TearDown() override { umask(saved_mask_); }

  // Makes the empty ext4 image `image_`: why it cannot, or nothing.
  std::optional<std::string> make_image() const {
    RunResult made = shell("truncate -s 64M \"$1\" && mkfs.ext4 -q -F \"$1\"", {image_});
    if (made.exit_code != 0) return "cannot make an ext4 image: " + made.err;
    return std::nullopt;
  }

  // Lays the sample update out in the mounted image's folder "work"; that folder.
  std::string lay_out_on_mount() const {
    const std::string work = mount_point_ + "/work";
    fs::create_directory(work);
    UpdateScene(work).lay_out();
    return work;
  }

  TempDir scratch_;
  const std::string image_ = scratch_.file("disk.img");
  const std::string mount_point_ = scratch_.file("disk");

 private:
  mode_t saved_mask_ = 022;
};

class PowerCut : public LoopDeviceTest, public ::testing::WithParamInterface<PowerCutCase> {};

TEST_P(PowerCut, TheDiskHoldsWhatTheStatusFileSays) {
  const PowerCutCase& cut = GetParam();
  const std::string& image = image_;
  const std::string& mount_point = mount_point_;
  const std::string after_cut = scratch_.file("disk-after-cut.img");
  if (std::optional<std::string> why = make_image()) GTEST_SKIP() << *why;

  {
    LoopMount live(image, mount_point, "commit=1");
    if (live.error()) GTEST_SKIP() << "no loop-mounted ext4 here: " << *live.error();
    UpdateScene scene(lay_out_on_mount());
    // The old installation is on disk before the update starts, as it would have been for long.
    ASSERT_EQ(shell("sync -f \"$1\"", {mount_point}).exit_code, 0);

    switch (cut.cut) {
      case Cut::kAfterInPlace: {
        RunResult run = scene.run(Mode::kInPlace);
        ASSERT_EQ(scene.status(), "succeeded\n") << run.err << scene.log().value_or("");
        break;
      }
      case Cut::kAfterStagedAndReplace: {
        RunResult staged = scene.run(Mode::kStaged);
        ASSERT_EQ(scene.status(), "applied\n") << staged.err << scene.log().value_or("");
        RunResult replace = scene.run(Mode::kReplace);
        ASSERT_EQ(scene.status(), "succeeded\n") << replace.err << scene.log().value_or("");
        break;
      }
      case Cut::kDuringInPlace: break;
    }

    if (cut.cut == Cut::kDuringInPlace) {
      // Held at the backup of the last file it adds, with most of the update done.
      const std::string gate = scratch_.file("gate");
      fs::create_directory(gate);
      std::future<RunResult> run = std::async(std::launch::async, [&] {
        return scene.run(
            Mode::kInPlace,
            shim_env({"HOLD_CALL=rename", "HOLD_PATHS=" + scene.install_dir() + "/etc/config",
                      "HOLD_GATE=" + gate}));
      });
      bool held = false;
      for (int waited = 0; waited < 3000 && !held; ++waited) {
        held = exists(gate + "/held-1");
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      flush_unrelated_file(mount_point + "/unrelated");
      RunResult copied = shell("cp --sparse=always \"$1\" \"$2\"", {image, after_cut});
      write_bytes(gate + "/1", "");
      RunResult ended = run.get();
      ASSERT_TRUE(held) << "the update never reached the backup of etc/config: " << ended.err;
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
    } else {
      flush_unrelated_file(mount_point + "/unrelated");
      RunResult copied = shell("cp --sparse=always \"$1\" \"$2\"", {image, after_cut});
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
    }
  }

  // The disk after the cut, mounted where the original was, so that every path is as before.
  LoopMount restored(after_cut, mount_point, "rw");
  ASSERT_FALSE(restored.error()) << *restored.error();
  UpdateScene scene(mount_point + "/work");
  if (cut.cut == Cut::kDuringInPlace) {
    RunResult rerun = scene.run(Mode::kInPlace);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  }
  EXPECT_EQ(scene.status(), "succeeded\n") << scene.log().value_or("");
  const Tree after = snapshot_tree(scene.install_dir());
  EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
  EXPECT_FALSE(exists(scene.backup_dir()));
}

INSTANTIATE_TEST_SUITE_P(EachMoment, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PowerCutCase>& info) {
                           return std::string(info.param.name);
                         });

// The file system of an interrupted update comes back through another loop device, as after a
// reboot, or as an overlay mounted again when a container restarts: the same inodes under
// another device number. The next run finishes the update, whether the killed run had committed
// its journal or not.
class Remounted : public LoopDeviceTest, public ::testing::WithParamInterface<KillPoint> {};

dev_t device_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_dev;
}

TEST_P(Remounted, UnderAnotherDeviceNumberTheNextRunFinishesTheUpdate) {
  const std::string& image = image_;
  const std::string& mount_point = mount_point_;
  if (std::optional<std::string> why = make_image()) GTEST_SKIP() << *why;

  LoopMount first(image, mount_point, "rw");
  if (first.error()) GTEST_SKIP() << "no loop-mounted ext4 here: " << *first.error();
  UpdateScene killed_scene(lay_out_on_mount());
  ASSERT_EQ(killed_scene.run_killed(Mode::kInPlace, GetParam()).exit_code, -1)
      << killed_scene.log().value_or("");
  const dev_t killed_on = device_of(killed_scene.install_dir());
  first.unmount_keeping_device();

  LoopMount second(image, mount_point, "rw");
  ASSERT_FALSE(second.error()) << *second.error();
  UpdateScene scene(mount_point + "/work");
  ASSERT_NE(device_of(scene.install_dir()), killed_on) << "the image came back on the same device";

  RunResult rerun = scene.run(Mode::kInPlace);

  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(scene.status(), "succeeded\n") << scene.log().value_or("");
  const Tree after = snapshot_tree(scene.install_dir());
  EXPECT_TRUE(after == sample_new_tree()) << tree_differences(sample_new_tree(), after);
}

INSTANTIATE_TEST_SUITE_P(EitherSideOfTheCommit, Remounted,
                         ::testing::Values(kBeforeTheCommit, kAfterTheCommit),
                         kill_point_name);

}  // namespace
}  // namespace update_test
