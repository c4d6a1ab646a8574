// The desktop window under a private Xvfb: the real program (test build) with the bridge test page,
// plus the window layer's pure helpers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "common/json.h"
#include "core/update.h"
#include "desktop/gtk/bridge.h"
#include "desktop/gtk/dialogs.h"
#include "desktop/gtk/drops.h"
#include "desktop/gtk/scheme.h"
#include "desktop/gtk/window.h"
#include "desktop/gtk/window_state.h"
#include "http_test_server.h"
#include "test_util.h"
#include "tests/gtk_in_process.h"
#include "tests/pulse_fixture.h"
#include "tests/server_process.h"
#include "xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <jsc/jsc.h>

#include "tests/window_test.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;
using ::testing::HasSubstr;

// A listener on 127.0.0.1 that only counts the connections it gets.
class CountingServer {
 public:
  // Binds with the port left at zero, so the kernel picks a free one, and getsockname reads the
  // choice back for url(). The socket is already listening when the constructor returns, so an
  // address handed to a page right away can be connected to.
  CountingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("counting server socket");
    port_ = ntohs(a.sin_port);
    // The thread polls for 50 ms at a time instead of blocking in accept, because it has to notice
    // stop_ even when nobody ever connects. An accepted connection is counted and closed without
    // an answer, since the count is the whole result.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++connections_;
            close(c);
          }
        }
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits up to one poll interval for it, and
  // the descriptor is closed last. Closed earlier, its number could be reused while the thread
  // still polls it.
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic, as the flag and the count are each written by one thread and read by another while
  // both run.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A status of 0 means that the connection failed or that at most 12 bytes came back; the body then
// tells nothing.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET of an "http://127.0.0.1:P/..." address with an optional Range header.
HttpAnswer http_get(const std::string& url, const std::string& range = "") {
  HttpAnswer out;
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const int port = std::stoi(rest);
  const std::string target = rest.substr(rest.find('/'));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below. On a connection kept open the loop would wait for more bytes.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: " + range + "\r\n";
  req += "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // The status line reads like "HTTP/1.1 206 Partial Content": nine characters come before the
  // code, so the three digits stand at offsets 9 to 11. A shorter response leaves the status at 0.
  if (resp.size() > 12) out.status = std::stoi(resp.substr(9, 3));
  // The body is whatever follows the first blank line, exactly as it was sent. It is not decoded,
  // so comparing its size with a file's works for a plain body and not for a chunked one.
  const std::size_t body = resp.find("\r\n\r\n");
  if (body != std::string::npos) out.body = resp.substr(body + 4);
  return out;
}

// One run of the program in its own folders, on the test's X server.
class App {
 public:
  // env_ is built from dir_, the member, so dir_ has to stay declared before env_. Two starts of
  // one App share the folders and the environment, which is what lets the second find the first.
  App(const TempDir& dir, const std::string& display, std::vector<std::string> extra_env = {})
      : dir_(dir.path()), env_(clean_env(dir_, display, std::move(extra_env))) {}

  // This file is the channel between test and page: the test writes the scenario and its
  // parameters here, and the page's progress comes back in the same file under "report".
  fs::path settings_file() const { return dir_ / "config" / "settings.json"; }
  fs::path state_file() const {
    return dir_ / "xdg-config" / "com.tessaly.orvane.lexaro" / ".window-state.json";
  }
  std::string err() const { return read_text(dir_ / "stderr.txt"); }

  // Written beside the target and renamed over it, so that the program reading at the same moment
  // gets the old file or the new one whole, not a part of it.
  void write_settings(const json::Value& v) const {
    fs::create_directories(dir_ / "config");
    const fs::path tmp = dir_ / "config" / "settings.json.tmp";
    write_text(tmp, json::dump(v));
    fs::rename(tmp, settings_file());
  }

  // Gives an empty object while the file does not parse, is no object or has no report yet.
  // Callers poll this and use value() with a default, so an early read counts as "no phase" and
  // not as an error.
  json::Value report() const {
    Result<json::Value> v = json::parse(read_text(settings_file()));
    if (!v || !v->is_object() || !v->contains("report")) return json::Value::object();
    return (*v)["report"];
  }

  // The phase "failed" ends the wait too, so a page that gave up is reported at once instead of
  // after the full timeout; the second comparison then tells the two apart. The report holds one
  // phase at a time, so wait for a phase in which the page stays.
  bool wait_phase(const std::string& phase) const {
    return wait_until([&] {
             return report().value("phase", "") == phase || report().value("phase", "") == "failed";
           }) &&
           report().value("phase", "") == phase;
  }

  // The pid is remembered so that the destructor can end a process that the test did not wait for,
  // for instance after a failed ASSERT left the test early.
  pid_t start() {
    const pid_t pid = spawn({LEXARO_APP_TEST}, env_, dir_ / "stdout.txt", dir_ / "stderr.txt");
    pids_.push_back(pid);
    return pid;
  }

  // Waits for the process to end and answers its exit code.
  std::optional<int> wait_exit(pid_t pid) {
    // Empty when the process has not ended in time. Its pid then stays in the list and the
    // destructor kills it.
    std::optional<int> code;
    int status = 0;
    wait_until([&] { return (code = poll_exit(pid, status)).has_value(); });
    // A process whose exit was collected must leave the list: its pid is free again, and the
    // destructor could otherwise kill an unrelated process that got the same number.
    if (code) std::erase(pids_, pid);
    return code;
  }

  // Kills what is still running and collects it before the error output is read, so that the
  // sanitizer's reports are looked for in a file that nobody writes to any more.
  ~App() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
    echo_sanitizer_reports(dir_ / "stderr.txt");
  }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
  std::vector<pid_t> pids_;
};

// Gives each test an X server and a folder of its own. App objects live in the test bodies, so
// their programs are ended before the folder and the display go away.
class WindowTest : public ::testing::Test {
 protected:
  // Two different outcomes: a machine without Xvfb skips the test, while an installed Xvfb that
  // does not come up fails it. A skip or a fatal failure here also keeps the test body from
  // running.
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
  }
  Xvfb xvfb_;
  TempDir dir_;
};

