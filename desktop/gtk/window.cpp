#include "desktop/gtk/window.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "core/config.h"
#include "desktop/gtk/bridge.h"
#include "desktop/gtk/dialogs.h"

// GCC says __SANITIZE_THREAD__, Clang __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define LEXARO_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LEXARO_TSAN_ANNOTATE 1
#endif
#endif
#ifdef LEXARO_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "lexaro_desktop::window";
// Event batches evaluated at once: a page that falls behind lets the queue drop old audio blocks.
constexpr int max_evaluations_in_flight = 2;
// The page hears of a guarded close request under this name (bridge listeners).
constexpr std::string_view close_requested_event = "window:close-requested";

bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::atomic<std::thread::id> main_thread_id{};

// GLib hands an idle source to its loop under locks of its own that ThreadSanitizer does not see:
// the hand-off of a job is told to it, so that the caller's writes before it are no race with the
// job, while any other access of the caller's thread to what the job touches still is one.
#ifdef LEXARO_TSAN_ANNOTATE
void handed_over(void* job) { __tsan_release(job); }
void taken_over(void* job) { __tsan_acquire(job); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// "http://127.0.0.1:5000/token/" -> "http://127.0.0.1:5000"
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

// Our own storage folder for the web view's local storage and caches.
WebKitWebContext* make_web_context() {
  const std::string base = std::string(g_get_user_data_dir()) + "/" + std::string(app_identifier) + "/webkit";
  const std::string cache =
      std::string(g_get_user_cache_dir()) + "/" + std::string(app_identifier) + "/webkit";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace

// Whether the machine has a GPU that renders: a DRM render node ("/dev/dri/renderD128").
bool render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  for (const char* name; !found && (name = g_dir_read_name(dir)) != nullptr;)
    found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

void draw_without_gpu_unless_present() {
  // Without a GPU, compositing runs on Mesa's software GL in the window's and the web process:
  // loading and starting it slows the start-up, and the page draws no faster with it. WebKit reads
  // the setting in both processes; a value the user set is kept.
  if (!render_node_present()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

void log_startup_step(std::string_view step) {
  if (!log::enabled()) return;
  // The clock's time, then the processor time of this thread so far: the gap between two steps
  // that the thread did not spend computing was spent waiting (on the web processes, the disk).
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  char at[80];
  std::snprintf(at, sizeof at, " at %.1f ms, thread cpu %.1f ms",
                static_cast<double>(g_get_monotonic_time()) / 1000.0,
                static_cast<double>(cpu.tv_sec) * 1000.0 + static_cast<double>(cpu.tv_nsec) / 1e6);
  log::info("lexaro_desktop::startup", "start-up: " + std::string(step) + at);
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

std::shared_ptr<GtkShell> GtkShell::create(const WindowConfig& config, const WindowState& restored,
                                           bool has_front_end) {
  std::shared_ptr<GtkShell> shell = create_view(has_front_end);
  shell->open_window(config, restored);
  return shell;
}

std::shared_ptr<GtkShell> GtkShell::create_view(bool has_front_end) {
  mark_main_thread();
  auto shell = std::make_shared<GtkShell>();
  shell->build_view(has_front_end);
  return shell;
}

void GtkShell::build_view(bool has_front_end) {
  scheme_.has_front_end = has_front_end;

  WebKitWebContext* context = make_web_context();
  register_app_scheme(context, &scheme_);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "lexaro", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::lexaro", G_CALLBACK(on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef LEXARO_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content_, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  // The context lives as long as the program; the web view does not keep it alive on its own.
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<GtkShell*>(self)->page_loads_.fetch_add(1);
                       static_cast<GtkShell*>(self)->input_order_.page_committed();
                       log_startup_step("page committed");
                     }
                     if (event == WEBKIT_LOAD_FINISHED) log_startup_step("page loaded");
                   }),
                   this);
  g_signal_connect(
      web_view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
        log::error(log_target, std::string("loading ") + uri + " failed: " + error->message);
        return FALSE;
      }),
      nullptr);
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     log::error(log_target, "the web process ended (reason " + std::to_string(reason) + ")");
                     // No page is left to ask: the window closes again as usual.
                     static_cast<GtkShell*>(self)->close_guarded_ = false;
                   }),
                   this);
  g_signal_connect(
      web_view_, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(web_view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  drops_.track(GTK_WIDGET(web_view_), [this](const DropEvent& e) { on_drop_event(e); });
  input_order_.track(web_view_);
}

void GtkShell::open_window(const WindowConfig& config, const WindowState& restored) {
  if (window_ != nullptr || web_view_ == nullptr) return;
  tracker_ = WindowStateTracker(restored);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_resizable(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  tracker_.restore_and_track(window_);
  // Realized but not shown: the page loads and runs before the front end asks for the window.
  gtk_widget_realize(GTK_WIDGET(window_));
  fit_to_work_area(config);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

// The work area of the window's monitor (of the primary one before it is placed); none without.
std::optional<GdkRectangle> work_area_of(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor =
      gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// The window manager's frame around the window (_NET_FRAME_EXTENTS); none until it has said.
std::optional<FrameExtents> frame_extents(GdkWindow* window) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                        gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format, &length,
                        &data))
    return std::nullopt;
  std::optional<FrameExtents> out;
  // Format 32 arrives as longs.
  if (format == 32 && data != nullptr && length >= static_cast<gint>(4 * sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);
    out = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                       static_cast<int>(v[3])};
  }
  g_free(data);
  return out;
}

