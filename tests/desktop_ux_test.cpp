// The real window with the real front end under a private Xvfb, driven by real X key presses and
// clicks: the keyboard (Ctrl+O, the playback keys, F1, Ctrl+Q), the update check that cannot reach
// its server and the question before an update, what a take shows while it runs and is paused,
// with the question that a close request brings during it, and segment edits that reach the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "http_test_server.h"
#include "pulse_fixture.h"
#include "test_util.h"
#include "xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/keysym.h>

#include "tests/window_test.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;

// Real input: the pointer, clicks at the centre of page rectangles and key presses, the keys going
// to the window under the pointer (no window manager: the focus follows the pointer).
class Input {
 public:
  Input(Display* d, const Placement& w, double ratio) : d_(d), w_(w), ratio_(ratio) {}

  void point_at(const json::Value& rect) {
    const int x =
        w_.x + static_cast<int>((rect["x"].get<double>() + rect["width"].get<double>() / 2) * ratio_);
    const int y =
        w_.y + static_cast<int>((rect["y"].get<double>() + rect["height"].get<double>() / 2) * ratio_);
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XFlush(d_);
  }
  void click(const json::Value& rect) {
    point_at(rect);
    XTestFakeButtonEvent(d_, 1, True, 0);
    XTestFakeButtonEvent(d_, 1, False, 0);
    XFlush(d_);
  }
  // `keysym` with Control held when `ctrl` and Shift when `shift`.
  void key(KeySym keysym, bool ctrl = false, bool shift = false) {
    const KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
    const KeyCode shift_key = XKeysymToKeycode(d_, XK_Shift_L);
    if (ctrl) XTestFakeKeyEvent(d_, control, True, 0);
    if (shift) XTestFakeKeyEvent(d_, shift_key, True, 0);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keysym), True, 0);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keysym), False, 0);
    if (shift) XTestFakeKeyEvent(d_, shift_key, False, 0);
    if (ctrl) XTestFakeKeyEvent(d_, control, False, 0);
    XFlush(d_);
  }
  // What a window manager sends when the user closes the window.
  void close_window() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w_.id;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w_.id, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  Display* d_;
  Placement w_;
  double ratio_;
};

const fs::path build_dir = fs::path(LEXARO_TEST_MODEL_DIR).parent_path();

#define EXPECT_EVENT(r, name) ASSERT_EQ((r).value("event", ""), name) << app.diagnostics()

