// The Ollama client against a fake HTTP server on 127.0.0.1 that records every request, and its
// commands through the dispatcher and through lexaro-server.
#include "core/ollama.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace core = lexaro::core;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// HTTP/1.1, one request per connection, replies chosen by the request's target.
class FakeHttp {
 public:
  struct Reply {
    // The defaults let a route be written as {200, body}, with header lines and a delay added only
    // where a case needs them.
    Reply(int s = 200, std::string b = {}, std::vector<std::string> h = {}, std::chrono::milliseconds d = {})
        : status(s), body(std::move(b)), headers(std::move(h)), delay(d) {}
    int status;
    std::string body;
    // Complete "Name: value" lines without a line end; handle() adds the "\r\n".
    std::vector<std::string> headers;
    // Waited out before the first byte of the reply is sent, so a client whose time limit is
    // shorter sees no answer at all.
    std::chrono::milliseconds delay;
  };
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads it
  // back. The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the backlog until serve() accepts it.
  FakeHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake server socket");
    // Written before the thread starts and not changed afterwards, so port can be read without the
    // mutex.
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, the notify ends a reply delay that is still running,
  // and the descriptor is closed only after the join because serve() uses it until it returns.
  ~FakeHttp() {
    {
      // Taking the mutex here keeps handle() from testing stop_ just before the change and then
      // sleeping through the notification.
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A second call for the same target replaces the reply, which lets a test walk through a table
  // of cases on one address. The target is matched as a whole, and one without a route gets the
  // 404 from handle().
  void route(const std::string& target, Reply r) {
    std::lock_guard g(mu_);
    replies_[target] = std::move(r);
  }
  // Returns a copy, so a test can index it freely while the server thread goes on appending.
  std::vector<Request> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

  std::uint16_t port = 0;

 private:
  // Connections are handled one after another on this single thread, so a delayed reply holds up
  // the requests behind it.
  void serve() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is how often an idle loop wakes to look at stop_; without it the
      // destructor's join would wait for a connection that may not come.
      const int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard g(mu_);
        if (stop_) return;
      }
      if (ready <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Reads the head, then the body that Content-Length announces, records the request, and sends
  // the chosen reply. It returns without answering if the client goes away before the head is
  // complete or the server is being stopped.
  void handle(int c) {
    // Five seconds for each recv(), not for the whole request. A client that falls silent makes
    // recv() fail instead of holding the thread and the destructor's join.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    // The search covers everything received so far, so a blank line split between two reads is
    // still found.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    const std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // Takes what lies between the first and the last space. In "GET /api/tags HTTP/1.1" these are
    // at 3 and 13, so 13 - 3 - 1 = 9 characters give "/api/tags".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // line_end points at the "\r\n" in front of the next header line, hence the + 2 below. The
    // head was cut before its final "\r\n", so the last line finds no further one, takes the rest
    // of the text and ends the loop.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? next : next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lexaro::testing::lower(line.substr(0, colon));
        req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      line_end = next;
    }
    // Without Content-Length, as in a plain GET, nothing more is read for the body.
    const std::size_t length =
        req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // One recv() can return the head together with part of the body, so the bytes after the blank
    // line are kept and the loop below fetches only what is lacking.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A client that closes early leaves a short body, and the request is still recorded with
      // what arrived.
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply{404, "404 page not found", {}, 0ms};
    {
      // A unique_lock because wait_for() has to release the mutex while it sleeps; route() and
      // requests() stay usable during a delay.
      std::unique_lock g(mu_);
      // Recorded before the delay and the reply. A client that has its answer therefore finds its
      // own request last in requests(), and one that gave up waiting is recorded too.
      requests_.push_back(req);
      // Copied out of the map, so the reply can be sent after the lock is gone even if route()
      // replaces the entry meanwhile.
      if (auto it = replies_.find(req.target); it != replies_.end()) reply = it->second;
      // With no delay this returns at once, and true only when the server is stopping. With a
      // delay of 3000 ms it sleeps that long unless the destructor wakes it.
      if (cv_.wait_for(g, reply.delay, [this] { return stop_; })) return;
    }
    // The reason phrase is deliberately not a standard one. Tests that expect "404 Not Found"
    // thereby show that the client derives the words from the status number and not from this
    // line.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " Whatever\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const std::string& h : reply.headers) out += h + "\r\n";
    out += "\r\n" + reply.body;
    std::string_view rest(out);
    while (!rest.empty()) {
      // A client that has timed out may have closed its end already. MSG_NOSIGNAL turns that into
      // an error return; otherwise SIGPIPE would end the whole test process.
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      // send() may accept only part of a large reply, so the loop continues with the remainder.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::thread thread_;
  // Guards stop_, replies_ and requests_, which the test thread and the server thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 yields a number that is free at this moment. The socket is closed without a
  // call to listen(), and the number stays readable in the address that getsockname() filled in.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  // Checked after the close, so the descriptor is released on the failing path as well.
  if (!bound) throw std::runtime_error("closed port socket");
  return ntohs(a.sin_port);
}

// Goes through ollama_state_set() like a real configuration change. The empty default model is
// replaced there, which is why tests that name no model expect "qwen2.5:1.5b".
std::shared_ptr<core::OllamaState> state_for(const std::string& host, const std::string& model = "") {
  auto s = std::make_shared<core::OllamaState>();
  core::ollama_state_set(*s, host, model);
  return s;
}

// Surrounding white space, U+3000 included, and trailing slashes are dropped, and port 11434 is
// filled in when none is given. Without brackets the text after the first colon is taken as the
// port: "2001:db8::1" splits into "2001" and "db8::1", which explains the odd port texts in the
// last errors.
TEST(OllamaBaseUrl, TurnsHostTextIntoABaseAddressOrRefusesIt) {
  struct Case {
    const char* host;
    const char* want;  // the address, or "!" followed by the error text
  } cases[] = {
      {"localhost", "http://localhost:11434"},
      {"localhost:8080/", "http://localhost:8080"},
      {"  https://127.0.0.1:11434  ", "https://127.0.0.1:11434"},
      {"[::1]", "http://[::1]:11434"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]:08080///", "http://[::1]:8080"},
      {"192.168.1.20:65535", "http://192.168.1.20:65535"},
      // A colon without a port keeps the default port instead of an empty one.
      {"localhost:", "http://localhost:11434"},
      {"http://[::1]:", "http://[::1]:11434"},
      // Host names are not examined here.
      {":8080", "http://:8080"},
      {"a b", "http://a b:11434"},
      {"", "!No Ollama server configured"},
      {" \t\u3000", "!No Ollama server configured"},
      {"///", "!No Ollama server configured"},
      {"HTTP://localhost", "!unsupported scheme HTTP — use http(s)"},
      {"ftp://localhost", "!unsupported scheme ftp — use http(s)"},
      {"://localhost", "!unsupported scheme  — use http(s)"},
      {"localhost/api", "!Enter host and port only, e.g. 192.168.1.20:11434"},
      {"localhost?x=1", "!Enter host and port only, e.g. 192.168.1.20:11434"},
      {"https://localhost:8080#top", "!Enter host and port only, e.g. 192.168.1.20:11434"},
      {"localhost:0", "!invalid port 0"},
      {"localhost:65536", "!invalid port 65536"},
      {"localhost:99999999999", "!invalid port 99999999999"},
      {"localhost:http", "!invalid port http"},
      {"localhost:-1", "!invalid port -1"},
      // Unbracketed IPv6 addresses have no readable port.
      {"::1", "!invalid port :1"},
      {"fe80::1:8080", "!invalid port :1:8080"},
      {"2001:db8::1", "!invalid port db8::1"},
  };
  for (const auto& c : cases) {
    const lexaro::Result<std::string> r = core::ollama_base_url(c.host);
    // Folding both outcomes into one string lets a single comparison also catch an error where an
    // address was expected, and print it.
    const std::string got = r ? *r : "!" + r.error();
    EXPECT_EQ(got, c.want) << "host '" << c.host << "'";
  }
}

// The host is kept exactly as given, spaces included, since cleaning happens when the address is
// built. A model that is blank, missing or not a string becomes the default, while an unusable
// host becomes empty.
TEST(OllamaState, LoadsFromSettingsAndStoresWhatItIsGiven) {
  struct Case {
    const char* settings;
    const char* host;
    const char* model;
  } cases[] = {
      {R"({"ollama":{"host":" http://h:1 ","model":" llama3 "}})", " http://h:1 ", " llama3 "},
      {R"({"ollama":{"host":"h","model":"  "}})", "h", "qwen2.5:1.5b"},
      {R"({"ollama":{"host":5,"model":null}})", "", "qwen2.5:1.5b"},
      {R"({"ollama":"h"})", "", "qwen2.5:1.5b"},
      {R"({"theme":"dark"})", "", "qwen2.5:1.5b"},
      {R"([1,2])", "", "qwen2.5:1.5b"},
  };
  for (const auto& c : cases) {
    auto state = core::ollama_state_load(*json::parse(c.settings));
    const core::OllamaConfig got = core::ollama_state_snapshot(*state);
    EXPECT_EQ(got.host, c.host) << c.settings;
    EXPECT_EQ(got.model, c.model) << c.settings;
  }

  TempDir dir;
  // Has to be set before ollama_state_load() is called without arguments, as that call is expected
  // to find settings.json in this directory.
  lexaro::testing::EnvVar config("LEXARO_CONFIG_DIR", dir.path().string());
  write_text(dir / "settings.json", R"({"ollama":{"host":"studio:11434","model":"mistral"}})");
  const core::OllamaConfig loaded = core::ollama_state_snapshot(*core::ollama_state_load());
  EXPECT_EQ(loaded.host, "studio:11434");
  EXPECT_EQ(loaded.model, "mistral");

  auto state = state_for("x");
  core::ollama_state_set(*state, "  localhost  ", " \t");
  EXPECT_EQ(core::ollama_state_snapshot(*state).host, "  localhost  ");
  EXPECT_EQ(core::ollama_state_snapshot(*state).model, "qwen2.5:1.5b");
  // An empty host overwrites the earlier one instead of leaving it in place.
  core::ollama_state_set(*state, "", " m ");
  EXPECT_EQ(core::ollama_state_snapshot(*state).host, "");
  EXPECT_EQ(core::ollama_state_snapshot(*state).model, " m ");
}

// GoogleTest builds a new fixture for each test, so the request log and routes start empty every
// time.
class OllamaClient : public ::testing::Test {
 protected:
  FakeHttp http;
  // Must stay below http: members are initialized in order of declaration, and this one needs the
  // server's port.
  std::shared_ptr<core::OllamaState> state = state_for(http.base());
  // Short limits only where a test waits for them; the others leave room for a loaded machine.
  core::OllamaTimeouts quick{800ms, 800ms};
  core::OllamaTimeouts patient{20s, 20s};
};

// Names keep the server's order and duplicates, and entries without a text "name" are skipped. The
// comparison is exact: "llama3" does not match "llama3:latest", and capital letters count.
TEST_F(OllamaClient, StatusListsTheServersModelsAndMatchesTheModelExactly) {
  http.route("/api/tags",
             {200, R"({"models":[{"name":"llama3:latest","size":1},{"name":"qwen2.5:1.5b"},)"
                   R"({"model":"nameless"},5,{"name":7},{"name":"qwen2.5:1.5b"}],"extra":true})"});
  struct Case {
    const char* model;
    bool available;
  } cases[] = {{"qwen2.5:1.5b", true}, {"llama3", false}, {"llama3:latest", true}, {"Qwen2.5:1.5b", false}};
  for (const auto& c : cases) {
    // The host is given with spaces and a slash around it, so every pass also checks that base_url
    // comes back cleaned.
    core::ollama_state_set(*state, "  " + http.base() + "/ ", c.model);
    const core::OllamaStatus s = core::query_ollama_status(*state, patient);
    EXPECT_TRUE(s.reachable) << c.model;
    EXPECT_EQ(s.base_url, http.base());
    EXPECT_EQ(s.model, c.model);
    EXPECT_THAT(s.models, ::testing::ElementsAre("llama3:latest", "qwen2.5:1.5b", "qwen2.5:1.5b"));
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.model_available, c.available) << c.model;
  }
  const auto reqs = http.requests();
  // Four cases and four requests: a status query costs exactly one GET.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/tags");
  EXPECT_EQ(reqs[0].body, "");
}

// A failure arrives as reachable == false with an error text. Valid JSON of an unexpected shape is
// no failure: the server counts as reachable with an empty model list.
TEST_F(OllamaClient, StatusReportsEveryFailureInsideTheStatus) {
  // The "too long" body has 10 * 1024 * 1024 + 1 = 10485761 bytes, one more than the limit named
  // in the expected error.
  struct Case {
    std::string name;
    FakeHttp::Reply reply;
    bool reachable;
    std::string error;  // a part of the error text; empty when reachable
    std::vector<std::string> models;
  } cases[] = {
      {"not json", {200, "<html>not json</html>"}, false, "parse error", {}},
      {"404", {404, R"({"error":"not here"})"}, false, "http status: 404", {}},
      {"503", {503, ""}, false, "http status: 503", {}},
      {"no models member", {200, R"({"other":[{"name":"a"}]})"}, true, "", {}},
      {"models not an array", {200, R"({"models":{"name":"a"}})"}, true, "", {}},
      {"another shape", {200, R"(["a"])"}, true, "", {}},
      {"redirect followed", {302, "", {"Location: /moved/tags"}}, true, "", {"moved"}},
      {"too long", {200, std::string(10 * 1024 * 1024 + 1, ' ')}, false, "longer than 10485760 bytes", {}},
      // Last: the fake server answers nothing else while it waits.
      {"slow", {200, R"({"models":[]})", {}, 3000ms}, false, "timed out", {}},
  };
  // The redirect case reaches this route through its relative Location. Finding the name "moved"
  // proves that the GET was followed.
  http.route("/moved/tags", {200, R"({"models":[{"name":"moved"}]})"});
  for (const auto& c : cases) {
    http.route("/api/tags", c.reply);
    const core::OllamaStatus s = core::query_ollama_status(*state, c.reply.delay > 0ms ? quick : patient);
    EXPECT_EQ(s.reachable, c.reachable) << c.name;
    EXPECT_EQ(s.base_url, http.base()) << c.name;
    EXPECT_EQ(s.models, c.models) << c.name;
    EXPECT_EQ(s.model_available, false) << c.name;
    if (c.reachable)
      EXPECT_EQ(s.error, std::nullopt) << c.name;
    else
      EXPECT_THAT(s.error.value_or("<none>"), HasSubstr(c.error)) << c.name;
  }

  // Nothing is left of this host after trimming, so it counts as not configured. The model is
  // still reported.
  core::ollama_state_set(*state, " / ", "m");
  core::OllamaStatus none = core::query_ollama_status(*state, quick);
  EXPECT_FALSE(none.reachable);
  EXPECT_EQ(none.base_url, "");
  EXPECT_EQ(none.error, "No Ollama server configured");
  EXPECT_EQ(none.model, "m");

  // A refused connection differs from a missing host: the address itself was valid, so base_url is
  // filled in.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  core::ollama_state_set(*state, refused, "m");
  core::OllamaStatus down = core::query_ollama_status(*state, patient);
  EXPECT_FALSE(down.reachable);
  EXPECT_EQ(down.base_url, refused);
  EXPECT_THAT(down.error.value_or(""), HasSubstr("connect")) << down.error.value_or("");
}

// The requested length is held within 1 to 4096: 0 is sent as 1 and 5000 as 4096. 4294967295, the
// largest 32-bit value, would show up a conversion to a signed type. The body is compared byte for
// byte, so key order and the form 0.0 matter too.
TEST_F(OllamaClient, GenerateSendsCompactJsonWithTheClampedLength) {
  http.route("/api/generate", {200, R"({"response":"ok"})"});
  const std::uint32_t lengths[][2] = {{0, 1},       {1, 1},       {400, 400},
                                      {4096, 4096}, {5000, 4096}, {4294967295u, 4096}};
  for (const auto& [asked, sent] : lengths) {
    ASSERT_EQ(core::ollama_generate(*state, "say \"hi\"\n\tnow é", asked, patient).value(), "ok");
    const FakeHttp::Request r = http.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/generate");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // In this raw string \n and \t are a backslash and a letter, while the prompt passed in above
    // holds the real control characters. The match shows that they are escaped and that é is sent
    // as it is.
    EXPECT_EQ(r.body, R"({"model":"qwen2.5:1.5b","options":{"num_predict":)" + std::to_string(sent) +
                          R"(,"temperature":0.0},"prompt":"say \"hi\"\n\tnow é","stream":false})")
        << asked;
  }
}

// A 200 reply without a text "response" is an empty answer and not an error. Other statuses give
// an error with the address, the status and the trimmed body.
TEST_F(OllamaClient, GenerateReadsTheResponseOrNamesTheFailure) {
  const std::string base = http.base();
  http.route("/elsewhere", {200, R"({"response":"followed"})"});
  struct Case {
    std::string name;
    FakeHttp::Reply reply;
    std::string want;  // the answer, or "!" and the error text (or "~" and a part of it)
  } cases[] = {
      {"trimmed", {200, "{\"response\":\"  \\n Two sentences.\\n \"}"}, "Two sentences."},
      {"no response", {200, R"({"done":true})"}, ""},
      {"response not text", {200, R"({"response":5})"}, ""},
      {"404",
       {404, "{\"error\":\"model 'x' not found\"}\n"},
       "!Ollama at " + base + " returned 404 Not Found: {\"error\":\"model 'x' not found\"}"},
      {"unknown status", {599, " busy "}, "!Ollama at " + base + " returned 599 <unknown status code>: busy"},
      {"redirect not followed",
       {307, "moved", {"Location: /elsewhere"}},
       "!Ollama at " + base + " returned 307 Temporary Redirect: moved"},
      {"not json", {200, "nope"}, "~parse error"},
      {"slow", {200, R"({"response":"late"})", {}, 3000ms}, "~Ollama at " + base + ": Operation timed out"},
  };
  for (const auto& c : cases) {
    http.route("/api/generate", c.reply);
    const lexaro::Result<std::string> r =
        core::ollama_generate(*state, "p", 10, c.reply.delay > 0ms ? quick : patient);
    // Where an error is expected, a successful answer is prefixed with "answer ", so it cannot
    // pass for the error text and is visible in the failure message.
    if (c.want.starts_with('!'))
      EXPECT_EQ(r ? "answer " + *r : r.error(), c.want.substr(1)) << c.name;
    else if (c.want.starts_with('~'))
      EXPECT_THAT(r ? "answer " + *r : r.error(), HasSubstr(c.want.substr(1))) << c.name;
    else
      EXPECT_EQ(r ? *r : "error " + r.error(), c.want) << c.name;
  }
  // A 307 asks for the same POST at the new address. The route exists and would have answered, so
  // its absence from the log shows that the client did not go there.
  for (const auto& r : http.requests()) EXPECT_NE(r.target, "/elsewhere") << "a POST was redirected";

  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  core::ollama_state_set(*state, refused, "");
  const auto down = core::ollama_generate(*state, "p", 10, patient);
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error(), StartsWith("Ollama at " + refused + ": "));

  // This host passes ollama_base_url(), which does not examine names, so the error comes only when
  // the full request address is used.
  core::ollama_state_set(*state, "a b", "");
  const auto unusable = core::ollama_generate(*state, "p", 10, quick);
  ASSERT_FALSE(unusable.ok());
  EXPECT_THAT(unusable.error(), StartsWith("invalid address http://a b:11434/api/generate: "));
}

// The text is trimmed and placed after fixed instructions that name the answer's language, and the
// length asked for is 400. Locales match exactly: "DE", "de-CH" and "de " all fall back to
// English.
TEST_F(OllamaClient, SummaryAsksInTheLocalesLanguage) {
  http.route("/api/generate", {200, R"({"response":"Kurz."})"});
  ASSERT_EQ(core::ollama_summarize(*state, " \n Hallo Welt.\t", "de", patient).value(), "Kurz.");
  const std::string expected_prompt =
      "Summarize the following transcript in 2-4 sentences. Respond only in German, regardless of what "
      "language "
      "the transcript itself is written in. Respond with the summary only — no preamble, no title, no "
      "quotation "
      "marks.\n\nHallo Welt.";
  // Built with the JSON writer so that the prompt's line breaks and dash are escaped by the same
  // rules. The keys must be written in the order the client sends them, because the texts are
  // compared whole.
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("model").string("qwen2.5:1.5b");
  w.key("options").begin_object().key("num_predict").uint64(400).key("temperature").f64(0.0).end_object();
  w.key("prompt").string(expected_prompt);
  w.key("stream").boolean(false);
  w.end_object();
  EXPECT_EQ(http.requests().back().body, body);

  const std::pair<const char*, const char*> locales[] = {
      {"es", "Spanish"}, {"fr", "French"},  {"it", "Italian"},    {"nl", "Dutch"}, {"pt", "Portuguese"},
      {"en", "English"}, {"DE", "English"}, {"de-CH", "English"}, {"", "English"}, {"de ", "English"},
  };
  for (const auto& [locale, language] : locales) {
    ASSERT_TRUE(core::ollama_summarize(*state, "t", locale, patient).ok()) << locale;
    const auto prompt = json::parse(http.requests().back().body)->at("prompt").get<std::string>();
    // The comma closes the language name, so a longer name beginning the same way would not match.
    EXPECT_THAT(prompt, HasSubstr(std::string("Respond only in ") + language + ",")) << "'" << locale << "'";
  }

  // An unchanged count shows that blank text is refused before any request goes out.
  const std::size_t sent = http.requests().size();
  const auto blank = core::ollama_summarize(*state, " \n\t\u3000", "de", quick);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Nothing to summarize yet");
  EXPECT_EQ(http.requests().size(), sent) << "a blank transcript was sent";

  core::ollama_state_set(*state, "", "");
  EXPECT_EQ(core::ollama_summarize(*state, "t", "de", quick).error(), "No Ollama server configured");
}

// ---- the commands

class OllamaCommands : public ::testing::Test {
 protected:
  // Runs one command and waits for its reply, turning the outcome into a string: the value's JSON,
  // "error: " and the message, or "not handled" if the dispatcher does not take the command.
  std::string call(desktop::AppState* on, const std::string& name, const std::string& args) {
    desktop::Call c;
    c.name = name;
    c.args = *json::parse(args);
    // Held by shared_ptr because the reply may come from another thread. The callback then owns a
    // share of the promise and stays copyable, which it would not be with the promise itself
    // inside.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answered = promise->get_future();
    c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    // Returning here is necessary when the command is refused: no reply would come, and get()
    // below would block.
    if (!desktop::invoke_handler({nullptr, on, &pool}, std::move(c))) return "not handled";
    const desktop::Answer a = answered.get();
    return a.ok ? a.value_json : "error: " + a.error;
  }