// The minimum size, and a first size larger than the screen, shrink to the work area of the
// window's monitor; once the window manager has framed the window, the frame is fitted too
// (fit_frame_to_work_area): a 1366x768 laptop still shows the whole window.
void GtkShell::fit_to_work_area(const WindowConfig& config) {
  min_width_ = config.min_width;
  min_height_ = config.min_height;
  const std::optional<GdkRectangle> found = work_area_of(window_);
  const GdkRectangle area = found.value_or(GdkRectangle{0, 0, config.min_width, config.min_height});
  GdkGeometry hints{};
  hints.min_width = std::min(config.min_width, std::max(area.width, 1));
  hints.min_height = std::min(config.min_height, std::max(area.height, 1));
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  if (found && (width > area.width || height > area.height))
    gtk_window_set_default_size(window_, std::min(width, area.width), std::min(height, area.height));
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
}

// The frame is known only once the window manager has taken the mapped window: look for it a
// few times after each map.
gboolean GtkShell::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!std::exchange(shell->mapped_once_, true)) log_startup_step("window mapped");
  if (shell->frame_checks_left_ > 0) {
    shell->frame_checks_left_ = 60;
    return FALSE;
  }
  if (shell->fit_frame_to_work_area()) return FALSE;
  shell->frame_checks_left_ = 60;
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<GtkShell*>(p);
        if (s->window_ == nullptr || s->fit_frame_to_work_area()) s->frame_checks_left_ = 0;
        return --s->frame_checks_left_ > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      self);
  return FALSE;
}

// Minimum size and size such that window and frame fit the work area, the frame moved inside it
// when it sticks out. False while the frame is not known yet.
bool GtkShell::fit_frame_to_work_area() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
  const std::optional<FrameExtents> frame = frame_extents(gdk_window);
  const std::optional<GdkRectangle> area = work_area_of(window_);
  if (!frame || !area) return false;
  const int room_w = std::max(area->width - frame->left - frame->right, 1);
  const int room_h = std::max(area->height - frame->top - frame->bottom, 1);
  GdkGeometry hints{};
  hints.min_width = std::min(min_width_, room_w);
  hints.min_height = std::min(min_height_, room_h);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const GdkWindowState state = gdk_window_get_state(gdk_window);
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) return true;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const int fit_w = std::min(width, room_w), fit_h = std::min(height, room_h);
  if (fit_w != width || fit_h != height) gtk_window_resize(window_, fit_w, fit_h);
  GdkRectangle outer;
  gdk_window_get_frame_extents(gdk_window, &outer);
  const int outer_w = fit_w + frame->left + frame->right, outer_h = fit_h + frame->top + frame->bottom;
  const int x = std::clamp(outer.x, area->x, std::max(area->x, area->x + area->width - outer_w));
  const int y = std::clamp(outer.y, area->y, std::max(area->y, area->y + area->height - outer_h));
  if (x != outer.x || y != outer.y) gtk_window_move(window_, x, y);
  return true;
}

gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  show_script_dialog(static_cast<GtkShell*>(self)->window_, dialog);
  return TRUE;
}

