/*
 * Lets one process per user and identifier go on and ends a start that never brings up a window.
 * The lock file decides who that process is, and a start that finds it held sends its folder and
 * arguments over the Unix socket next to it, then exits. The winner binds the socket while holding
 * the lock, but connections wait in the backlog until listen() starts the serving thread. That
 * thread reads one hand-off at a time and gives it to the callback until the guard is destroyed.
 * The watchdog starts after the lock question is settled, sleeps once and then looks at two flags,
 * MAIN_WINDOW_SHOWN and watchdog_stopped.
 */
#include "desktop/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "core/config.h"
#include "desktop/shell.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "lexaro_desktop::startup";
constexpr std::uint32_t handoff_kind = 0x606;
// Counts the 4 kind bytes and the closing NUL, which leaves 65531 bytes for the folder and
// arguments together.
constexpr std::size_t max_handoff_bytes = 64 * 1024;
constexpr auto poll_period = std::chrono::milliseconds(25);
constexpr auto instance_wait = std::chrono::seconds(5);
// Covers sending and waiting for the answer together. It is longer than handoff_read_ms, so a
// reader that gives up after 2 seconds can still answer a sender that is waiting.
constexpr int answer_wait_ms = 3000;
constexpr int handoff_read_ms = 2000;
constexpr long watchdog_seconds = 45;
constexpr std::string_view watchdog_thread = "startup-watchdog";

// Test builds compile this file with LEXARO_TEST_HOOKS (the library lexaro_desktop_startup_test), so
// LEXARO_TEST_WATCHDOG_SECONDS and LEXARO_TEST_ERROR_BOX_MS apply there; lexaro_desktop ignores them.
std::optional<long> test_hook(const char* name) {
#ifdef LEXARO_TEST_HOOKS
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : parse_count(value);
#else
  (void)name;
  return std::nullopt;
#endif
}

// Clamped at 0 because poll() takes a negative timeout as "wait for ever"; with 0 it only reports
// what is ready now.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// "$XDG_RUNTIME_DIR/<identifier>" when that variable names a usable absolute folder, else
// "/tmp/<identifier>-<uid>"; refused unless it is a folder of ours that nobody else may enter.
Result<fs::path> runtime_dir(std::string_view identifier) {
  // The identifier becomes one path component, so a slash or a dot name would lead to some other
  // folder.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos)
    return fail("unusable application identifier");
  struct stat st;
  fs::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(xdg, W_OK | X_OK) == 0)
    dir = fs::path(xdg) / std::string(identifier);
  else
    dir = fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  // A folder left by an earlier run is accepted here and has to pass the checks below like a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create " + path_text(dir) + ": " + os_error_text(errno));
  // lstat does not follow a symbolic link, so a link planted under this name fails the folder test
  // instead of passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return fail(path_text(dir) + ": " + os_error_text(errno));
  // Any group or other bit refuses the folder: 0750 & 077 is 050, while 0700 gives 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(path_text(dir) + " is not a private folder of this user");
  return dir;
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  std::memset(&addr, 0, sizeof addr);
  // Keeps one byte for the terminating NUL, which the memset has already put there. With the
  // 108-byte sun_path of Linux, a path of 107 bytes fits and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Non-blocking, so a running instance whose backlog is full reads as "not there yet".
UniqueFd try_connect(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

std::string current_dir_text() {
  std::string buf(4096, '\0');
  // Only ERANGE means the buffer was too small, so it doubles from 4096 to 8192 and so on. Any
  // other failure, such as a folder that was deleted, gives an empty text, and the hand-off goes
  // out without a folder.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return lossy_utf8(buf.c_str());
}

// The kind as 4 little-endian bytes, then "cwd|arg0|arg1|..." and a NUL.
std::string handoff_message(int argc, char** argv) {
  std::string msg;
  // Lowest byte first: 0x606 goes out as 06 06 00 00, the order take_one() puts together again.
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<char>((handoff_kind >> (8 * i)) & 0xFF));
  msg += current_dir_text();
  msg += '|';
  for (int i = 0; i < argc; ++i) {
    if (i > 0) msg += '|';
    msg += lossy_utf8(argv[i]);
  }
  msg.push_back('\0');
  return msg;
}

