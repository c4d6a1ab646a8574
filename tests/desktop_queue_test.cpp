// Queues in the user's window (the real program with the real front end) as a new user makes them,
// under a private Xvfb with openbox and real X input: files dropped on a fresh window through a real
// XDND drag, and thirty files picked in the real GTK file chooser while one transcribes. Each call
// of such a queue waits for its file, far longer than WebKit keeps a quiet script context.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "pulse_fixture.h"
#include "test_util.h"
#include "xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "tests/window_test.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;
using namespace std::chrono_literals;

void pause_for(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Real input through XTest, as xdotool gives it.
class Input {
 public:
  explicit Input(Display* d) : d_(d) {}

  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XFlush(d_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down, 0);
    XFlush(d_);
  }
  void click(int x, int y) {
    move(x, y);
    pause_for(100ms);
    button(true);
    button(false);
  }
  // `keysym` with Control held when `ctrl`.
  void key(KeySym keysym, bool ctrl = false) {
    const KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
    if (ctrl) XTestFakeKeyEvent(d_, control, True, 0);
    press(keysym);
    if (ctrl) XTestFakeKeyEvent(d_, control, False, 0);
    XFlush(d_);
  }
  // Each character of plain ASCII text, 20 ms apart.
  void type(const std::string& text) {
    for (const char c : text) {
      press(static_cast<KeySym>(static_cast<unsigned char>(c)));
      XFlush(d_);
      pause_for(20ms);
    }
  }
  // The first button down on one point and the pointer to another in small steps, the button
  // kept down.
  void press_and_move(int from_x, int from_y, int to_x, int to_y) {
    move(from_x, from_y);
    pause_for(300ms);
    button(true);
    pause_for(200ms);
    for (int i = 1; i <= 20; ++i) {
      move(from_x + (to_x - from_x) * i / 20, from_y + (to_y - from_y) * i / 20);
      pause_for(50ms);
    }
    pause_for(500ms);
    move(to_x + 2, to_y + 2);
  }
  // A drag from one point to another; the button goes up once `ready` says so (a user's hand does
  // not let go at once either).
  void drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& ready) {
    press_and_move(from_x, from_y, to_x, to_y);
    wait_until(ready, 20s);
    pause_for(500ms);
    button(false);
  }

 private:
  // Latin-1 key symbols are their characters' codes; Shift where the key gives the symbol shifted.
  void press(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(d_, keysym);
    const bool shift = XkbKeycodeToKeysym(d_, code, 0, 0) != keysym;
    const KeyCode shift_key = XKeysymToKeycode(d_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d_, shift_key, True, 0);
    XTestFakeKeyEvent(d_, code, True, 0);
    XTestFakeKeyEvent(d_, code, False, 0);
    if (shift) XTestFakeKeyEvent(d_, shift_key, False, 0);
  }

  Display* d_;
};

// The library's entries on disk: the status of each project file.
std::vector<std::string> statuses(const fs::path& projects) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(projects, ec)) {
    if (f.path().extension() != ".json") continue;
    const Result<json::Value> v = json::parse(read_text(f.path()));
    out.push_back(v && v->is_object() ? v->value("status", "") : "unreadable");
  }
  return out;
}

