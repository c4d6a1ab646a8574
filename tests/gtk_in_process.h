#pragma once
// GTK in the test process itself, on a private X server kept for the process's life, and what the
// dialog tests read of the windows it shows.

#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/test_util.h"
#include "tests/xvfb.h"

namespace lexaro::testing {

inline Xvfb& in_process_server() {
  static Xvfb server;
  return server;
}

// Whether GTK runs here: DISPLAY set to in_process_server(), no portals, no settings of the account.
inline bool gtk_in_process() {
  static TempDir data;
  static const bool ok = [] {
    if (in_process_server().display().empty()) return false;
    setenv("DISPLAY", in_process_server().display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

inline void spin() {
  while (gtk_events_pending()) gtk_main_iteration();
}

// Runs the main loop until `done` or about ten seconds have passed.
inline bool spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    spin();
    if (!done()) g_usleep(5000);
  }
  return done();
}

// The shown and mapped top-level window of that type, if any.
inline GtkWidget* shown_toplevel(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}
inline GtkWidget* shown_chooser() { return shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }
inline GtkWidget* shown_question() { return shown_toplevel(GTK_TYPE_MESSAGE_DIALOG); }

// The text, freed: "" for none.
inline std::string take(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

inline std::string current_name(GtkWidget* chooser) {
  return take(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)));
}
inline std::string current_folder(GtkWidget* chooser) {
  return take(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser)));
}

// Shown, mapped and in that folder: the chooser takes its folder asynchronously.
inline GtkWidget* chooser_in(const std::filesystem::path& dir) {
  GtkWidget* chooser = nullptr;
  spin_until([&] {
    return (chooser = shown_chooser()) != nullptr && std::filesystem::path(current_folder(chooser)) == dir;
  });
  return chooser;
}

}  // namespace lexaro::testing
