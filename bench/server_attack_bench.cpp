// lexaro-server under two attacks from other addresses on loopback (--strict-local, so 127.0.0.2
// and up count as other machines): slow connections that try to hold every slot while this
// machine's page keeps asking, and a flood of wrong logins from 512 addresses ahead of a real one.
// Usage: server_attack_bench [--server BIN] [--only slow|login]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Filled in by ServerRun from the line the server prints, since the server is started on port 0
// and picks its own. Request texts contain it through host(), so build them only once the server
// is up.
std::uint16_t g_port = 0;

std::string host() { return "127.0.0.1:" + std::to_string(g_port); }

// A non-blocking socket from `source` to the server; -1 when it cannot even start.
int start_connect(const std::string& source) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the caller waits for POLLOUT
  // under its own deadline. One thread can thus open hundreds of connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True means that poll reported something, which may also be an error or a hang-up; the send or
// recv that follows finds out. After an interrupted poll the time left is computed again, so
// signals don't stretch the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One request on its own connection; the answer's status (0 when none came before `timeout`) and
// its Retry-After in seconds.
struct Answer {
  int status = 0;
  int retry_after = 0;
};
// One deadline covers connecting, sending and receiving together. Failures aren't told apart: they
// leave the loops early, and without a status line the answer keeps status 0.
Answer request(const std::string& source, const std::string& text, std::chrono::milliseconds timeout) {
  Answer a;
  const auto deadline = Clock::now() + timeout;
  const int fd = start_connect(source);
  if (fd < 0) return a;
  std::size_t sent = 0;
  std::string in;
  while (sent < text.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) break;
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Entered only when the whole request went out, and left once the head is complete: status and
  // Retry-After both stand there, so the body isn't waited for.
  while (sent == text.size() && in.find("\r\n\r\n") == std::string::npos && wait_for(fd, POLLIN, deadline)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 429 ..." the status starts at index 9, after eight characters of version and a
  // space; atoi stops at the space behind it.
  if (in.rfind("HTTP/1.", 0) == 0 && in.size() > 12) a.status = std::atoi(in.c_str() + 9);
  if (const auto at = in.find("Retry-After: "); at != std::string::npos)
    a.retry_after = std::atoi(in.c_str() + at + 13);
  return a;
}

// HTTP/1.1 keeps a connection open unless told otherwise, so leaving out "Connection: close" is
// enough for the idle kind of slow connection.
std::string get_me(bool keep_alive = false) {
  return "GET /api/me HTTP/1.1\r\nHost: " + host() +
         (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host() +
         "\r\nContent-Type: application/json\r\nOrigin: http://" + host() +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Owns one server process and the read end of its stdout. The constructor returns once the server
// has printed a line, has ended or has stayed silent for 60 s; requests are possible only while
// the object lives.
struct ServerRun {
  pid_t pid = -1;
  int out = -1;
  fs::path config;

  ServerRun(const std::string& bin, const fs::path& dir) : config(dir) {
    fs::create_directories(config);
    std::vector<std::string> env_text = {"LEXARO_CONFIG_DIR=" + config.string(),
                                         "LEXARO_PROJECTS_DIR=" + (config / "Projects").string(),
                                         "HOME=" + config.string()};
    // Variables that would compete with the three set above are left out, so settings in the
    // caller's environment don't reach the server under test.
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      if (v.rfind("LEXARO_", 0) != 0 && v.rfind("HOME=", 0) != 0) env_text.emplace_back(v);
    }
    std::vector<char*> envp;
    // Pointers are taken only now that env_text is complete: another element could move the
    // strings and leave these dangling. The same holds for args below.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--strict-local"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as
    // descriptor 1 doesn't carry the flag, so the server has it as stdout.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = p[0];
    std::string line;
    // The parent has closed its write end, so a server that dies early gives end of file here
    // instead of a full wait. The 60 s start again with each piece read.
    while (pid > 0 && line.find('\n') == std::string::npos && wait_for(out, POLLIN, Clock::now() + 60s)) {
      char buf[256];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const auto colon = line.rfind(':');
    if (colon != std::string::npos) g_port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~ServerRun() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// 600 connections from 127.0.0.2 that send a head a byte a second, announce a body and trickle it,
// or finish one request and then sit idle; each is opened again 250 ms after the server ends it.
// Meanwhile this machine asks for /api/me 90 times, 300 ms apart, each with 3 s to answer.
void slow_connections() {
  constexpr int attackers = 600;
  // `next` has two meanings: for a closed connection the earliest time to open it again, for an
  // open one the time of its next send. `sent` goes on counting past the end of the text while
  // bytes are trickled.
  struct Conn {
    int fd = -1;
    int kind = 0;
    bool connected = false;
    bool answered = false;
    std::size_t sent = 0;
    Clock::time_point next{};
  };
  const std::string partial = "GET /api/me HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
  const std::string body_head = "POST /api/login HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Type: application/json\r\nOrigin: http://" + host() +
                                "\r\nContent-Length: 15000\r\n\r\n{\"password\":\"";
  const std::string idle = get_me(true);
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0}, ended{0};
  std::atomic<int> held{0};
  std::thread attacker([&] {
    std::vector<Conn> conns(attackers);
    // Gives 200 connections of each kind: 0 stays inside a header line, 1 inside the announced
    // body, 2 goes idle after a whole request.
    for (int i = 0; i < attackers; ++i) conns[static_cast<std::size_t>(i)].kind = i % 3;
    std::vector<pollfd> fds;
    while (!stop) {
      const auto now = Clock::now();
      fds.clear();
      int live = 0;
      for (auto& c : conns) {
        if (c.fd < 0 && now >= c.next) {
          c.fd = start_connect("127.0.0.2");
          c.connected = c.answered = false;
          c.sent = 0;
          c.next = now;
          if (c.fd >= 0) ++opened;
        }
        if (c.fd >= 0) {
          ++live;
          // Trickling: one byte a second after the opening text.
          const std::string& text = c.kind == 0 ? partial : c.kind == 1 ? body_head : idle;
          if (c.connected && now >= c.next && !(c.kind == 2 && c.sent >= text.size())) {
            // First whatever is left of the opening text, as a send may take only part of it, then
            // a single "a" each time, which lengthens the unfinished header value or password.
            const std::size_t n = c.sent < text.size() ? text.size() - c.sent : 1;
            const char* data = c.sent < text.size() ? text.data() + c.sent : "a";
            const ssize_t w = ::send(c.fd, data, n, MSG_NOSIGNAL);
            if (w > 0) c.sent += static_cast<std::size_t>(w);
            c.next = now + 1s;
          }
        }
        // Closed connections get an entry too, so that fds[i] stays the one of conns[i]. poll
        // skips a negative descriptor and reports 0 for it.
        fds.push_back(pollfd{c.fd, static_cast<short>(c.fd < 0 ? 0 : c.connected ? POLLIN : POLLOUT), 0});
      }
      held = live;
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        if (c.fd < 0 || fds[i].revents == 0) continue;
        bool dead = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
        // The first event without an error is POLLOUT, which means the connect has finished. From
        // the next pass on the socket is polled for POLLIN instead, since it would be writable
        // nearly all the time.
        if (!dead && !c.connected) {
          c.connected = true;
        } else if (!dead) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          // Reached after poll reported input, so 0 is the server's close and a negative value an
          // error, not just a lack of data.
          dead = n <= 0;
          if (n > 0) c.answered = true;
        }
        if (dead) {
          ::close(c.fd);
          c.fd = -1;
          c.next = Clock::now() + 250ms;
          ++ended;
        }
      }
    }
    // These closes are the client's own and so aren't counted in `ended`.
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  });
  // Gives the attacker three seconds to take its slots before the first local request is timed.
  std::this_thread::sleep_for(3s);
  int served = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 90; ++i) {
    if (request("127.0.0.1", get_me(), 3s).status == 200) ++served;
    std::this_thread::sleep_for(300ms);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before `stop` is set, because the attacker thread closes what it holds on its way out.
  const int open_at_end = held.load();
  stop = true;
  attacker.join();
  std::printf(
      "slow connections: %d of 90 local requests served in %.1f s; attacker opened %ld connections, "
      "the server ended %ld, %d open at the end\n",
      served, secs, opened.load(), ended.load(), open_at_end);
}

// 512 wrong logins from 127.0.1.1 and on, all sent at once, then a real login from 127.0.0.9 that
// tries again after each refusal as the page would (15 s each, waiting the Retry-After).
void login_flood() {
  const Answer set = request("127.0.0.1", post_json("/api/password", R"({"password":"Geheimnis1"})"), 60s);
  if (set.status != 200) {
    std::printf("login flood: setting the password failed (%d)\n", set.status);
    return;
  }
  constexpr int flood = 512;
  std::vector<std::thread> threads;
  std::atomic<int> s401{0}, s429{0}, other{0};
  std::atomic<int> started{0};
  for (int i = 0; i < flood; ++i) {
    threads.emplace_back([&, i] {
      const std::string from = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      ++started;
      const Answer a = request(from, post_json("/api/login", R"({"password":"wrong-Guess1"})"), 300s);
      (a.status == 401 ? s401 : a.status == 429 ? s429 : other)++;
    });
  }
  while (started < flood) std::this_thread::sleep_for(1ms);
  // `started` is raised before a thread connects, so this pause gives the wrong logins time to
  // reach the server ahead of the real one.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  int tries = 0;
  int status = 0;
  while (Clock::now() - start < 300s) {
    ++tries;
    const Answer a = request("127.0.0.9", post_json("/api/login", R"({"password":"Geheimnis1"})"), 15s);
    status = a.status;
    if (status == 200) break;
    // Without a Retry-After header, or without an answer at all, retry_after is 0 and the wait
    // becomes one second; "Retry-After: 7" waits seven.
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, a.retry_after)));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The threads hold references to the counters, so the counts are final, and the function may
  // return, only after the joins.
  for (auto& t : threads) t.join();
  std::printf(
      "login flood: the real login %s after %.1f s and %d tries; the 512 wrong ones got %d x 401, "
      "%d x 429, %d other\n",
      status == 200 ? "succeeded" : "failed", secs, tries, s401.load(), s429.load(), other.load());
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = LEXARO_SERVER_BIN;
  std::string only;
  // Options are read as name and value pairs, two arguments at a time; a last name without a value
  // is passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--server") bin = argv[i + 1];
    if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Hundreds of sockets are open at once on both sides. The raised soft limit is inherited by the
  // servers spawned below, so this has to come before them.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const fs::path dir = fs::temp_directory_path() / ("server-attack-bench-" + std::to_string(::getpid()));
  std::printf("server: %s\n", bin.c_str());
  if (only.empty() || only == "slow") {
    // The block ends this server, and waits for it, before the next one starts with a folder of
    // its own.
    ServerRun server(bin, dir / "slow");
    if (g_port == 0) return std::printf("the server did not start\n"), 1;
    slow_connections();
  }
  if (only.empty() || only == "login") {
    ServerRun server(bin, dir / "login");
    if (g_port == 0) return std::printf("the server did not start\n"), 1;
    login_flood();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
