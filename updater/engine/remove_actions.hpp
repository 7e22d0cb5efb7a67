// The removals: "remove" of a file and "rmdir" of an empty directory. A file removal only moves
// the file to its backup in an in-place update and deletes the backup once the whole update
// succeeded (or moves it back when it failed); a staged update deletes the file at once. A
// directory is removed in finish, after the files inside it, and only when the update
// succeeded. Anything already missing at prepare time is skipped and weighs nothing.
#pragma once

#include "engine/action.hpp"
#include "engine/action_arguments.hpp"

class RemoveFileAction : public Action {
 public:
  UpdateStatus parse(char* line) override;
  UpdateStatus prepare() override;
  UpdateStatus execute() override;
  void finish(UpdateStatus status) override;
  void describe_changes(std::vector<JournalRecord>* changes) const override;

 private:
  ActionPath path_;
  bool skip_ = false;
  bool backed_up_ = false;  // execute moved the file to its backup
};

class RemoveDirAction : public Action {
 public:
  UpdateStatus parse(char* line) override;
  UpdateStatus prepare() override;
  UpdateStatus execute() override;
  void finish(UpdateStatus status) override;
  void describe_changes(std::vector<JournalRecord>* changes) const override;

 private:
  ActionPath path_;  // the directory; `rel` without its trailing "/"
  bool skip_ = false;
};
