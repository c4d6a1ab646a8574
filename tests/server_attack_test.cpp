// lexaro-server against callers that try to hold its connections or starve its logins: the server
// runs in this process with small limits, strict locality, so 127.0.0.2 and up are other machines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_setup.h"
#include "desktop/dispatch_pool.h"
#include "server/auth.h"
#include "server/policy.h"
#include "server/server.h"
#include "server/server_shell.h"
#include "tests/test_util.h"
#include "transcribe/library.h"

namespace fs = std::filesystem;
using namespace lexaro::server;
using namespace std::chrono_literals;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;

namespace {

// One raw connection from a chosen loopback address.
class Conn {
 public:
  // Binding picks the source address before the connection is made; the port left at zero in
  // `from` lets the system choose one. A failed bind or connect leaves fd_ at -1, after which
  // send() returns false and status() returns 0.
  Conn(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  // Each object owns its descriptor, and a copy would close the same number twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Setting fd_ to -1 makes a second call harmless: a test may close a connection by hand and the
  // destructor then finds nothing left to close, not a number that has since been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a connection the server has ended into an error return; the
  // default SIGPIPE would end the whole test process.
  bool send(std::string_view text) {
    return fd_ >= 0 &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The status of the next answer; 0 when the server closes the connection or says nothing for `wait`.
  int status(std::chrono::milliseconds wait = 20s) {
    std::string in;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0 && in.find("\r\n\r\n") == std::string::npos) {
      // The time left shrinks with every pass, so an answer arriving in pieces still has to bring
      // its whole head within `wait`. These early returns leave head_ and retry_after_ as the
      // previous answer set them.
      if (!readable(
              std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
        return 0;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // The rest of a short body, so that the next answer starts afresh.
    const auto head_end = in.find("\r\n\r\n") + 4;
    const auto cl = in.find("Content-Length: ");
    // The 16 skips the length of "Content-Length: ". Without that header no body is expected.
    std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    std::size_t have = in.size() - head_end;
    while (have < want && readable(2s)) {
      char buf[4096];
      // Reading at most what the body still lacks leaves bytes of a following answer in the
      // socket.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - have), 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    retry_after_ = 0;
    head_ = in.substr(0, head_end);
    if (const auto at = in.find("Retry-After: "); at != std::string::npos)
      retry_after_ = std::stoi(in.substr(at + 13));
    // The status digits start after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 429" gives
    // 429. Text that starts otherwise gives 0.
    return in.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(in.substr(9, 3)) : 0;
  }
  // Whether the server ended the connection (end of stream or reset) within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait) {
    // Quiet for the whole `wait` counts as still open, and so does waiting data. The peek leaves
    // that data in place for a later status(); only end of stream (0) or an error (-1) means
    // closed.
    if (fd_ < 0 || !readable(wait)) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  int retry_after() const { return retry_after_; }
  // The head of the last answer.
  const std::string& head() const { return head_; }
  bool connected() const { return fd_ >= 0; }

 private:
  bool readable(std::chrono::milliseconds wait) {
    // poll() takes a negative timeout as "wait for ever", so a deadline already passed is raised
    // to 0, which only looks at what is there now.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait.count()))) > 0;
  }
  int fd_ = -1;
  int retry_after_ = 0;
  std::string head_;
};

// Members are built in the order written and destroyed in reverse. The directory therefore exists
// before the variables that point into it, those are set before the shell and state are built, and
// the server goes first, while the pool, state and shell it was given still exist.
class AttackTest : public ::testing::Test {
 protected:
  // The port, locality and password file set here replace whatever the test put in `o`. Port 0
  // asks for a free one, so host() and open() take the real number from the running server and
  // work only after this call.
  void start(ServerOptions o) {
    o.port = 0;
    o.strict_local = true;
    o.password_file = dir / "ui_password.dat";
    state.library = std::make_shared<lexaro::transcribe::Library>();
    auto started = Server::start(o, shell, &state, &pool);
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string get_me() const { return "GET /api/me HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"; }
  // Origin names the same address as Host, as a page served from there would send. Content-Length
  // is the body's size in bytes, which the slow-request test relies on when it sends the body in
  // pieces.
  std::string post(const std::string& path, const std::string& body, bool close = false) const {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Type: application/json\r\nOrigin: http://" + host() +
           (close ? "\r\nConnection: close" : "") + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  std::unique_ptr<Conn> open(const std::string& source) {
    return std::make_unique<Conn>(source, server->port());
  }
  // A connection that got one answer and stays open.
  std::unique_ptr<Conn> held(const std::string& source) {
    // Waiting for the answer matters: it shows that the server has taken the connection in before
    // the next one is opened, so the tests can count slots exactly.
    auto c = open(source);
    EXPECT_TRUE(c->send(get_me())) << source;
    EXPECT_EQ(c->status(), 200) << source;
    return c;
  }

  TempDir dir;
  lexaro::testing::EnvVar config_env{"LEXARO_CONFIG_DIR", (dir / "config").string()};
  lexaro::testing::EnvVar projects_env{"LEXARO_PROJECTS_DIR", (dir / "projects").string()};
  std::shared_ptr<ServerShell> shell = std::make_shared<ServerShell>();
  lexaro::desktop::AppState state;
  lexaro::desktop::TaskPool pool{4};
  std::unique_ptr<Server> server;
};

TEST(ConnectionGroup, AnIPv6HostCountsByItsSlash64) {
  // The mapped form of an IPv4 address must give the same group as the plain one, or one machine
  // would be counted twice. The two 2001:db8:1:2 hosts differ only after the first 64 bits and
  // share a group; 2001:db8:1:3 differs within them and gets its own.
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_group(c.address), c.group) << c.address;
}

TEST_F(AttackTest, ConnectionsArePerAddressWithSlotsKeptForThisMachine) {
  ServerOptions o;
  // Of 12 slots 4 are reserved, which leaves 8 for other machines: 3 + 3 + 2 below fill them
  // exactly.
  o.max_connections = 12;
  o.local_reserved_connections = 4;
  o.connections_per_address = 3;
  // Long enough that the held connections, idle after their first answer, do not run out of time
  // while the test counts them.
  o.request_time = 60s;
  start(o);
  std::vector<std::unique_ptr<Conn>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(held("127.0.0.2"));
  // A fourth from the same address is closed unanswered; another address still gets in.
  auto extra = open("127.0.0.2");
  // The result of the send is ignored because the server may already have closed the connection;
  // the missing answer is what counts.
  extra->send(get_me());
  EXPECT_EQ(extra->status(), 0) << "a fourth connection from one address was served";
  for (int i = 0; i < 3; ++i) kept.push_back(held("127.0.0.3"));
  for (int i = 0; i < 2; ++i) kept.push_back(held("127.0.0.4"));
  // Other machines now hold the 8 slots they may take: the last 4 are this machine's.
  auto shut_out = open("127.0.0.5");
  shut_out->send(get_me());
  EXPECT_EQ(shut_out->status(), 0) << "a remote caller took a slot kept for this machine";
  for (int i = 0; i < 4; ++i) kept.push_back(held("127.0.0.1"));
  auto full = open("127.0.0.1");
  full->send(get_me());
  EXPECT_EQ(full->status(), 0) << "more connections than the server has slots";

  // A closed connection gives its slot back.
  kept.front()->close();
  // The server may notice the close a little later, hence the repeated tries. Each try closes its
  // own connection when the lambda returns, so a failed one does not use up the slot it is waiting
  // for.
  EXPECT_TRUE(wait_until(
      [&] {
        auto again = open("127.0.0.2");
        return again->send(get_me()) && again->status(2s) == 200;
      },
      30s));
}

// How a slow request ends: the server closed the connection before all of it was sent, or answered.
enum class End { closed_early, answered, neither };
// Lets a failed EXPECT_EQ print the outcome in words.
std::ostream& operator<<(std::ostream& os, End e) {
  return os << (e == End::closed_early ? "closed early" : e == End::answered ? "answered" : "neither");
}

// Sends `at_once`, then `rest` `step` bytes at a time, `every` apart.
End trickle(Conn& c, const std::string& at_once, const std::string& rest, std::size_t step,
            std::chrono::milliseconds every) {
  // An empty `at_once` passes: sending zero bytes returns 0, which equals the size.
  if (!c.send(at_once)) return End::closed_early;
  for (std::size_t at = 0; at < rest.size(); at += step) {
    // This check is also the pause between steps: it waits up to `every` for the server to end the
    // connection. If an answer is already waiting it returns at once, and the rest follows without
    // pauses.
    if (c.closed_by_server(every)) return End::closed_early;
    if (!c.send(std::string_view(rest).substr(at, step))) return End::closed_early;
  }
  // A connection that closes without an answer after the last piece was sent comes out as
  // `neither`, not as `closed_early`.
  return c.status(5s) != 0 ? End::answered : End::neither;
}

TEST_F(AttackTest, RequestsWithoutASessionHaveAWholeDeadline) {
  ServerOptions o;
  o.request_time = 1s;
  o.min_body_rate = 20 * 1024;
  start(o);
  struct Case {
    const char* what;
    const char* source;
    std::string request;
    std::size_t sent_at_once;
    std::size_t step;
    End want;
  };
  const std::string me = get_me();
  const std::string login = post("/api/login", R"({"password":")" + std::string(60, 'x') + R"("})");
  // The padding only makes the body long enough for the rate to matter; at 512 bytes per 100 ms it
  // arrives at about 5 KiB/s, a quarter of the rate set above.
  const std::string big =
      post("/api/invoke", R"({"cmd":"app_version","args":{"pad":")" + std::string(20 * 1024, 'x') + R"("}})");
  // Counts the head including its blank line. Used as `sent_at_once`, it delivers the head in one
  // go, so that only the body is slow.
  auto head_size = [](const std::string& r) { return r.find("\r\n\r\n") + 4; };
  // At 100 ms a step: the head takes about 1.5 s, the login body 3 s, the large body 4 s where its
  // 20 KiB at 20 KiB/s allow 2 s.
  const std::vector<Case> cases = {
      {"a head a few bytes at a time", "127.0.0.2", me, 0, 3, End::closed_early},
      {"a login body a few bytes at a time", "127.0.0.3", login, head_size(login), 3, End::closed_early},
      {"a local body slower than its length allows", "127.0.0.1", big, head_size(big), 512,
       End::closed_early},
      {"a local head a few bytes at a time", "127.0.0.1", me, 0, 3, End::answered},
  };
  std::vector<std::future<End>> ends;
  // The threads hold references to the connections. The pointers keep each Conn at its place when
  // the vector grows.
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& c : cases) {
    conns.push_back(open(c.source));
    // The cases run side by side, so the test takes about as long as its slowest case. std::ref is
    // needed because std::async would otherwise copy the connection, which cannot be copied.
    ends.push_back(std::async(std::launch::async, trickle, std::ref(*conns.back()),
                              c.request.substr(0, c.sent_at_once), c.request.substr(c.sent_at_once), c.step,
                              100ms));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ends[i].get(), cases[i].want) << cases[i].what;

  // Between requests: another machine's idle connection ends, this machine's stays.
  auto remote = held("127.0.0.2");
  auto local = held("127.0.0.1");
  // Waiting for the remote connection to end also leaves the local one idle past the same limit,
  // which the next request on it then checks.
  EXPECT_TRUE(remote->closed_by_server(10s)) << "an idle connection without a session was kept";
  EXPECT_TRUE(local->send(get_me()));
  EXPECT_EQ(local->status(), 200) << "this machine's idle connection was closed";
}

TEST(LoginQueue, ThisMachineFirstAndABoundedWait) {
  LoginQueue q(LoginQueue::Options{.max_waiting = 2});
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> running;
  // The first job blocks the queue until `release` is set. Waiting for `running` makes sure it has
  // left the waiting line, so it takes none of the two places the remote checks need.
  q.post_local([&, released] {
    running.set_value();
    released.wait();
    note("first");
  });
  running.get_future().wait();
  // The comma expression records the name and then returns the result of the check: false for a
  // wrong password, true for a right one.
  EXPECT_TRUE(q.post_remote("10.0.0.1", false, [&] { return note("remote 1"), false; }));
  EXPECT_TRUE(q.post_remote("10.0.0.2", false, [&] { return note("remote 2"), true; }));
  EXPECT_FALSE(q.post_remote("10.0.0.3", false, [&] { return note("refused"), false; }))
      << "the wait is bounded";
  // Accepted although both remote places are taken, and expected to run before the remote checks
  // that were posted earlier.
  q.post_local([&] { note("local"); });
  release.set_value();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "local", "remote 1", "remote 2"}));
  // This check captures nothing, as it may still run while the test's locals are destroyed: the
  // queue was declared first and so goes last.
  EXPECT_TRUE(q.post_remote("10.0.0.3", false, [] { return false; })) << "room again once the checks ran";
}

// The user's next login, sent as soon as the first is answered, already counts as a known one,
// past a queue full of strangers.
TEST(LoginQueue, ALoginIsAnsweredOnceItsAddressIsKnown) {
  LoginQueue q(LoginQueue::Options{.max_waiting = 1, .pause_first = {}});
  std::promise<std::pair<bool, bool>> next;
  ASSERT_TRUE(q.post_remote(
      "10.0.0.9", false, [] { return true; },
      [&](bool ok) {
        // The stranger takes the only waiting place. The second login passes `false` for a live
        // session, so it can be accepted only because its address is already known when this
        // callback runs.
        const bool stranger = q.post_remote("10.0.1.1", false, [] { return false; });
        next.set_value({ok, stranger && q.post_remote("10.0.0.9", false, [] { return true; })});
      }));
  auto answered = next.get_future();
  // A bounded wait turns a callback that never comes into a failure instead of a hang.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [ok, taken] = answered.get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(taken) << "the answered user was still a stranger to the queue";
}

TEST(LoginQueue, OneWaitingCheckPerAddressAndKnownUsersFirst) {
  LoginQueue q(LoginQueue::Options{.max_waiting = 2, .max_trusted_waiting = 2});
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  // Runs the queue's checks up to `n` in all, the local job holding it meanwhile.
  const auto hold = [&] {
    // The promise goes back to the caller, who sets it to let the queue go on. The job keeps its
    // own copy of the shared future.
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> running;
    q.post_local([&, released = release->get_future().share()] {
      running.set_value();
      released.wait();
    });
    // Returning only once the job runs ensures that checks posted afterwards really wait and are
    // ordered by the queue.
    running.get_future().wait();
    return release;
  };
  // `n` is a running total, since `order` is not cleared between rounds and the holding jobs
  // record nothing: 3, then 3 + 3 = 6, then 6 + 2 = 8.
  const auto ran = [&](std::size_t n) {
    return wait_until([&] {
      std::lock_guard lock(mu);
      return order.size() == n;
    });
  };

  auto release = hold();
  EXPECT_TRUE(q.post_remote("2001:db8:1:2::/64", false, [&] { return note("v6"), false; }));
  // Only one of the two places is taken here, so the refusal comes from the address and not from a
  // full queue.
  EXPECT_FALSE(q.post_remote("2001:db8:1:2::/64", false, [&] { return note("v6 again"), false; }))
      << "a second waiting check from one address";
  EXPECT_TRUE(q.post_remote("10.0.0.1", false, [&] { return note("user"), true; }));
  EXPECT_FALSE(q.post_remote("10.0.0.2", false, [&] { return note("full"), false; }));
  // The second argument marks a live session. Such a check has its own room and runs before the
  // strangers already waiting.
  EXPECT_TRUE(q.post_remote("10.0.0.3", true, [&] { return note("session"), false; }))
      << "a live session is not kept out by a full queue";
  release->set_value();
  ASSERT_TRUE(ran(3));
  EXPECT_EQ(order, (std::vector<std::string>{"session", "v6", "user"}));

  // 10.0.0.1 logged in: later it goes first, past a queue full of strangers.
  release = hold();
  EXPECT_TRUE(q.post_remote("10.0.1.1", false, [&] { return note("stranger 1"), false; }));
  EXPECT_TRUE(q.post_remote("10.0.1.2", false, [&] { return note("stranger 2"), false; }));
  // Passed as `false`, so it is the successful check of the first round that lets this one in.
  EXPECT_TRUE(q.post_remote("10.0.0.1", false, [&] { return note("user again"), true; }));
  release->set_value();
  ASSERT_TRUE(ran(6));
  EXPECT_EQ(order.at(3), "user again");

  // A new password: nobody is known any more.
  q.forget_logins();
  release = hold();
  EXPECT_TRUE(q.post_remote("10.0.1.1", false, [&] { return note("stranger 3"), false; }));
  EXPECT_TRUE(q.post_remote("10.0.1.2", false, [&] { return note("stranger 4"), false; }));
  // The same call as in the round before is now refused, because the two strangers fill the queue
  // and the address no longer counts as known.
  EXPECT_FALSE(q.post_remote("10.0.0.1", false, [&] { return note("forgotten"), false; }));
  release->set_value();
  ASSERT_TRUE(ran(8));
}

TEST(GlobalLoginPause, DoublesPerFailureUpToItsCapAndEnds) {
  // The times are handed in, so the test steps through more than a minute without sleeping.
  const auto t0 = Clock::time_point{} + 1h;
  GlobalLoginPause p(50ms, 500ms, 60s);
  EXPECT_EQ(p.pause(t0), 0ms);
  std::vector<std::chrono::milliseconds> after;
  for (int i = 0; i < 6; ++i) {
    p.failed(t0);
    after.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p.pause(t0)));
  }
  // Each failure doubles the pause until the cap: the fifth would give 800 ms and is cut to 500.
  EXPECT_EQ(after, (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms, 500ms, 500ms}));
  // Exactly 60 s after the last failure already counts as quiet, and the next failure starts again
  // at 50 ms, not at the cap.
  EXPECT_EQ(p.pause(t0 + 60s), 0ms) << "a quiet minute ends it";
  p.failed(t0 + 61s);
  EXPECT_EQ(p.pause(t0 + 61s), 50ms) << "and starts it afresh";
  p.succeeded();
  EXPECT_EQ(p.pause(t0 + 61s), 0ms);
}