TEST(DesktopUx, KeyboardAndTheUpdateQuestionThroughTheWindow) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // The player needs an output; the null sink is what a headless machine has.
  lexaro::testing::PulseDaemon pulse;
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path tone = dir / "tone.wav";
  ASSERT_EQ(lexaro::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(),
                                          "synth", "30", "sine", "440", "vol", "0.1"}),
            0);

  // The update server stand-in: first no version file (as good as unreachable), then a newer version.
  std::atomic<bool> offering = false;
  testing::TestCa ca;
  testing::CannedServer updates(
      [&](const std::string& request) {
        if (offering && request.starts_with("GET /updates/lexaro/linux_version.txt "))
          return testing::CannedAnswer{
              testing::http_answer(200, "99.1.0\nhttps://127.0.0.1:" + std::to_string(updates.port()) +
                                            "/pkg/lexaro_99.deb\n" + std::string(64, 'a') + "\n")};
        return testing::CannedAnswer{testing::http_answer(404, "")};
      },
      AF_INET, ca.issue("updates", "IP:127.0.0.1"));

  // No model: the transcription that follows the import fails at once.
  E2eWindow app(dir.path(), xvfb.display(), LEXARO_UX_KEYS_DRIVER,
                {"LEXARO_TEST_OPEN_DIALOG=" + tone.string(), "SSL_CERT_FILE=" + ca.ca_file().string(),
                 "LEXARO_UPDATE_BASE_URL=https://127.0.0.1:" + std::to_string(updates.port()),
                 std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")});
  ASSERT_TRUE(app.started());
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);

  json::Value start = app.await_report("start");
  EXPECT_EVENT(start, "start");
  const double ratio = app.await_report("ready")["ratio"].get<double>();
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  Input in(x.d, *window, ratio);
  in.point_at(start["body"]);
  in.key(XK_o, true);

  json::Value imported = app.await_report("imported");
  EXPECT_EVENT(imported, "imported");
  EXPECT_EQ(imported["status"], "Error") << imported.dump();
  EXPECT_TRUE(imported["reason"].get<std::string>().starts_with("No Whisper model is installed"))
      << imported.dump();

  in.key(XK_Right);
  in.key(XK_Right);
  EXPECT_EVENT(app.await_report("right"), "right");
  in.key(XK_Left);
  EXPECT_EVENT(app.await_report("left"), "left");
  in.key(XK_End);
  json::Value end = app.await_report("end");
  EXPECT_EVENT(end, "end");
  EXPECT_NEAR(end["position"].get<double>(), imported["duration"].get<double>(), 0.05) << end.dump();
  EXPECT_EQ(end["shown"], "0:30 / 0:30") << end.dump();
  in.key(XK_Home);
  json::Value home = app.await_report("home");
  EXPECT_EVENT(home, "home");

  // A click gives the waveform the keyboard; its own End stays at the end too.
  in.click(home["waveform"]);
  EXPECT_EVENT(app.await_report("focused"), "focused");
  in.key(XK_End);
  json::Value end2 = app.await_report("end2");
  EXPECT_EVENT(end2, "end2");
  EXPECT_NEAR(end2["position"].get<double>(), imported["duration"].get<double>(), 0.05) << end2.dump();

  in.key(XK_space);
  json::Value played = app.await_report("played");
  EXPECT_EVENT(played, "played");
  std::printf("first Play: the position moved after %d ms; loading shown: %s\n",
              played["toFirstMove"].get<int>(), played["loadingSeen"].get<bool>() ? "yes" : "no");
  in.key(XK_space);

  in.key(XK_F1);
  EXPECT_EVENT(app.await_report("manual"), "manual");
  in.key(XK_Escape);

  json::Value check = app.await_report("check");
  EXPECT_EVENT(check, "check");
  in.click(check["button"]);
  json::Value failed = app.await_report("checkFailed");
  EXPECT_EVENT(failed, "checkFailed");
  EXPECT_EQ(failed["toast"], "Could not check for updates — the update server is not reachable.")
      << failed.dump();

  offering = true;
  json::Value again = app.await_report("checkAgain");
  in.click(again["button"]);
  json::Value question = app.await_report("question");
  EXPECT_EVENT(question, "question");
  EXPECT_EQ(
      question["text"],
      "Version 99.1.0 is available (installed: 35.1002). Download and install it now? Orvane Lexaro will "
      "close to run the installer.")
      << question.dump();
  EXPECT_EQ(question["focused"], "Cancel") << question.dump();
  EXPECT_TRUE(screenshot(xvfb.display(), *window, build_dir / "desktop-update-question.png"));
  // Return answers the focused button: nothing is downloaded, the offer stays.
  in.key(XK_Return);
  json::Value declined = app.await_report("declined");
  EXPECT_EVENT(declined, "declined");
  EXPECT_EQ(declined["cell"], "Update available") << declined.dump();
  for (const json::Value& t : declined["toasts"])
    EXPECT_EQ(t.get<std::string>().find("Downloading"), std::string::npos) << declined.dump();

  // Ctrl+Q leaves through the normal exit.
  in.key(XK_q, true);
  EXPECT_EQ(app.await_exit(), 0) << app.diagnostics();
}

