// A fixture for in-process tests of the update run, the manifest and the actions: a workspace
// with a patch directory, an installation and a separate working directory, the process-wide
// update state pointed at them (an in-place update unless a test says otherwise), the run log
// collected, and update archives made and signed by zektool and opened with the process's
// archive reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "engine/action.hpp"
#include "engine/manifest.hpp"
#include "engine/patch_actions.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"
#include "update_fixture.hpp"

namespace engine_test {

using update_test::dir_entry;
using update_test::file_entry;
using update_test::symlink_entry;
using update_test::Tree;

// A manifest text parsed into actions; the text lives as long as the actions pointing into it.
struct ParsedManifest {
  explicit ParsedManifest(const std::string& manifest)
      : text(manifest.c_str(), manifest.c_str() + manifest.size() + 1),
        status(parse_manifest(text.data(), &list)) {}

  std::vector<char> text;
  ActionList list;
  int status;
};

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mask_ = umask(022);
    std::filesystem::create_directory(work_dir());
    set_state(false);
    patch_counter = 0;
    log_open(workspace_.patch_dir().c_str(), "update.log");
  }

  void TearDown() override {
    EXPECT_EQ(log_close(), kStatusOk);
    update_archive_reader().close_archive();
    update_state() = UpdateState{};
    umask(saved_mask_);
  }

  // Points the update state at the workspace: an in-place update, or a staged one.
  void set_state(bool staged) {
    UpdateState& state = update_state();
    state = UpdateState{};
    copy_path(state.patch_dir, workspace_.patch_dir());
    copy_path(state.install_dir, workspace_.install_dir());
    copy_path(state.working_dir, work_dir());
    state.staged_update = staged;
  }

  std::string install(const std::string& rel) const { return workspace_.install_dir() + "/" + rel; }
  std::string work_dir() const { return workspace_.path("work"); }
  std::string work(const std::string& rel) const { return work_dir() + "/" + rel; }
  std::string status_file() const { return workspace_.patch_dir() + "/update.status"; }

  // Writes a signed archive with `manifest` and `items` into the patch directory and opens it.
  void open_archive(const std::string& manifest, const Tree& items = {}) {
    workspace_.write_archive(manifest, items);
    ASSERT_EQ(
        update_archive_reader().open_archive((workspace_.patch_dir() + "/update.zek").c_str()), 0);
  }

  // Closes the log and returns its lines; lines logged later in the test are not collected.
  std::vector<std::string> log_lines() {
    EXPECT_EQ(log_close(), kStatusOk);
    std::string text =
        update_test::read_optional(workspace_.patch_dir() + "/update.log").value_or("");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  update_test::UpdateWorkspace workspace_;

 private:
  static void copy_path(char* buffer, const std::string& path) {
    ASSERT_LT(path.size(), kPathBufferSize);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
  }

  mode_t saved_mask_ = 022;
};

// Whether `lines` holds `line` exactly.
inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

}  // namespace engine_test
