// The additions: "add" extracts the archive item named like the file over the file (in an
// in-place update after moving an existing file to its backup, which finish deletes on success
// or moves back on failure); "add-if" only when a test file exists at prepare time, "add-if-not"
// only when it does not. Missing directories above the file are created with mode 0755.
#pragma once

#include "engine/action.hpp"
#include "engine/action_arguments.hpp"

class AddFileAction : public Action {
 public:
  UpdateStatus parse(char* line) override;
  UpdateStatus prepare() override;
  UpdateStatus execute() override;
  void finish(UpdateStatus status) override;
  void describe_changes(std::vector<JournalRecord>* changes) const override;

 private:
  ActionPath path_;
  bool backed_up_ = false;  // execute moved an existing file to its backup
  // Set once the file at the path is this action's own (extraction began), so that a failed
  // update deletes it, whole or partly written, before restoring a backup.
  bool added_ = false;
};

using AddIfFileAction = ConditionalAction<AddFileAction, true>;
using AddIfNotFileAction = ConditionalAction<AddFileAction, false>;

// Removes, deepest first, the directories that additions of this run created above their files,
// as far as they are empty again. A failed in-place update calls it once every action has
// finished, so that the installation is left without the directories the run added.
void remove_directories_created_by_additions();
