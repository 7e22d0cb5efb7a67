#include "engine/progress_dialog.hpp"

namespace {

constexpr int kChildSpacing = 6;
constexpr int kBorderWidth = 10;

// The user cannot close the window: it closes when the update ends.
gboolean refuse_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

void set_window_properties(GtkWindow* window, const char* title) {
  g_signal_connect(window, "delete_event", G_CALLBACK(refuse_delete), nullptr);
  gtk_window_set_title(window, title);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, FALSE);
}

// The window keeps its own reference to the icon. A file that cannot be loaded leaves the
// window without one.
void set_window_icon(GtkWindow* window, const char* icon_path) {
  if (icon_path == nullptr) return;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path, &error);
  if (icon == nullptr) {
    g_clear_error(&error);
    return;
  }
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

// The text at the top left, the bar below it taking the remaining height.
GtkWidget* build_content(const char* info, GtkProgressBar** bar) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kChildSpacing);
  gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
  GtkWidget* label = gtk_label_new(info);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  GtkWidget* progress_bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), progress_bar, TRUE, TRUE, 0);
  *bar = GTK_PROGRESS_BAR(progress_bar);
  return box;
}

}  // namespace

bool build_progress_dialog(const char* title, const char* info, const char* icon_path,
                           ProgressDialog* dialog) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return false;
  set_window_properties(GTK_WINDOW(window), title);
  set_window_icon(GTK_WINDOW(window), icon_path);
  GtkWidget* content = build_content(info, &dialog->bar);
  gtk_container_set_border_width(GTK_CONTAINER(window), kBorderWidth);
  gtk_container_add(GTK_CONTAINER(window), content);
  dialog->window = window;
  return true;
}
