#pragma once
// The saved size, position, maximized and full-screen state of the window "main".

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lexaro::desktop {

struct WindowState {
  int width = 1280;
  int height = 800;
  bool has_position = false;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// ${XDG_CONFIG_HOME:-~/.config}/<identifier>/.window-state.json; none without a home folder.
std::optional<std::filesystem::path> window_state_path(std::string_view identifier);

// {"main":{"width":..,"height":..,"x":..,"y":..,"maximized":..,"fullscreen":..}}
std::string window_state_json(const WindowState& s);
// The state of "main" in a file's text; none when it is not there or not of that form.
std::optional<WindowState> parse_window_state(std::string_view text);

// Whether a corner of `r` lies inside one of `monitors`.
bool on_a_monitor(const Rect& r, const std::vector<Rect>& monitors);

// Reads the file; none when it is missing or broken.
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Writes the file durably (replace_file: a synced temporary renamed over it), creating its folder.
Status save_window_state(const std::filesystem::path& file, const WindowState& s);

// Follows a window's size, position and state while it lives.
class WindowStateTracker {
 public:
  explicit WindowStateTracker(WindowState initial) : state_(initial) {}
  // Applies the state to a window that has not been shown yet (position only on a present
  // monitor), then follows its configure and state events.
  void restore_and_track(GtkWindow* window);
  const WindowState& state() const { return state_; }

 private:
  static gboolean on_configure(GtkWidget* w, GdkEventConfigure* e, gpointer self);
  static gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer self);

  WindowState state_;
};

}  // namespace lexaro::desktop
