#include "engine/staging.hpp"

#include <string>

#include "archive/update_status.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

namespace {


// Moves the previous run's log from the old installation into the new one. Best effort: the new
// installation is in place already, and a log that cannot be carried over does not undo that.
void carry_over_last_log(const std::string& old_root, const std::string& new_root) {
  const std::string old_log = old_root + "/" + file_names::kCarriedLog;
  if (!path_exists(old_log.c_str())) return;
  const std::string new_log = new_root + "/" + file_names::kCarriedLog;
  remove_file(new_log.c_str());
  move_path(old_log.c_str(), new_log.c_str());
}

}  // namespace

int stage_copy() {
  const UpdateState& state = update_state();
  // Held as strings: a skip path longer than any copied path simply matches nothing, where a
  // shortened one could match an unrelated entry.
  const std::string staging_dir = std::string(state.install_dir) + "/" + file_names::kStagingDir;
  const std::string kept_updates = std::string(state.install_dir) + "/" + file_names::kKeptUpdates;
  const CopySkipList skip_list = {{staging_dir.c_str(), kept_updates.c_str()}};
  return ensure_copy_recursive(state.install_dir, state.working_dir, &skip_list);
}

int replace_install() {
  UpdateState& state = update_state();
  const std::string install_dir = state.install_dir;
  const std::string tmp_dir = install_dir + file_names::kReplaceDirSuffix;
  const std::string new_dir = tmp_dir + "/" + file_names::kStagingDir;

  // A leftover of an earlier attempt would make the first move fail.
  ensure_remove_recursive(tmp_dir.c_str(), false);

  log_line("Begin moving destDir (%s) to tmpDir (%s)", install_dir.c_str(), tmp_dir.c_str());
  int result = rename_file(install_dir.c_str(), tmp_dir.c_str(), true);
  if (result != kStatusOk) {
    log_line("Moving destDir to tmpDir failed, err: %d", result);
    return result;
  }

  log_line("Begin moving newDir (%s) to destDir (%s)", new_dir.c_str(), install_dir.c_str());
  result = rename_file(new_dir.c_str(), install_dir.c_str(), true);
  if (result != kStatusOk) {
    log_line("Moving newDir to destDir failed, err: %d", result);
    log_line("Now, try to move tmpDir back to destDir");
    ensure_remove_recursive(install_dir.c_str(), false);
    const int restored = rename_file(tmp_dir.c_str(), install_dir.c_str(), true);
    if (restored != kStatusOk) log_line("Moving tmpDir back to destDir failed, err: %d", restored);
    return result;
  }

  carry_over_last_log(tmp_dir, install_dir);

  log_line("Now, remove the tmpDir");
  const int removed = ensure_remove_recursive(tmp_dir.c_str(), true);
  if (removed != kStatusOk) log_line("Removing tmpDir failed, err: %d", removed);

  state.update_succeeded = true;
  return kStatusOk;
}
