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
// events keep working. A file drop whose data has not come by the time the button goes up is
// taken from the web view: its data is asked for again and the drop ends when it comes.
class DropTracker {
 public:
  DropTracker() = default;
  DropTracker(const DropTracker&) = delete;
  DropTracker& operator=(const DropTracker&) = delete;
  ~DropTracker();

  void track(GtkWidget* widget, std::function<void(const DropEvent&)> on_event);

 private:
  // A drop waiting for its data (holds a reference to the context).
  struct PendingDrop {
    GdkDragContext* context;
    gint x, y;
    guint time;
  };

  static gboolean on_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* w, GdkDragContext* c, guint time, gpointer self);
  static gboolean on_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint info,
                      guint time, gpointer self);
  static gboolean on_leave_idle(gpointer self);

  void leave_now();
  void forget_hover();
  void emit(std::string type, const std::vector<std::string>* paths, std::optional<std::pair<gint, gint>> at);

  GtkWidget* widget_ = nullptr;
  std::function<void(const DropEvent&)> on_event_;
  // The drag over the widget now (a reference), and what its uri-list gave once it came.
  GdkDragContext* hover_ = nullptr;
  bool inside_ = false;
  bool answered_ = false;
  bool data_ok_ = false;
  std::vector<std::string> paths_;
  std::optional<std::pair<gint, gint>> last_at_;
  bool dropping_ = false;
  guint leave_source_ = 0;
  std::vector<PendingDrop> pending_;
};

}  // namespace lexaro::desktop