  FakeHttp http;
  desktop::TaskPool pool{4};
  // Starts with a state whose host is empty; the tests set the server through a command.
  desktop::AppState app = [] {
    desktop::AppState s;
    s.ollama = state_for("");
    return s;
  }();
};

// The successful calls come first because the table further down replaces the stored host and
// model.
TEST_F(OllamaCommands, ThroughTheDispatcher) {
  http.route("/api/tags", {200, R"({"models":[{"name":"qwen2.5:1.5b"},{"name":"llama3"}]})"});
  http.route("/api/generate", {200, R"({"response":" Résumé. "})"});
  // Dumped to a quoted JSON string so that it can be spliced into the arguments as it is. The
  // added spaces must survive in the stored host but not in baseUrl.
  const std::string host_json = json::dump(json::Value(" " + http.base() + " "));
  const std::string reachable = R"({"reachable":true,"baseUrl":")" + http.base() +
                                R"(","model":"qwen2.5:1.5b","models":["qwen2.5:1.5b","llama3"],"error":null,)"
                                R"("modelAvailable":true})";
  // Setting the configuration answers with a full status of the new server, the same text that
  // ollama_status gives next.
  EXPECT_EQ(call(&app, "ollama_set_config", R"({"host":)" + host_json + R"(,"model":"  "})"), reachable);
  EXPECT_EQ(call(&app, "ollama_status", "{}"), reachable);
  EXPECT_EQ(core::ollama_state_snapshot(*app.ollama).host, " " + http.base() + " ");
  // The unknown "extra" key is ignored. The quotes in the expected text are there because the
  // value is returned as JSON.
  EXPECT_EQ(call(&app, "summarize_transcript", R"({"text":"Bonjour.","locale":"fr","extra":1})"),
            "\"Résumé.\"");
  EXPECT_EQ(call(&app, "summarize_transcript", R"({"text":" \n ","locale":"fr"})"),
            "error: Nothing to summarize yet");

  const std::string ia = "error: invalid args ";
  // The second row uses R"x( because its text contains http(s)", whose )" would end a plain raw
  // string. The last row shows that command names are case-sensitive.
  struct Case {
    const char* name;
    const char* args;
    std::string want;
  } cases[] = {
      {"ollama_set_config", R"({"host":"","model":"m"})",
       R"({"reachable":false,"baseUrl":"","model":"m","models":[],"error":"No Ollama server configured",)"
       R"("modelAvailable":false})"},
      {"ollama_set_config", R"({"host":"HTTP://x","model":"m"})",
       R"x({"reachable":false,"baseUrl":"","model":"m","models":[],"error":"unsupported scheme HTTP — use http(s)",)x"
       R"("modelAvailable":false})"},
      {"ollama_set_config", R"({"model":"m"})",
       ia + "`host` for command `ollama_set_config`: command ollama_set_config missing required key host"},
      {"ollama_set_config", R"({"host":"h","model":null})",
       ia + "`model` for command `ollama_set_config`: invalid type: null, expected a string"},
      {"summarize_transcript", R"({"text":"t"})",
       ia + "`locale` for command `summarize_transcript`: command summarize_transcript missing required key "
            "locale"},
      {"summarize_transcript", R"({"text":5,"locale":"de"})",
       ia + "`text` for command `summarize_transcript`: invalid type: integer `5`, expected a string"},
      {"Ollama_status", "{}", "not handled"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(&app, c.name, c.args), c.want) << c.name << " " << c.args;

  // Without the registered state; the JSON arguments are taken first.
  desktop::AppState bare;
  const std::string unmanaged =
      "error: state not managed for field `state` on command `ollama_status`. You "
      "must call `.manage()` before using this command";
  EXPECT_EQ(call(&bare, "ollama_status", "{}"), unmanaged);
  EXPECT_THAT(call(&bare, "ollama_set_config", R"({"host":"h","model":"m"})"),
              HasSubstr("state not managed for field `state` on command `ollama_set_config`"));
  EXPECT_THAT(call(&bare, "ollama_set_config", R"({"model":"m"})"), HasSubstr("missing required key host"));
}

