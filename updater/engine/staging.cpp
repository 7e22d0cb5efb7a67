#include "engine/staging.hpp"

#include <cerrno>
#include <string>

#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

namespace {

// The paths of a replace request on `install`.
struct ReplacePaths {
  explicit ReplacePaths(const std::string& install)
      : install(install),
        parent(holding_dir(install)),
        staged(file_names::staging_in(install)),
        staged_marker(file_names::staged_mark_in(staged)),
        replace_dir(file_names::replace_dir_of(install)),
        pending_replace_dir(file_names::pending_of(replace_dir)),
        replace_marker(file_names::replace_mark_in(replace_dir)),
        moved(file_names::staging_in(replace_dir)),
        moved_marker(file_names::staged_mark_in(moved)),
        swapped_marker(file_names::staged_mark_in(install)) {}

  std::string install;
  std::string parent;          // holds the installation and the replace folder
  std::string staged;          // the copy where the staged update left it
  std::string staged_marker;   // there only when the copy is complete
  std::string replace_dir;     // "<install>.bak", the replace request's own folder
  std::string pending_replace_dir;  // where it is made, so that it is never there unmarked
  std::string replace_marker;  // tells the replace folder from one that someone else made
  std::string moved;           // the copy inside the replace folder; the old tree after the swap
  std::string moved_marker;    // there while the copy waits in the replace folder for the swap
  std::string swapped_marker;  // the copy's mark, in the installation after the swap
};

// Moves the previous run's log from the old tree into the new installation. Best effort: the
// new installation is in place already, and a log that cannot be carried over does not undo it.
void carry_over_last_log(const std::string& old_root, const std::string& new_root) {
  const std::string old_log = file_names::carried_log_in(old_root);
  if (!path_exists(old_log.c_str())) return;
  const std::string new_log = file_names::carried_log_in(new_root);
  ignore_status(remove_file(new_log.c_str()), "the move below replaces it anyway");
  if (move_path(old_log.c_str(), new_log.c_str()) != kStatusOk) {
    log_line("replace_install: failed to carry over %s, err: %d", old_log.c_str(), errno);
  }
}

// Removes what an interrupted request left of a replace folder that it was still making: the
// pending folder, empty or with nothing but the mark. 0, or 62 when it holds anything else.
UpdateStatus clear_pending_replace_dir(const ReplacePaths& paths) {
  if (!entry_exists(paths.pending_replace_dir.c_str())) return kStatusOk;
  const std::string marker = file_names::replace_mark_in(paths.pending_replace_dir);
  ignore_status(remove_file(file_names::pending_of(marker).c_str()), "rarely there");
  ignore_status(remove_file(marker.c_str()), "the folder's removal below tells");
  if (remove_directory(paths.pending_replace_dir.c_str()) == kStatusOk) return kStatusOk;
  log_line("replace_install: a folder that the updater did not make is in the way: %s",
           paths.pending_replace_dir.c_str());
  return kStatusDestinationNotRemovable;
}

// Makes the replace folder with its mark: made and marked under its pending name, then renamed
// into place (never over anything), so that it is never there without the mark; both reach the
// disk before anything moves into it.
UpdateStatus open_replace_dir(const ReplacePaths& paths) {
  const std::string pending_marker = file_names::replace_mark_in(paths.pending_replace_dir);
  if (make_directory(paths.pending_replace_dir.c_str()) != kStatusOk ||
      replace_file_durably(pending_marker.c_str(), "") != kStatusOk ||
      move_path_no_replace(paths.pending_replace_dir.c_str(), paths.replace_dir.c_str()) !=
          kStatusOk) {
    log_line("replace_install: failed to make %s, err: %d", paths.replace_dir.c_str(), errno);
    ignore_status(clear_pending_replace_dir(paths),
                  "logged; what is left is only an empty folder or one holding the mark");
    return kStatusWriteError;
  }
  return sync_directory(paths.parent.c_str());
}

// Removes the (emptied) replace folder and its mark: first renamed back to its pending name, so
// that it is never there without the mark. 0, 7 or 62.
UpdateStatus close_replace_dir(const ReplacePaths& paths) {
  if (move_path_no_replace(paths.replace_dir.c_str(), paths.pending_replace_dir.c_str()) !=
      kStatusOk) {
    log_line("replace_install: failed to remove directory: %s, err: %d", paths.replace_dir.c_str(),
             errno);
    return kStatusWriteError;
  }
  const UpdateStatus cleared = clear_pending_replace_dir(paths);
  return cleared != kStatusOk ? cleared : sync_directory(paths.parent.c_str());
}

// After the swap: carries the log over, drops the copy's mark from the new installation and
// removes the old tree. The marked replace folder stays until the final status is written
// (close_replace_request), so that a run killed before it knows that the swap was made. A
// removal that fails leaves the old tree for the next run, which finishes the job; the request
// has succeeded all the same.
void finish_replace(const ReplacePaths& paths) {
  carry_over_last_log(paths.moved, paths.install);
  ignore_status(remove_file(paths.swapped_marker.c_str()),
                "a mark left in the new tree is harmless");
  log_line("Now, remove the tmpDir");
  if (!entry_exists(paths.moved.c_str())) return;
  const UpdateStatus removed = ensure_remove_recursive(paths.moved.c_str(), true);
  if (removed != kStatusOk) log_line("Removing tmpDir failed, err: %d", removed);
}

// Whether the request whose marked folder is there had made its swap: the copy waits in the
// folder with its mark until the swap, after which the folder holds the old tree (without a
// mark) until that is removed; before the copy moved in, it is still in the installation.
bool swap_was_made(const ReplacePaths& paths) {
  if (entry_exists(paths.moved.c_str())) return !entry_exists(paths.moved_marker.c_str());
  return !entry_exists(paths.staged_marker.c_str());
}

// Puts the copy back where the staged update left it and removes the replace folder.
UpdateStatus undo_replace(const ReplacePaths& paths) {
  if (entry_exists(paths.moved.c_str())) {
    const UpdateStatus restored = rename_file(paths.moved.c_str(), paths.staged.c_str(), true);
    if (restored != kStatusOk) {
      log_line("Moving tmpDir back to destDir failed, err: %d", restored);
      return restored;
    }
  }
  return close_replace_dir(paths);
}

}  // namespace