// One long page scenario checked from outside. The page does its calls while the window is hidden
// and leaves the results in the report; then the test fetches the asset addresses itself, allows
// the page to go on, and checks that the window appears and ends normally.
TEST_F(WindowTest, PageDrivesCommandsEventsDialogsDropsAndAssetsWhileHidden) {
  const fs::path fixtures = LEXARO_FIXTURES_DIR;
  const fs::path video = dir_ / "clip.mp4";
  fs::copy_file(fixtures / "video.mp4", video);
  const fs::path granted = dir_ / "granted.wav";
  const fs::path dropped = dir_ / "dropped.wav";
  const fs::path ungranted = dir_ / "ungranted.wav";
  for (const fs::path& p : {granted, dropped, ungranted}) fs::copy_file(fixtures / "speech.wav", p);
  const fs::path save_target = dir_ / "exported";
  // Its address is given to the page as a place outside the application. That the page's location
  // stays "unchanged" does not show whether a request went out, so the connections are counted as
  // well.
  CountingServer foreign;

  // The two variables answer the file dialogs in place of a user. The open dialog's answer is a
  // list separated by newlines, and its order is the order the page gets. The save target has no
  // extension here, and the page is handed the path with ".txt" added.
  App app(dir_, xvfb_.display(),
          {"LEXARO_TEST_OPEN_DIALOG=" + granted.string() + "\n" + video.string(),
           "LEXARO_TEST_SAVE_DIALOG=" + save_target.string()});
  // The page cannot know the temporary folder, so every path it needs is passed in. The settings
  // must be in place before the start, or the page would find no scenario.
  app.write_settings({{"scenario", "main"},
                      {"video", video.string()},
                      {"granted", granted.string()},
                      {"dropped", dropped.string()},
                      {"ungranted", ungranted.string()},
                      {"elsewhere", (dir_ / "elsewhere.txt").string()},
                      {"foreign", foreign.url()}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("ready")) << app.report().dump() << "\n" << app.err().substr(0, 2000);

  // Still hidden: only show_main_window brings the window up.
  const std::optional<Placement> hidden = find_window(xvfb_.display());
  // find_window also finds a window that is not mapped, so existing and being viewable are checked
  // apart.
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->viewable);

  const json::Value r = app.report();
  EXPECT_TRUE(r["headInlineRan"].get<bool>());
  EXPECT_FALSE(r["bodyInlineRan"].get<bool>()) << "an inline script outside the head ran despite the policy";
  EXPECT_EQ(r["version"], json::Value({{"ok", "35.1002"}}));
  EXPECT_EQ(r["unknown"], json::Value({{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(r["refusedPlugin"]["error"], "Command plugin:window|minimize not allowed") << r.dump();
  EXPECT_THAT(r["badArgs"].value("error", ""), HasSubstr("invalid args `paths` for command `import_files`"));
  // Eight malformed messages, each answered with the same refusal. The size is checked first,
  // because the loop over an empty list would pass without having compared anything.
  ASSERT_EQ(r["malformed"].size(), 8u) << r.dump();
  for (const json::Value& m : r["malformed"])
    EXPECT_EQ(m, json::Value({{"ok", {{"ok", false}, {"error", "invalid call"}}}})) << r.dump();

  ASSERT_TRUE(r["imported"].contains("ok")) << r["imported"].dump();
  const std::string file_id = r["imported"]["ok"][0]["id"].get<std::string>();
  EXPECT_EQ(r["playbackReady"]["fileId"], file_id);
  ASSERT_TRUE(r["playbackReady"]["playbackPath"].is_string());
  EXPECT_TRUE(fs::exists(r["playbackReady"]["playbackPath"].get<std::string>()));
  EXPECT_EQ(r["listed"]["ok"].size(), 1u);

  EXPECT_EQ(r["opened"], json::Value({{"ok", {granted.string(), video.string()}}}));
  EXPECT_EQ(r["saved"], json::Value({{"ok", save_target.string() + ".txt"}}));
  EXPECT_EQ(r["exported"], json::Value({{"ok", nullptr}}));
  EXPECT_EQ(read_text(save_target.string() + ".txt"), "hi");
  // The page also tries to export to a path that the save dialog did not give. It must get an
  // error, and the file must not exist; an error alone would not show that nothing was written.
  EXPECT_TRUE(r["exportElsewhere"].contains("error"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.txt"));

  EXPECT_EQ(r["drop"],
            json::Value(
                {{"type", "drop"}, {"paths", {dropped.string()}}, {"position", {{"x", 10.0}, {"y", 20.0}}}}));

  // Picked and dropped files are served, with ranges; a file nobody granted is not.
  const std::string wav = read_text(granted);
  // Both ends of a byte range count, so 4-11 is 11 - 4 + 1 = 8 bytes, the same as substr(4, 8),
  // and the status is 206 for a part instead of 200.
  const HttpAnswer part = http_get(r["grantedUrl"].get<std::string>(), "bytes=4-11");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, wav.substr(4, 8));
  EXPECT_EQ(http_get(r["droppedUrl"].get<std::string>()).body.size(), wav.size());
  EXPECT_THAT(http_get(r["ungrantedUrl"].get<std::string>()).status, ::testing::AnyOf(403, 404));
  EXPECT_TRUE(r["media"].contains("duration")) << r["media"].dump();

  EXPECT_EQ(r["locationAfterNavigation"], "unchanged");

  // Reads the file back and adds one flag, so the scenario and the report written so far stay in
  // it. Writing a new object with just the flag would drop them.
  json::Value go = json::parse(read_text(app.settings_file())).value();
  go["go"] = true;
  app.write_settings(go);
  ASSERT_TRUE(app.wait_phase("shown")) << app.report().dump();
  EXPECT_EQ(app.report()["show"], json::Value({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] {
    const auto w = find_window(xvfb_.display());
    return w && w->viewable;
  }));

  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0);
  // Checked after the exit, since a navigation could still open a connection as long as the
  // program runs.
  EXPECT_EQ(foreign.connections(), 0) << "a navigation or frame left the application's origin";
}

// Three times a call stays unanswered while the page is quiet for longer than WebKit keeps the script
// context the call came in (WebKit lets it go after some 10 s without use and makes a new one for the
// next message; the quiet here is 15 s, and nothing of the test touches the page meanwhile). Then
// calls come in WebKit's new context, the held call is answered, more calls follow, and the window
// lives on.
TEST_F(WindowTest, ACallWaitingPastWebKitsContextReleaseIsAnsweredAndTheWindowLivesOn) {
  const fs::path media = dir_ / "speech.wav";
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech.wav", media);
  App app(dir_, xvfb_.display());
  app.write_settings({{"scenario", "hold"}, {"quietMs", 15000}, {"rounds", 3}, {"media", media.string()}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("holding")) << app.report().dump() << "\n" << app.err().substr(0, 2000);
  // Until the page is done, or the program has ended.
  int status = 0;
  // Filled by the wait below when the process has ended. The page's phase is looked at first, so
  // the exit is polled just while the page is neither done nor failed, and a crash ends the wait
  // without running into the timeout.
  std::optional<int> ended;
  wait_until([&] {
    const std::string phase = app.report().value("phase", "");
    return phase == "held" || phase == "failed" || (ended = poll_exit(pid, status)).has_value();
  });
  // The message reads *ended, which is fine because gtest evaluates the streamed part when the
  // assertion fails, and it fails exactly when there is a value.
  ASSERT_FALSE(ended.has_value()) << "the window ended with " << *ended << "\n" << app.err().substr(0, 3000);
  ASSERT_EQ(app.report().value("phase", ""), "held") << app.report().dump() << "\n"
                                                     << app.err().substr(0, 2000);
  const json::Value r = app.report();
  ASSERT_EQ(r["rounds"].size(), 3u) << r.dump();
  // In each round the ten calls before and the ten calls after the held one must be answered as
  // well, so a window that answers the held call but then goes silent fails here.
  for (const json::Value& round : r["rounds"]) {
    // WebKit made a new script context meanwhile, and the held call kept nothing of the old one.
    EXPECT_EQ(round["release"],
              json::Value({{"ok", {{"released", 1}, {"contextReplaced", true}, {"contextKept", false}}}}))
        << round.dump();
    EXPECT_EQ(round["held"], "2000 held 1999") << round.dump();
    for (const char* part : {"before", "after"}) {
      ASSERT_EQ(round[part].size(), 10u) << round.dump();
      for (const json::Value& a : round[part]) EXPECT_EQ(a, json::Value({{"ok", "35.1002"}})) << round.dump();
    }
  }
  EXPECT_EQ(r["imported"], 1) << r.dump();
  EXPECT_EQ(r["listed"], json::Value({{"ok", 1}})) << r.dump();

  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0) << app.err().substr(0, 2000);
}

// The "idle" scenario leaves the window hidden, as the check before the second start shows. When
// the window is viewable afterwards, that is the second start's doing. The second process has to
// end with 0 by itself while the first lives on until SIGTERM.
TEST_F(WindowTest, SecondStartBringsTheWindowUpAndExitsZero) {
  App app(dir_, xvfb_.display());
  app.write_settings({{"scenario", "idle"}});
  const pid_t first = app.start();
  ASSERT_TRUE(app.wait_phase("idle")) << app.err().substr(0, 2000);
  ASSERT_TRUE(find_window(xvfb_.display()).has_value());
  EXPECT_FALSE(find_window(xvfb_.display())->viewable);

  const pid_t second = app.start();
  EXPECT_EQ(app.wait_exit(second), 0);
  EXPECT_TRUE(wait_until([&] {
    const auto w = find_window(xvfb_.display());
    return w && w->viewable;
  }));

  kill(first, SIGTERM);
  EXPECT_EQ(app.wait_exit(first), 0);
}

// The later start comes while the first is still starting: its hand-off waits for the event loop.
TEST_F(WindowTest, SecondStartDuringStartUpIsTakenOnceTheLoopRuns) {
  App app(dir_, xvfb_.display());
  app.write_settings({{"scenario", "idle"}});
  const pid_t first = app.start();
  // The socket file is the sign that a first instance is there to take the hand-off. Without this
  // wait the second process could win the race and become the first; waiting for the page's phase
  // instead would come too late for the case meant here.
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(dir_ / "runtime" / "com.tessaly.orvane.lexaro" / "instance.sock"); }));
  const pid_t second = app.start();
  EXPECT_EQ(app.wait_exit(second), 0);
  EXPECT_TRUE(wait_until([&] {
    const auto w = find_window(xvfb_.display());
    return w && w->viewable;
  }));
  ASSERT_TRUE(app.wait_phase("idle")) << app.err().substr(0, 2000);
  int status = 0;
  // The first process must have survived a hand-off that came before its loop was running.
  EXPECT_FALSE(poll_exit(first, status).has_value()) << app.err().substr(0, 2000);
  kill(first, SIGTERM);
  EXPECT_EQ(app.wait_exit(first), 0);
}

TEST_F(WindowTest, SetupFailureExits101WithTheCause) {
  App app(dir_, xvfb_.display());
  // A plain file under the name of the recordings folder makes the folder impossible to create,
  // which is a setup error that does not depend on permissions and so also works for root.
  write_text(dir_ / "config" / "recordings", "in the way");
  app.write_settings({{"scenario", "idle"}});
  EXPECT_EQ(app.wait_exit(app.start()), 101);
  EXPECT_THAT(app.err(), HasSubstr("Failed to setup app: error encountered during setup hook: "));
}

// The arguments of the children of `parent`, one list per child.
std::vector<std::vector<std::string>> children_args(pid_t parent) {
  std::vector<std::vector<std::string>> out;
  // With the error code, a /proc that cannot be opened gives no entries instead of an exception.
  // Processes come and go during the walk, so the steps below skip whatever can no longer be read.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_text(e.path() / "stat");
    // The stat line reads like "812 (my (odd) name) S 77 ...". The name in parentheses may itself
    // hold spaces and parentheses, so the fields are counted from the last closing one.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    // Skips the one-letter state and reads the parent's pid. The suppressed %*c is not counted by
    // sscanf, so success is 1, not 2.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
    const std::string cmdline = read_proc_text(e.path() / "cmdline");
    // A process that has ended but was not collected yet has an empty command line; it is not
    // counted as a child.
    if (cmdline.empty()) continue;
    std::vector<std::string> args;
    // The arguments are each ended by a zero byte. "a\0b\0" gives "a" from 0, then "b" from 2, and
    // the loop stops at 4, the size, without adding an empty argument. Should the last zero be
    // absent, find gives npos, substr takes the rest and the loop ends.
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

// Started from a menu beside a server on the same data folder: the refusal is shown, not only
// written, and the watchdog leaves the box alone while it is read.
TEST_F(WindowTest, BesideAServerOnTheSameDataFolderTheRefusalIsShownInTheErrorBox) {
  fs::create_directories(dir_ / "config");
  // The server is started first and has to be up before the window's program, so that it is the
  // one holding the data folder when the program asks for it.
  ServerProcess server(dir_ / "config");
  ASSERT_FALSE(server.url.empty()) << server.err_text();
  // The box stays for 2.5 seconds and the watchdog would strike after 1, so the watchdog's time
  // passes while the box is open. The exit code tells who ended the program: 101 is the refusal, 5
  // would be the watchdog.
  App app(dir_, xvfb_.display(), {"LEXARO_TEST_WATCHDOG_SECONDS=1", "LEXARO_TEST_ERROR_BOX_MS=2500"});
  app.write_settings({{"scenario", "idle"}});
  const pid_t pid = app.start();
  const std::string text = "another Orvane Lexaro program is already using " + (dir_ / "config").string();
  std::vector<std::vector<std::string>> boxes;
  // The child's arguments and the visible box are taken in the same poll, because both are gone
  // once the box closes. The title is given to find_window, as the box and the main window are
  // looked up differently.
  ASSERT_TRUE(wait_until([&] {
    boxes = children_args(pid);
    const auto box = find_window(xvfb_.display(), "Orvane Lexaro");
    return !boxes.empty() && box && box->viewable;
  })) << app.err().substr(0, 2000);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            (std::vector<std::string>{"/proc/self/exe", "--lexaro-error-box", text, "Orvane Lexaro"}));
  EXPECT_EQ(app.wait_exit(pid), 101);
  EXPECT_THAT(app.err(), HasSubstr(text + "\n"));
}

TEST_F(WindowTest, WatchdogEndsAWindowThatIsNeverShown) {
  // The idle scenario does not show the window, so the watchdog runs out after its 2 seconds. The
  // short time for the error box lets the program end by itself instead of waiting for someone to
  // close it.
  App app(dir_, xvfb_.display(), {"LEXARO_TEST_WATCHDOG_SECONDS=2", "LEXARO_TEST_ERROR_BOX_MS=100"});
  app.write_settings({{"scenario", "idle"}});
  EXPECT_EQ(app.wait_exit(app.start()), 5);
  EXPECT_THAT(app.err(), HasSubstr("Orvane Lexaro could not bring up its window within 2 seconds"));
}

TEST_F(WindowTest, PageDialogsAreOursOverTheWindowAndTitledWithTheProgramName) {
  App app(dir_, xvfb_.display());
  app.write_settings({{"scenario", "dialogs"}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("asking")) << app.report().dump() << "\n" << app.err().substr(0, 2000);
  const std::optional<Placement> main = find_window(xvfb_.display());
  ASSERT_TRUE(main && main->viewable);

  Display* d = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(d, nullptr);
  // confirm() answered with Escape, prompt() and alert() with Return.
  for (const KeySym key : {XK_Escape, XK_Return, XK_Return}) {
    SCOPED_TRACE(XKeysymToString(key));
    std::optional<Placement> box;
    ASSERT_TRUE(wait_until([&] {
      return (box = find_window(xvfb_.display(), "Orvane Lexaro")) && box->viewable;
    })) << "no dialog of ours came up";
    // The transient hint is what ties a dialog to its window for a window manager. No window
    // manager runs here, so the property is read directly and compared with the main window's id.
    Window parent = 0;
    ASSERT_NE(XGetTransientForHint(d, box->id, &parent), 0);
    EXPECT_EQ(parent, main->id);
    // A key that comes before the dialog takes the focus is lost: press again while it stays open.
    // X delivers each press to the window that has the focus then, so a late press never reaches
    // the next dialog.
    bool closed = false;
    // Up to 20 presses with 3 seconds of waiting after each. The dialog is looked up anew before a
    // press: the next dialog has the same title, so the window id is what tells them apart, and a
    // changed id ends the loop.
    for (int attempt = 0; attempt < 20 && !closed; ++attempt) {
      const auto now = find_window(xvfb_.display(), "Orvane Lexaro");
      if (!now || now->id != box->id || !now->viewable) break;
      // The pointer goes to the middle of the dialog first, since without a window manager the
      // keys go to the window under the pointer.
      XTestFakeMotionEvent(d, -1, box->x + box->width / 2, box->y + box->height / 2, 0);
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
      XFlush(d);
      closed = wait_until(
          [&] {
            const auto later = find_window(xvfb_.display(), "Orvane Lexaro");
            return !later || later->id != box->id || !later->viewable;
          },
          std::chrono::seconds(3));
    }
    // Needed besides `closed`: the loop can also leave through its break, when the dialog had gone
    // between two looks, and `closed` is still false then.
    EXPECT_TRUE(wait_until([&] {
      const auto now = find_window(xvfb_.display(), "Orvane Lexaro");
      return !now || now->id != box->id || !now->viewable;
    })) << "the dialog did not close";
  }
  XCloseDisplay(d);

  ASSERT_TRUE(app.wait_phase("answered")) << app.report().dump();
  // Escape must count as "no" for confirm(). For prompt() the test presses Return without typing,
  // so "first" is text that the dialog already held.
  EXPECT_EQ(app.report()["confirmed"], false);
  EXPECT_EQ(app.report()["prompted"], "first");
  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0);
}

// The smallest size is otherwise 1280 x 800, as the restore test shows. This screen is 768 high,
// so the height is cut to 768 while the width of 1280 still fits into 1366. It is a plain TEST
// because it needs a server with another screen size than the fixture's.
TEST(SmallScreen, WindowKeepsItsMinimumButNeverAboveTheWorkArea) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb laptop("1366x768x24");
  ASSERT_FALSE(laptop.display().empty()) << "Xvfb did not start";
  TempDir dir;
  App app(dir, laptop.display());
  app.write_settings({{"scenario", "show"}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("shown")) << app.err().substr(0, 2000);
  std::optional<Placement> w;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(laptop.display())) && w->viewable; }));
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 768);

  Display* d = XOpenDisplay(laptop.display().c_str());
  ASSERT_NE(d, nullptr);
  // The size alone is not enough: the minimum announced to the window manager has to be cut too,
  // or a window manager would enlarge the window beyond the screen again. The minimum fields mean
  // something just when PMinSize is set, hence the check of the flag before them.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(d, w->id, &hints, &supplied), 0);
  XCloseDisplay(d);
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1280);
  EXPECT_EQ(hints.min_height, 768);

  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0);
}