// Follows a setting from the file through the separate process to the fake server and back, then
// changes it while the process runs.
TEST(OllamaServerProcess, RegistersTheSettingsStateAndAnswersOverHttp) {
  FakeHttp http;
  http.route("/api/tags", {200, R"({"models":[{"name":"mistral"}]})"});
  http.route("/api/generate", {200, R"({"response":"Short."})"});
  TempDir dir;
  const std::filesystem::path config = dir / "config";
  std::filesystem::create_directories(config);
  // Written before the process is started, since the first status is expected to reflect it.
  write_text(config / "settings.json",
             R"({"ollama":{"host":")" + http.base() + R"(","model":"mistral"},"theme":"dark"})");
  // Declared after http and dir, so it is destroyed before the fake server and the directory it
  // uses.
  lexaro::testing::ServerProcess server(config);
  ASSERT_NE(server.port, 0) << server.err_text();

  // "mistral" is not the default model, so seeing it here shows that the file was read.
  EXPECT_EQ(server.invoke("ollama_status", json::Value::object()),
            R"({"ok":true,"value":{"reachable":true,"baseUrl":")" + http.base() +
                R"(","model":"mistral","models":["mistral"],"error":null,"modelAvailable":true}})");
  EXPECT_EQ(server.invoke("summarize_transcript", {{"text", "A long talk."}, {"locale", "it"}}),
            R"({"ok":true,"value":"Short."})");
  EXPECT_THAT(json::parse(http.requests().back().body)->at("prompt").get<std::string>(),
              HasSubstr("Respond only in Italian,"));
  EXPECT_EQ(server.invoke("ollama_set_config", {{"host", " "}, {"model", "x"}}),
            R"({"ok":true,"value":{"reachable":false,"baseUrl":"","model":"x","models":[],)"
            R"("error":"No Ollama server configured","modelAvailable":false}})");
  // The blank host set by the previous call applies to this one, so the state lasts from one
  // request to the next within the process.
  EXPECT_EQ(server.invoke("summarize_transcript", {{"text", "t"}, {"locale", "it"}}),
            R"({"ok":false,"error":"No Ollama server configured"})");
}

}  // namespace