// The files the library's entries were imported from, in name order.
std::vector<std::string> imported(const fs::path& projects) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(projects, ec)) {
    if (f.path().extension() != ".json") continue;
    const Result<json::Value> v = json::parse(read_text(f.path()));
    out.push_back(v && v->is_object() ? v->value("path", "") : "unreadable");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The user's program on a desk of its own: Xvfb, openbox, a sound server with speakers, and the
// test model installed as the default model, as a user who has downloaded one has it.
class Desk {
 public:
  Desk() : xvfb_("1600x1000x24"), wm_(xvfb_.display(), dir_ / "wm") {
    pulse_.load_module({"module-null-sink", "sink_name=speakers"});
    fs::create_directories(dir_ / "config" / "models");
    fs::copy_file(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                  dir_ / "config" / "models" / "ggml-base.bin");
  }
  ~Desk() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    echo_sanitizer_reports(dir_ / "stderr.txt");
  }

  bool ready() const { return !xvfb_.display().empty() && wm_.running(); }
  const std::string& display() const { return xvfb_.display(); }
  const fs::path& dir() const { return dir_.path(); }

  // Starts the program and waits for its window, shown and settled: its client window in root
  // coordinates.
  std::optional<Placement> start() {
    // OpenMP's workers sleep while they wait: spinning, they make each file many times slower on a
    // loaded or 2-core machine, and this test is about the window, not the model's speed.
    pid_ = spawn({LEXARO_APP},
                 clean_env(dir_.path(), xvfb_.display(),
                           {"LANG=C.UTF-8", std::string("PULSE_SERVER=") + getenv("PULSE_SERVER"),
                            "OMP_WAIT_POLICY=PASSIVE"}),
                 dir_ / "stdout.txt", dir_ / "stderr.txt");
    XDisplay x(xvfb_.display());
    Window client = 0;
    if (!wait_until([&] {
          client = find_client(x.d, DefaultRootWindow(x.d), "Lexaro");
          return (client != 0 && placement(x.d, client).viewable) || !running();
        }) ||
        !running())
      return std::nullopt;
    // The front end fills the window after it is shown.
    pause_for(5s);
    return placement(x.d, client);
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (const std::optional<int> code = poll_exit(pid_, status)) {
      exit_code_ = *code;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // How the program ended, when it has.
  std::optional<int> exit_code() const { return exit_code_; }

  // Until `count` entries are in the library and each is done or failed, or the program has ended.
  std::vector<std::string> await_queue(std::size_t count) {
    std::vector<std::string> now;
    wait_until(
        [&] {
          now = statuses(dir_ / "projects");
          const bool settled = now.size() >= count &&
                               std::all_of(now.begin(), now.end(),
                                           [](const std::string& s) { return s == "done" || s == "error"; });
          return settled || !running();
        },
        600s);
    return now;
  }

  // SIGTERM, as the desktop sends on logout: the exit code.
  std::optional<int> terminate() {
    if (pid_ <= 0) return exit_code_;
    kill(pid_, SIGTERM);
    exit_code_ = wait_exit(pid_, 60s);
    if (exit_code_) pid_ = -1;
    return exit_code_;
  }

  std::string err() const { return read_text(dir_ / "stderr.txt").substr(0, 3000); }

  // `count` copies of the spoken fixtures, of every kind in turn, in a folder of their own.
  fs::path media(const std::string& folder, int count) const {
    const char* kinds[] = {"speech.mp3", "speech.opus", "speech.aiff", "speech.flac", "speech.ogg",
                           "speech.wav", "speech.m4a",  "video.mp4",   "speech.webm", "speech-16k.wav"};
    fs::path to = dir_ / folder;
    fs::create_directories(to);
    for (int k = 0; k < count; ++k) {
      const std::string kind = kinds[k % std::size(kinds)];
      char name[16];
      std::snprintf(name, sizeof name, "c%02d-", k + 1);
      fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / kind, to / (name + kind));
    }
    return to;
  }

 private:
  TempDir dir_;
  Xvfb xvfb_;
  WindowManager wm_;
  PulseDaemon pulse_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

#define ASSERT_ALIVE(desk)                                                                             \
  ASSERT_TRUE((desk).running()) << "the window ended with " << (desk).exit_code().value_or(-1) << "\n" \
                                << (desk).err()

// A drag source of the test's own on the desk (`lexaro_drag_source`): its window and what it says.
class DragSource {
 public:
  DragSource(const Desk& desk, const std::string& name, std::vector<std::string> args)
      : out_(desk.dir() / (name + ".txt")) {
    std::vector<std::string> argv = {LEXARO_DRAG_SOURCE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, {"DISPLAY=" + desk.display(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"}, out_);
  }
  ~DragSource() {
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Its window titled `title`, once shown and settled.
  std::optional<Placement> window(Display* d, const std::string& title = "drag source") const {
    Window w = 0;
    if (pid_ <= 0 || !wait_until([&] {
          w = find_client(d, DefaultRootWindow(d), title);
          return w != 0 && placement(d, w).viewable;
        }))
      return std::nullopt;
    pause_for(500ms);
    return placement(d, w);
  }
  std::string said() const { return read_text(out_); }
  bool said(const std::string& line) const { return said().find(line + "\n") != std::string::npos; }
  void signal(int sig) const { kill(pid_, sig); }
  // Its drag is over and it has ended: true once it has.
  bool ended() {
    if (pid_ > 0 && wait_exit(pid_, 60s)) pid_ = -1;
    return pid_ <= 0;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The middle of the window, where the drags end.
int mid_x(const Placement& p) { return p.x + p.width / 2; }
int mid_y(const Placement& p) { return p.y + p.height / 2; }

TEST(DesktopQueue, FiveFilesDroppedOnAFreshWindowAllGetTranscribed) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Desk desk;
  ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
  const std::optional<Placement> window = desk.start();
  ASSERT_TRUE(window.has_value()) << desk.err();
  const fs::path media = desk.media("m", 5);

  // The drag source at the screen's top-left; the drop goes to the middle of the window.
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(media)) files.push_back(f.path().string());
  DragSource source(desk, "drag", files);
  XDisplay x(desk.display());
  const std::optional<Placement> from = source.window(x.d);
  ASSERT_TRUE(from.has_value()) << source.said();
  Input in(x.d);
  in.drag(from->x + 40, from->y + 25, mid_x(*window), mid_y(*window), [&] { return source.said("sent 5"); });
  source.ended();
  ASSERT_TRUE(source.said("sent 5")) << "the window never took the dragged files: " << source.said();
  EXPECT_TRUE(source.said("drag-end ok")) << source.said();

  const std::vector<std::string> done = desk.await_queue(5);
  ASSERT_ALIVE(desk);
  EXPECT_EQ(done, std::vector<std::string>(5, "done"));
  EXPECT_EQ(desk.terminate(), 0) << desk.err();
}

// A quick drag from a busy file manager: the button goes up while the source has not handed over
// the data yet (it hands it over 0.1 to 0.6 s after the release). Each of ten such drops imports
// its file, once.
TEST(DesktopQueue, TenDropsWhoseDataComesAfterTheReleaseAllGetImported) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Desk desk;
  ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
  const std::optional<Placement> window = desk.start();
  ASSERT_TRUE(window.has_value()) << desk.err();
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(desk.media("m", 10))) files.push_back(f.path().string());
  std::sort(files.begin(), files.end());
  XDisplay x(desk.display());
  Input in(x.d);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const int late_ms = 100 + static_cast<int>(i) * 500 / static_cast<int>(files.size() - 1);
    SCOPED_TRACE("drop " + std::to_string(i + 1) + ", data " + std::to_string(late_ms) + " ms late");
    DragSource source(desk, "drag" + std::to_string(i + 1), {"--late", std::to_string(late_ms), files[i]});
    const std::optional<Placement> from = source.window(x.d);
    ASSERT_TRUE(from.has_value()) << source.said();
    in.press_and_move(from->x + 40, from->y + 25, mid_x(*window), mid_y(*window));
    // The window asks for the data as the drag comes over it; the source holds it back.
    const bool asked = wait_until([&] { return source.said("asked"); }, 60s);
    pause_for(300ms);
    in.button(false);
    ASSERT_TRUE(asked) << "the drag never reached the window: " << source.said();
    ASSERT_TRUE(source.ended()) << source.said();
    EXPECT_TRUE(source.said("sent 1")) << source.said();
    EXPECT_TRUE(source.said("drag-end ok")) << source.said();
    ASSERT_TRUE(wait_until([&] { return imported(desk.dir() / "projects").size() > i || !desk.running(); }))
        << "nothing came of the drop: " << source.said();
    ASSERT_ALIVE(desk);
  }
  // No drop was lost, none taken twice (each data comes twice: for the hover and for the drop).
  pause_for(2s);
  EXPECT_EQ(imported(desk.dir() / "projects"), files);
  ASSERT_ALIVE(desk);
  EXPECT_EQ(desk.terminate(), 0) << desk.err();
}

// Its neighbours: a second drag comes over the window while the first drop still waits for its
// data, and drops once that came; then a drop whose data the source refuses after the release.
TEST(DesktopQueue, ASecondDragWhileTheFirstDropWaitsAndARefusedDrop) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Desk desk;
  ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
  const std::optional<Placement> window = desk.start();
  ASSERT_TRUE(window.has_value()) << desk.err();
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(desk.media("m", 3))) files.push_back(f.path().string());
  std::sort(files.begin(), files.end());
  XDisplay x(desk.display());
  Input in(x.d);
  const fs::path projects = desk.dir() / "projects";

  // The first source hands its data over only when told (SIGUSR1).
  DragSource first(desk, "first", {"--hold", files[0]});
  const std::optional<Placement> first_at = first.window(x.d);
  ASSERT_TRUE(first_at.has_value()) << first.said();
  in.press_and_move(first_at->x + 40, first_at->y + 25, mid_x(*window), mid_y(*window));
  ASSERT_TRUE(wait_until([&] { return first.said("asked"); }, 60s)) << first.said();
  pause_for(300ms);
  in.button(false);

  // The second drag is over the window, with its data, when the first's data comes.
  DragSource second(desk, "second", {"--title", "second source", "--at", "0,200", files[1]});
  const std::optional<Placement> second_at = second.window(x.d, "second source");
  ASSERT_TRUE(second_at.has_value()) << second.said();
  in.press_and_move(second_at->x + 40, second_at->y + 25, mid_x(*window) + 40, mid_y(*window) + 40);
  ASSERT_TRUE(wait_until([&] { return second.said("sent 1"); }, 60s)) << second.said();
  first.signal(SIGUSR1);
  ASSERT_TRUE(first.ended()) << first.said();
  EXPECT_TRUE(first.said("drag-end ok")) << first.said();
  EXPECT_TRUE(wait_until([&] { return imported(projects).size() == 1 || !desk.running(); }));
  ASSERT_ALIVE(desk);
  EXPECT_EQ(imported(projects), std::vector<std::string>{files[0]});
  pause_for(500ms);
  in.button(false);
  ASSERT_TRUE(second.ended()) << second.said();
  EXPECT_TRUE(second.said("drag-end ok")) << second.said();
  EXPECT_TRUE(wait_until([&] { return imported(projects).size() == 2 || !desk.running(); }));

  // A source that refuses the data after the release: the drop ends as failed, nothing comes in.
  DragSource refusing(desk, "refusing", {"--late", "200", "--refuse", files[2]});
  const std::optional<Placement> refusing_at = refusing.window(x.d);
  ASSERT_TRUE(refusing_at.has_value()) << refusing.said();
  in.press_and_move(refusing_at->x + 40, refusing_at->y + 25, mid_x(*window), mid_y(*window));
  ASSERT_TRUE(wait_until([&] { return refusing.said("asked"); }, 60s)) << refusing.said();
  pause_for(300ms);
  in.button(false);
  ASSERT_TRUE(refusing.ended()) << refusing.said();
  EXPECT_TRUE(refusing.said("refused")) << refusing.said();
  EXPECT_TRUE(refusing.said("drag-end failed")) << refusing.said();
  pause_for(2s);
  ASSERT_ALIVE(desk);
  EXPECT_EQ(imported(projects), (std::vector<std::string>{files[0], files[1]}));
  EXPECT_EQ(desk.terminate(), 0) << desk.err();
}

TEST(DesktopQueue, ThirtyFilesPickedInTheDialogWhileOneTranscribesAllGetTranscribed) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Desk desk;
  ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
  const std::optional<Placement> window = desk.start();
  ASSERT_TRUE(window.has_value()) << desk.err();
  const fs::path one = desk.media("one", 1);
  const fs::path thirty = desk.media("m", 30);
  XDisplay x(desk.display());
  Input in(x.d);

  // Ctrl+O in the window, then the chooser: Ctrl+L, the folder, Delete (drops the inline
  // completion), Return, Ctrl+A, Return.
  // "" once the chooser came and went, else what went wrong (a chooser left open is closed).
  const auto import_folder = [&](const fs::path& folder) -> std::string {
    in.click(window->x + 700, window->y + 500);
    pause_for(300ms);
    in.key(XK_o, true);
    Window chooser = 0;
    if (!wait_until(
            [&] {
              chooser = find_client(x.d, DefaultRootWindow(x.d), "Import Audio or Video Files");
              return chooser != 0 && placement(x.d, chooser).viewable;
            },
            30s))
      return "no chooser came";
    pause_for(1s);
    // Ctrl+L shows the location entry, or hides it when the entry already has the focus (a second
    // chooser may open so); Ctrl+A then selects the entry's text or the list's files, and the
    // path typed over either lands in the entry ("/" opens it from the list).
    in.key(XK_l, true);
    pause_for(300ms);
    in.key(XK_a, true);
    pause_for(200ms);
    in.type(folder.string() + "/");
    pause_for(400ms);
    in.key(XK_Delete);
    pause_for(200ms);
    in.key(XK_Return);
    pause_for(1200ms);
    in.key(XK_a, true);
    pause_for(300ms);
    in.key(XK_Return);
    const auto gone = [&] {
      const Window w = find_client(x.d, DefaultRootWindow(x.d), "Import Audio or Video Files");
      return w == 0 || !placement(x.d, w).viewable;
    };
    if (wait_until(gone, 30s)) return "";
    in.key(XK_Escape);
    wait_until(gone, 10s);
    return "the chooser stayed open";
  };

  ASSERT_EQ(import_folder(one), "") << "the first chooser";
  ASSERT_TRUE(
      wait_until([&] { return statuses(desk.dir() / "projects").size() == 1 || !desk.running(); }, 60s));
  ASSERT_ALIVE(desk);
  pause_for(3s);
  // GTK's chooser takes the keys at its own pace (a second chooser may open with its location
  // entry focused, where Ctrl+L hides it again): a pick that went astray is made again, as a user
  // would make it.
  bool picked = false;
  for (int attempt = 1; attempt <= 3 && !picked; ++attempt) {
    const std::string problem = import_folder(thirty);
    picked =
        problem.empty() &&
        wait_until([&] { return statuses(desk.dir() / "projects").size() >= 31 || !desk.running(); }, 20s);
    if (!picked) {
      std::cerr << "attempt " << attempt << ": " << (problem.empty() ? "nothing came in" : problem) << "\n";
      // A mistyped path is answered by a box that names it: closed before the next pick.
      if (problem.empty()) in.key(XK_Return);
      pause_for(1s);
    }
  }
  ASSERT_ALIVE(desk);
  ASSERT_TRUE(picked) << "three picks of the thirty files imported nothing";

  const std::vector<std::string> done = desk.await_queue(31);
  ASSERT_ALIVE(desk);
  EXPECT_EQ(done, std::vector<std::string>(31, "done"));
  EXPECT_EQ(desk.terminate(), 0) << desk.err();
}

}  // namespace
}  // namespace lexaro::desktop