// A saved state file and what the window must look like after a start with it. An empty position
// means that the saved one must not be used; where the window goes instead is left open.
struct StateCase {
  json::Value saved;
  int width, height;
  std::optional<std::pair<int, int>> position;
};

TEST_F(WindowTest, SavedStateIsRestoredAndSigtermWritesIt) {
  const StateCase cases[] = {
      {{{"main", {{"width", 1400}, {"height", 900}, {"x", 30}, {"y", 40}}}}, 1400, 900, std::pair{30, 40}},
      // Below the minimum size, and a position on no monitor.
      {{{"main", {{"width", 640}, {"height", 480}, {"x", 5000}, {"y", 5000}}}}, 1280, 800, std::nullopt},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.saved.dump());
    // A folder of its own for each case, since the program writes the state file on its way out
    // and the second case would otherwise start beside the first one's settings and state.
    TempDir dir;
    App app(dir, xvfb_.display());
    fs::create_directories(app.state_file().parent_path());
    write_text(app.state_file(), c.saved.dump());
    app.write_settings({{"scenario", "show"}});
    const pid_t pid = app.start();
    ASSERT_TRUE(app.wait_phase("shown")) << app.err().substr(0, 2000);
    std::optional<Placement> w;
    ASSERT_TRUE(wait_until([&] { return (w = find_window(xvfb_.display())) && w->viewable; }));
    EXPECT_EQ(w->width, c.width);
    EXPECT_EQ(w->height, c.height);
    if (c.position) {
      EXPECT_EQ(w->x, c.position->first);
      EXPECT_EQ(w->y, c.position->second);
    } else {
      // The saved x was 5000, so anything left of 1920 shows that it was dropped.
      EXPECT_LT(w->x, 1920);
    }

    kill(pid, SIGTERM);
    ASSERT_EQ(app.wait_exit(pid), 0);
    // The file must hold the size the window really had, not the one read at the start: in the
    // second case 640 x 480 went in and 1280 x 800 comes out.
    const std::optional<WindowState> written = parse_window_state(read_text(app.state_file()));
    ASSERT_TRUE(written.has_value()) << read_text(app.state_file());
    EXPECT_EQ(written->width, c.width);
    EXPECT_EQ(written->height, c.height);
    EXPECT_FALSE(written->maximized);
  }
}

