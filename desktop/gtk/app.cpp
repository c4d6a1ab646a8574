#include "desktop/gtk/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "core/config.h"
#include "core/config_lock.h"
#include "desktop/app_setup.h"
#include "desktop/asset_server.h"
#include "desktop/dispatch_pool.h"
#include "desktop/embedded.h"
#include "desktop/gtk/error_box.h"
#include "desktop/gtk/icon.h"
#include "desktop/gtk/window.h"
#include "desktop/gtk/window_state.h"
#include "desktop/shell.h"
#include "desktop/startup.h"
#include "transcribe/take_handover.h"

namespace lexaro::desktop {

namespace {

constexpr const char* entry_page = "lexaro://app/index.html";
static_assert(icon_name == app_identifier, "the launcher's icon is named after the application");

// The fixed description of the program handed to the window at assembly.
struct AppContext {
  std::string identifier;
  WindowConfig window;
  bool has_front_end = false;
};

[[noreturn]] void end_process(int code) { leave_app(code); }

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  end_process(101);
}

// A start refused before any window, told in the error box too: started from a menu, nobody
// sees standard error.
[[noreturn]] void fatal_shown(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  stop_startup_watchdog();
  show_error_box(text, std::string(product_name));
  end_process(101);
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.identifier = std::string(app_identifier);
  ctx.has_front_end = embedded_file("/index.html").has_value();
  return ctx;
}

// Built on a thread of its own with an 8 MiB stack, which is joined.
AppContext build_context_on_big_stack() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        set_current_thread_name("app-context");
        try {
          static_cast<Job*>(p)->context = build_app_context();
        } catch (...) {
          // Reported by the joining thread.
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("error: the generated application context failed during its creation");
  return std::move(*job.context);
}

bool exit_requested = false;

void request_exit() {
  if (exit_requested) return;
  exit_requested = true;
  gtk_main_quit();
}

// The window's close request ends the loop; the exit hook then saves.
void exit_on_close_requested() { request_exit(); }

// A later start brings this window forward; its folder and arguments are not used.
void on_second_instance(GtkShell* window, const Handoff&) { window->bring_forward(); }

gboolean on_exit_signal(gpointer) {
  request_exit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int on_app_exit(AppState& state) {
  // Edits answered before the exit, and the take's entry, reach the disk before the process ends.
  return finish_app(state, "lexaro");
}

void run(int argc, char** argv) {
  draw_without_gpu_unless_present();
  log::install_sink_from_env();
  log_startup_step("main");
  std::unique_ptr<InstanceGuard> guard =
      startup_guard(app_identifier, product_name, argc, argv, show_error_box);
  Result<std::unique_ptr<core::ConfigLock>> config_lock = core::lock_config_dir(core::config_dir());
  if (!config_lock) fatal_shown(config_lock.error());
  log_startup_step("guard and lock");
  // The page's first files are ready by the time the web process asks for them.
  std::thread([] {
    set_current_thread_name("embedded-files");
    prefetch_entry_files("/index.html");
  }).detach();

  AppState state = make_app_state();
  const AppContext context = build_context_on_big_stack();
  if (!context.has_front_end)
    std::fprintf(stderr, "%s: this build embeds no front end; the window shows a plain page instead\n",
                 std::string(product_name).c_str());

  log_startup_step("state");
  if (!gtk_init_check(&argc, &argv)) fatal("building the application failed: the display cannot be opened");
  log_startup_step("gtk_init");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);
  // The web and network processes take longest to start: they start first, and the window, its
  // icon and the library are set up meanwhile. Calls from the page wait for the loop, so none of
  // them comes before the set-up is done.
  std::shared_ptr<GtkShell> shell = GtkShell::create_view(context.has_front_end);
  log_startup_step("web view");
  Result<std::unique_ptr<AssetServer>> assets = AssetServer::start(shell->assets());
  if (!assets) fatal("building the application failed: " + assets.error());
  // Workers run until the process ends; tasks still running then are abandoned with it.
  auto* pool = new TaskPool(4);
  shell->attach(DispatchContext{shell, &state, pool}, (*assets)->base_url());
  shell->load(entry_page);
  log_startup_step("load");

  // Without gdk-pixbuf's SVG loader the window has no icon; nothing else depends on it. Set before
  // the window is made: a realized window takes only one size of a later default.
  if (std::string icon_error; !set_default_window_icon(&icon_error))
    std::fprintf(stderr, "%s\n", icon_error.c_str());

  const std::optional<std::filesystem::path> state_file = window_state_path(context.identifier);
  WindowState restored;
  if (state_file)
    if (std::optional<WindowState> saved = load_window_state(*state_file)) restored = *saved;
  shell->open_window(context.window, restored);
  shell->on_close(exit_on_close_requested);
  log_startup_step("window");

  // Hand-offs are taken once the loop runs, and each one is carried out on the main thread.
  struct Start {
    GtkShell* shell;
    InstanceGuard* guard;
  } start{shell.get(), guard.get()};
  g_idle_add(
      [](gpointer p) -> gboolean {
        const Start* s = static_cast<const Start*>(p);
        s->shell->loop_started();
        log_startup_step("loop");
        GtkShell* window = s->shell;
        s->guard->listen([window](const Handoff& handoff) { on_second_instance(window, handoff); });
        return G_SOURCE_REMOVE;
      },
      &start);

  if (Status set_up = setup_hook(shell, state); !set_up) fatal(setup_failure_text(set_up.error()));
  log_startup_step("set-up");
  gtk_main();
  // From here on late answers and events are dropped: the exit hook runs without the web view.
  shell->loop_ended();

  if (state_file)
    if (Status saved = save_window_state(*state_file, shell->window_state()); !saved)
      std::fprintf(stderr, "window state not saved: %s\n", saved.error().c_str());
  const int code = on_app_exit(state);
  // The media endpoint joins its connection threads; nothing reads media once the page is gone.
  assets->reset();
  end_process(code);
}

}  // namespace lexaro::desktop