TEST_F(AttackTest, AFloodOfWrongLoginsIsRefusedAtOnceAndARealOneGetsThrough) {
  ServerOptions o;
  o.login_queue = 4;
  start(o);
  {
    auto local = open("127.0.0.1");
    local->send(post("/api/password", R"({"password":"Geheimnis1"})"));
    ASSERT_EQ(local->status(60s), 200);
  }
  constexpr int flood = 40;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < flood; ++i) conns.push_back(open("127.0.1." + std::to_string(i + 1)));
  const std::string wrong = post("/api/login", R"({"password":"Wrong-guess1"})", true);
  // All connections are open before the first request goes out, so the logins arrive as one burst.
  for (auto& c : conns) c->send(wrong);
  // `other` also takes in a status of 0, a connection closed or left without an answer, so the
  // check for zero below demands a proper reply for each login.
  int unauthorized = 0, busy = 0, other = 0;
  for (auto& c : conns) {
    const int s = c->status(120s);
    (s == 401 ? unauthorized : s == 429 ? busy : other)++;
    if (s == 429) {
      EXPECT_GE(c->retry_after(), 1);
    }
  }
  EXPECT_EQ(other, 0);
  // More than the 4 waiting places may be checked, as places free up while the burst arrives. With
  // `other` at 0 the two limits say the same: at most 12 checked means at least 28 refused.
  EXPECT_LE(unauthorized, 12) << "every wrong login waited for its check";
  EXPECT_GE(busy, flood - 12);

  // The real login, trying again after each refusal as the page does.
  int status = 0;
  // This address has not logged in before, so it competes as a stranger and may be refused several
  // times. It waits as long as the server asks before each new try.
  for (int tries = 0; tries < 30 && status != 200; ++tries) {
    auto c = open("127.0.0.9");
    c->send(post("/api/login", R"({"password":"Geheimnis1"})", true));
    status = c->status(60s);
    if (status == 429) std::this_thread::sleep_for(std::chrono::seconds(c->retry_after()));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(AttackTest, AFloodFromManyAddressesDoesNotKeepAKnownUserOut) {
  ServerOptions o;
  o.login_queue = 4;
  start(o);
  const std::string password = R"({"password":"Geheimnis1"})";
  {
    auto local = open("127.0.0.1");
    local->send(post("/api/password", password));
    ASSERT_EQ(local->status(60s), 200);
  }
  // The user logged in from 127.0.0.9 before.
  std::string token;
  {
    auto c = open("127.0.0.9");
    // This login serves both cases below: it makes the address known and yields the session
    // cookie.
    c->send(post("/api/login", password, true));
    ASSERT_EQ(c->status(60s), 200);
    const auto at = c->head().find("lexaro_session=");
    ASSERT_NE(at, std::string::npos) << c->head();
    // Skips the 15 characters of "lexaro_session=" and takes the 64 of the token.
    token = c->head().substr(at + 15, 64);
  }

  // 16 threads send wrong logins from ever new addresses 127.1.x.y, as fast as they are answered.
  std::atomic<bool> stop{false};
  std::atomic<int> unauthorized{0}, busy{0}, other{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 16; ++t)
    flood.emplace_back([&, t] {
      const std::string wrong = post("/api/login", R"({"password":"Wrong-guess1"})", true);
      for (int n = 0; !stop; ++n) {
        Conn c("127.1." + std::to_string(t * 16 + n / 250 % 16) + "." + std::to_string(n % 250 + 1),
               server->port());
        if (!c.send(wrong)) continue;
        const int s = c.status(60s);
        (s == 401 ? unauthorized : s == 429 ? busy : other)++;
      }
    });
  // The real logins start only after refusals have been seen, so they meet a queue under load.
  ASSERT_TRUE(wait_until([&] { return busy > 16; }, 60s)) << "the flood never filled the queue";

  struct Login {
    const char* what;
    const char* source;
    bool cookie;
  };
  // Each case has just one advantage: a known address without a cookie, or a cookie from an
  // address that has not logged in.
  const Login logins[] = {
      {"from the address that logged in before", "127.0.0.9", false},
      {"with a live session cookie from a new address", "127.0.0.10", true},
  };
  for (const Login& l : logins) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = open(l.source);
    std::string request = post("/api/login", password, true);
    // The cookie goes in right after the request line as the first header, which leaves the body
    // and its Content-Length as they were.
    if (l.cookie) request.insert(request.find("\r\n") + 2, "Cookie: lexaro_session=" + token + "\r\n");
    c->send(request);
    // There is one try and no retry, unlike the test above: a 429 here is a failure.
    EXPECT_EQ(c->status(30s), 200) << l.what;
    std::printf("login %s: %.0f ms\n", l.what,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  // The threads use this function's counters and `stop` by reference, so they must end before it
  // returns. After the joins the counts are final.
  for (auto& t : flood) t.join();
  std::printf("flood: %d answered 401, %d answered 429, %d other\n", unauthorized.load(), busy.load(),
              other.load());
  EXPECT_EQ(other, 0);
}

}  // namespace