// Sends the hand-off and waits for the one-byte answer; the outcome is not looked at.
void forward_to_running_instance(int fd, int argc, char** argv) {
  const std::string msg = handoff_message(argc, argv);
  const auto deadline = Clock::now() + std::chrono::milliseconds(answer_wait_ms);
  std::size_t sent = 0;
  while (sent < msg.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    // 0 means the 3 seconds are used up. The caller exits 0 in this case as well.
    if (r <= 0) return;
    // MSG_NOSIGNAL turns a peer that has closed into an error return; SIGPIPE would otherwise end
    // this process before it reaches its exit code.
    const ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    char answer;
    // The answer byte, a closed connection and a real error all end the wait alike; only an
    // interrupted or premature read goes round again.
    if (::recv(fd, &answer, 1, MSG_DONTWAIT) < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
}

// "/home/u|app|a.wav" gives cwd "/home/u" and args "app", "a.wav". Text without a bar, even empty
// text, still yields one piece, so front() always exists and args is then empty.
Handoff split_handoff(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  Handoff h;
  h.cwd = std::move(pieces.front());
  h.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return h;
}

// Owns the lock, the listening socket and the serving thread. Built without arguments it holds
// none of them: listen() then does nothing and the destructor removes no file.
class SocketGuard final : public InstanceGuard {
 public:
  SocketGuard() = default;
  SocketGuard(UniqueFd lock, UniqueFd listener, fs::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

  ~SocketGuard() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd takes exactly 8 bytes per write. Nobody reads the value back, so the descriptor
      // stays readable and wakes the poll in serve() as well as the one in take_one().
      if (::write(stop_.get(), &one, sizeof one) < 0) log::warn(log_target, "stop signal failed");
      // The thread uses the descriptors and `this`, so it must have ended before they are closed.
      // A callback still running is waited for.
      thread_.join();
    }
    // The socket goes before the lock, so it never removes the socket of a start that takes over.
    if (listener_) ::unlink(socket_path_.c_str());
    listener_.reset();
    lock_.reset();
  }

  void listen(std::function<void(Handoff)> on_handoff) override {
    // A second call while the thread runs is ignored and the first callback stays in place.
    if (!listener_ || thread_.joinable()) return;
    // Created before the thread, which polls it from its first round on.
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) {
      log::warn(log_target, "no hand-offs: eventfd: " + os_error_text(errno));
      return;
    }
    try {
      thread_ = std::thread([this, cb = std::move(on_handoff)] {
        set_current_thread_name("instance-guard");
        serve(cb);
      });
    } catch (const std::system_error& e) {
      log::warn(log_target, std::string("no hand-offs: ") + e.what());
    }
  }

 private:
  void serve(const std::function<void(Handoff)>& on_handoff) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::warn(log_target, "hand-off poll: " + os_error_text(errno));
        return;
      }
      // Looked at before the listener, so a connection that arrives during shutdown is not taken
      // up.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The listener is non-blocking, so a client that left between poll and accept gives EAGAIN
      // here instead of holding the thread where the stop signal cannot reach it.
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        const int err = errno;
        if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
        log::warn(log_target, "hand-off accept: " + os_error_text(err));
        // Out of descriptors: back off instead of spinning on a ready listener.
        std::this_thread::sleep_for(poll_period);
        continue;
      }
      if (!take_one(conn.get(), on_handoff)) return;
    }
  }

  // One connection: answers false only when the guard is being stopped.
  bool take_one(int fd, const std::function<void(Handoff)>& on_handoff) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the sender cannot choose it. Such a connection is
    // closed without an answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log::warn(log_target, "hand-off from another user ignored");
      return true;
    }
    std::string buf;
    std::size_t nul = std::string::npos;
    std::uint32_t kind = 0;
    // One deadline for the whole message: a sender that trickles bytes cannot hold up the next
    // connection for more than 2 seconds of reading.
    const auto deadline = Clock::now() + std::chrono::milliseconds(handoff_read_ms);
    while (buf.size() < max_handoff_bytes) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, remaining_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (fds[1].revents != 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max_handoff_bytes - buf.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t before = buf.size();
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.size() < 4) continue;
      kind = 0;
      // From the highest byte down: 06 06 00 00 builds 0, 0, 0x06, 0x606. The unsigned cast keeps
      // bytes from 0x80 up from being sign-extended.
      for (int i = 3; i >= 0; --i) kind = kind << 8 | static_cast<std::uint8_t>(buf[i]);
      if (kind != handoff_kind) break;
      // The kind itself contains NUL bytes, so the search starts at offset 4 at the earliest, and
      // otherwise at the new bytes, since the older ones were already searched.
      nul = buf.find('\0', std::max<std::size_t>(before, 4));
      if (nul != std::string::npos) break;
    }
    // A peer that closed or stalled before sending a whole kind gets no answer. From 4 bytes on it
    // gets one, even for an unknown kind or a message without its end.
    if (buf.size() < 4) return true;
    if (kind == handoff_kind) {
      if (nul != std::string::npos)
        on_handoff(split_handoff(lossy_utf8(std::string_view(buf).substr(4, nul - 4))));
      else
        log::warn(log_target, "hand-off without its end ignored");
    }
    const char answer = 1;
    if (::send(fd, &answer, 1, MSG_NOSIGNAL) < 0) log::debug(log_target, "hand-off answer not sent");
    return true;
  }

  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd stop_;
  fs::path socket_path_;
  std::thread thread_;
};

