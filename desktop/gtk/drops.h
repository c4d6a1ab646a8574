#pragma once
// Files dragged onto the web view, seen through its GTK drag-and-drop signals.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lexaro::desktop {

struct DropEvent {
  std::string type;                // "enter", "over", "drop" or "leave"
  std::vector<std::string> paths;  // "enter" and "drop"
  // "drop": the dropped folders that held no file.
  std::vector<std::string> empty_folders;
  bool has_position = false;
  double x = 0;  // physical pixels
  double y = 0;
};

// The local paths of a text/uri-list: "file:///a%20b\r\n# c\r\nhttp://x/\r\n" -> {"/a b"}.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// The dropped paths with each folder replaced by the files directly inside it (no sub-folders, no
// hidden files), in name order as a file manager shows them: {"/d" holding b.wav, a.wav, sub/} ->
// {"/d/a.wav", "/d/b.wav"}. Folders that hold no file go to `empty`.
std::vector<std::string> files_of_drop(const std::vector<std::string>& paths,
                                       std::vector<std::string>& empty);

// The page's payload of a drag event: {"type":"drop","paths":[...],"position":{"x":..,"y":..}}, and
// "emptyFolders":[...] on a drop when there are any.
std::string drop_event_json(const DropEvent& event);

// Reports the drags over one widget without taking them from it, so the page's own DOM drag
// events keep working.
class DropTracker {
 public:
  void track(GtkWidget* widget, std::function<void(const DropEvent&)> on_event);

 private:
  static gboolean on_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* w, GdkDragContext* c, guint time, gpointer self);
  static gboolean on_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint info,
                      guint time, gpointer self);
  static gboolean on_leave_idle(gpointer self);

  void emit(std::string type, bool with_paths, std::optional<std::pair<gint, gint>> at);

  GtkWidget* widget_ = nullptr;
  std::function<void(const DropEvent&)> on_event_;
  bool inside_ = false;
  bool dropping_ = false;
  guint leave_source_ = 0;
  std::vector<std::string> paths_;
};

}  // namespace lexaro::desktop
