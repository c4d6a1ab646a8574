// The main road through the real window with the real front end under a private Xvfb: real X clicks
// on Import and Export, the open and save dialogs answered by the test hooks, the generated model.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "test_util.h"
#include "xvfb.h"

// Last, and its clashing macros dropped: Xlib defines None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

extern char** environ;

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;
using lexaro::testing::Xvfb;

// A window can go away between listing it and reading it; Xlib's default handler would end the
// test process on that BadWindow. The calls then fail and the caller reads no window.
const bool kXErrorsTolerated = (XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }), true);

struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level window titled "Lexaro", in root coordinates.
std::optional<Placement> shown_window(Display* d) {
  std::optional<Placement> found;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) == 0 || name == nullptr) continue;
    XWindowAttributes attrs;
    if (std::string(name) == "Lexaro" && XGetWindowAttributes(d, children[i], &attrs) != 0 &&
        attrs.map_state == IsViewable) {
      Placement p;
      p.width = attrs.width;
      p.height = attrs.height;
      Window child;
      XTranslateCoordinates(d, children[i], root, 0, 0, &p.x, &p.y, &child);
      found = p;
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A real pointer click at the centre of a page rectangle ({x, y, width, height} in CSS pixels).
void click(Display* d, const Placement& window, const json::Value& rect, double ratio) {
  const int x =
      window.x + static_cast<int>((rect["x"].get<double>() + rect["width"].get<double>() / 2) * ratio);
  const int y =
      window.y + static_cast<int>((rect["y"].get<double>() + rect["height"].get<double>() / 2) * ratio);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

// The page's reports so far: each line of the report file is a JSON array of them.
std::vector<json::Value> reports(const fs::path& file) {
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

std::optional<json::Value> report_of(const fs::path& file, const std::string& event) {
  for (const json::Value& r : reports(file))
    if (r.value("event", "") == event || r.value("event", "") == "failed") return r;
  return std::nullopt;
}

std::optional<json::Value> project_file(const fs::path& file) {
  Result<json::Value> v = json::parse(read_text(file));
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

TEST(DesktopMainRoad, ImportTranscribeReadAndExportThroughTheWindow) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  for (const char* sub :
       {"runtime", "xdg-config", "xdg-data", "xdg-cache", "config/models", "projects", "home"})
    fs::create_directories(dir / sub);
  chmod((dir / "runtime").c_str(), 0700);
  fs::copy_file(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                dir / "config/models/ggml-test-small.bin");
  const fs::path first = dir / "first.wav";
  const fs::path second = dir / "second.flac";
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav", first);
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech.flac", second);
  const fs::path exported = dir / "transcript.srt";
  const fs::path report = dir / "report.jsonl";

  const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(),
                                        "PATH=/usr/bin:/bin",
                                        "HOME=" + (dir / "home").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "xdg-config").string(),
                                        "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
                                        "XDG_CACHE_HOME=" + (dir / "xdg-cache").string(),
                                        "LEXARO_CONFIG_DIR=" + (dir / "config").string(),
                                        "LEXARO_PROJECTS_DIR=" + (dir / "projects").string(),
                                        "NO_AT_BRIDGE=1",
                                        "GDK_BACKEND=x11",
                                        "LEXARO_TEST_OPEN_DIALOG=" + first.string() + "\n" + second.string(),
                                        "LEXARO_TEST_SAVE_DIALOG=" + exported.string(),
                                        std::string("LEXARO_E2E_DRIVER=") + LEXARO_E2E_DRIVER,
                                        "LEXARO_E2E_REPORT=" + report.string()};
  std::vector<char*> argv = {const_cast<char*>(LEXARO_E2E_APP), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
  } reap{pid};
  const auto diagnostics = [&] {
    return json::dump(json::Value(reports(report))).substr(0, 2000) + "\n" +
           read_text(dir / "stderr.txt").substr(0, 2000);
  };

  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close_display{d};

  std::optional<json::Value> ready, import_at;
  ASSERT_TRUE(wait_until([&] { return (import_at = report_of(report, "import")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(import_at->value("event", ""), "import") << diagnostics();
  ready = report_of(report, "ready");
  ASSERT_TRUE(ready.has_value());
  const double ratio = (*ready)["ratio"].get<double>();
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(d)).has_value(); }));
  // The web view fills the window, so page coordinates start at the window's corner.
  EXPECT_EQ(static_cast<int>((*ready)["viewport"][0].get<double>() * ratio), window->width);
  EXPECT_EQ(static_cast<int>((*ready)["viewport"][1].get<double>() * ratio), window->height);

  click(d, *window, (*import_at)["rect"], ratio);

  std::optional<json::Value> transcript;
  ASSERT_TRUE(wait_until([&] { return (transcript = report_of(report, "transcript")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(transcript->value("event", ""), "transcript") << diagnostics();
  ASSERT_EQ((*transcript)["rows"].size(), 2u) << transcript->dump();
  ASSERT_FALSE((*transcript)["speakers"].empty()) << transcript->dump();
  EXPECT_EQ((*transcript)["speakers"].size(), (*transcript)["texts"].size()) << transcript->dump();
  EXPECT_EQ((*transcript)["speakers"][0], "Speaker 1") << transcript->dump();

  // Both files were queued by the import and run one after the other; their project files say so.
  for (const json::Value& id : (*transcript)["rows"]) {
    const fs::path file = dir / "projects" / (id.get<std::string>() + ".json");
    std::optional<json::Value> saved;
    ASSERT_TRUE(wait_until([&] {
      saved = project_file(file);
      return saved && saved->value("status", "") == "done";
    })) << file
        << ": " << read_text(file).substr(0, 1000);
    ASSERT_FALSE((*saved)["segments"].empty());
    for (const json::Value& s : (*saved)["segments"]) {
      EXPECT_EQ(s["text"], "Hello world.");
      EXPECT_EQ(s["speaker"].get<std::string>().rfind("Speaker ", 0), 0u) << s.dump();
    }
  }

  std::optional<json::Value> export_at;
  ASSERT_TRUE(wait_until([&] { return (export_at = report_of(report, "export")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(export_at->value("event", ""), "export") << diagnostics();
  click(d, *window, (*export_at)["rect"], ratio);
  std::optional<json::Value> toast;
  ASSERT_TRUE(wait_until([&] { return (toast = report_of(report, "toast")).has_value(); })) << diagnostics();
  EXPECT_EQ(toast->value("kind", ""), "success") << toast->dump();

  const std::string srt = read_text(exported);
  EXPECT_TRUE(
      std::regex_search(srt, std::regex("^1\n\\d\\d:\\d\\d:\\d\\d,\\d{3} --> \\d\\d:\\d\\d:\\d\\d,\\d{3}\n")))
      << srt.substr(0, 300);
  EXPECT_NE(srt.find("Hello world."), std::string::npos) << srt.substr(0, 300);
  EXPECT_NE(srt.find("Speaker 1"), std::string::npos) << srt.substr(0, 300);

  kill(pid, SIGTERM);
  int status = 0;
  std::optional<int> code;
  ASSERT_TRUE(wait_until([&] {
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }));
  reap.pid = -1;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace lexaro::desktop
