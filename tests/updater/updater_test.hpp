// Shared by the end-to-end tests of the updater: a workspace per test with a fixed creation
// mask (the updater creates files and directories through it), and the texts that every run
// writes to its log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "update_fixture.hpp"

namespace update_test {

// `text` with every `name` replaced by `value`.
inline std::string replace_all(std::string text, const std::string& name,
                               const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    at += value.size();
  }
  return text;
}

// Lines joined as the log writes them: each followed by a line feed.
inline std::string log_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

  // The lines that open the log of every accepted run.
  std::vector<std::string> log_header(const std::string& working_dir) const {
    return {"PATCH DIRECTORY " + ws_.patch_dir(), "INSTALLATION DIRECTORY " + ws_.install_dir(),
            "WORKING DIRECTORY " + working_dir};
  }

  // An in-place update of the workspace's installation, optionally followed by a callback.
  RunResult run_in_place(const std::vector<std::string>& more_args = {}) const {
    std::vector<std::string> args = {ws_.patch_dir(), ws_.install_dir(), ws_.install_dir()};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return run_updater(args);
  }

  UpdateWorkspace ws_;

 private:
  mode_t saved_mask_ = 022;
};

}  // namespace update_test
