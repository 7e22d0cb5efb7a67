#include "engine/progress_window.hpp"

#include <atomic>

// The window itself is not built yet: the toolkit is not initialised, so the UI is disabled and
// no window is ever shown. The progress and the quit flag are already kept for it.
namespace {

struct ProgressWindowState {
  const char* program_path = nullptr;  // argv[0]; the window's files are named after it
  std::atomic<float> progress{0.0f};
  std::atomic<bool> quit_requested{false};
};

ProgressWindowState& window_state() {
  static ProgressWindowState state;
  return state;
}

}  // namespace

void init_progress_window(int* argc, char*** argv) {
  window_state().program_path = *argc > 0 ? (*argv)[0] : nullptr;
}

int show_progress_window() {
  // With the UI disabled no window can be shown.
  return -1;
}

void set_progress(float percent) {
  window_state().progress.store(percent, std::memory_order_relaxed);
}

void QuitProgressUI() { window_state().quit_requested.store(true, std::memory_order_release); }