UniqueFd open_listener(const fs::path& path, const sockaddr_un& addr) {
  // We hold the lock, so a socket left here belongs to an instance that has ended.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn(log_target, "remove " + path_text(path) + ": " + os_error_text(errno));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // bind() refuses a path that exists, hence the unlink first. On failure the instance keeps its
  // lock but takes no hand-offs, and later starts wait their time out and exit 4.
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    log::warn(log_target, "no hand-off socket " + path_text(path) + ": " + os_error_text(errno));
    return {};
  }
  return fd;
}

// Returns only as the single instance (or without a guard); otherwise ends the process.
std::unique_ptr<InstanceGuard> single_instance_guard(std::string_view identifier, int argc, char** argv) {
  // Trouble with the folder or the lock does not stop the program: the caller still gets a guard,
  // one that excludes nobody.
  auto unguarded = [](const std::string& why) {
    log::warn(log_target, "going on without the single-instance guard: " + why);
    return std::make_unique<SocketGuard>();
  };
  Result<fs::path> dir = runtime_dir(identifier);
  if (!dir) return unguarded(dir.error());
  const fs::path lock_path = *dir / "startup.lock";
  const fs::path socket_path = *dir / "instance.sock";
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return unguarded(path_text(socket_path) + " is too long");
  // Closed on exec, because a child process that inherited the descriptor would share the lock and
  // keep it held after this process ends. The file is never deleted; the lock goes with the last
  // open descriptor.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unguarded(path_text(lock_path) + ": " + os_error_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unguarded(path_text(lock_path) + ": " + os_error_text(errno));
    log::info(log_target, "another instance holds " + path_text(lock_path) + "; waiting for it");
    const auto deadline = Clock::now() + instance_wait;
    for (;;) {
      // Tried before the socket in each round, so a start that waited for an ending instance takes
      // its place instead of handing over to it.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (UniqueFd conn = try_connect(addr)) {
        forward_to_running_instance(conn.get(), argc, argv);
        std::exit(0);
      }
      // Reached when the lock stayed held and no connection succeeded, after about 200 rounds of
      // 25 ms.
      if (Clock::now() >= deadline) std::exit(4);
      std::this_thread::sleep_for(poll_period);
    }
  }
  UniqueFd listener = open_listener(socket_path, addr);
  return std::make_unique<SocketGuard>(std::move(lock), std::move(listener), socket_path);
}

std::atomic<bool> watchdog_stopped{false};

void startup_watchdog_body(const std::string& product, ErrorBox show_error) {
  const long seconds = test_hook("LEXARO_TEST_WATCHDOG_SECONDS").value_or(watchdog_seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The flags are read once, after the full sleep, so stop_startup_watchdog() counts only when
  // called before that moment.
  if (MAIN_WINDOW_SHOWN.load() || watchdog_stopped.load()) return;
  const std::string text =
      product + " could not bring up its window within " + std::to_string(seconds) +
      " seconds and will close.\n\nPlease start it again. If this keeps happening, check "
      "that the WebKitGTK web view (libwebkit2gtk-4.1) is installed and working.";
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed by hand because _exit() writes out no stdio buffers, and done before the error box,
  // which may stay open for long.
  std::fflush(stderr);
  if (show_error != nullptr) show_error(text, product);
  ::_exit(5);
}

void start_watchdog(std::string product, ErrorBox show_error) {
  try {
    std::thread t([product = std::move(product), show_error] { startup_watchdog_body(product, show_error); });
    // Named by its creator, so the name is there as soon as the guard returns.
    const std::string name = thread_name_for_system(watchdog_thread);
    // The name has 16 characters and Linux accepts at most 15, so it passes through
    // thread_name_for_system first. This has to precede detach(), after which the handle no longer
    // refers to the thread.
    pthread_setname_np(t.native_handle(), name.c_str());
    t.detach();
  } catch (const std::system_error& e) {
    log::warn(log_target, std::string("no start-up watchdog: ") + e.what());
  }
}

}  // namespace

void stop_startup_watchdog() { watchdog_stopped.store(true); }

std::unique_ptr<InstanceGuard> startup_guard(std::string_view identifier, std::string_view product, int argc,
                                             char** argv, ErrorBox show_error) {
  // Settled before the watchdog starts, so up to 5 seconds of waiting for the lock do not count
  // against the window's 45. The caller must keep the returned guard for the whole run, since
  // destroying it frees the lock for the next start.
  std::unique_ptr<InstanceGuard> guard = single_instance_guard(identifier, argc, argv);
  start_watchdog(std::string(product), show_error);
  return guard;
}

}  // namespace lexaro::desktop
