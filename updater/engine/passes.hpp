// The three passes over the actions of a run, in the order of the list, each reporting its
// progress (run_progress.hpp) to the window after every step.
#pragma once

#include "archive/update_status.hpp"
#include "engine/action.hpp"
#include "engine/run_plan.hpp"

// Prepares every action. 0, or the first failure (then nothing is executed or finished).
[[nodiscard]] UpdateStatus prepare_pass(const ActionList& list);

// Executes the actions in order. 0, or the first failure (later actions are not executed),
// after logging "### execution failed".
[[nodiscard]] UpdateStatus execute_pass(const ActionList& list);

// Finishes every action with the execute pass's `status`: its lines, then what its records
// name, settled by the run's `plan` (described before the execute pass); then the plan's
// folders.
void finish_pass(const ActionList& list, UpdateStatus status, RunPlan* plan);
