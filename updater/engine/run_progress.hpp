// The progress that the update run shows after each step of its three passes, in percent and in
// single precision: prepare fills 0 to 20 by the number of actions, execute 20 to 95 by their
// weights, finish 95 to 100 by the number of actions.
#pragma once

// After the i-th of `count` successful prepare steps (i counts from 1).
inline float prepare_progress(int i, int count) {
  return static_cast<float>(i) / static_cast<float>(count) * 20.0f;
}

// After an execute step, with `sum` the weight executed so far of `total`. A pass that weighs
// nothing at all (every action skipped) shows 95, where execute ends.
inline float execute_progress(int sum, int total) {
  if (total == 0) return 95.0f;
  return 20.0f + 75.0f * static_cast<float>(sum) / static_cast<float>(total);
}

// After the i-th of `count` finish calls.
inline float finish_progress(int i, int count) {
  return 95.0f + 5.0f * static_cast<float>(i) / static_cast<float>(count);
}
