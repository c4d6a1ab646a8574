#pragma once
// The window tests' scaffolding: runs of a program in private folders on a test X server, the
// windows that X server shows, the page's reports and pictures of the screen. Included last: it
// brings Xlib and drops Xlib's clashing macros (None, Bool, Status); other X headers go before it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/clean_env.h"
#include "tests/test_util.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on
#undef None
#undef Bool
#undef Status

namespace lexaro::testing {

// A window can go away between listing it and reading it; Xlib's default handler would end the
// test process on that BadWindow. The calls then fail and the caller reads no window.
inline const bool x_errors_tolerated = (XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }), true);

struct XDisplay {
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    if (d != nullptr) XCloseDisplay(d);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  Display* d;
};

// A window in root coordinates.
struct Placement {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

inline Placement placement(Display* d, Window w) {
  Placement p;
  p.id = w;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) == 0) return p;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child);
  p.width = a.width;
  p.height = a.height;
  p.viewable = a.map_state == IsViewable;
  return p;
}

// The first top-level window titled `title` (only a viewable one when `viewable_only`).
inline std::optional<Placement> top_level_window(Display* d, const std::string& title, bool viewable_only) {
  std::optional<Placement> found;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) == 0 || name == nullptr) continue;
    if (title == name) {
      const Placement p = placement(d, children[i]);
      if (p.width > 0 && (p.viewable || !viewable_only)) found = p;
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The viewable top-level window titled "Lexaro".
inline std::optional<Placement> shown_window(Display* d) { return top_level_window(d, "Lexaro", true); }

// The top-level window with that title on `display_name`, shown or not.
inline std::optional<Placement> find_window(const std::string& display_name,
                                            const std::string& title = "Lexaro") {
  XDisplay x(display_name);
  if (x.d == nullptr) return std::nullopt;
  return top_level_window(x.d, title, false);
}

// The client window titled `title` anywhere below the root (a window manager reparents it).
inline Window find_client(Display* d, Window under, const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, under, &root, &parent, &children, &n) == 0) return 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (found == 0) found = find_client(d, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Starts a program (searched on PATH when it names no folder) with exactly `env`, standard input
// from /dev/null, output appended to `out` and errors to `err` (to `out` when empty); -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& out, const std::filesystem::path& err = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (err.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit code (128 + the signal for a killed one), or none when the process has not ended yet.
inline std::optional<int> poll_exit(pid_t pid, int& status) {
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit code once the process has ended within `patience`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds patience = std::chrono::seconds(60)) {
  int status = 0;
  std::optional<int> code;
  wait_until([&] { return (code = poll_exit(pid, status)).has_value(); }, patience);
  return code;
}

// Runs a program to its end, its output and errors appended to `log`: its exit code.
inline int run_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& log) {
  const pid_t pid = spawn(argv, env, log);
  if (pid < 0) return -1;
  return wait_exit(pid, std::chrono::seconds(120)).value_or(-2);
}

// Openbox on the test's X server, with its stock configuration.
class WindowManager {
 public:
  WindowManager(const std::string& display, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "home");
    pid_ = spawn({"openbox", "--sm-disable"},
                 {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                  "XDG_CONFIG_HOME=" + (dir / "home").string()},
                 dir / "openbox.txt");
    XDisplay x(display);
    // Running once it owns the screen's manager selection.
    running_ = x.d != nullptr &&
               wait_until([&] { return XGetSelectionOwner(x.d, XInternAtom(x.d, "WM_S0", False)) != 0; },
                          std::chrono::seconds(30));
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// A part of the screen as a PNG, by FFmpeg's X11 grabber.
inline bool screenshot(const std::string& display, int x, int y, int width, int height,
                       const std::filesystem::path& png) {
  TempDir log;
  return run_logged(
             {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab",
              "-draw_mouse", "0", "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i",
              display + "+" + std::to_string(x) + "," + std::to_string(y), "-frames:v", "1", png.string()},
             {"PATH=/usr/bin:/bin"}, log / "ffmpeg.txt") == 0;
}

inline bool screenshot(const std::string& display, const Placement& window,
                       const std::filesystem::path& png) {
  return screenshot(display, window.x, window.y, window.width, window.height, png);
}

// The page's reports so far: each line of the report file is a JSON array of them.
inline std::vector<json::Value> reports(const std::filesystem::path& file) {
  std::vector<json::Value> out;
  const std::string text = read_text(file);
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    Result<json::Value> line = json::parse(text.substr(from, nl - from));
    if (line && line->is_array())
      for (const json::Value& r : *line) out.push_back(r);
  }
  return out;
}

// The first report of `event`, or the page's failure.
inline std::optional<json::Value> report_of(const std::filesystem::path& file, const std::string& event) {
  for (const json::Value& r : reports(file))
    if (r.value("event", "") == event || r.value("event", "") == "failed") return r;
  return std::nullopt;
}

#ifdef LEXARO_E2E_APP
// lexaro-e2e in the folders of clean_env (with an empty "models" folder) on `display`, its page
// driven by the script `driver` after tests/window_test.js, whose reports go to dir/report.jsonl;
// `extra` adds to its environment. Killed when it goes.
class E2eWindow {
 public:
  E2eWindow(const std::filesystem::path& dir, const std::string& display, const std::string& driver,
            std::vector<std::string> extra)
      : dir_(dir) {
    const std::filesystem::path script = dir / "page-driver.js";
    write_text(script, read_text(LEXARO_E2E_PAGE) + read_text(driver));
    extra.push_back("LEXARO_E2E_DRIVER=" + script.string());
    extra.push_back("LEXARO_E2E_REPORT=" + report().string());
    const std::vector<std::string> env = clean_env(dir, display, std::move(extra));
    std::filesystem::create_directories(dir / "config" / "models");
    pid_ = spawn({LEXARO_E2E_APP}, env, dir / "stdout.txt", dir / "stderr.txt");
  }
  ~E2eWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    echo_sanitizer_reports(dir_ / "stderr.txt");
  }
  E2eWindow(const E2eWindow&) = delete;
  E2eWindow& operator=(const E2eWindow&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  std::filesystem::path report() const { return dir_ / "report.jsonl"; }

  // The page's report of `event` (or its failure), once it has come.
  json::Value await_report(const std::string& event) const {
    std::optional<json::Value> found;
    wait_until([&] { return (found = report_of(report(), event)).has_value(); });
    return found.value_or(json::Value::object());
  }

  // The page's reports and the program's standard error, shortened, for failure messages.
  std::string diagnostics() const {
    return json::dump(json::Value(reports(report()))).substr(0, 3000) + "\n" +
           read_text(dir_ / "stderr.txt").substr(0, 2000);
  }

  // The exit code once the process has ended by itself (nothing: still running).
  std::optional<int> await_exit() {
    std::optional<int> code = wait_exit(pid_, std::chrono::seconds(240));
    if (code) pid_ = -1;
    return code;
  }

  // SIGTERM, as the desktop sends on logout; answers the exit code (nothing: still running).
  std::optional<int> terminate() {
    kill(pid_, SIGTERM);
    return await_exit();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};
#endif

}  // namespace lexaro::testing
