// The manifest actions and the list that holds them. Every manifest line (and every line of
// the precomplete list) becomes one Action, driven by the update run through four passes:
// parse (read the line's arguments), prepare (check and fetch what execute needs), execute
// (change the installation, keeping a backup in an in-place update) and finish (log how the
// action ends). Between prepare and execute the run asks every action for the changes it may
// make: the run's plan (run_plan.hpp), which an in-place update journals before any is made, and
// which the finish pass settles after each action's finish, backups included. prepare and
// execute return a status code (update_status.hpp); the first non-zero result ends its pass.
// finish never fails.
#pragma once

#include <memory>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/journal.hpp"

class Action {
 public:
  Action() = default;
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Reads the action's arguments from the rest of its line, which it may split in place.
  virtual UpdateStatus parse(char* line) = 0;
  virtual UpdateStatus prepare() = 0;
  virtual UpdateStatus execute() = 0;
  // `status` is the result of the whole execute pass: 0, or the code that ended it.
  virtual void finish(UpdateStatus status) = 0;

  // Between prepare and execute: appends to `changes` what execute may change in the folder it
  // works on, for the run's plan.
  virtual void describe_changes(std::vector<JournalRecord>* changes) const = 0;

  // The passes that may read an archive item.
  enum class Pass { kPrepare, kExecute };
  // The archive item that the action decodes in `pass` (for the run to decode it ahead), or null.
  // Asked before the pass; an action that the pass then skips does not decode it.
  virtual const char* item_read_in(Pass /*pass*/) const { return nullptr; }

  // Progress weight in the execute pass; a prepare step that skips the action sets it to 0.
  int cost = 1;
  // The next action of the list that owns this one; null at the end.
  Action* next = nullptr;
};

// The actions of one run in manifest order. Owns them and deletes them from head to tail.
class ActionList {
 public:
  ActionList() = default;
  ~ActionList();
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;

  void append(std::unique_ptr<Action> action);

  Action* head = nullptr;
  Action* tail = nullptr;
  int count = 0;
};