TEST(WindowStateFile, RoundTripsAndRefusesBrokenFiles) {
  WindowState s;
  s.width = 1500;
  s.height = 950;
  s.has_position = true;
  // A negative coordinate is a valid position, for a window partly off the left edge or on a
  // monitor to the left, and must survive the round trip.
  s.x = -20;
  s.y = 35;
  s.fullscreen = true;
  const std::optional<WindowState> back = parse_window_state(window_state_json(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 1500);
  EXPECT_EQ(back->x, -20);
  EXPECT_EQ(back->y, 35);
  EXPECT_TRUE(back->fullscreen);
  EXPECT_FALSE(back->maximized);
  // In turn: empty text, a list, a width that is no number, a width of zero, no "main" entry, and
  // text cut off in the middle. Each must give no state at all rather than one filled with
  // defaults.
  for (const char* broken : {"", "[]", "{\"main\":{\"width\":\"wide\",\"height\":800}}",
                             "{\"main\":{\"width\":0,\"height\":800}}", "{\"other\":{}}", "{\"main\":"})
    EXPECT_FALSE(parse_window_state(broken).has_value()) << broken;

  TempDir dir;
  const fs::path file = dir / "deep" / ".window-state.json";
  // The folder "deep" does not exist yet, so saving has to create it.
  ASSERT_TRUE(save_window_state(file, s).ok());
  EXPECT_EQ(load_window_state(file)->height, 950);
  // Exactly one entry in the folder: saving leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WindowStateFile, PositionCountsWhenACornerIsOnAMonitor) {
  // A rectangle is x, y, width, height, so the monitors cover x from 0 to 1919 and from 1920 to
  // 3199.
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_TRUE(on_a_monitor({100, 100, 800, 600}, monitors));
  // The far corner is at -700 + 800 = 100 and -500 + 600 = 100, which is on the first monitor
  // although the window's own position is on none.
  EXPECT_TRUE(on_a_monitor({-700, -500, 800, 600}, monitors));  // bottom-right corner inside
  EXPECT_TRUE(on_a_monitor({3000, 900, 800, 600}, monitors));   // top-left on the second monitor
  EXPECT_FALSE(on_a_monitor({3300, 100, 800, 600}, monitors));
  // The right edge is at -900 + 800 = -100 and y is below both monitors, so no corner counts. The
  // window before it starts at 3300, past the last column of the second monitor.
  EXPECT_FALSE(on_a_monitor({-900, 2000, 800, 600}, monitors));
  EXPECT_FALSE(on_a_monitor({100, 100, 800, 600}, {}));
}

TEST_F(WindowTest, AcceptedUpdateOpensTheInstallerAndExitsLikeAClosedWindow) {
  const std::string installer = "installer bytes";
  testing::TestCa ca;
  // The handler reads updates.port() while `updates` is still being declared. That works because
  // it is captured by reference and called when a request comes, and the program that sends
  // requests is started later.
  testing::CannedServer updates(
      [&](const std::string& request) {
        const std::string base = "/updates/lexaro/";
        // The version file has three lines: the version, the installer's address and the SHA-256
        // of its bytes. The hash is computed from the same string that is served, so the download
        // passes the check. The space after the name makes the match cover the whole path.
        if (request.starts_with("GET " + base + "linux_version.txt "))
          return testing::CannedAnswer{
              testing::http_answer(200, "99.0.0\nhttps://127.0.0.1:" + std::to_string(updates.port()) +
                                            "/pkg/lexaro_99.deb\n" + core::sha256_hex(installer) + "\n")};
        if (request.starts_with("GET /pkg/lexaro_99.deb "))
          return testing::CannedAnswer{testing::http_answer(200, installer)};
        return testing::CannedAnswer{testing::http_answer(404, "")};
      },
      AF_INET, ca.issue("updates", "IP:127.0.0.1"));
  const fs::path bin = dir_ / "bin", tmp = dir_ / "tmp", opened = dir_ / "opened.txt";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  // Stands in for the desktop's opener: it writes the number of its arguments and then one
  // argument per line, so a path split at a space or an extra argument would show.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  App app(dir_, xvfb_.display(),
          {"PATH=" + bin.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp.string(),
           "SSL_CERT_FILE=" + ca.ca_file().string(),
           "LEXARO_UPDATE_BASE_URL=https://127.0.0.1:" + std::to_string(updates.port())});
  app.write_settings({{"scenario", "update"}});
  const pid_t pid = app.start();
  // No signal is sent here: the program has to end by itself once the installer was opened, and
  // with the code of a normal exit.
  EXPECT_EQ(app.wait_exit(pid), 0) << app.err().substr(0, 2000);
  const json::Value r = app.report();
  EXPECT_EQ(r["phase"], "checked") << r.dump();
  EXPECT_EQ(r["check"]["ok"]["available"], true) << r.dump();

  // One argument: the verified installer in a private folder under TMPDIR.
  const std::string args = read_text(opened);
  ASSERT_TRUE(args.starts_with("1\n")) << args;
  // Cuts the count line of two characters and the final newline. "1\n/t/x\n" has 7 characters, so
  // substr(2, 4) gives "/t/x".
  const fs::path path = args.substr(2, args.size() - 3);
  // Exactly one folder lies between TMPDIR and the file, the private one made for this download.
  EXPECT_EQ(path.parent_path().parent_path(), tmp);
  EXPECT_EQ(path.filename(), "lexaro_99.deb");
  EXPECT_EQ(read_text(path), installer);
  // The window's state is written on the way out of the event loop, as after a close.
  EXPECT_TRUE(fs::exists(app.state_file()));
}