TEST(DesktopUx, ATakeShowsItsStateAndAClosedWindowAsksFirstAndKeepsIt) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  lexaro::testing::PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "s16le", 16000, 1, "Desk Mic");
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  pulse.pactl({"set-default-source", "mic"});
  // A microphone that hears a quiet tone, at its own pace.
  std::atomic<bool> stop = false;
  std::thread feed([&] {
    const std::string chunk(3200, '\x10');
    int fd = -1;
    for (auto next = std::chrono::steady_clock::now(); !stop;) {
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
      if (fd < 0) fd = open(mic.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) (void)!write(fd, chunk.data(), chunk.size());
    }
    if (fd >= 0) close(fd);
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, feed};

  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  // A saved recording from before: the library's selected entry when the take begins.
  fs::create_directories(dir / "config" / "recordings");
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav",
                dir / "config" / "recordings" / "before.wav");
  E2eWindow app(dir.path(), xvfb.display(), LEXARO_UX_TAKE_DRIVER,
                {std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")});
  ASSERT_TRUE(app.started());
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);

  json::Value record = app.await_report("record");
  EXPECT_EVENT(record, "record");
  EXPECT_EQ(record["selected"], "— before.wav") << record.dump();
  const double ratio = app.await_report("ready")["ratio"].get<double>();
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  Input in(x.d, *window, ratio);
  in.click(record["rect"]);

  json::Value take = app.await_report("take");
  EXPECT_EVENT(take, "take");
  EXPECT_TRUE(take["transport"].get<std::string>().starts_with("Recording 00:00:0")) << take.dump();
  EXPECT_EQ(take["editor"], "— Recording") << take.dump();
  in.click(take["pause"]);

  json::Value paused = app.await_report("paused");
  EXPECT_EVENT(paused, "paused");
  const json::Value& before = paused["before"];
  const json::Value& after = paused["after"];
  EXPECT_TRUE(after["transport"].get<std::string>().starts_with("Paused ")) << paused.dump();
  EXPECT_EQ(after["editor"], "— Paused") << paused.dump();
  EXPECT_EQ(after["meters"], after["meterElapsed"].get<std::string>() + " Paused") << paused.dump();
  // Two and a half seconds later the clocks have not moved.
  EXPECT_EQ(before["transport"], after["transport"]) << paused.dump();
  EXPECT_EQ(before["meterElapsed"], after["meterElapsed"]) << paused.dump();
  in.point_at(take["pause"]);

  // The window manager's close: the page asks, Cancel has the focus, and Return keeps the take.
  in.close_window();
  json::Value asked = app.await_report("asked");
  EXPECT_EVENT(asked, "asked");
  EXPECT_EQ(
      asked["text"],
      "A recording is running. Close Orvane Lexaro anyway? The recording so far is kept in the library.")
      << asked.dump();
  EXPECT_EQ(asked["focused"], "Cancel") << asked.dump();
  // The question is in the page before it is painted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(screenshot(xvfb.display(), *window, build_dir / "desktop-close-during-take.png"));
  in.key(XK_Return);
  json::Value stayed = app.await_report("stayed");
  EXPECT_EVENT(stayed, "stayed");
  EXPECT_EQ(stayed["recording"], true) << stayed.dump();
  EXPECT_TRUE(app.running());

  in.close_window();
  json::Value asked2 = app.await_report("asked2");
  EXPECT_EVENT(asked2, "asked2");
  in.click(asked2["ok"]);
  EXPECT_EQ(app.await_exit(), 0) << app.diagnostics();

  // The take was kept: a queued entry of the recordings folder beside the one from before.
  std::vector<json::Value> entries;
  for (const auto& f : fs::directory_iterator(dir / "projects"))
    if (Result<json::Value> v = json::parse(read_text(f.path())); v && v->is_object()) entries.push_back(*v);
  ASSERT_EQ(entries.size(), 2u);
  int takes = 0;
  for (const json::Value& e : entries) {
    const fs::path media = e["path"].get<std::string>();
    if (media.filename() == "before.wav") continue;
    ++takes;
    EXPECT_EQ(e["status"], "queued") << e.dump();
    EXPECT_EQ(media.parent_path(), dir / "config" / "recordings") << e.dump();
    EXPECT_GT(fs::file_size(media), 44u) << media;
  }
  EXPECT_EQ(takes, 1);
}

