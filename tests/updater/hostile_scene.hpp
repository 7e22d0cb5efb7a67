// Shared by the tests of hostile installations: a scratch directory with the patch directory
// "patch", the installation "app" and a folder "outside" that stands for everything the updater
// must never change.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "sample_update.hpp"
#include "update_fixture.hpp"
#include "update_scene.hpp"
#include "updater_test.hpp"

namespace update_test {

// A run that has not ended after this long is taken as hung and killed; a FIFO opened for
// reading or writing would otherwise hold the updater (and the test) for ever.
inline constexpr int kHangSeconds = 30;

inline RunLimits hang_guard() { return RunLimits{.timeout_seconds = kHangSeconds}; }

// The entries of the scratch directory's top level other than the three that the scene made:
// what a run created beside the installation.
inline std::vector<std::string> strays_beside(const UpdateScene& scene) {
  std::vector<std::string> strays;
  for (const auto& item : std::filesystem::directory_iterator(scene.root())) {
    const std::string name = item.path().filename().string();
    if (name != "app" && name != "patch" && name != "outside") strays.push_back(name);
  }
  return strays;
}

// `text` with "@OUT@" and "@APP@" replaced by the outside folder and the installation.
inline std::string placed(const UpdateScene& scene, const std::string& text) {
  return replace_all(replace_all(text, "@OUT@", scene.path("outside")), "@APP@",
                     scene.install_dir());
}

inline Tree placed(const UpdateScene& scene, Tree tree) {
  for (TreeEntry& entry : tree) entry.data = placed(scene, entry.data);
  return tree;
}

inline void PrintTo(Mode mode, std::ostream* out) { *out << mode_name(mode); }

// A status file's text with its line feed shown as "\n", or "(none)".
inline std::string shown(const std::optional<std::string>& text) {
  if (!text) return "(none)";
  return "\"" + replace_all(*text, "\n", "\\n") + "\"";
}

// Lines of the log, for questions about single lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Holds the creation mask that the expected trees assume (022) for the life of a test.
class CreationMask {
 public:
  CreationMask() : saved_mask_(umask(022)) {}
  ~CreationMask() { umask(saved_mask_); }
  CreationMask(const CreationMask&) = delete;
  CreationMask& operator=(const CreationMask&) = delete;

 private:
  mode_t saved_mask_;
};

}  // namespace update_test
