/*
 * Tests the start-up guard, the hand-off to a running instance, the window watchdog, the error box
 * and the lock on the config folder, mostly by running a driver program as real child processes.
 * Child starts the driver and reads its standard output line by line; those lines tell a test how
 * far the child has come, so a test waits for one before its next step. Closing the child's
 * standard input is the cue to finish. StartupTest gives its drivers one private runtime folder,
 * so that they meet at the same lock and socket.
 */
#include "desktop/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config_lock.h"
#include "desktop/gtk/error_box.h"
#include "tests/test_util.h"
#include "tests/xvfb.h"

extern char** environ;

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using lexaro::testing::TempDir;
using lexaro::testing::Xvfb;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* driver = LEXARO_GUARD_DRIVER;
constexpr const char* test_id = "com.example.guardtest";
// Only a guard against a hung child; nothing is asserted about speed.
constexpr int hang_guard_ms = 60000;

// The driver as a child process: stdin and stdout are pipes, stderr goes to a file.
class Child {
 public:
  // args[0] is both the program to run and its argv[0], so `args` must not be empty. In `env` a
  // value sets a variable and nullopt removes it; the rest is inherited from the test process.
  Child(const std::vector<std::string>& args, const Env& env, const fs::path& err_file,
        const std::optional<fs::path>& cwd = std::nullopt)
      : err_file_(err_file) {
    int in[2], out[2];
    // With O_CLOEXEC a child keeps only the copies made by dup2 below. Otherwise a second child
    // would inherit the write end of the first one's standard input, and closing it here would no
    // longer give the first child an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // O_TRUNC empties the file when a test uses the same name twice. The open precedes the change
    // of folder, so a relative path would still be resolved from the test's own folder.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Removed before `env` is applied: children have no display by default, yet a test can still
    // give them one.
    vars.erase("DISPLAY");
    vars.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : env) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // Pointers are taken only after env_strings is complete, as a later push_back could move the
    // strings and leave them dangling. The strings must also live until posix_spawn has returned.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = args;
    for (std::string& s : args_copy) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    // The child has its own copies by now, so the parent closes its duplicates next. If out[1]
    // stayed open here, reading would never reach the end of the child's output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    // A stored status means the child was already reaped and its pid may belong to another
    // process, so only an unreaped child is killed.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output; none at its end or when the child hangs.
  std::optional<std::string> line() {
    // One deadline covers the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_guard_ms);
    for (;;) {
      // A single read can bring several lines, or part of one, so the buffer is searched before
      // waiting for more.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupting signal goes back to the deadline check instead of ending the
      // line.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // At the end of the output, text without a closing newline is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Skips the log lines ("log: ...") the driver prints.
  std::optional<std::string> next() {
    for (;;) {
      std::optional<std::string> l = line();
      if (!l || l->rfind("log: ", 0) != 0) return l;
    }
  }

  // Reads up to and including a line that contains `part`; false at the end of the output.
  bool wait_for(const std::string& part) {
    // Uses line() rather than next() so that log lines can match too. The lines passed over are
    // gone for later calls.
    while (std::optional<std::string> l = line())
      if (l->find(part) != std::string::npos) return true;
    return false;
  }

  // Every remaining line of standard output that is not a log line.
  std::vector<std::string> rest() {
    // Blocks until the child closes its output, so it suits a child that has ended or is about to.
    std::vector<std::string> lines;
    while (std::optional<std::string> l = next()) lines.push_back(*l);
    return lines;
  }

  // ASSERT_EQ returns from the function without a value, which is why this one returns void.
  void send(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), (ssize_t)text.size());
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    // Marks the pipe as closed, so that the destructor may call this again without closing a
    // descriptor that has since been reused.
    in_ = -1;
  }

  // The exit code, or 128 + the signal; -1 when the child hangs.
  int wait() {
    // A child can be reaped only once, so the status is kept and later calls return it.
    if (!status_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_guard_ms);
      int st = 0;
      pid_t r;
      // WNOHANG makes this a poll every 10 ms, since a blocking waitpid could not keep to the
      // deadline.
      while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0) {
        // The child is left running here; the destructor kills it.
        if (std::chrono::steady_clock::now() > deadline) return -1;
        ::usleep(10000);
      }
      if (r < 0) return -1;
      // A child killed by signal 9, for example, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }

