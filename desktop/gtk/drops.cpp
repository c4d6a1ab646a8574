#include "desktop/gtk/drops.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/json.h"

namespace lexaro::desktop {

namespace {

constexpr const char* uri_list = "text/uri-list";

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string(uri_list);
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == wanted) return true;
  return false;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    gchar* path = g_filename_from_uri(std::string(line).c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    out.emplace_back(path);
    g_free(path);
  }
  return out;
}

std::vector<std::string> files_of_drop(const std::vector<std::string>& paths,
                                       std::vector<std::string>& empty) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(path);
      continue;
    }
    // (collation key, path) of every regular file, symbolic links to one included.
    std::vector<std::pair<std::string, std::string>> files;
    if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
      for (const gchar* name = g_dir_read_name(dir); name != nullptr; name = g_dir_read_name(dir)) {
        if (name[0] == '.') continue;
        std::string file = path;
        if (file.empty() || file.back() != '/') file += '/';
        file += name;
        struct stat fst;
        if (::stat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        gchar* shown = g_filename_display_name(name);
        gchar* key = g_utf8_collate_key_for_filename(shown, -1);
        files.emplace_back(key, std::move(file));
        g_free(key);
        g_free(shown);
      }
      g_dir_close(dir);
    }
    if (files.empty()) {
      empty.push_back(path);
      continue;
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) out.push_back(std::move(f.second));
  }
  return out;
}

std::string drop_event_json(const DropEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").string(event.type);
  if (event.type == "enter" || event.type == "drop") {
    w.key("paths").begin_array();
    for (const std::string& p : event.paths) w.string(p);
    w.end_array();
  }
  if (event.type == "drop" && !event.empty_folders.empty()) {
    w.key("emptyFolders").begin_array();
    for (const std::string& p : event.empty_folders) w.string(p);
    w.end_array();
  }
  if (event.has_position)
    w.key("position").begin_object().key("x").f64(event.x).key("y").f64(event.y).end_object();
  w.end_object();
  return out;
}

DropTracker::~DropTracker() {
  if (leave_source_ != 0) g_source_remove(leave_source_);
  if (widget_ != nullptr) {
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  }
  if (hover_ != nullptr) g_object_unref(hover_);
  for (const PendingDrop& d : pending_) g_object_unref(d.context);
}

void DropTracker::track(GtkWidget* widget, std::function<void(const DropEvent&)> on_event) {
  widget_ = widget;
  g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  on_event_ = std::move(on_event);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this);
}

void DropTracker::emit(std::string type, const std::vector<std::string>* paths,
                       std::optional<std::pair<gint, gint>> at) {
  DropEvent e;
  e.type = std::move(type);
  if (paths != nullptr) e.paths = *paths;
  // The page imports what a drop gives it: the files of a dropped folder, never the folder.
  if (e.type == "drop") e.paths = files_of_drop(e.paths, e.empty_folders);
  if (at && widget_ != nullptr) {
    const int scale = gtk_widget_get_scale_factor(widget_);
    e.has_position = true;
    e.x = static_cast<double>(at->first) * scale;
    e.y = static_cast<double>(at->second) * scale;
  }
  on_event_(e);
}

void DropTracker::forget_hover() {
  if (hover_ != nullptr) g_object_unref(hover_);
  hover_ = nullptr;
  inside_ = answered_ = data_ok_ = false;
  paths_.clear();
  last_at_.reset();
}

// Handlers answer FALSE (or nothing), so the web view's own handling still runs after them; only
// a drop that waits for its data is taken from it.
gboolean DropTracker::on_motion(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer self) {
  auto* t = static_cast<DropTracker*>(self);
  if (t->leave_source_ != 0) {
    g_source_remove(t->leave_source_);
    t->leave_source_ = 0;
    if (c != t->hover_) t->leave_now();
  }
  if (c != t->hover_) {
    t->forget_hover();
    t->hover_ = GDK_DRAG_CONTEXT(g_object_ref(c));
  }
  t->last_at_ = std::pair{x, y};
  const bool uris = offers_uri_list(c);
  // The web view answers the source only once the data came; a source that heard no answer when
  // the button goes up drops nowhere.
  if (uris && !t->answered_ && (gdk_drag_context_get_actions(c) & GDK_ACTION_COPY) != 0)
    gdk_drag_status(c, GDK_ACTION_COPY, time);
  if (!t->inside_) {
    // With a uri-list on offer, "enter" waits for the paths, which the web view asks for itself.
    if (uris && !t->answered_) return FALSE;
    t->inside_ = true;
    t->emit("enter", &t->paths_, std::pair{x, y});
    return FALSE;
  }
  t->emit("over", nullptr, std::pair{x, y});
  return FALSE;
}

void DropTracker::on_data(GtkWidget*, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint, guint,
                          gpointer self) {
  auto* t = static_cast<DropTracker*>(self);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string(uri_list)) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  std::vector<std::string> paths =
      len > 0 ? paths_from_uri_list({reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len)})
              : std::vector<std::string>{};
  const auto pending = std::find_if(t->pending_.begin(), t->pending_.end(),
                                    [&](const PendingDrop& d) { return d.context == c; });
  if (pending != t->pending_.end()) {
    const PendingDrop drop = *pending;
    t->pending_.erase(pending);
    gtk_drag_finish(c, paths.empty() ? FALSE : TRUE, FALSE, drop.time);
    // No usable data gives an empty drop, as a drop without data always did.
    t->emit("drop", &paths, std::pair{drop.x, drop.y});
    g_object_unref(drop.context);
    // The page's "drop" ended any drag it showed: one over the window meanwhile shows again.
    if (t->inside_ && t->last_at_) t->emit("over", nullptr, t->last_at_);
    return;
  }
  // Otherwise only the drag over the widget now: a second answer to a drop that ended is dropped.
  if (c != t->hover_) return;
  t->answered_ = true;
  t->data_ok_ = len >= 0;
  t->paths_ = std::move(paths);
  if (!t->inside_) {
    t->inside_ = true;
    t->emit("enter", &t->paths_, std::pair{x, y});
  }
}

void DropTracker::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* t = static_cast<DropTracker*>(self);
  // GTK sends "drag-leave" just before "drag-drop": decide once the drop had its chance.
  if (t->leave_source_ == 0) t->leave_source_ = g_idle_add(on_leave_idle, t);
}

gboolean DropTracker::on_leave_idle(gpointer self) {
  auto* t = static_cast<DropTracker*>(self);
  t->leave_source_ = 0;
  t->leave_now();
  return G_SOURCE_REMOVE;
}

void DropTracker::leave_now() {
  if (dropping_)
    dropping_ = false;
  else if (inside_)
    emit("leave", nullptr, std::nullopt);
  forget_hover();
}

gboolean DropTracker::on_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self) {
  auto* t = static_cast<DropTracker*>(self);
  t->dropping_ = t->leave_source_ != 0;
  const bool ours = c == t->hover_;
  if ((ours && t->answered_ && t->data_ok_) || !offers_uri_list(c)) {
    t->emit("drop", ours ? &t->paths_ : nullptr, std::pair{x, y});
    t->forget_hover();
    return FALSE;
  }
  // The data has not come (or the source refused it before the drop): asked for again, the drop
  // ends when it comes; the web view would end it now, and the source would then keep its data.
  t->forget_hover();
  t->pending_.push_back({GDK_DRAG_CONTEXT(g_object_ref(c)), x, y, time});
  gtk_drag_get_data(w, c, gdk_atom_intern_static_string(uri_list), time);
  return TRUE;
}

}  // namespace lexaro::desktop
