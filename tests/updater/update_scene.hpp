// The scene of one run of the sample update (sample_update.hpp): a scratch directory with the
// patch directory "patch" and the installation "app", named by their canonical paths (the fault
// shim sees paths as the kernel resolves them), the three command lines of the updater's modes,
// and the environment that preloads the fault shim.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_names.hpp"
#include "sample_update.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace update_test {

// The fixed names that the updater keeps in and beside an installation while it works.
inline constexpr const char* kJournalName = file_names::kJournal;
inline constexpr const char* kStagedCompleteName = file_names::kStagedCompleteMarker;
inline constexpr const char* kReplaceMarkerName = file_names::kReplaceMarker;
inline constexpr char kRefusalStart[] = "Another update is already running on this installation (";

enum class Mode { kInPlace, kStaged, kReplace };

inline const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kInPlace: return "in-place update";
    case Mode::kStaged: return "staged update";
    case Mode::kReplace: return "replace request";
  }
  return "";
}

struct KillPoint;

class UpdateScene {
 public:
  // `base` is the directory to work in (a fresh scratch directory when empty).
  explicit UpdateScene(const std::string& base = "") {
    if (base.empty()) temp_.emplace();
    root_ = std::filesystem::canonical(base.empty() ? temp_->path() : base).string();
    std::filesystem::create_directories(patch_dir());
    std::filesystem::create_directories(install_dir());
  }

  const std::string& root() const { return root_; }
  std::string patch_dir() const { return root_ + "/patch"; }
  std::string install_dir() const { return root_ + "/app"; }
  std::string staged_dir() const { return install_dir() + "/updated"; }
  std::string backup_dir() const { return install_dir() + ".bak"; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // The old installation and the sample archive in the patch directory.
  void lay_out() const {
    make_tree(install_dir(), sample_old_tree());
    write_bytes(patch_dir() + "/update.zek", sample_archive_bytes());
  }

  std::vector<std::string> args(Mode mode) const {
    switch (mode) {
      case Mode::kInPlace: return {patch_dir(), install_dir(), install_dir()};
      case Mode::kStaged: return {patch_dir(), install_dir(), staged_dir(), "-1"};
      case Mode::kReplace: return {patch_dir(), install_dir(), staged_dir(), "0/replace"};
    }
    return {};
  }

  RunResult run(Mode mode, const std::vector<std::string>& extra_env = {}) const {
    return run_updater(args(mode), extra_env);
  }

  std::optional<std::string> status() const {
    return read_optional(patch_dir() + "/update.status");
  }
  std::optional<std::string> log() const { return read_optional(patch_dir() + "/update.log"); }

  // Runs `mode` killed by the fault shim right before the call of `point`.
  RunResult run_killed(Mode mode, const KillPoint& point) const;

  // The refusal that a run gets while another holds this installation.
  std::string refusal() const { return kRefusalStart + install_dir() + ")\n"; }

 private:
  std::optional<TempDir> temp_;  // only when the scene has no directory of its own
  std::string root_;
};

// The environment that preloads the fault shim with the given settings ("NAME=value").
inline std::vector<std::string> shim_env(std::vector<std::string> settings) {
  settings.push_back("LD_PRELOAD=" FAULT_SHIM_PATH);
  // The sanitizers' runtime wants to come first; the shim carries none of its own.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  settings.push_back("ASAN_OPTIONS=" +
                     (asan_options != nullptr ? std::string(asan_options) + ":" : std::string()) +
                     "verify_asan_link_order=0");
  return settings;
}

// A call of the sample update to kill an in-place run at: the `at`-th call of kind `call` (as
// the fault shim names kinds) on `path`, relative to the scene's root.
struct KillPoint {
  const char* name;
  const char* call;
  const char* path;
  int at;
};

// Moving etc/config, the last file that the update adds over, aside to its backup: the execute
// pass is nearly done and the journal is not committed.
inline constexpr KillPoint kBeforeTheCommit = {"BeforeTheCommit", "rename", "app/etc/config", 1};
// Deleting the backup of data/part-0.bin in the finish pass: the journal is committed.
inline constexpr KillPoint kAfterTheCommit = {"AfterTheCommit", "unlink",
                                             "app/data/part-0.bin.qel-backup", 1};

inline RunResult UpdateScene::run_killed(Mode mode, const KillPoint& point) const {
  return run(mode, shim_env({std::string("FAULT_CALL=") + point.call, "FAULT_ACTION=kill",
                             "FAULT_PATH=" + path(point.path),
                             "FAULT_AT=" + std::to_string(point.at)}));
}

inline void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

// Test names for tables of kill points.
inline std::string kill_point_name(const ::testing::TestParamInfo<KillPoint>& info) {
  return info.param.name;
}

// Whether any line of `text` starts with `start`.
inline bool has_line_starting(const std::string& text, const std::string& start) {
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

inline bool exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace update_test
