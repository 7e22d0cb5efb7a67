/*
 * Turns a run's prepared actions into one flat list of journal records, noting where each action's
 * records end, so that the finish pass can settle one action at a time through the journal.
 */
#include "engine/run_plan.hpp"

#include <cerrno>

#include "engine/run_log.hpp"

namespace {

using Settlement = Journal::Settlement;

// Any status but 0 undoes.
Settlement settlement_of(UpdateStatus status) {
  return status == kStatusOk ? Settlement::kComplete : Settlement::kUndo;
}

}  // namespace

RunPlan::RunPlan(std::string target_dir, bool staged)
    : target_(std::move(target_dir)), staged_(staged) {}

void RunPlan::describe(const ActionList& list) {
  records_.clear();
  action_ends_.clear();
  for (const Action* action = list.head; action != nullptr; action = action->next) {
    action->describe_changes(&records_);
    // Example: actions with 2, 0 and 3 records give ends 2, 2 and 5, so the third action owns
    // records 2 to 4 and the second owns none.
    action_ends_.push_back(records_.size());
  }
}

void RunPlan::settle_action(std::size_t index, UpdateStatus status) {
  // A failed staged run settles nothing, and an index past the last action is ignored.
  if (index >= action_ends_.size() || !settles(status)) return;
  const std::size_t begin = index == 0 ? 0 : action_ends_[index - 1];
  const std::size_t end = action_ends_[index];
  const Settlement settlement = settlement_of(status);
  // With begin 2 and end 5, undo visits records 4, 3 and 2.
  for (std::size_t i = begin; i < end; ++i) {
    // Undone in reverse: the file an action created goes before its predecessor comes back.
    const JournalRecord& record =
        settlement == Settlement::kUndo ? records_[begin + end - 1 - i] : records_[i];
    if (record.kind == JournalRecord::Kind::kDirectoryRemoval) {
      // An undo leaves folders to settle_folders.
      if (settlement != Settlement::kComplete) continue;
      const UpdateStatus removed = target_.remove_emptied_folder(record);
      if (removed != kStatusOk) {
        log_line("non-fatal error removing directory: %s/, rv: %d, err: %d", record.rel.c_str(),
                 removed, errno);
      }
    } else if (target_.settle_file(record, settlement, Journal::own()) != kStatusOk) {
      // Once false, it stays false for the plan's life; describe does not reset it.
      settled_ = false;
    }
  }
}

void RunPlan::settle_folders(UpdateStatus status) {
  if (settles(status)) target_.settle_folders(records_, settlement_of(status), Journal::own());
}