TEST_F(WindowTest, SigtermDuringATakeSavesItAsAQueuedEntry) {
  lexaro::testing::PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  App app(dir_, xvfb_.display(), {std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")});
  app.write_settings({{"scenario", "record"},
                      {"deviceId", "pulse:mic"},
                      {"modelPath", (fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin").string()}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("recording")) << app.report().dump() << "\n" << app.err().substr(0, 2000);
  EXPECT_EQ(app.report()["started"], json::Value({{"ok", nullptr}})) << app.report().dump();
  EXPECT_EQ(app.report()["begun"], json::Value({{"ok", nullptr}})) << app.report().dump();

  // A second of tone; the take holds it once the writer has written its first buffers.
  std::vector<unsigned char> tone(8000);
  // Unsigned 8-bit sound has its silence at 128, so 200 and 56 swing 72 to either side. At 8000
  // samples a second and one byte each, the 8000 bytes last one second.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<unsigned char>(i % 2 ? 200 : 56);
  lexaro::testing::feed_fifo(mic.fifo, tone.data(), tone.size());
  const fs::path recordings = dir_ / "config" / "recordings";
  fs::path take;
  // Waits until the file has grown beyond the 44 bytes of WAV header by more than 8192 bytes of
  // sound. The signal then meets a take that is really being written, not an empty one.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings, ec))
      if (e.file_size() > 44 + 8192) take = e.path();
    return !take.empty();
  }));

  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0) << app.err().substr(0, 2000);
  const std::string wav = read_text(take);
  ASSERT_GE(wav.size(), 44u);
  std::uint32_t data_bytes = 0;
  // Reads the header's data size at bytes 40 to 43, lowest byte first, by going from the highest
  // down. The bytes 00 10 00 00 give 0x1000 = 4096. The cast keeps a byte above 127 from being
  // taken as negative.
  for (int i = 3; i >= 0; --i) data_bytes = data_bytes << 8 | static_cast<unsigned char>(wav[40 + i]);
  // The length is known when a take ends, so a header that agrees with the file's size shows that
  // the take was finished properly and not just cut off by the exit.
  EXPECT_EQ(data_bytes, wav.size() - 44) << "the take file was closed";

  std::vector<json::Value> projects;
  // The folder can hold other files than entries, such as the journal, so the extension is checked
  // before parsing.
  for (const auto& e : fs::directory_iterator(dir_ / "projects"))
    if (e.path().extension() == ".json") projects.push_back(json::parse(read_text(e.path())).value());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["path"], take.string());
  EXPECT_EQ(projects[0]["status"], "queued");
  EXPECT_EQ(projects[0]["appRecording"], true);
}

TEST(EntryPagePolicy, HashesOnlyTheInlineHeadScripts) {
  const std::string html =
      "<html><head><script>a()</script><SCRIPT type=\"module\" src=\"./x.js\"></SCRIPT>"
      "<script data-src=\"no\">b()</script></head><body><script>c()</script></body></html>";
  // The external script is left out, and its upper-case tag must be recognised for that.
  // "data-src" is not "src", so b() counts as inline. c() stands in the body and gets no hash, so
  // the policy would block it.
  EXPECT_EQ(inline_head_scripts(html), (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string csp = content_security_policy(html, "http://127.0.0.1:4000");
  EXPECT_THAT(csp, HasSubstr("script-src 'self' " + csp_hash("a()") + " " + csp_hash("b()") + ";"));
  EXPECT_THAT(csp, HasSubstr("media-src http://127.0.0.1:4000;"));
  EXPECT_THAT(csp, HasSubstr("connect-src 'self' http://127.0.0.1:4000;"));
  EXPECT_THAT(csp, HasSubstr("object-src 'none'"));
}

TEST(DropPaths, UriListGivesLocalPathsOnly) {
  // The list has lines ended by CRLF and by a bare newline, a comment, a web address and an empty
  // line. Just the two file addresses remain, with their percent codes turned back into bytes: %20
  // to a space, %C3%BC to the two UTF-8 bytes.
  EXPECT_EQ(paths_from_uri_list("file:///tmp/a%20b.wav\r\n# comment\r\nhttp://example.invalid/x\r\n"
                                "file:///tmp/%C3%BC.mp3\n\n"),
            (std::vector<std::string>{"/tmp/a b.wav", "/tmp/\xC3\xBC.mp3"}));
  DropEvent leave;
  leave.type = "leave";
  // Fields that carry nothing are left out of the JSON instead of being written empty.
  EXPECT_EQ(drop_event_json(leave), "{\"type\":\"leave\"}");
}

// A drag source over XDND as a file manager is one: it offers a text/uri-list and drops it at a
// point of the screen on the window below it.
class XdndSource {
 public:
  XdndSource(Display* d, std::string uri_list) : d_(d), data_(std::move(uri_list)) {
    // The window is not mapped and stays invisible. It is there because the protocol names the
    // source by a window, which also has to own the selection from which the target fetches the
    // list.
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, atom("XdndSelection"), win_, CurrentTime);
    XFlush(d);
  }
  ~XdndSource() { XDestroyWindow(d_, win_); }

  // Enter, position, status, drop and finished; false when the target stops answering.
  bool drop_on(Window target, int root_x, int root_y) {
    // The second value carries protocol version 5 in its top byte. Its lowest bit is clear, which
    // says that the offered types fit into the message itself; the one type here follows in the
    // third value.
    send(target, "XdndEnter",
         {static_cast<long>(win_), 5L << 24, static_cast<long>(atom("text/uri-list")), 0, 0});
    // The point is in screen coordinates, x in the upper 16 bits and y in the lower: 640, 400
    // becomes 640 * 65536 + 400 = 41943440.
    send(target, "XdndPosition",
         {static_cast<long>(win_), 0, static_cast<long>(root_x) << 16 | root_y, CurrentTime,
          static_cast<long>(atom("XdndActionCopy"))});
    // The drop may follow when the target has answered the position. Both waits also serve the
    // target's requests for the list, so the exchange would stall if a plain sleep stood here.
    if (!await("XdndStatus")) return false;
    send(target, "XdndDrop", {static_cast<long>(win_), 0, CurrentTime, 0, 0});
    return await("XdndFinished");
  }

 private:
  // False as the last argument creates the atom when no client has used the name yet, so the
  // result can be compared and sent without checking for None.
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void send(Window target, const char* type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d_, target, False, NoEventMask, &e);
    XFlush(d_);
  }

  // Serves the target's requests for the data until the message `type` comes.
  bool await(const char* type) {
    const Atom wanted = atom(type);
    return wait_until(
        [&] {
          // Takes what is already queued without blocking, so that wait_until keeps control of the
          // timeout. A request for the data is answered on the way, other events are dropped, and
          // what lies behind the wanted message stays in the queue for the next wait.
          while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == ClientMessage && e.xclient.message_type == wanted) return true;
            if (e.type == SelectionRequest) answer(e.xselectionrequest);
          }
          return false;
        },
        std::chrono::seconds(20));
  }

  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // A property of 0 tells the requestor that the conversion was refused. That stays the reply
    // for a target other than the one type offered.
    reply.xselection.property = 0;
    if (r.target == atom("text/uri-list")) {
      // The data is put on the requestor's window before the notification goes out, since the
      // requestor reads the property as soon as it hears of it.
      XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_;
  std::string data_;
  Window win_ = 0;
};

// A user drops a file and two folders from a file manager: the page is handed the file and the
// files of the folder with files, in name order, and told of the empty folder.
TEST_F(WindowTest, AFolderDroppedOnTheWindowGivesTheFilesInsideIt) {
  const fs::path talks = dir_ / "drop" / "talks";
  fs::create_directories(talks / "sub");
  fs::create_directories(dir_ / "drop" / "empty");
  // Written in no particular order, with numbers of different length: compared character by
  // character, "clip 10" would come before "clip 2", while the page must get 2 before 10.
  for (const char* name : {"b.wav", "clip 10.wav", "a.wav", "clip 2.wav"}) write_text(talks / name, "x");
  write_text(talks / "sub" / "deep.wav", "x");
  write_text(dir_ / "drop" / "single.wav", "x");

  App app(dir_, xvfb_.display());
  app.write_settings({{"scenario", "drops"}});
  const pid_t pid = app.start();
  ASSERT_TRUE(app.wait_phase("listening")) << app.report().dump() << "\n" << app.err().substr(0, 2000);
  XDisplay x(xvfb_.display());
  ASSERT_NE(x.d, nullptr);
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));

  // A file manager sends addresses, not paths, so the paths are escaped by GLib. The returned
  // string belongs to the caller, hence the copy and the g_free.
  const auto uri = [](const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out = u;
    g_free(u);
    return out;
  };
  XdndSource source(x.d, uri(dir_ / "drop" / "single.wav") + "\r\n" + uri(talks) + "\r\n" +
                             uri(dir_ / "drop" / "empty") + "\r\n");
  ASSERT_TRUE(source.drop_on(window->id, window->x + window->width / 2, window->y + window->height / 2))
      << app.err().substr(0, 2000);
  ASSERT_TRUE(wait_until([&] { return app.report().contains("drops"); })) << app.report().dump();
  const json::Value drop = app.report()["drops"][0];
  // The file in "sub" is missing from the list on purpose: a dropped folder is read one level
  // deep. The single file comes first, because the order in which things were dropped is kept.
  EXPECT_EQ(drop["paths"], json::Value({(dir_ / "drop" / "single.wav").string(), (talks / "a.wav").string(),
                                        (talks / "b.wav").string(), (talks / "clip 2.wav").string(),
                                        (talks / "clip 10.wav").string()}))
      << drop.dump();
  EXPECT_EQ(drop["emptyFolders"], json::Value({(dir_ / "drop" / "empty").string()})) << drop.dump();

  kill(pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(pid), 0);
}