// Four files imported through the dialog; while they are transcribed, Ctrl+Q asks (Cancel keeps
// the window) and so does the window manager's close, and OK leaves the files in the library.
TEST(DesktopUx, QuittingWhileTranscriptionsRunAsksFirstAndLeavesTheFilesQueued) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  lexaro::testing::PulseDaemon pulse;
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  fs::create_directories(dir / "config" / "models");
  fs::copy_file(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                dir / "config" / "models" / "ggml-test-small.bin");
  // Five minutes of speech each, so that the queue still runs while the test answers.
  std::string picked;
  for (const char* name : {"one.wav", "two.wav", "three.wav", "four.wav"}) {
    ASSERT_EQ(
        lexaro::testing::run_program({"sox", (fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav").string(),
                                      (dir / name).string(), "repeat", "80"}),
        0);
    picked += (picked.empty() ? "" : "\n") + (dir / name).string();
  }
  E2eWindow app(dir.path(), xvfb.display(), LEXARO_UX_QUEUE_DRIVER,
                {"LEXARO_TEST_OPEN_DIALOG=" + picked, "OMP_WAIT_POLICY=PASSIVE",
                 std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")});
  ASSERT_TRUE(app.started());
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);

  const double ratio = app.await_report("ready")["ratio"].get<double>();
  json::Value import_at = app.await_report("import");
  EXPECT_EVENT(import_at, "import");
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  Input in(x.d, *window, ratio);
  in.click(import_at["rect"]);
  json::Value running = app.await_report("running");
  EXPECT_EVENT(running, "running");

  const std::regex question(
      "A transcription is running \\(([0-3]) files? waiting\\)\\. Quit anyway\\? The files stay in the "
      "library, not transcribed\\.");
  in.point_at(running["body"]);
  in.key(XK_q, true);
  json::Value asked = app.await_report("asked");
  EXPECT_EVENT(asked, "asked");
  EXPECT_TRUE(std::regex_match(asked["text"].get<std::string>(), question)) << asked.dump();
  EXPECT_EQ(asked["focused"], "Cancel") << asked.dump();
  in.key(XK_Return);
  json::Value stayed = app.await_report("stayed");
  EXPECT_EVENT(stayed, "stayed");
  EXPECT_TRUE(app.running());

  in.close_window();
  json::Value asked2 = app.await_report("asked2");
  EXPECT_EVENT(asked2, "asked2");
  EXPECT_TRUE(std::regex_match(asked2["text"].get<std::string>(), question)) << asked2.dump();
  in.click(asked2["ok"]);
  EXPECT_EQ(app.await_exit(), 0) << app.diagnostics();

  // Every file is still in the library; those not reached stay queued.
  std::vector<std::string> statuses;
  for (const auto& f : fs::directory_iterator(dir / "projects"))
    if (Result<json::Value> v = json::parse(read_text(f.path())); v && v->is_object())
      statuses.push_back((*v)["status"].get<std::string>());
  EXPECT_EQ(statuses.size(), 4u);
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), "queued"), 1);
}

// The first segment's text in the entry's project file.
std::string saved_text(const fs::path& file) {
  Result<json::Value> v = json::parse(read_text(file));
  if (!v || !v->is_object() || !(*v)["segments"].is_array() || (*v)["segments"].empty())
    return "(unreadable)";
  return (*v)["segments"][0]["text"].get<std::string>();
}

