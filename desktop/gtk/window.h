#pragma once
// The window "main" with its web view: the desktop program's application handle.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "desktop/dispatch.h"
#include "desktop/events.h"
#include "desktop/gtk/drops.h"
#include "desktop/gtk/scheme.h"
#include "desktop/gtk/window_state.h"
#include "desktop/shell.h"

namespace lexaro::desktop {

struct WindowConfig {
  std::string title = "Lexaro";
  int width = 1280;
  int height = 800;
  int min_width = 1280;
  int min_height = 800;
};

class GtkShell final : public Shell {
 public:
  // The window, created hidden with `restored` applied, and its web view; main thread, after
  // gtk_init. `has_front_end` tells whether the build embeds one.
  static std::shared_ptr<GtkShell> create(const WindowConfig& config, const WindowState& restored,
                                          bool has_front_end);

  void deliver_event(std::string_view name, std::string json_text) override;
  Status show_main_window() override;
  AssetScope& assets() override { return assets_; }
  bool export_path_allowed(std::string_view path) override;
  // Runs the close handler on the main thread.
  bool request_exit() override;

  // Connects the bridge to the dispatcher and the asset server's addresses ("http://127.0.0.1:P/T/").
  void attach(DispatchContext ctx, std::string asset_base_url);
  // Navigates the web view (the entry page).
  void load(const std::string& uri);
  // A later start: deiconify, show and present; each failure ignored, main_window_shown untouched.
  void bring_forward();
  // Called on the main thread when the window is asked to close.
  void on_close(std::function<void()> handler) { on_close_ = std::move(handler); }
  // The window's size and state as last seen.
  const WindowState& window_state() const { return tracker_.state(); }

  GtkShell(const WindowConfig& config, const WindowState& restored, bool has_front_end);

 private:
  struct Pending;
  void build(const WindowConfig& config, bool has_front_end);
  void fit_to_work_area(const WindowConfig& config);
  bool fit_frame_to_work_area();
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  void drain_events();
  void on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_call(std::string name, json::Value args, bool bytes_body, std::function<void(Answer)> reply);
  void handle_plugin(const std::string& name, const json::Value& args, std::function<void(Answer)> reply);
  void on_drop_event(const DropEvent& event);
  void allow_export(const std::string& path);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  WindowStateTracker tracker_;
  AssetScope assets_;
  EventQueue events_;
  DispatchContext dispatch_;
  std::string asset_base_;
  std::string media_origin_;
  AppSchemeState scheme_;

  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  int evaluations_in_flight_ = 0;
  int min_width_ = 0, min_height_ = 0;
  int frame_checks_left_ = 0;
  std::function<void()> on_close_;
  DropTracker drops_;

  std::mutex export_mu_;
  std::set<std::string, std::less<>> export_paths_;
};

}  // namespace lexaro::desktop