// A dropped folder gives the files directly inside it, in the order a file manager lists them.
TEST(DropPaths, AFolderGivesItsFilesInNameOrderAndAnEmptyOneIsNamed) {
  TempDir dir;
  const fs::path talks = dir / "talks";
  for (const fs::path& d : {talks / "sub", dir / "empty", dir / "only-folders" / "inner"})
    fs::create_directories(d);
  for (const char* name : {"b.wav", "clip 10.mp3", "A.flac", "clip 2.mp3", ".hidden.wav", "notes.txt"})
    write_text(talks / name, "x");
  write_text(talks / "sub" / "deep.wav", "x");
  // The link to a file is expected in the result under its own name, while the link to a folder is
  // treated like a folder inside the dropped one and left out.
  fs::create_symlink(talks / "b.wav", talks / "link.wav");
  fs::create_symlink(talks / "sub", talks / "linked-folder");
  write_text(dir / "single.wav", "x");
  write_text(dir / "only-folders" / "inner" / "x.wav", "x");

  std::vector<std::string> empty;
  // Five kinds of input: a file, a folder with files, an empty folder, a path that does not exist,
  // and a folder with nothing but a folder inside, given with a slash at its end.
  const std::vector<std::string> files =
      files_of_drop({(dir / "single.wav").string(), talks.string(), (dir / "empty").string(),
                     (dir / "gone.wav").string(), (dir / "only-folders").string() + "/"},
                    empty);
  // The missing path is passed on unchanged, so whoever takes the list can report it. The hidden
  // file is left out, and notes.txt stays, as kinds of files are not sorted out here.
  EXPECT_EQ(files, (std::vector<std::string>{(dir / "single.wav").string(), (talks / "A.flac").string(),
                                             (talks / "b.wav").string(), (talks / "clip 2.mp3").string(),
                                             (talks / "clip 10.mp3").string(), (talks / "link.wav").string(),
                                             (talks / "notes.txt").string(), (dir / "gone.wav").string()}));
  // A folder without files directly inside counts as empty even though a deeper one has some, and
  // it is named as it was dropped, with its slash.
  EXPECT_EQ(empty,
            (std::vector<std::string>{(dir / "empty").string(), (dir / "only-folders").string() + "/"}));

  DropEvent drop;
  drop.type = "drop";
  drop.paths = {"/a.wav"};
  drop.empty_folders = {"/e"};
  EXPECT_EQ(drop_event_json(drop), R"({"type":"drop","paths":["/a.wav"],"emptyFolders":["/e"]})");
}

TEST(Dialogs, Options) {
  Result<DialogOptions> o = parse_dialog_options(json::parse(R"({"options":{"multiple":true,"filters":
      [{"name":"Audio","extensions":["wav",".MP3"]}],"defaultPath":"/tmp","title":"Pick"}})")
                                                     .value());
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o->multiple);
  EXPECT_FALSE(o->directory);
  ASSERT_EQ(o->filters.size(), 1u);
  // The dot in front of an extension is dropped and the case is kept.
  EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"wav", "MP3"}));
  EXPECT_EQ(o->title, "Pick");
  // Missing options are fine and give the defaults, but an option of the wrong type, "yes" for a
  // boolean, refuses the call.
  EXPECT_TRUE(parse_dialog_options(json::Value::object()).ok());
  EXPECT_FALSE(parse_dialog_options(json::parse(R"({"options":{"multiple":"yes"}})").value()).ok());
}

TEST(Dialogs, NameForFilter) {
  const std::vector<FileFilter> filters = {
      {"HTML", {"html"}}, {"Text", {"txt"}}, {"SubRip", {"srt"}}, {"All", {"*"}}};
  const FileFilter* srt = &filters[2];
  const FileFilter* txt = &filters[1];
  // An extension is replaced when it belongs to one of the filters: "talk.html" becomes
  // "talk.srt". An unknown one is part of the name, so "talk.v2" becomes "talk.v2.srt". Case does
  // not matter, so "talk.SRT" stays. A dot at the start of the name or in a folder's name begins
  // no extension. The filter for "*", no filter and an empty name change nothing.
  const struct {
    std::string name;
    const FileFilter* filter;
    std::string want;
  } cases[] = {
      {"talk", srt, "talk.srt"},
      {"talk.html", srt, "talk.srt"},
      {"/a/talk.HTML", srt, "/a/talk.srt"},
      {"talk.SRT", srt, "talk.SRT"},
      {"talk.v2", srt, "talk.v2.srt"},
      {"talk.", srt, "talk.srt"},
      {".hidden", txt, ".hidden.txt"},
      {"/a.b/talk", txt, "/a.b/talk.txt"},
      {"", srt, ""},
      {"talk.html", &filters[3], "talk.html"},
      {"talk", nullptr, "talk"},
  };
  EXPECT_EQ(filter_for_name("/a/talk.SRT", filters), srt);
  // The ".txt" belongs to the folder, so the name has no known extension and the first filter is
  // taken; with no filters there is none to take.
  EXPECT_EQ(filter_for_name("/a.txt/talk", filters), &filters[0]);
  EXPECT_EQ(filter_for_name("talk", {}), nullptr);
  for (const auto& c : cases)
    EXPECT_EQ(name_for_filter(c.name, filters, c.filter), c.want)
        << c.name << " with " << (c.filter ? c.filter->name : "none");
}

// Picks the filter by its shown name, which also sets off the dialog's own reaction to a changed
// filter. The list from GTK is the caller's to free, but the filters in it are not, so just the
// list is freed. An unknown name leaves the choice as it is.
void choose_filter(GtkWidget* chooser, const std::string& name) {
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  for (GSList* f = filters; f != nullptr; f = f->next)
    if (name == gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)))
      gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), GTK_FILE_FILTER(f->data));
  g_slist_free(filters);
}

// Clicks the dialog's own button instead of sending the response, so that a save takes the same
// way as a user's click, including the check for an existing file.
void press_save(GtkWidget* chooser) {
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
}

std::string question_text(GtkWidget* question) {
  gchar* text = nullptr;
  // g_object_get hands out a copy of the string, which has to be freed here.
  g_object_get(question, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

TEST(SaveDialog, NameFollowsTheFilterAndOnlyTheRealTargetIsReplaced) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(gtk_in_process());
  TempDir dir;
  write_text(dir / "talk.srt", "old");
  DialogOptions options;
  options.filters = {{"HTML", {"html"}}, {"Text", {"txt"}}, {"SubRip", {"srt"}}};
  options.default_path = (dir / "talk.html").string();
  // Two levels: the outer one is empty as long as the dialog has not answered, and the inner one
  // is empty when it was cancelled. One level could not tell "still open" from "cancelled".
  std::optional<std::optional<std::string>> answer;
  auto done = [&](std::optional<std::string> path) { answer = std::move(path); };

  show_save_dialog(nullptr, options, done);
  GtkWidget* chooser = chooser_in(dir.path());
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(current_name(chooser), "talk.html");
  // Choosing the filter must rename talk.html to talk.srt at once, so that the user sees the name
  // that will be written.
  choose_filter(chooser, "SubRip");
  EXPECT_EQ(current_name(chooser), "talk.srt");

  // The extension taken off again: the question is about talk.srt, which would be written.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "talk");
  press_save(chooser);
  GtkWidget* question = nullptr;
  // Waits for either outcome, so that a dialog that answers without asking fails here at once with
  // its answer in the message, not after a timeout.
  ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr || answer; }))
      << "no question came up";
  ASSERT_FALSE(answer) << "answered " << answer->value_or("none") << " without asking";
  ASSERT_NE(question, nullptr);
  EXPECT_THAT(question_text(question), HasSubstr("talk.srt"));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(question)), GTK_WINDOW(chooser));
  // Refusing to replace the file must lead back to the open dialog without an answer. The name
  // field then shows the full talk.srt that the question was about.
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  spin_until([] { return shown_question() == nullptr; });
  EXPECT_FALSE(answer);
  EXPECT_EQ(current_name(chooser), "talk.srt");

  press_save(chooser);
  ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (dir / "talk.srt").string());
  EXPECT_TRUE(spin_until([] { return shown_chooser() == nullptr; }));

  // A typed name of another filter's kind keeps its kind; a new file asks nothing.
  answer.reset();
  show_save_dialog(nullptr, options, done);
  ASSERT_NE(chooser = chooser_in(dir.path()), nullptr);
  choose_filter(chooser, "SubRip");
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "speech.html");
  press_save(chooser);
  // Stops at a question as well, since a question would keep the answer from ever coming.
  ASSERT_TRUE(spin_until([&] { return answer.has_value() || shown_question() != nullptr; }));
  ASSERT_TRUE(answer.has_value()) << "asked about a file that does not exist";
  EXPECT_EQ(*answer, (dir / "speech.html").string());

  // Cancelled: no path.
  answer.reset();
  show_save_dialog(nullptr, options, done);
  ASSERT_NE(chooser = chooser_in(dir.path()), nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  // The dialog hands out a path and writes nothing itself: the old content is still there even
  // after the replacement was accepted.
  EXPECT_EQ(read_text(dir / "talk.srt"), "old");
}

