// A small XDND drag source for the window tests: a window titled "drag source" at the screen's
// top-left, 140x60, whose whole area can be dragged with the first button; it offers the files named
// on the command line as text/uri-list. Prints "sent N" when a target takes the data and "drag-end ok"
// when the drag is over ("drag-end failed" when it found no target or the target finished the drop
// without taking it), then ends (or after 120 s).
//
//   drag_source [--late MS | --hold] [--refuse] [--title TEXT] [--at X,Y] FILE...
//
// --late MS: a busy source; every request for the data waits until MS ms after the drop ("asked"
// is printed for each). --hold: the requests wait until SIGUSR1 comes. --refuse: the
// waiting requests are then answered without data ("refused"). --title and --at name and place the
// window.

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<gchar*> uris;
bool drag_failed = false;

// The data's late hand-over: the requests that wait, and when they may be answered.
struct Late {
  bool on = false;
  bool hold = false;
  bool refuse = false;
  int delay_ms = 0;
  bool released = false;
  bool let_go = false;  // the time has come (or SIGUSR1 did)
  std::vector<XSelectionRequestEvent> waiting;
} late;

void quit_soon() {
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::string uri_list() {
  std::string out;
  for (gchar* u : uris)
    if (u != nullptr) out += std::string(u) + "\r\n";
  return out;
}

// Answers a request as an X selection owner does: the data in the requestor's property, then
// SelectionNotify (property None for a refusal).
void answer(const XSelectionRequestEvent& r) {
  GdkDisplay* display = gdk_display_get_default();
  Display* d = GDK_DISPLAY_XDISPLAY(display);
  const Atom property = r.property != 0 ? r.property : r.target;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = 0;
  gdk_x11_display_error_trap_push(display);
  if (!late.refuse) {
    const std::string data = uri_list();
    XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    reply.xselection.property = property;
  }
  XSendEvent(d, r.requestor, False, NoEventMask, &reply);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (late.refuse)
    std::printf("refused\n");
  else
    std::printf("sent %zu\n", uris.size() - 1);
  std::fflush(stdout);
}

void answer_waiting() {
  late.let_go = true;
  for (const XSelectionRequestEvent& r : late.waiting) answer(r);
  late.waiting.clear();
}

// Requests for the uri-list are kept from GTK, which would answer them at once.
GdkFilterReturn hold_requests(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  const XSelectionRequestEvent& r = e->xselectionrequest;
  Display* d = r.display;
  if (r.selection != XInternAtom(d, "XdndSelection", False) ||
      r.target != XInternAtom(d, "text/uri-list", False))
    return GDK_FILTER_CONTINUE;
  std::printf("asked\n");
  std::fflush(stdout);
  if (late.let_go)
    answer(r);
  else
    late.waiting.push_back(r);
  return GDK_FILTER_REMOVE;
}

// The button went up over a target that takes the drop (GDK's managed drag sends it then).
void dropped(GdkDragContext*, guint, gpointer) {
  if (late.released) return;
  late.released = true;
  if (!late.hold)
    g_timeout_add(
        static_cast<guint>(late.delay_ms),
        [](gpointer) -> gboolean {
          answer_waiting();
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string title = "drag source";
  int at_x = 0, at_y = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--late" && i + 1 < argc) {
      late.on = true;
      late.delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--hold") {
      late.on = late.hold = true;
    } else if (arg == "--refuse") {
      late.on = late.refuse = true;
    } else if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg == "--at" && i + 1 < argc) {
      std::sscanf(argv[++i], "%d,%d", &at_x, &at_y);
    } else {
      gchar* absolute = g_canonicalize_filename(argv[i], nullptr);
      uris.push_back(g_filename_to_uri(absolute, nullptr, nullptr));
      g_free(absolute);
    }
  }
  uris.push_back(nullptr);
  if (late.on) {
    gdk_window_add_filter(nullptr, hold_requests, nullptr);
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer) -> gboolean {
          answer_waiting();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 140, 60);
  gtk_window_move(GTK_WINDOW(window), at_x, at_y);
  GtkWidget* area = gtk_event_box_new();
  const std::string label = "DRAG " + std::to_string(uris.size() - 1);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new(label.c_str()));
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  if (late.on)
    g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                       g_signal_connect(context, "drop-performed", G_CALLBACK(dropped), nullptr);
                     }),
                     nullptr);
  g_signal_connect(
      area, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        gtk_selection_data_set_uris(data, uris.data());
        std::printf("sent %zu\n", uris.size() - 1);
        std::fflush(stdout);
      }),
      nullptr);
  // A drag that found no target fails at the source; a target that took none finishes it so.
  g_signal_connect(area, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
                     drag_failed = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     const bool ok = !drag_failed && gdk_drag_drop_succeeded(context);
                     std::printf("drag-end %s\n", ok ? "ok" : "failed");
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
