/*
 * Runs the prepare, execute and finish passes over an action list by walking it from `head`
 * through `next`, and after each action stores a progress value for the window. Prepare and
 * execute stop at the first action that fails and return its status. Finish visits every action
 * with the execute pass's status, settles each one with the plan by its position, and then settles
 * the plan's folders.
 */
#include "engine/passes.hpp"

#include <cstddef>

#include "engine/progress_window.hpp"
#include "engine/run_log.hpp"
#include "engine/run_progress.hpp"

UpdateStatus prepare_pass(const ActionList& list) {
  int prepared = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    const UpdateStatus result = action->prepare();
    if (result != kStatusOk) return result;
    set_progress(prepare_progress(++prepared, list.count));
  }
  return kStatusOk;
}

UpdateStatus execute_pass(const ActionList& list) {
  int total = 0;
  // The total cost is summed first, so that each execute step reports the share of all cost done
  // so far.
  for (Action* action = list.head; action != nullptr; action = action->next) total += action->cost;
  int sum = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    const UpdateStatus status = action->execute();
    if (status != kStatusOk) {
      log_line("### execution failed");
      return status;
    }
    sum += action->cost;
    set_progress(execute_progress(sum, total));
  }
  return kStatusOk;
}

void finish_pass(const ActionList& list, UpdateStatus status, RunPlan* plan) {
  std::size_t finished = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    action->finish(status);
    // `finished++` passes the action's zero-based position in the list, and the incremented count
    // then drives the progress value.
    plan->settle_action(finished++, status);
    set_progress(finish_progress(static_cast<int>(finished), list.count));
  }
  plan->settle_folders(status);
}
