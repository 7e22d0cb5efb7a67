#include "engine/progress_window.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/ini_reader.hpp"
#include "engine/progress_dialog.hpp"

namespace {

// An update that ends within this time, or is already far along by then, shows no window.
constexpr std::chrono::milliseconds kShowDelay{500};
constexpr float kLatestShownProgress = 70.0f;
constexpr guint kTickIntervalMs = 100;
// Names of the window's files beside the program: at most 4095 characters.
constexpr std::size_t kFileNameSize = 4096;
using FileName = char[kFileNameSize];

struct ProgressWindowState {
  bool ui_enabled = false;                  // the toolkit could be initialised
  const char* program_path = nullptr;       // argv[0]; the window's files are named after it
  std::atomic<float> progress{0.0f};        // written by the worker
  std::atomic<bool> quit_requested{false};  // raised once by the worker, at the end
  ProgressDialog dialog;                    // main thread only
};

ProgressWindowState& window_state() {
  static ProgressWindowState state;
  return state;
}

// The program path followed by `suffix` in `name`. False when it would not fit: a shortened
// name could name another file.
bool program_file_name(const char* suffix, FileName& name) {
  const char* program = window_state().program_path;
  if (program == nullptr) return false;
  const int length = std::snprintf(name, sizeof name, "%s%s", program, suffix);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof name;
}

// The window's title and text, read from section "Strings" of "<program>.ini".
enum WindowText { kTitle, kInfo, kWindowTextCount };
bool read_window_texts(IniValue (&texts)[kWindowTextCount]) {
  FileName ini_path;
  if (!program_file_name(".ini", ini_path)) return false;
  const char* keys[kWindowTextCount] = {"Title", "Info"};
  return read_ini_values(ini_path, keys, kWindowTextCount, texts, "Strings") == 0;
}

// Every 100 ms on the main thread: follows the worker's progress and ends the main loop once
// the update has ended. Stays installed; it no longer fires once the main loop has ended.
gboolean on_tick(gpointer) {
  ProgressWindowState& state = window_state();
  if (state.quit_requested.load(std::memory_order_acquire)) {
    gtk_widget_hide(state.dialog.window);
    gtk_main_quit();
  }
  const double percent = state.progress.load(std::memory_order_relaxed);
  gtk_progress_bar_set_fraction(state.dialog.bar, percent / 100.0);
  return TRUE;
}

// True when the update still runs after the delay and is not far along yet.
bool window_needed() {
  std::this_thread::sleep_for(kShowDelay);
  const ProgressWindowState& state = window_state();
  if (state.quit_requested.load(std::memory_order_acquire)) return false;
  return state.progress.load(std::memory_order_relaxed) <= kLatestShownProgress;
}

}  // namespace

void init_progress_window(int* argc, char*** argv) {
  ProgressWindowState& state = window_state();
  state.program_path = *argc > 0 ? (*argv)[0] : nullptr;
  state.ui_enabled = gtk_init_check(argc, argv) != FALSE;
}

void show_progress_window() {
  ProgressWindowState& state = window_state();
  if (!state.ui_enabled) return;
  if (!window_needed()) return;

  IniValue texts[kWindowTextCount];
  if (!read_window_texts(texts)) return;
  FileName icon_path;
  const bool icon_named = program_file_name(".png", icon_path);
  if (!build_progress_dialog(texts[kTitle], texts[kInfo], icon_named ? icon_path : nullptr,
                             &state.dialog)) {
    return;
  }
  g_timeout_add(kTickIntervalMs, on_tick, nullptr);
  gtk_widget_show_all(state.dialog.window);
  gtk_main();
}

void set_progress(float percent) {
  window_state().progress.store(percent, std::memory_order_relaxed);
}

void QuitProgressUI() { window_state().quit_requested.store(true, std::memory_order_release); }
