// A small XDND drag source for the window tests: a window titled "drag source" at the screen's
// top-left, 140x60, whose whole area can be dragged with the first button; it offers the files named
// on the command line as text/uri-list. Prints "sent N" when a drop takes the data and "drag-end" when
// the drag is over, then ends (or after 120 s).

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<gchar*> uris;

void quit_soon() {
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    gchar* absolute = g_canonicalize_filename(argv[i], nullptr);
    uris.push_back(g_filename_to_uri(absolute, nullptr, nullptr));
    g_free(absolute);
  }
  uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 140, 60);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  const std::string label = "DRAG " + std::to_string(argc - 1);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new(label.c_str()));
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(
      area, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        gtk_selection_data_set_uris(data, uris.data());
        std::printf("sent %zu\n", uris.size() - 1);
        std::fflush(stdout);
      }),
      nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("drag-end\n");
                     std::fflush(stdout);
                     quit_soon();
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(
      120,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  for (gchar* u : uris) g_free(u);
  return 0;
}
