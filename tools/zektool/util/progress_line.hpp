// The progress line of a long run: items and bytes done, rate and time left, redrawn in place
// on standard error. It is shown only when standard error is a terminal, the run was not made
// quiet, and the run has lasted a moment; otherwise nothing is ever printed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zektool {

class ProgressLine {
 public:
  // `quiet` silences the line whatever standard error is.
  ProgressLine(bool quiet, std::uint64_t total_items, std::uint64_t total_bytes);

  // Counts one finished item of `bytes` input bytes; safe from any thread.
  void advance(std::uint64_t bytes);
  // Redraws the line when it is shown; called from one thread only, as often as convenient.
  void draw();
  // Erases the line when one was drawn, leaving the cursor at the start of an empty line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;

  bool shown_;
  bool drawn_ = false;
  std::uint64_t total_items_;
  std::uint64_t total_bytes_;
  Clock::time_point start_ = Clock::now();
  std::atomic<std::uint64_t> items_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace zektool