// The window in this process: "rec-chunk" events raised through its emitter, in its binary form,
// reach the page's listener as the same payload as their JSON texts give, in order with the other
// events, in a batch of plain JSON and in one read by JSON.parse. It comes before EventScript: a
// JavaScriptCore context of the test's own stalls a web view made after it in the same process.
TEST(WindowChunks, PageGetsThePayloadOfTheJsonText) {
  if (!gtk_in_process()) GTEST_SKIP() << "no X server for GTK";
  // Builds a float from its bits, which is the way to get particular NaN patterns and the largest
  // subnormal number that no ordinary literal gives.
  const auto bits = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> special = {0.0f,
                                -0.0f,
                                std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::denorm_min(),
                                bits(0x007fffff),
                                std::numeric_limits<float>::min(),
                                1e-5f,
                                std::nextafter(1e-5f, 0.0f),
                                std::nextafter(1e-5f, 1.0f),
                                -1e-5f,
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(),
                                bits(0x7f800001),
                                bits(0xffc12345),
                                inf,
                                -inf,
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                1.0f,
                                -1.0f,
                                0.1f,
                                1e21f,
                                123456789.0f};
  std::vector<float> s16;
  // All 65536 values of 16-bit sound, from -1 to 32767/32768. Dividing by a power of two is exact,
  // so each one is a distinct float.
  for (int v = -32768; v <= 32767; ++v) s16.push_back(static_cast<float>(v) / 32768.0f);
  std::mt19937 rng(7);
  std::vector<float> random_bits, random_signal;
  std::uniform_real_distribution<float> signal(-1.0f, 1.0f);
  for (int i = 0; i < 8192; ++i) {
    // Arbitrary bit patterns, so very large and very small values and NaNs come up too, unlike in
    // the signal between -1 and 1. The fixed seed makes a failure repeatable.
    random_bits.push_back(bits(static_cast<std::uint32_t>(rng())));
    random_signal.push_back(signal(rng));
  }
  struct Chunk {
    std::vector<float> samples;
    std::uint32_t channels;
    std::uint32_t rate;
  };
  // The special values are 23, an odd number, so they go as one channel. Empty, one-sample and
  // two-sample chunks cover the smallest sizes.
  const std::vector<Chunk> chunks = {{special, 1, 8000},        {s16, 2, 48000}, {random_bits, 2, 48000},
                                     {random_signal, 2, 44100}, {{}, 2, 48000},  {{0.25f}, 1, 16000},
                                     {{0.25f, -0.5f}, 2, 48000}};

  auto shell = GtkShell::create(WindowConfig{}, WindowState{}, false);
  // The test page's commands (load_settings, save_settings) need no handle: none keeps the shell alive.
  shell->attach(DispatchContext{}, "http://127.0.0.1:9/t/");
  shell->loop_started();
  shell->load("lexaro://app/index.html");
  // The view is found by walking the toplevel windows for one whose child is a web view. As before
  // with GTK lists, the list is freed and its windows are not.
  WebKitWebView* view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_BIN(l->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data))))
      view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)));
  g_list_free(all);
  ASSERT_NE(view, nullptr);
  // Makes WebKit's asynchronous evaluation look synchronous: the callback fills `value` while the
  // main loop is being turned. A script that fails gives an empty string, so it cannot be told
  // from an empty result.
  auto evaluate = [&](const std::string& script) {
    std::optional<std::string> value;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* result, gpointer p) {
          JSCValue* out = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
          *static_cast<std::optional<std::string>*>(p) = out != nullptr ? take(jsc_value_to_string(out)) : "";
          if (out != nullptr) g_object_unref(out);
        },
        &value);
    spin_until([&] { return value.has_value(); });
    return value.value_or("");
  };
  // Until the page answers `want` for `expression`, a few seconds at most.
  auto page_says = [&](const std::string& expression, const std::string& want) {
    // At most 100 tries with 50 ms between them. The last answer is returned even when it is not
    // the wanted one, so that the caller's assertion can show it.
    std::string now;
    for (int i = 0; i < 100 && (now = evaluate(expression)) != want; ++i) g_usleep(50000);
    return now;
  };
  ASSERT_EQ(page_says("typeof window.__LEXARO_BRIDGE__", "object"), "object");
  // Each sample as its exact text: String() of a double is its shortest round-trip form.
  evaluate(
      "window.got = []; const show = p => JSON.stringify([Object.getPrototypeOf(p) === Object.prototype,"
      " Object.keys(p), Array.isArray(p.samples), p.channels, p.sampleRate, p.samples.map(v =>"
      " v === null ? 'null' : Object.is(v, -0) ? '-0' : typeof v + ' ' + String(v))]);"
      "window.__LEXARO_BRIDGE__.listen('rec-chunk', p => got.push(show(p)));"
      "window.__LEXARO_BRIDGE__.listen('a', p => got.push('a ' + JSON.stringify(p))); 'ok'");

  const EventEmitter emit = make_event_emitter(shell);
  std::vector<std::string> want;
  // The second round sends a payload with a "__proto__" key. Written as a JavaScript literal, that
  // key would set the prototype instead of a property, so the batch has to be read by JSON.parse;
  // the first round has nothing that needs it.
  for (const bool proto_key : {false, true}) {
    // Queued at once, the events go to the page in one batch.
    for (const Chunk& c : chunks) {
      // Each chunk goes out twice, once in the form that the emitter makes and once as JSON text,
      // followed by a marker event. The page's records can then be compared in pairs, and the
      // marker shows that the order among different events holds.
      const std::optional<std::string> text = emit.chunk_text(c.samples, c.channels, c.rate);
      ASSERT_TRUE(text.has_value()) << "the window's emitter wrote the JSON text";
      emit.emit_text("rec-chunk", *text);
      shell->deliver_event("rec-chunk", audio::rec_chunk_json(c.samples, c.channels, c.rate));
      emit.emit_text("a", proto_key ? R"({"__proto__":1})" : "2");
      want.emplace_back(proto_key ? R"(a {"__proto__":1})" : "a 2");
    }
    // `got` is not cleared between the rounds: three events for each of the 7 chunks make 21 after
    // the first round and 42 after the second.
    const std::size_t events = 3 * chunks.size() * (proto_key ? 2 : 1);
    ASSERT_EQ(page_says("String(got.length)", std::to_string(events)), std::to_string(events));
  }
  const Result<json::Value> got = json::parse(evaluate("JSON.stringify(got)"));
  ASSERT_TRUE(got && got->size() == want.size() * 3);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Records come in threes: for i = 8 the emitter's form is at 24, the JSON text at 25 and the
    // marker at 26. In the second round i goes on from 7, hence the remainder in the message.
    const std::string binary = (*got)[3 * i].get<std::string>();
    const std::string text = (*got)[3 * i + 1].get<std::string>();
    EXPECT_EQ(binary, text) << "chunk " << i % chunks.size() << ": " << binary.substr(0, 300) << "\n"
                            << text.substr(0, 300);
    EXPECT_EQ((*got)[3 * i + 2], want[i]);
  }
  // Comparing the two forms would not notice a mistake common to both, so the first record is also
  // checked against fixed text, with the negative zero and the smallest subnormal in it.
  EXPECT_THAT(
      (*got)[0].get<std::string>(),
      HasSubstr(
          R"([true,["channels","sampleRate","samples"],true,1,8000,["number 0","-0","number 1.401298464324817e-45",)"));

  // The shell is told that the loop has ended before its window is destroyed, and the last spin
  // lets GTK finish the work that the destruction left queued.
  shell->loop_ended();
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_widget_destroy(window);
  spin();
}