// Typing, undo, redo and a paste in a segment, each by real keys, reach the project file as the
// screen shows them; an undo right before Ctrl+Q does too, and the next start shows it; a key
// right before the window manager's close does too.
TEST(DesktopUx, EverySegmentEditOnScreenReachesTheFile) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  lexaro::testing::PulseDaemon pulse;
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path media = dir / "speech.wav";
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav", media);
  const fs::path project = dir / "projects" / "edits1.json";
  fs::create_directories(project.parent_path());
  write_text(project,
             R"({"id":"edits1","name":"speech.wav","path":")" + media.string() +
                 R"(","status":"done","segments":[{"startS":0.0,"endS":1.5,"text":"Alpha beta gamma.",)"
                 R"("speaker":null},{"startS":1.5,"endS":3.0,"text":"Delta epsilon.","speaker":null}],)"
                 R"("summary":null,"updatedAt":null})");
  const std::vector<std::string> env = {std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")};
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);
  std::string last;
  {
    E2eWindow app(dir.path(), xvfb.display(), LEXARO_UX_EDITS_DRIVER, env);
    ASSERT_TRUE(app.started());
    const double ratio = app.await_report("ready")["ratio"].get<double>();
    json::Value box = app.await_report("box");
    EXPECT_EVENT(box, "box");
    std::optional<Placement> window;
    ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
    Input in(x.d, *window, ratio);
    in.click(box["rect"]);
    in.key(XK_End);
    for (KeySym k : {XK_space, XK_o, XK_n, XK_e}) in.key(k);

    // Each step's text on screen, then the same text in the file within the save's pause.
    const auto reaches_file = [&](const std::string& event) {
      json::Value r = app.await_report(event);
      EXPECT_EQ(r.value("event", ""), event) << app.diagnostics();
      const std::string shown = r.value("text", "");
      EXPECT_TRUE(wait_until([&] { return saved_text(project) == shown; }, std::chrono::seconds(10)))
          << event << ": the screen reads \"" << shown << "\", the file \"" << saved_text(project) << "\" "
          << r.dump();
      return shown;
    };
    EXPECT_EQ(reaches_file("typed"), "Alpha beta gamma. one");
    in.key(XK_z, true);
    const std::string undone = reaches_file("undone");
    EXPECT_NE(undone, "Alpha beta gamma. one");
    in.key(XK_z, true, true);
    EXPECT_EQ(reaches_file("redone"), "Alpha beta gamma. one");
    // The segment's text copied and pasted at its end.
    in.key(XK_a, true);
    in.key(XK_c, true);
    in.key(XK_End);
    in.key(XK_v, true);
    EXPECT_EQ(reaches_file("pasted"), "Alpha beta gamma. oneAlpha beta gamma. one");
    // The paste undone and the program left at once: the undo is in the file all the same.
    in.key(XK_z, true);
    in.key(XK_q, true);
    EXPECT_EQ(app.await_exit(), 0) << app.diagnostics();
    EXPECT_EQ(saved_text(project), "Alpha beta gamma. one");
    last = saved_text(project);
  }
  E2eWindow again(dir.path(), xvfb.display(), LEXARO_UX_EDITS_DRIVER, env);
  ASSERT_TRUE(again.started());
  json::Value reopened = again.await_report("reopened");
  ASSERT_EQ(reopened.value("event", ""), "reopened") << again.diagnostics();
  EXPECT_EQ(reopened["text"], last) << reopened.dump();
  // One key, and the window manager's close while the edit waits for its pause: saved all the same.
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  Input in(x.d, *window, again.await_report("ready")["ratio"].get<double>());
  in.click(reopened["rect"]);
  in.key(XK_End);
  in.key(XK_x);
  json::Value retyped = again.await_report("retyped");
  ASSERT_EQ(retyped.value("event", ""), "retyped") << again.diagnostics();
  EXPECT_EQ(retyped["text"], last + "x") << retyped.dump();
  in.close_window();
  EXPECT_EQ(again.await_exit(), 0) << again.diagnostics();
  EXPECT_EQ(saved_text(project), last + "x");
}

TEST(DesktopUx, TheWindowTellsWhatItsStartCouldNotLoad) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path projects = dir / "projects";
  fs::create_directories(projects);
  const auto project = [&](const std::string& id, const std::string& summary) {
    return R"({"id":")" + id + R"(","name":"a.wav","path":")" + (dir / "a.wav").string() +
           R"(","status":"done","segments":[],"summary":")" + summary + R"(","updatedAt":null})";
  };
  write_text(projects / "f1.json", project("f1", "as saved"));
  write_text(projects / "f2.json", "garbage");
  write_text(projects / "f3.json", "{\"id\":");
  // A journal of the earlier form, without checksums, whose second record is garbage.
  write_text(projects / ".journal",
             "7 s " + project("f1", "from the journal") + "\nNo record\n8 s " + project("f4", "lost") + "\n");

  E2eWindow app(dir.path(), xvfb.display(), LEXARO_UX_LOAD_DRIVER,
                {"LEXARO_UPDATE_BASE_URL=https://127.0.0.1:1"});
  ASSERT_TRUE(app.started());
  json::Value told = app.await_report("told");
  EXPECT_EVENT(told, "told");
  std::vector<std::string> toasts;
  for (const json::Value& t : told["toasts"]) toasts.push_back(t.get<std::string>());
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), "2 transcripts could not be read"), 1) << told.dump();
  EXPECT_EQ(std::count(
                toasts.begin(), toasts.end(),
                "The edit journal was damaged: 1 of its 3 records were restored; it is kept as .journal.bad"),
            1)
      << told.dump();
  EXPECT_EQ(told["rows"], 1) << told.dump();
  EXPECT_NE(read_text(projects / "f1.json").find("from the journal"), std::string::npos);
}

}  // namespace
}  // namespace lexaro::desktop