void GtkShell::attach(DispatchContext ctx, std::string asset_base_url) {
  dispatch_ = std::move(ctx);
  asset_base_ = std::move(asset_base_url);
  media_origin_ = origin_of(asset_base_);
  scheme_.media_origin = media_origin_;
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(asset_base_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

void GtkShell::load(const std::string& uri) {
  if (web_view_ != nullptr) webkit_web_view_load_uri(web_view_, uri.c_str());
}

void GtkShell::loop_started() { loop_.store(Loop::running); }

void GtkShell::loop_ended() { loop_.store(Loop::ended); }

void GtkShell::on_main_loop(std::function<void()> fn) {
  if (loop_.load() == Loop::ended) return;
  struct Job {
    GtkShell* shell;
    std::function<void()> fn;
  };
  // An idle source waits for the loop, also before gtk_main starts; after it ends `fn` is dropped.
  auto* handed = new Job{this, std::move(fn)};
  handed_over(handed);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        taken_over(p);
        const std::unique_ptr<Job> job(static_cast<Job*>(p));
        if (job->shell->loop_.load() != Loop::ended) job->fn();
        return G_SOURCE_REMOVE;
      },
      handed, nullptr);
}

void GtkShell::deliver_event(std::string_view name, std::string json_text) {
  if (loop_.load() == Loop::ended) return;
  if (!events_.push(std::string(name), std::move(json_text))) return;
  on_main_loop([this] { drain_events(); });
}

void GtkShell::drain_events() {
  if (web_view_ == nullptr || loop_.load() == Loop::ended) {
    (void)events_.take_all();
    return;
  }
  if (evaluations_in_flight_ >= max_evaluations_in_flight) return;
  std::vector<QueuedEvent> batch = events_.take_all();
  if (batch.empty()) return;
  const std::string script = events_script(batch);
  ++evaluations_in_flight_;
  webkit_web_view_evaluate_javascript(
      web_view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (v != nullptr) g_object_unref(v);
        if (error != nullptr) {
          if (log::enabled()) log::debug(log_target, std::string("event delivery failed: ") + error->message);
          g_error_free(error);
        }
        auto* shell = static_cast<GtkShell*>(self);
        --shell->evaluations_in_flight_;
        shell->drain_events();
      },
      this);
}

Status GtkShell::show_main_window() {
  if (!on_main_thread()) {
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> answer = done->get_future();
    on_main_loop([this, done] { done->set_value(show_main_window()); });
    // The loop can end before it gets to the job; the window is then not shown.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (loop_.load() == Loop::ended) return fail("main window not found");
    return answer.get();
  }
  if (window_ == nullptr || loop_.load() == Loop::ended) return fail("main window not found");
  log_startup_step("the page shows the window");
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  return {};
}

void GtkShell::bring_forward() {
  if (!on_main_thread() || loop_.load() != Loop::running) return on_main_loop([this] { bring_forward(); });
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

bool GtkShell::export_path_allowed(std::string_view path) {
  std::lock_guard lock(export_mu_);
  return export_paths_.find(path) != export_paths_.end();
}

void GtkShell::allow_export(const std::string& path) {
  std::lock_guard lock(export_mu_);
  export_paths_.insert(path);
}

bool GtkShell::request_exit() {
  // Once the loop has ended the exit is under way already.
  on_main_loop([this] {
    if (on_close_) on_close_();
  });
  return true;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // A page that has not taken up a request within 10 s (hung) no longer holds the window.
  const gint64 now = g_get_monotonic_time();
  const bool page_answers = shell->close_asked_us_ == 0 || now - shell->close_asked_us_ < 10 * G_USEC_PER_SEC;
  if (shell->close_guarded_ && shell->web_view_ != nullptr && page_answers) {
    if (shell->close_asked_us_ == 0) shell->close_asked_us_ = now;
    shell->deliver_event(close_requested_event, "null");
    return TRUE;
  }
  if (shell->on_close_) shell->on_close_();
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->window_ = nullptr;
  shell->web_view_ = nullptr;
  shell->input_order_.forget();
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && navigation_allowed(uri)) return FALSE;
  if (log::enabled())
    log::info(log_target, std::string("navigation refused: ") + (uri != nullptr ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace lexaro::desktop
