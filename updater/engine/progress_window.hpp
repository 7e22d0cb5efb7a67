// The progress window shown on the main thread during an in-place update. The worker thread
// never calls GTK: it only stores the progress and, at the end, raises the quit flag; the
// window polls both. Both values are atomics shared by the two threads.
#pragma once

// Remembers argv[0] as the program path (the window's files are named after it) and
// initialises the toolkit, which may remove its own options from argc and argv. Main thread,
// before the command line is checked.
void init_progress_window(int* argc, char*** argv);

// Shows the window until the quit flag is raised, unless no window is needed or possible. The
// run goes on the same without one. Main thread.
void show_progress_window();

// Stores the progress in percent (0 to 100). Worker thread.
void set_progress(float percent);

// Raises the quit flag. Worker thread, at the end of every run.
void QuitProgressUI();
