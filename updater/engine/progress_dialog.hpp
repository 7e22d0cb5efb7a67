// The progress window's widgets: an undeletable, unresizable dialog with a text above a
// progress bar. Built and driven on the main thread only, after the toolkit was initialised.
#pragma once

#include <gtk/gtk.h>

struct ProgressDialog {
  GtkWidget* window = nullptr;
  GtkProgressBar* bar = nullptr;
};

// Builds the dialog, titled `title`, showing `info`, with the icon from the PNG file at
// `icon_path` (no icon when that is null or cannot be loaded). The window is not shown yet.
// False when the window cannot be created.
bool build_progress_dialog(const char* title, const char* info, const char* icon_path,
                           ProgressDialog* dialog);
