// The plan of one update run: what its prepared actions may change, as journal records
// (journal.hpp), kept per action in the order of the list. It is the run's one account of what
// it changed: an in-place update writes it into its journal before the execute pass, and the
// finish pass settles it action by action through the journal's own routines, the same that
// recover an interrupted run. A failed in-place run is undone: own backups moved back, created
// files and folders removed. A run whose execute pass completed is completed: own backups
// deleted, folders to remove removed once empty. A failed staged run settles nothing, for its
// copy is thrown away whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/action.hpp"
#include "engine/journal.hpp"

class RunPlan {
 public:
  // The plan of a run on the folder `target_dir` (the installation, or the staged copy).
  RunPlan(std::string target_dir, bool staged);

  // Asks every prepared action of `list`, in order, what its execute may change.
  void describe(const ActionList& list);

  const std::vector<JournalRecord>& records() const { return records_; }

  // After the action at `index` of the list was finished with the execute pass's `status`:
  // settles the files that its records name, and with status 0 removes the folder that it
  // removes once empty (a folder that stays is logged as not an error).
  void settle_action(std::size_t index, UpdateStatus status);

  // After every action: settles the plan's folders (Journal::settle_folders).
  void settle_folders(UpdateStatus status);

  // Whether everything the plan names is settled; false when a backup could not be moved back
  // or deleted, or a created file could not be removed (the journal must then stay).
  bool settled() const { return settled_; }

 private:
  bool settles(UpdateStatus status) const { return status == kStatusOk || !staged_; }

  Journal target_;
  bool staged_;
  std::vector<JournalRecord> records_;
  std::vector<std::size_t> action_ends_;  // per action: the index after its last record
  bool settled_ = true;
};