UpdateStatus discard_staged_copy(const char* copy) {
  const std::string marker = file_names::staged_mark_in(copy);
  // Only a folder of its own holds a mark: a link in its place is removed, never followed.
  if (is_directory(copy) && entry_exists(marker.c_str())) {
    if (remove_file(marker.c_str()) != kStatusOk) {
      log_line("discard_staged_copy: failed to remove %s, err: %d", marker.c_str(), errno);
      return kStatusWriteError;
    }
    const UpdateStatus flushed = sync_directory(copy);
    if (flushed != kStatusOk) return flushed;
  }
  clean_up_tree(copy);
  return kStatusOk;
}

UpdateStatus stage_copy() {
  const UpdateState& state = update_state();
  const std::string marker = file_names::staged_mark_in(state.working_dir);
  if (entry_exists(marker.c_str())) {
    log_line("stage_copy: an earlier staged copy could not be discarded: %s", state.working_dir);
    return kStatusWriteError;
  }
  // Held as strings: a skip path longer than any copied path simply matches nothing, where a
  // shortened one could match an unrelated entry. The journal of an interrupted update stays
  // with the installation that it describes.
  const std::string install = state.install_dir;
  const std::string staging_dir = file_names::staging_in(install);
  const std::string kept_updates = file_names::kept_updates_in(install);
  const std::string journal = file_names::journal_in(install);
  const CopySkipList skip_list = {{staging_dir.c_str(), kept_updates.c_str(), journal.c_str()}};
  return ensure_copy_recursive(state.install_dir, state.working_dir, &skip_list);
}

UpdateStatus mark_staged_copy_complete() {
  const char* copy = update_state().working_dir;
  const UpdateStatus flushed = sync_filesystem(copy);
  if (flushed != kStatusOk) return flushed;
  const std::string marker = file_names::staged_mark_in(copy);
  if (replace_file_durably(marker.c_str(), "") != kStatusOk) {
    log_line("mark_staged_copy_complete: failed to write %s, err: %d", marker.c_str(), errno);
    return kStatusWriteError;
  }
  return kStatusOk;
}

UpdateStatus replace_install() {
  UpdateState& state = update_state();
  const ReplacePaths paths(state.install_dir);
  if (!is_directory(paths.staged.c_str()) || !entry_exists(paths.staged_marker.c_str())) {
    log_line("replace_install: the staged copy is missing or not complete: %s",
             paths.staged.c_str());
    return kStatusReadError;
  }
  if (entry_exists(paths.replace_dir.c_str())) {
    log_line("replace_install: a folder that the updater did not make is in the way: %s",
             paths.replace_dir.c_str());
    return kStatusDestinationNotRemovable;
  }
  const UpdateStatus cleared = clear_pending_replace_dir(paths);
  if (cleared != kStatusOk) return cleared;

  log_line("Begin moving destDir (%s) to tmpDir (%s)", paths.install.c_str(),
           paths.replace_dir.c_str());
  UpdateStatus result = open_replace_dir(paths);
  if (result == kStatusOk) result = rename_file(paths.staged.c_str(), paths.moved.c_str(), true);
  if (result != kStatusOk) {
    log_line("Moving destDir to tmpDir failed, err: %d", result);
    ignore_status(undo_replace(paths), "logged; the marked folder stays for the next run");
    return result;
  }

  log_line("Begin moving newDir (%s) to destDir (%s)", paths.moved.c_str(), paths.install.c_str());
  result = exchange_paths(paths.install.c_str(), paths.moved.c_str());
  if (result != kStatusOk) {
    log_line("Moving newDir to destDir failed, err: %d", result);
    log_line("Now, try to move tmpDir back to destDir");
    ignore_status(undo_replace(paths),
                  "logged; the marked folder stays for the next run, which undoes it");
    return result;
  }
  ignore_status(sync_directory(paths.parent.c_str()),
                "logged; the swap stands, and the next flush of the file system carries it");

  finish_replace(paths);
  state.update_succeeded = true;
  return kStatusOk;
}

UpdateStatus recover_interrupted_replace(bool* completed) {
  *completed = false;
  const ReplacePaths paths(update_state().install_dir);
  if (!entry_exists(paths.replace_marker.c_str())) return kStatusOk;
  log_line("Recovering an interrupted replace request: %s", paths.replace_dir.c_str());
  // The copy carries its mark into the replace folder and keeps it until the swap; after the
  // swap the folder holds the old tree, which has none, until it is removed.
  if (!swap_was_made(paths)) return undo_replace(paths);
  finish_replace(paths);
  if (entry_exists(paths.moved.c_str())) return kStatusWriteError;
  // A request for the same copy is then complete, and its folder goes after the final status; a
  // copy staged since waits for a swap of its own, for which the folder must be gone.
  *completed = !entry_exists(paths.staged_marker.c_str());
  return *completed ? kStatusOk : close_replace_dir(paths);
}

void close_replace_request() {
  const ReplacePaths paths(update_state().install_dir);
  if (!entry_exists(paths.replace_marker.c_str()) || entry_exists(paths.moved.c_str())) return;
  ignore_status(close_replace_dir(paths), "logged; the next run removes the emptied folder");
}