// The text of what `code` gives in the engine; an exception fails the test.
std::string evaluate_in(JSCContext* js, const std::string& code) {
  JSCValue* v = jsc_context_evaluate(js, code.c_str(), static_cast<gssize>(code.size()));
  gchar* text = jsc_value_to_string(v);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(v);
  // An exception stays set on the context, so it is cleared after being reported; otherwise the
  // next call would report it again.
  if (JSCException* e = jsc_context_get_exception(js)) {
    ADD_FAILURE() << jsc_exception_get_message(e) << " in " << code.substr(0, 200);
    jsc_context_clear_exception(js);
  }
  return out;
}

// The page's bridge in a JavaScript engine of its own: a batch of events, as the shell writes it,
// reaches the listeners in order and with the payloads that JSON.parse gives for their texts.
TEST(EventScript, ListenersGetEachPayloadAsItsJsonText) {
  JSCContext* js = jsc_context_new();
  auto run = [&](const std::string& code) { return evaluate_in(js, code); };
  run("var window = { webkit: { messageHandlers: { lexaro: { postMessage() {} } } } };");
  run(bridge_script("http://127.0.0.1:9/t/"));
  // One listener for "a" throws each time. The events after it must still arrive, so a failing
  // listener may not stop the batch.
  run("var got = []; var bridge = window.__LEXARO_BRIDGE__;"
      "bridge.listen('rec-chunk', p => got.push(['rec-chunk', JSON.stringify(p)]));"
      "bridge.listen('a', p => got.push(['a', JSON.stringify(p)]));"
      "bridge.listen('a', () => { throw new Error('one listener fails'); });"
      "bridge.listen('b/c:d', p => got.push(['b/c:d', JSON.stringify(p)]));");

  const float samples[] = {0.5f, -0.25f, 1e-7f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.1f};
  // Chosen for what could break a script built from text: a name with punctuation, an event
  // without a listener, a "__proto__" key, a line separator that JavaScript once did not allow in
  // strings, a closing script tag, quotes, backslashes and characters beyond the basic plane.
  const std::vector<QueuedEvent> batch = {
      {"a", "null"},
      {"rec-chunk", audio::rec_chunk_json(samples, 2, 48000)},
      {"unheard", "{\"x\":1}"},
      {"a", R"({"__proto__":{"polluted":true},"s":"\u2028</script>\"\\ caf\u00e9 \ud83c\udfa4"})"},
      {"b/c:d", "[1e300,-0.0,\"\",[],{}]"},
      {"a", "\"text\""},
  };
  run(events_script(batch));
  EXPECT_EQ(run("String(Object.prototype.polluted)"), "undefined");
  std::string expected = "[";
  for (const QueuedEvent& e : batch) {
    if (e.name == "unheard") continue;
    if (expected.size() > 1) expected += ',';
    // Builds JavaScript source: json::dump turns the event's text into a string literal, which
    // JSON.parse reads in the same engine. The event {"a", "null"} becomes
    // ["a",JSON.stringify(JSON.parse("null"))]. Both sides then write their numbers by the same
    // rules.
    expected +=
        "[\"" + e.name + "\"," + "JSON.stringify(JSON.parse(" + json::dump(json::Value(e.json_text)) + "))]";
  }
  expected += "]";
  EXPECT_EQ(run("JSON.stringify(got)"), run("JSON.stringify(" + expected + ")"));
  // Two batches keep their order; the script's own value is not the events.
  run("got = [];");
  EXPECT_EQ(run(events_script(std::vector<QueuedEvent>{{"a", "1"}})), "null");
  run(events_script(std::vector<QueuedEvent>{{"a", "2"}, {"a", "3"}}));
  EXPECT_EQ(run("JSON.stringify(got)"), R"([["a","1"],["a","2"],["a","3"]])");
  g_object_unref(js);
}

// Calls in the page's bridge, in a JavaScript engine of its own: each message carries its call
// number; a refused acknowledgement fails the call at once; the "__answer" events settle the calls
// they name (others are dropped), and the events after an answer wait for a later task, so that the
// caller's code after its answer runs before them, as the shell sent them.
TEST(EventScript, AnswersSettleTheirCallsInOrderWithTheEvents) {
  // A value is put in as the JSON it already is, while an error is escaped as a string. Text that
  // does not parse, the empty one included, becomes a failure of the same call, so the caller
  // still gets an answer and the message stays valid JSON.
  EXPECT_EQ(answer_json(7, Answer::value("[1,\"a\"]")), R"({"call":7,"ok":true,"value":[1,"a"]})");
  EXPECT_EQ(answer_json(8, Answer::failure("no \"such\" file")),
            R"({"call":8,"ok":false,"error":"no \"such\" file"})");
  EXPECT_EQ(answer_json(9, Answer::value("{\"a\":")),
            R"({"call":9,"ok":false,"error":"the answer is not JSON"})");
  EXPECT_EQ(answer_json(10, Answer::value("")), R"({"call":10,"ok":false,"error":"the answer is not JSON"})");

  JSCContext* js = jsc_context_new();
  auto run = [&](const std::string& code) { return evaluate_in(js, code); };
  // A message port that only queues its task; the test runs the tasks.
  run("var tasks = [];"
      "var MessageChannel = function () { var self = this; this.port1 = {};"
      "  this.port2 = { postMessage() { tasks.push(() => self.port1.onmessage({})); } }; };"
      "var posted = [], acks = [{ ok: true }, { ok: true }, { ok: false, error: 'invalid call' }];"
      "var window = { webkit: { messageHandlers: { lexaro: { postMessage(m) {"
      "  posted.push(JSON.stringify(m)); return Promise.resolve(acks.shift()); } } } } };");
  run(bridge_script("http://127.0.0.1:9/t/"));
  // The acknowledgements are taken in the order of the calls, so "three" meets the refusal. Bytes
  // travel as a list of numbers under "bytes", other arguments as JSON text under "args", with
  // "{}" when there are none.
  run("var got = []; var bridge = window.__LEXARO_BRIDGE__;"
      "bridge.listen('e', p => got.push('e ' + p));"
      "var settle = (name, p) => p.then(v => got.push(name + ' ok ' + JSON.stringify(v)),"
      "  e => got.push(name + ' error ' + e));"
      "settle('one', bridge.invoke('one', { a: 1 }));"
      "settle('two', bridge.invoke('two', new Uint8Array([1, 2])));"
      "settle('three', bridge.invoke('three'));");
  EXPECT_EQ(run("posted.join(' ')"),
            R"({"cmd":"one","args":"{\"a\":1}","call":1} {"cmd":"two","bytes":[1,2],"call":2} )"
            R"({"cmd":"three","args":"{}","call":3})");
  // The refused call has failed before any answer event came; the two acknowledged ones are still
  // open.
  EXPECT_EQ(run("JSON.stringify(got)"), R"(["three error invalid call"])");

  const std::vector<QueuedEvent> batch = {
      {"e", "1"},
      {"__answer", answer_json(2, Answer::value(R"({"__proto__":{"polluted":true},"n":[1,2]})"))},
      {"e", "2"},
      {"__answer", answer_json(1, Answer::failure("no"))},
      {"e", "3"},
      // The refused call and a call nobody made get nothing.
      {"__answer", answer_json(3, Answer::value("3"))},
      {"__answer", answer_json(99, Answer::value("99"))},
      {"e", "4"},
  };
  // Delivers "e 1" and the answer to call 2, then stops, and the rest of the batch waits in a
  // queued task. Without the pause "e 2" would be recorded before "two ok", as the caller's code
  // after an awaited answer runs when the current script has ended.
  run(events_script(batch));
  EXPECT_EQ(run("JSON.stringify(got)"),
            R"(["three error invalid call","e 1","two ok {\"__proto__\":{\"polluted\":true},\"n\":[1,2]}"])");
  // A later batch waits behind the rest of the first.
  run(events_script(std::vector<QueuedEvent>{{"e", "5"}}));
  EXPECT_EQ(run("String(got.length)"), "3");
  // Runs the queued tasks by hand. The limit of three keeps a bridge that posts tasks without end
  // from hanging the test; the check for zero tasks below then fails.
  for (int i = 0; i < 3 && run("String(tasks.length)") != "0"; ++i) run("tasks.shift()()");
  // The answer to call 1 comes between "e 2" and "e 3", where the shell put it. The answers for
  // calls 3 and 99 leave no trace, and "e 5" from the later batch comes last.
  EXPECT_EQ(run("JSON.stringify(got.slice(3))"), R"(["e 2","one error no","e 3","e 4","e 5"])");
  EXPECT_EQ(run("String(tasks.length)"), "0");
  EXPECT_EQ(run("String(Object.prototype.polluted)"), "undefined");
  g_object_unref(js);
}

}  // namespace
}  // namespace lexaro::desktop
