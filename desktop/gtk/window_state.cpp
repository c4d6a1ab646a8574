/*
 * Keeps a window's geometry from one run to the next. A tracker applies a stored state to a GTK
 * window and then follows that window's events, while free functions choose the state's file and
 * turn the state into JSON text and back. Loading goes from file to text to checked state, and a
 * failure at any step gives none, so the caller needs a default of its own. Saving goes the other
 * way and reports which step failed. The tracker and the file functions do not call each other:
 * the caller carries the state between them.
 */
#include "desktop/gtk/window_state.h"

#include <limits>

#include "common/durable.h"
#include "common/fs.h"
#include "common/json.h"
#include "core/config.h"

namespace lexaro::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> window_state_path(std::string_view identifier) {
  fs::path config_home;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask: with "conf" there
  // the path is built from HOME instead.
  if (auto x = core::env_var_nonempty("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
    config_home = *x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config_home = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config_home / std::string(identifier) / ".window-state.json";
}

std::string window_state_json(const WindowState& s) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object().key("main").begin_object();
  w.key("width").int64(s.width).key("height").int64(s.height);
  // Without a known position both keys are left out, and parse_window_state then leaves
  // has_position false instead of reading a false 0,0.
  if (s.has_position) w.key("x").int64(s.x).key("y").int64(s.y);
  w.key("maximized").boolean(s.maximized).key("fullscreen").boolean(s.fullscreen);
  w.end_object().end_object();
  out += '\n';
  return out;
}

namespace {

std::optional<int> int_member(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  // Half the int range leaves room for sums of two such values: the largest x and width,
  // 1073741823 each, add up to 2147483646 in on_a_monitor, which still fits.
  if (v < std::numeric_limits<int>::min() / 2 || v > std::numeric_limits<int>::max() / 2) return std::nullopt;
  return static_cast<int>(v);
}

bool bool_member(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 0 to 1919, and
// 1920 already belongs to a neighbour on its right.
bool inside(int px, int py, const Rect& m) {
  return px >= m.x && py >= m.y && px < m.x + m.width && py < m.y + m.height;
}

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view text) {
  Result<json::Value> doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto main = doc->find("main");
  if (main == doc->end() || !main->is_object()) return std::nullopt;
  const auto width = int_member(*main, "width");
  const auto height = int_member(*main, "height");
  // A usable size is the one thing a file must have. A missing, fractional, zero or negative width
  // or height rejects the whole state, while a bad position or flag below only falls back to its
  // default.
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  WindowState s;
  s.width = *width;
  s.height = *height;
  const auto x = int_member(*main, "x");
  const auto y = int_member(*main, "y");
  // One coordinate alone is no position; both must be readable or neither is used.
  if (x && y) {
    s.has_position = true;
    s.x = *x;
    s.y = *y;
  }
  s.maximized = bool_member(*main, "maximized");
  s.fullscreen = bool_member(*main, "fullscreen");
  return s;
}

bool on_a_monitor(const Rect& r, const std::vector<Rect>& monitors) {
  // The last pixel inside the rectangle, hence the -1: x 1900 with width 100 ends at 1999. Without
  // it a window that ends exactly at a monitor's edge would be tested one pixel outside.
  const int right = r.x + r.width - 1;
  const int bottom = r.y + r.height - 1;
  for (const Rect& m : monitors) {
    if (inside(r.x, r.y, m) || inside(right, r.y, m) || inside(r.x, bottom, m) || inside(right, bottom, m))
      return true;
  }
  return false;
}

std::optional<WindowState> load_window_state(const fs::path& file) {
  Result<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  return parse_window_state(*text);
}

Status save_window_state(const fs::path& file, const WindowState& s) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  // An existing folder is no error here. The folder has to be there before the sweep and the
  // replacement, which both work inside it.
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + os_error_text(ec));
  // What interrupted saves left: "{name}.{pid}.tmp" of processes that ended.
  const std::string name = file.filename().native();
  // Matching on this file's own name leaves the temporaries of other files in the folder alone.
  sweep_stale_temps_once(dir, TempForm::by_pid, [&](std::string_view t) { return t == name; });
  const ReplaceStatus saved = replace_file(file, window_state_json(s), TempForm::by_pid);
  // The message names the path the failed step worked on: the temporary up to its sync, the target
  // for the rename, the folder for the last sync.
  switch (saved.failed) {
    case ReplaceStatus::Step::none:
      return {};
    case ReplaceStatus::Step::create:
    case ReplaceStatus::Step::write:
    case ReplaceStatus::Step::sync:
      return fail("write " + saved.temp.string() + ": " + saved.cause);
    case ReplaceStatus::Step::rename:
      return fail("rename to " + file.string() + ": " + saved.cause);
    case ReplaceStatus::Step::sync_folder:
      return fail("sync " + dir.string() + ": " + saved.cause);
  }
  // Reached only if `failed` holds a value outside the cases above, since each of them returns.
  return {};
}

// Call this once per window, as each call connects both handlers again. They receive `this` as
// their data, so the tracker must stay at the same address for as long as the window can send
// events.
void WindowStateTracker::restore_and_track(GtkWindow* window) {
  gtk_window_set_default_size(window, state_.width, state_.height);
  if (state_.has_position) {
    std::vector<Rect> monitors;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle g;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
      monitors.push_back({g.x, g.y, g.width, g.height});
    }
    if (on_a_monitor({state_.x, state_.y, state_.width, state_.height}, monitors)) {
      gtk_window_move(window, state_.x, state_.y);
    } else {
      // The monitor the window was on may be gone. Dropping the position leaves the placement to
      // the window manager and keeps the old coordinates from being saved again, until a configure
      // event supplies new ones.
      state_.has_position = false;
    }
  }
  if (state_.maximized) gtk_window_maximize(window);
  if (state_.fullscreen) gtk_window_fullscreen(window);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
}

// Records size and position through the window's getters, not from the event, because their values
// fit gtk_window_set_default_size and gtk_window_move, which take them at the next start. For
// example, a window of 1280x800 that is then maximized keeps 1280x800 in the state once
// on_window_state has set the flag. FALSE lets other handlers see the event too.
gboolean WindowStateTracker::on_configure(GtkWidget* w, GdkEventConfigure*, gpointer self) {
  auto* t = static_cast<WindowStateTracker*>(self);
  // A maximized or full-screen size is not the size to come back to.
  if (!t->state_.maximized && !t->state_.fullscreen) {
    GtkWindow* window = GTK_WINDOW(w);
    gtk_window_get_size(window, &t->state_.width, &t->state_.height);
    gtk_window_get_position(window, &t->state_.x, &t->state_.y);
    t->state_.has_position = true;
  }
  return FALSE;
}

gboolean WindowStateTracker::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* t = static_cast<WindowStateTracker*>(self);
  // new_window_state is the full set of flags after the change, so both are recomputed at each
  // event and cannot drift as toggled values could.
  t->state_.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  t->state_.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

}  // namespace lexaro::desktop
