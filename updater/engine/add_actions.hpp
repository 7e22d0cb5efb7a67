// The additions: "add" extracts the archive item named like the file over the file (in an
// in-place update after moving an existing file to its backup, which the run's plan deletes on
// success or moves back on failure); "add-if" only when a test file exists at prepare time,
// "add-if-not" only when it does not. Missing directories above the file are created with mode
// 0755.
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
  const char* item_read_in(Pass pass) const override {
    return pass == Pass::kExecute ? path_.rel.c_str() : nullptr;
  }

 private:
  ActionPath path_;
  bool backed_up_ = false;  // execute moved an existing file to its backup
};

using AddIfFileAction = ConditionalAction<AddFileAction, true>;
using AddIfNotFileAction = ConditionalAction<AddFileAction, false>;
