#pragma once
// The window "main" with its web view: the desktop program's application handle.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dispatch_call.h"
#include "desktop/events.h"
#include "desktop/gtk/drops.h"
#include "desktop/gtk/input_order.h"
#include "desktop/gtk/scheme.h"
#include "desktop/gtk/window_state.h"
#include "desktop/shell.h"

namespace lexaro::desktop {

// Marks the calling thread as the one that creates, uses and releases every GTK, WebKit and
// JavaScriptCore object of the window.
void mark_main_thread();
bool on_main_thread();

// Whether a DRM render node ("/dev/dri/renderD128") is there: the machine has a GPU.
bool render_node_present();
// On a machine without a GPU, sets WebKit to draw without compositing (unless the user chose);
// changes the environment, so it runs before any other thread starts.
void draw_without_gpu_unless_present();

// With logging on, "start-up: {step} at {ms} ms" on the monotonic clock, which a benchmark lines
// up with the time it started the process: "start-up: window mapped at 81234.5 ms".
void log_startup_step(std::string_view step);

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
  // The web view alone, so that the page can start loading before the window is made: the web
  // process then starts while the rest of the program is set up. open_window follows before the
  // loop runs.
  static std::shared_ptr<GtkShell> create_view(bool has_front_end);
  // The window around the web view, created hidden with `restored` applied; once.
  void open_window(const WindowConfig& config, const WindowState& restored);

  void deliver_event(std::string_view name, std::string json_text) override;
  Status show_main_window() override;
  AssetScope& assets() override { return assets_; }
  bool export_path_allowed(std::string_view path) override;
  // Runs the close handler on the main thread.
  bool request_exit() override;
  // The bridge reads chunks in binary (bridge.js).
  bool takes_window_chunks() const override { return true; }

  // The event loop runs: hand-offs, answers and events reach the window from now on.
  void loop_started();
  // The event loop has ended: nothing touches the web view any more; late answers and events are
  // dropped.
  void loop_ended();

  // Connects the bridge to the dispatcher and the asset server's addresses ("http://127.0.0.1:P/T/").
  void attach(DispatchContext ctx, std::string asset_base_url);
  // Navigates the web view (the entry page).
  void load(const std::string& uri);
  // A later start: deiconify, show and present; each failure ignored, MAIN_WINDOW_SHOWN untouched.
  // From any thread: done on the main thread while the loop runs.
  void bring_forward();
  // Called on the main thread when the window is asked to close.
  void on_close(std::function<void()> handler) { on_close_ = std::move(handler); }
  // The window's size and state as last seen.
  const WindowState& window_state() const { return tracker_.state(); }

  GtkShell() = default;

 private:
  enum class Loop { before, running, ended };
  // Runs `fn` on the main thread while the loop runs (queued before it starts, dropped after).
  void on_main_loop(std::function<void()> fn);
  void build_view(bool has_front_end);
  void fit_to_work_area(const WindowConfig& config);
  bool fit_frame_to_work_area();
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  void drain_events();
  void on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
  // Test build: counts the script contexts WebKit makes, by a mark in each.
  void note_context(JSCContext* context);
  void on_script_call(JSCValue* message, const std::function<void(Answer)>& reply);
  void handle_call(std::string name, json::Value args, bool bytes_body, std::function<void(Answer)> reply);
  void handle_plugin(const std::string& name, const json::Value& args, std::function<void(Answer)> reply);
  void on_drop_event(const DropEvent& event);
  void allow_export(const std::string& path);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  WindowStateTracker tracker_{WindowState{}};
  AssetScope assets_;
  EventQueue events_;
  DispatchContext dispatch_;
  std::string asset_base_;
  std::string media_origin_;
  AppSchemeState scheme_;
  std::atomic<Loop> loop_{Loop::before};

  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  int evaluations_in_flight_ = 0;
  int min_width_ = 0, min_height_ = 0;
  int frame_checks_left_ = 0;
  bool mapped_once_ = false;
  std::function<void()> on_close_;
  // While the page guards the close (a take runs), a close request goes to the page, which asks
  // the user and ends the program itself; the time of the unanswered request, 0 when none is.
  bool close_guarded_ = false;
  gint64 close_asked_us_ = 0;
  DropTracker drops_;
  InputOrder input_order_;
  std::uint64_t calls_ = 0;
  // Pages loaded so far: an answer goes only to the page that made the call.
  std::atomic<std::uint64_t> page_loads_{0};
  // Calls acknowledged and not answered yet.
  std::atomic<std::uint64_t> unanswered_{0};
  // The test build's held calls ("plugin:test|hold"), the script contexts WebKit has made so far
  // (note_context) and which of them the held call came in.
  std::vector<std::function<void(Answer)>> held_;
  std::uint64_t contexts_seen_ = 0;
  std::uint64_t held_in_context_ = 0;
  // The context of the message being handled, and the held call's while anything keeps it alive.
  JSCContext* message_context_ = nullptr;
  gpointer held_context_ = nullptr;

  std::mutex export_mu_;
  std::set<std::string, std::less<>> export_paths_;
};

}  // namespace lexaro::desktop