  // Complete only once the child has ended, so call wait() first.
  std::string err() const { return testing::read_text(err_file_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  fs::path err_file_;
  std::optional<int> status_;
};

class StartupTest : public ::testing::Test {
 protected:
  // A driver run with the private runtime folder; `name` names its standard-error file.
  std::unique_ptr<Child> start(const std::string& name, std::vector<std::string> args, Env env = {},
                               const std::optional<fs::path>& cwd = std::nullopt) {
    args.insert(args.begin(), driver);
    // emplace does not replace an existing entry, so a test that passes its own XDG_RUNTIME_DIR
    // keeps it.
    env.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    return std::make_unique<Child>(args, env, errors_ / (name + ".err"), cwd);
  }

  fs::path guard_dir() const { return runtime_ / test_id; }

  // Each test gets a new fixture and so a fresh folder. Children held in a test's local variables
  // end before the fixture's folders are destroyed.
  TempDir runtime_;
  TempDir errors_;
};

std::vector<std::string> handoff_lines(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> lines = {"handoff", "cwd=" + cwd};
  for (const std::string& a : args) lines.push_back("arg=" + a);
  lines.emplace_back("end");
  return lines;
}

TEST_F(StartupTest, FirstStartGoesOnAndCleansUpItsSocket) {
  auto first = start("first", {"serve", test_id});
  ASSERT_EQ(first->next(), "instance");
  struct stat st;
  // lstat does not follow links, so the mode is that of the entry itself.
  ASSERT_EQ(::lstat(guard_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((guard_dir() / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  first->close_stdin();
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_FALSE(fs::exists(guard_dir() / "instance.sock"));

  // A later start takes the freed lock and goes on.
  auto again = start("again", {"serve", test_id});
  EXPECT_EQ(again->next(), "instance");
}

// The expected lines show how arguments change on the way: "b|c" arrives as two, the invalid byte
// FF arrives as the replacement character EF BF BD, and the empty last one is kept. The program's
// own path is handed over as well.
TEST_F(StartupTest, LaterStartsHandTheirFolderAndArgumentsOver) {
  auto first = start("first", {"serve", test_id});
  ASSERT_EQ(first->next(), "instance");
  TempDir work;

  auto second =
      start("second", {"serve", test_id, "alpha", "b|c", "\xc3\xbc", "x\xffy", ""}, {}, work.path());
  EXPECT_EQ(second->wait(), 0) << second->err();
  EXPECT_EQ(second->rest(), std::vector<std::string>{}) << "the second start must not go on";
  const std::vector<std::string> expected = handoff_lines(
      work.path().string(), {driver, "serve", test_id, "alpha", "b", "c", "\xc3\xbc", "x\xef\xbf\xbdy", ""});
  for (const std::string& want : expected) EXPECT_EQ(first->next(), want);

  // A start whose working folder is gone hands over an empty folder.
  auto third = start("third", {"serve", test_id}, {{"GUARD_DRIVER_REMOVE_CWD", "1"}});
  EXPECT_EQ(third->wait(), 0) << third->err();
  for (const std::string& want : handoff_lines("", {driver, "serve", test_id}))
    EXPECT_EQ(first->next(), want);

  // The instance stops its hand-off thread cleanly (sanitizer reports would land on standard error).
  first->close_stdin();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(first->err(), "");
}

TEST_F(StartupTest, HandOffBeforeListenIsDeliveredOnceItListens) {
  auto first = start("first", {"serve-late", test_id});
  ASSERT_EQ(first->next(), "instance");
  auto second = start("second", {"serve", test_id, "early"});
  // The second start ends successfully before the instance gets its cue to listen, so a hand-off
  // does not need the instance to be reading yet.
  EXPECT_EQ(second->wait(), 0) << second->err();
  first->send("\n");
  EXPECT_EQ(first->next(), "listening");
  for (const std::string& want :
       handoff_lines(fs::current_path().string(), {driver, "serve", test_id, "early"}))
    EXPECT_EQ(first->next(), want);
}

TEST_F(StartupTest, HeldLockWithoutSocketEndsWithCodeFour) {
  // The folder must be private to the user, or the guard would not use it and the start would go
  // on without waiting.
  ASSERT_EQ(::mkdir(guard_dir().c_str(), 0700), 0);
  const int fd = ::open((guard_dir() / "startup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The test process itself holds the lock and offers no socket, so the child can neither become
  // the instance nor hand over.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Taken before the child starts, so the measured time includes the child's whole wait.
  const auto began = std::chrono::steady_clock::now();
  auto second = start("second", {"serve", test_id});
  EXPECT_EQ(second->wait(), 4) << second->err();
  // The deadline is five seconds from the child's own start, so this is a lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(second->rest(), std::vector<std::string>{});
  EXPECT_EQ(second->err(), "");
  ::close(fd);
}

TEST_F(StartupTest, WaitingStartGoesOnWhenTheHolderEnds) {
  ASSERT_EQ(::mkdir(guard_dir().c_str(), 0700), 0);
  auto holder = start("holder", {"hold-lock", (guard_dir() / "startup.lock").string()});
  ASSERT_EQ(holder->next(), "held");
  auto second = start("second", {"serve", test_id});
  // Makes sure that the second start is really waiting before the lock is freed; without this it
  // might find the lock free at once.
  ASSERT_TRUE(second->wait_for("waiting for it"));
  holder->close_stdin();
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(second->next(), "instance");

  // It serves hand-offs as the instance now.
  auto third = start("third", {"serve", test_id, "after"});
  EXPECT_EQ(third->wait(), 0) << third->err();
  EXPECT_EQ(second->next(), "handoff");
}

// Connects to the instance's socket, sends `bytes`, and answers whether one answer byte came back.
bool send_raw(const fs::path& socket_path, const std::string& bytes, bool close_write) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated even if
  // it is cut.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size()) {
    // Ends the sending side only, so the instance sees the end of the text while an answer could
    // still be received.
    if (close_write) ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    // poll also returns 1 when the other side hangs up; recv then gives 0 and the result is false.
    answered = ::poll(&p, 1, hang_guard_ms) == 1 && ::recv(fd, &c, 1, 0) == 1;
  }
  ::close(fd);
  return answered;
}

TEST_F(StartupTest, OtherKindsAndUnendedTextsAreIgnored) {
  auto first = start("first", {"serve", test_id});
  ASSERT_EQ(first->next(), "instance");
  const fs::path sock = guard_dir() / "instance.sock";
  // The length is given because the text holds zero bytes; without it the string would stop after
  // its first byte.
  EXPECT_TRUE(send_raw(sock, std::string("\x07\x00\x00\x00/x|foreign\0", 14), false));
  EXPECT_TRUE(send_raw(sock, std::string("\x06\x06\x01\x00/x|foreign\0", 14), false));
  send_raw(sock, std::string("\x06\x06\x00\x00/x|no-end", 12), true);

  auto second = start("second", {"serve", test_id, "real"});
  EXPECT_EQ(second->wait(), 0);
  // The first thing the instance reports is the real hand-off.
  for (const std::string& want :
       handoff_lines(fs::current_path().string(), {driver, "serve", test_id, "real"}))
    EXPECT_EQ(first->next(), want);
}

TEST_F(StartupTest, RuntimeFolderThatOthersCanReachIsNotUsed) {
  const fs::path elsewhere = runtime_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"group and other access", [&] { ASSERT_EQ(::mkdir(guard_dir().c_str(), 0755), 0); }},
      {"symbolic link",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         fs::create_directory_symlink(elsewhere, guard_dir());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on a link, remove_all deletes the link and not its target, so the target is removed
    // separately. The children of the previous round have ended by now, as they belong to the loop
    // body.
    fs::remove_all(guard_dir());
    fs::remove_all(elsewhere);
    c.setup();
    // Without the guard both starts go on.
    auto first = start("first", {"serve", test_id});
    ASSERT_EQ(first->next(), "instance");
    auto second = start("second", {"serve", test_id});
    EXPECT_EQ(second->next(), "instance");
    // With the symbolic link, this shows that no lock file was made through it.
    EXPECT_FALSE(fs::exists(elsewhere / "startup.lock"));
  }
}

TEST_F(StartupTest, RelativeRuntimeFolderFallsBackToTmp) {
  // The process id keeps this run apart from others, because the fallback folder lies in the
  // shared /tmp and not in a TempDir. That is also why the test removes it at the end.
  const std::string id = std::string(test_id) + "." + std::to_string(::getpid());
  const fs::path fallback = "/tmp/" + id + "-" + std::to_string(::geteuid());
  auto first = start("first", {"serve", id}, {{"XDG_RUNTIME_DIR", "relative/run"}});
  ASSERT_EQ(first->next(), "instance");
  struct stat st;
  EXPECT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(fallback / "startup.lock"));
  auto second = start("second", {"serve", id}, {{"XDG_RUNTIME_DIR", "relative/run"}});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(first->next(), "handoff");
  first->close_stdin();
  EXPECT_EQ(first->wait(), 0);
  fs::remove_all(fallback);
}

TEST_F(StartupTest, WatchdogEndsWithCodeFiveWhenTheWindowNeverShows) {
  auto run = start("watchdog", {"watchdog", test_id},
                   {{"LEXARO_TEST_WATCHDOG_SECONDS", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(run->next(), "instance");
  EXPECT_EQ(run->wait(), 5);
  // The whole of standard error is compared, so any extra output fails the test.
  const std::string expected =
      "Test Product could not bring up its window within 1 seconds and will close.\n\nPlease start it again. "
      "If this keeps happening, check that the WebKitGTK web view (libwebkit2gtk-4.1) is installed and "
      "working.\n";
  // Without a display the box child ends at once and adds nothing.
  EXPECT_EQ(run->err(), expected);
}

TEST_F(StartupTest, WatchdogStaysQuietOnceTheWindowWasShown) {
  auto run = start("watchdog", {"watchdog-shown", test_id}, {{"LEXARO_TEST_WATCHDOG_SECONDS", "1"}});
  EXPECT_EQ(run->next(), "instance");
  EXPECT_EQ(run->next(), "watchdog ended");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(run->err(), "");
}

TEST_F(StartupTest, ErrorBoxChild) {
  // Arguments that do not ask for the error box give no exit code, which tells the caller to go on
  // as a normal start.
  EXPECT_EQ(run_error_box_child(2, std::vector<char*>{(char*)"x", (char*)"--other", nullptr}.data()),
            std::nullopt);

  auto headless = start("headless", {std::string(error_box_argument), "text", "caption"});
  EXPECT_EQ(headless->wait(), 1) << "no display: the box is skipped";

  // Declared before the child that draws on it, so the display outlives that child. Without Xvfb
  // the test is skipped from here on, after the headless check has run.
  Xvfb x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb here";
  // GTK keeps allocations for the life of the process, and its uninstrumented font threads look racy
  // to ThreadSanitizer.
  auto shown = start("shown", {std::string(error_box_argument), "text", "caption"},
                     {{"DISPLAY", x.display()},
                      {"LEXARO_TEST_ERROR_BOX_MS", "200"},
                      {"ASAN_OPTIONS", "detect_leaks=0"},
                      {"TSAN_OPTIONS", "report_bugs=0"},
                      {"NO_AT_BRIDGE", "1"}});
  EXPECT_EQ(shown->wait(), 0) << shown->err();
}

TEST(ConfigLockTest, OneHolderAtATime) {
  TempDir tmp;
  // Neither "a" nor "config" exists yet, so taking the lock also has to make the missing folders.
  const fs::path dir = tmp / "a" / "config";
  TempDir errs;
  {
    // The lock is tried in both directions: first the driver holds it and this process is refused,
    // then the other way round.
    Child other({driver, "lock-config", dir.string()}, {}, errs / "other.err");
    ASSERT_EQ(other.next(), "locked");
    EXPECT_TRUE(fs::exists(dir / ".lexaro.lock"));
    auto refused = core::lock_config_dir(dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another Orvane Lexaro program is already using " + dir.string());
    other.close_stdin();
    EXPECT_EQ(other.wait(), 0);
  }
  auto mine = core::lock_config_dir(dir);
  ASSERT_TRUE(mine) << mine.error();
  {
    Child other({driver, "lock-config", dir.string()}, {}, errs / "other2.err");
    EXPECT_EQ(other.next(), "error: another Orvane Lexaro program is already using " + dir.string());
  }
  // Resetting the held value frees the lock without ending the process, so it can be taken again
  // at once.
  mine.value().reset();
  auto again = core::lock_config_dir(dir);
  EXPECT_TRUE(again) << again.error();
}

TEST(ConfigLockTest, FailuresCarryTheSystemText) {
  TempDir tmp;
  testing::write_text(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "linked").c_str(), 0700), 0);
  // The link points to an existing file, so following it would have worked; the expected error
  // shows that a link in the lock file's place is refused. In the other case a plain file stands
  // where the config folder should be.
  fs::create_symlink(tmp / "file", tmp / "linked" / ".lexaro.lock");
  const struct {
    fs::path dir;
    std::string error;
  } cases[] = {
      {tmp / "file", "File exists (os error 17)"},
      {tmp / "linked", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    auto lock = core::lock_config_dir(c.dir);
    ASSERT_FALSE(lock) << c.dir;
    EXPECT_EQ(lock.error(), c.error) << c.dir;
  }
}

}  // namespace
}  // namespace lexaro::desktop
