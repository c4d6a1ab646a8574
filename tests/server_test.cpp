// lexaro-server: the login and access rules in process, and a real server process over 127.0.0.1.
// The only test file that includes Boost.Beast.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "server/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/json.h"
#include "core/ollama.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "server/auth.h"
#include "server/policy.h"
#include "server/server_shell.h"
#include "tests/accepted_socket.h"
#include "tests/local_server.h"
#include "tests/server_process.h"
#include "tests/task_priority.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::server;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks the server at three depths: the password, session, back-off, host and file-name rules as
// plain function calls, a spawned server process spoken to over loopback HTTP, TLS and WebSocket,
// and the server core running inside the test process. The process tests share one fixture whose
// configuration folder outlives the server object, so a test can stop a server and start another
// on the same files. A client carries a port, a source address and a session cookie; the source
// address decides whether the server takes it for this machine, and the cookie comes from a login.
// Requests open a connection of their own, while event sockets stay open and hand out messages one
// event at a time, so a test opens its socket before the action whose events it wants. Reads and
// polls carry time limits, so that a silent server mostly ends in a failed check.
extern char** environ;

namespace {

// ---- in process: the rules

TEST(PasswordRule, EightCharactersWithACapital) {
  // The length counts characters, not bytes: Ä followed by bcdefgh is 8 characters in 9 bytes and
  // passes, while Abcdefg with 7 fails. Eight times ß is long enough and is refused for want of a
  // capital alone. ABCDEFGH passes, so no small letter or digit is asked for.
  struct Case {
    const char* password;
    bool ok;
  } cases[] = {
      {"Abcdefgh", true},
      {"abcdefgh", false},
      {"Abcdefg", false},
      {"ABCDEFGH", true},
      {"12345678", false},
      {"\xC3\x84"
       "bcdefgh",
       true},  // Ä: a capital of another script than ASCII
      {"\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F",
       false},                                                              // ß has no capital form here
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4X", true},  // 8 characters, 15 bytes
      {"", false},
  };
  // An empty error text means the password is accepted, so the emptiness is compared with the
  // expected verdict.
  for (const auto& c : cases) EXPECT_EQ(password_rule_error(c.password).empty(), c.ok) << c.password;
}

// Follows one file through its life: missing, which loads without error as no password; refused
// for a weak password; written; read by a second store; and removed by setting an empty password.
TEST(PasswordStore, StoresOnlyAnArgon2idHashWithMode0600) {
  TempDir dir;
  const fs::path file = dir / "ui_password.dat";
  PasswordStore store(file);
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.has_password());
  // The weak password must be refused before anything is stored; the accepted one after it is the
  // first that may create the file.
  EXPECT_FALSE(store.set("short").ok());
  ASSERT_TRUE(store.set("Correct horse 1"));
  EXPECT_TRUE(store.has_password());
  const std::string text = read_text(file);
  // A position of 0 means that the text starts with the marker; finding it further in would not
  // do.
  EXPECT_EQ(text.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(text.find("Correct horse"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 drops the file type bits of st_mode, so the comparison sees the permissions
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "ui_password.dat.tmp"));

  // A second store on the same path has nothing in memory, so a successful verify proves that the
  // hash on disk is enough. The small c in the next check shows that letter case counts.
  PasswordStore reread(file);
  ASSERT_TRUE(reread.load());
  EXPECT_TRUE(reread.verify("Correct horse 1"));
  EXPECT_FALSE(reread.verify("correct horse 1"));

  ASSERT_TRUE(reread.set(""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(reread.has_password());
  // With the password removed, an empty input must not match the empty state; otherwise removing
  // the password would open the login to everybody.
  EXPECT_FALSE(reread.verify(""));
}

// Loading reports the failure, yet the store goes on saying that a password exists and matches
// none, not even the file's own text. Were has_password() false here, a damaged file would look
// like a first start.
TEST(PasswordStore, ABrokenFileKeepsNetworkLoginsRefused) {
  TempDir dir;
  write_text(dir / "ui_password.dat", "plain text password\n");
  PasswordStore store(dir / "ui_password.dat");
  EXPECT_FALSE(store.load().ok());
  EXPECT_TRUE(store.has_password());
  EXPECT_FALSE(store.verify("plain text password"));
}

TEST(SessionStore, IdleExpiryRefreshAndRemoval) {
  // The tests pass the time in, so nothing sleeps here. The start lies an hour after the clock's
  // zero point, which leaves room to subtract from it.
  const auto t0 = Clock::time_point{} + 1h;
  SessionStore s(10s);
  const std::string a = s.create(t0);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, s.create(t0));
  ASSERT_TRUE(s.touch(a, t0 + 9s));
  // With a 10 s limit the touch at +9 s moves the end to +19 s, so +18 s still succeeds and moves
  // it to +28 s. At exactly +28 s the session is over: the limit itself already counts as expired.
  // What touch() hands back is the session_key() of the token.
  EXPECT_EQ(*s.touch(a, t0 + 18s), session_key(a));  // refreshed at +9 s
  EXPECT_FALSE(s.touch(a, t0 + 28s));                // idle for 10 s
  // The time is earlier than the expiry on purpose: a store that merely compared times would
  // accept it, one that dropped the session at the failed touch does not.
  EXPECT_FALSE(s.touch(a, t0 + 1s));                 // and forgotten
  const std::string b = s.create(t0);
  s.remove(b);
  EXPECT_FALSE(s.touch(b, t0));
  const std::string c = s.create(t0);
  s.clear();
  EXPECT_FALSE(s.touch(c, t0));
  EXPECT_FALSE(s.touch("", t0));
}

// Each attempt is a pair of try_begin(), which answers nothing when the attempt may go on or else
// the time to wait, and finish() with its outcome.
TEST(LoginBackoff, DoublesPerFailureCapsAndResetsOnSuccess) {
  const auto t0 = Clock::time_point{} + 1h;
  LoginBackoff b(1s, 4s);
  const std::string ip = "10.0.0.9";
  ASSERT_FALSE(b.try_begin(ip, t0));
  // The first attempt has not been finished yet, so a parallel one from the same address is told
  // to wait the base time. Without this, many guesses could run at once before the first failure
  // is counted.
  EXPECT_EQ(b.try_begin(ip, t0), std::optional<Clock::duration>(1s)) << "one attempt at a time";
  b.finish(ip, false, t0);
  // The failure at t0 holds the address until t0 + 1 s; at +200 ms there are 800 ms left, so the
  // answer is the remaining time and not the whole delay.
  EXPECT_EQ(b.try_begin(ip, t0 + 200ms), std::optional<Clock::duration>(800ms));
  EXPECT_TRUE(b.try_begin("10.0.0.10", t0 + 200ms) == std::nullopt) << "other addresses are not held up";
  Clock::time_point t = t0 + 1s;
  // Continues after the first failure's 1 s: failing at +1 s gives 2 s, at +3 s gives 4 s, and at
  // +7 s the doubled 8 s is cut to the 4 s limit. Moving t by the expected delay also shows that
  // an attempt is allowed at the very moment the delay ends.
  for (auto expected : {2s, 4s, 4s}) {
    ASSERT_FALSE(b.try_begin(ip, t));
    b.finish(ip, false, t);
    EXPECT_EQ(b.try_begin(ip, t), std::optional<Clock::duration>(expected));
    t += expected;
  }
  ASSERT_FALSE(b.try_begin(ip, t));
  b.finish(ip, true, t);
  ASSERT_FALSE(b.try_begin(ip, t));
  // After the success the next failure costs 1 s again and not 4 s, so the count really started
  // over.
  b.finish(ip, false, t);
  EXPECT_EQ(b.try_begin(ip, t), std::optional<Clock::duration>(1s));
}

// A literal address passes with the right port, since DNS cannot point it elsewhere; a name passes
// only as localhost or as one listed in the identity, whatever its letter case. A missing,
// different or doubled port is refused, as is an unclosed bracket.
TEST(Policy, HostAndOriginChecks) {
  Identity id;
  id.port = 8337;
  id.names = {"studio.lan"};
  struct HostCase {
    const char* host;
    bool allowed;
  } hosts[] = {
      {"127.0.0.1:8337", true},    {"localhost:8337", true},
      {"[::1]:8337", true},        {"192.168.1.20:8337", true},
      {"STUDIO.lan:8337", true},   {"evil.example:8337", false},
      {"127.0.0.1:8338", false},   {"127.0.0.1", false},
      {"127.0.0.1:8337:1", false}, {"", false},
      {"[::1:8337", false},        {"a b:8337", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(host_allowed(c.host, id), c.allowed) << c.host;

  struct OriginCase {
    const char* origin;
    const char* host;
    bool ok;
  } origins[] = {
      {"http://127.0.0.1:8337", "127.0.0.1:8337", true},
      {"http://LOCALHOST:8337", "localhost:8337", true},
      {"http://127.0.0.1:8337", "localhost:8337", false},
      {"https://127.0.0.1:8337", "127.0.0.1:8337", false},
      {"http://evil.example", "127.0.0.1:8337", false},
      {"null", "127.0.0.1:8337", false},
      {"", "127.0.0.1:8337", false},
      {"http://127.0.0.1:9999", "127.0.0.1:8337", false},
  };
  for (const auto& c : origins)
    EXPECT_EQ(origin_matches(c.origin, c.host, id), c.ok) << c.origin << " / " << c.host;

  // Addresses are judged, names are not: the whole 127 range and the IPv4 form mapped into IPv6
  // count, while the word localhost does not, as it would first have to be resolved.
  EXPECT_TRUE(is_loopback_literal("127.4.5.6"));
  EXPECT_TRUE(is_loopback_literal("::1"));
  EXPECT_TRUE(is_loopback_literal("::ffff:127.0.0.1"));
  EXPECT_FALSE(is_loopback_literal("localhost"));
  EXPECT_FALSE(is_loopback_literal("10.0.0.1"));
}

// Percent escapes are decoded and a plus sign stays a plus sign, so file names holding one
// survive. A cut or non-hexadecimal escape makes the whole parameter absent instead of yielding
// half a path, and so does an encoded NUL, at which a C string would end early.
TEST(Policy, QueryParameters) {
  EXPECT_EQ(query_param("path=%2Fa%20b.wav", "path"), "/a b.wav");
  EXPECT_EQ(query_param("x=1&path=C%3A%5CMedia%5Ca%20b.wav", "path"), "C:\\Media\\a b.wav");
  EXPECT_EQ(query_param("path=a+b", "path"), "a+b");
  EXPECT_EQ(query_param("x=1", "path"), std::nullopt);
  EXPECT_EQ(query_param("path=%zz", "path"), std::nullopt);
  EXPECT_EQ(query_param("path=%2", "path"), std::nullopt);
  EXPECT_EQ(query_param("path=%2Fa%00.wav", "path"), std::nullopt) << "an encoded NUL";
}

// Separators, characters such as colon and star, and control characters turn into underscores, and
// dots and spaces at the ends go: ../evil/talk.mp3 ends as _evil_talk.mp3, with no step up a
// folder left in it. Invalid UTF-8 becomes the replacement character, and a name of which nothing
// remains becomes upload.
TEST(Policy, UploadNamesAreMadeSafe) {
  const std::string long_stem(300, 'a');
  // 110 two-byte letters: a cut to 200 bytes keeps whole letters and the extension.
  std::string umlauts, kept_umlauts;
  for (int i = 0; i < 110; ++i) umlauts += "\xC3\xA4";
  // 98 letters of two bytes are 196 bytes, and .wav brings the name to the limit of 200. The uncut
  // name would have 224 bytes.
  for (int i = 0; i < 98; ++i) kept_umlauts += "\xC3\xA4";
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"talk.mp3", "talk.mp3"},
      {"../evil/talk.mp3", "_evil_talk.mp3"},
      {"C:\\Users\\me\\a.wav", "C__Users_me_a.wav"},
      {".bashrc", "bashrc"},
      {" . .hidden.ogg ", "hidden.ogg"},
      {"a:b*c?\"d<e>f|g.flac", "a_b_c__d_e_f_g.flac"},
      {"line\nbreak\x7f.wav", "line_break_.wav"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e.m4a",
       "Gr\xC3\xBC\xC3\x9F"
       "e.m4a"},
      {"bad\xFFutf8.mp3", "bad\xEF\xBF\xBDutf8.mp3"},
      {"...", "upload"},
      {"", "upload"},
      {long_stem + ".mp3", std::string(196, 'a') + ".mp3"},
      {umlauts + ".wav", kept_umlauts + ".wav"},
  };
  // The size is checked for each case besides the exact text, so a row added later is held to the
  // 200 bytes as well.
  for (const auto& c : cases) {
    const std::string safe = safe_upload_name(c.name);
    EXPECT_EQ(safe, c.safe) << c.name;
    EXPECT_LE(safe.size(), 200u) << c.name;
  }
  // The number goes before the last extension, so a.b.wav becomes a.b (1).wav and still opens as a
  // wav file; a name without an extension gets it at the end.
  EXPECT_EQ(numbered_upload_name("talk.mp3", 2), "talk (2).mp3");
  EXPECT_EQ(numbered_upload_name("a.b.wav", 1), "a.b (1).wav");
  EXPECT_EQ(numbered_upload_name("notes", 3), "notes (3)");
}

// ---- a real server process

struct Response {
  // Stays 0 when no complete response header arrived, so comparing it with a real status fails in
  // that case.
  int status = 0;
  // A header that occurs twice keeps its last value, because request() assigns by name.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // A missing header and an empty one both give an empty string; the tests use that to check that
  // a header was not sent. The name must be passed in lower case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A body that is not JSON gives null instead of an error, so the check that follows has to look
  // at the content.
  lexaro::json::Value json() const {
    auto v = lexaro::json::parse(body);
    return v ? *v : lexaro::json::Value();
  }
};

// The kernel limits each single blocking receive or send to 60 s, not a whole message.
// Non-blocking operations are not bound by it, which is why request() and EventSocket set
// time-outs of their own.
void set_timeouts(int fd) {
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A client bound to one loopback address: 127.0.0.1 is this machine, 127.0.0.2 counts as another
// one under --strict-local.
struct Client {
  std::uint16_t port = 0;
  // The address the socket is bound to, and so the peer address the server sees. Linux accepts any
  // 127.x.x.x address here without configuring it, which gives a test as many other machines as it
  // needs.
  std::string source = "127.0.0.1";
  // The bare token without its cookie name; empty means no Cookie header at all.
  std::string cookie;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }

  // The bind has to come between open and connect, as connecting an unbound socket lets the kernel
  // choose the source address. Port 0 leaves the port to the kernel.
  tcp::socket connect(net::io_context& ioc) const {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(net::ip::make_address(source), 0));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    set_timeouts(s.native_handle());
    return s;
  }

  // Makes one request on a fresh connection, with headers that a page of the server itself would
  // send. The extra headers come last and win over the defaults: a value replaces a header, an
  // empty value removes it, so a test can spoil exactly one header of an otherwise valid request.
  Response request(http::verb verb, const std::string& target, const std::string& body = {},
                   const std::vector<std::pair<std::string, std::string>>& extra = {},
                   bool json_post = true) {
    net::io_context ioc;
    tcp::socket s = connect(ioc);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host());
    if (verb == http::verb::post && json_post) {
      req.set(http::field::content_type, "application/json");
      req.set(http::field::origin, origin());
    }
    if (!cookie.empty()) req.set(http::field::cookie, "lexaro_session=" + cookie);
    // Asks the server to close after the answer, since the connection is not used again.
    req.keep_alive(false);
    for (auto& [k, v] : extra) {
      if (v.empty())
        req.erase(k);
      else
        req.set(k, v);
    }
    req.body() = body;
    // Sets Content-Length from the body, so it must run after the body is in place.
    req.prepare_payload();
    // Async operations so that a server that never answers fails the test instead of hanging it.
    beast::tcp_stream stream(std::move(s));
    beast::error_code ec;
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Beast stops a response body at 8 MiB by default, which the listing of some 14 MB in a later
    // test would exceed.
    parser.body_limit(256 * 1024 * 1024);
    stream.expires_after(std::chrono::seconds(60));
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      // The outcome of the write is replaced by that of the read started next, so a server that
      // refuses and closes while the body is still being sent does not hide its answer. The
      // renewed limit gives the read its own 60 s.
      ec = wec;
      stream.expires_after(std::chrono::seconds(60));
      // A refusal may come before the body was taken: read the answer anyway.
      http::async_read(stream, buf, parser, [&](beast::error_code rec, std::size_t) { ec = rec; });
    });
    ioc.run();
    Response r;
    // An error after the header still yields a usable response. The answer to HEAD needs this: it
    // announces a length without sending a body, and the parser, which is not told so, reports an
    // error at the end of the connection.
    if (ec && !parser.is_header_done()) return r;
    r.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      // Header names carry no fixed case, so they are folded for the lookup in header(). The cast
      // to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = parser.get().body();
    return r;
  }

  // Wraps a command and its arguments in the envelope that /api/invoke expects. Status 200 says
  // only that the envelope was understood; whether the command worked stands in the ok field of
  // the body.
  Response invoke(const std::string& cmd, const lexaro::json::Value& args = lexaro::json::Value::object()) {
    return request(http::verb::post, "/api/invoke", lexaro::json::dump({{"cmd", cmd}, {"args", args}}));
  }
  Response post(const std::string& path, const lexaro::json::Value& body) {
    return request(http::verb::post, path, lexaro::json::dump(body));
  }
};

// A WebSocket to /api/events.
struct EventSocket {
  // Declared before the stream, which is built on it: it is constructed first and destroyed last.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool open = false;

  // Connects from the client's source address and runs the upgrade to its end, so that open is
  // settled once the constructor returns. An empty origin leaves the header out. The idle limit
  // can be raised for tests whose events may come late.
  EventSocket(const Client& c, std::string origin, std::chrono::seconds idle = std::chrono::seconds(60))
      : ws(c.connect(ioc)) {
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!c.cookie.empty()) req.set(http::field::cookie, "lexaro_session=" + c.cookie);
    }));
    // Nothing for a minute ends the socket, so a missing event fails the test instead of hanging it.
    websocket::stream_base::timeout t{std::chrono::seconds(60), idle, false};
    // The last value of the time-out set turns keep-alive pings off; with them on, a quiet but
    // living server would keep the socket open past the idle limit.
    ws.set_option(t);
    beast::error_code ec;
    bool done = false;
    ws.async_handshake(c.host(), "/api/events", [&](beast::error_code hec) {
      ec = hec;
      done = true;
    });
    // run() would wait for the idle timer too: run only until the handshake ends.
    while (!done && ioc.run_one() > 0) {
    }
    // Both parts are needed: without a finished handshake the error is still empty and would read
    // as success.
    open = done && !ec;
  }

  // Events of an array message not handed out yet.
  std::deque<lexaro::json::Value> waiting;

  // The next event's `event` and `payload`, or null at a time-out or close. A message holds one
  // event or an array of several.
  lexaro::json::Value next() {
    // Messages are unpacked in the order they came, and the rest of an array is used up before the
    // socket is read again. An empty array gives null, which callers take for the end of the
    // socket.
    if (waiting.empty()) {
      lexaro::json::Value m = next_message();
      if (!m.is_array()) return m;
      for (auto& e : m) waiting.push_back(std::move(e));
      if (waiting.empty()) return lexaro::json::Value();
    }
    lexaro::json::Value e = std::move(waiting.front());
    waiting.pop_front();
    return e;
  }

  // The next message as it came.
  lexaro::json::Value next_message() {
    beast::flat_buffer buf;
    beast::error_code ec;
    bool done = false;
    // An io_context that ran out of work stays stopped, and run_one() would then return 0 at once
    // without reading anything.
    ioc.restart();
    ws.async_read(buf, [&](beast::error_code rec, std::size_t) {
      ec = rec;
      done = true;
    });
    while (!done && ioc.run_one() > 0) {
    }
    // A close, an expired idle limit and an unreadable message all come out as null, so callers
    // test for an object instead of asking for the cause.
    if (!done || ec) return nullptr;
    auto v = lexaro::json::parse(beast::buffers_to_string(buf.data()));
    return v ? *v : lexaro::json::Value();
  }
};

// The status answering a WebSocket upgrade of /api/events (101 when it is accepted).
int upgrade_status(Client& c, const std::string& origin) {
  // Sends the upgrade as an ordinary request, so that a refusal can be read as a plain HTTP
  // status, which a WebSocket handshake would turn into an error. The Connection value given here
  // replaces the close that request() sets, and an empty origin removes the header.
  return c
      .request(http::verb::get, "/api/events", "",
               {{"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Origin", origin}})
      .status;
}

// The server started with `args` alone, and clients of it.
class ServerUnderTest : public lexaro::testing::ServerProcess {
 public:
  ServerUnderTest(const fs::path& config, std::vector<std::string> args)
      : ServerProcess(config, {}, std::move(args)) {}
  // Copies the port of the moment, so a client made before a restart goes on pointing at the old
  // server.
  Client client(std::string source = "127.0.0.1") const { return Client{port, std::move(source), {}}; }
};

fs::path fixture(const std::string& name) { return fs::path(LEXARO_FIXTURES_DIR) / name; }
fs::path test_model() { return fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin"; }

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests can run side by side. The extra options
  // follow the fixed ones. A failed assertion in here returns from this helper only, and the
  // calling test goes on.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--strict-local"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerUnderTest>(config, args);
    ASSERT_NE(server->port, 0) << server->err_text();
  }
  // Sets the password from this machine.
  void set_password(const std::string& pw) {
    Response r = server->client().post("/api/password", {{"password", pw}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Logs in, keeps the token in the client for its further requests and returns the whole
  // Set-Cookie text for checks of its attributes. The checks are EXPECT ones since an ASSERT
  // cannot be used in a function that returns a value.
  std::string login(Client& c, const std::string& pw) {
    Response r = c.post("/api/login", {{"password", pw}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string sc = r.header("set-cookie");
    const auto eq = sc.find('='), semi = sc.find(';');
    // Takes what lies between the first equals sign and the first semicolon. For
    // lexaro_session=ab12; Path=/ these are at 14 and 19, so 4 characters from position 15 are
    // kept: ab12.
    c.cookie = eq == std::string::npos ? "" : sc.substr(eq + 1, semi - eq - 1);
    return sc;
  }

  // Members are destroyed in reverse order, so the server object goes before the folder that it
  // works in.
  TempDir dir;
  fs::path config = dir / "config";
  std::unique_ptr<ServerUnderTest> server;
};

TEST_F(ServerTest, InvokesSerialAndTaskCommandsWithTheEnvelope) {
  start();
  Client c = server->client();
  // An empty body in a row means that the exact text is not compared and just the presence of ok
  // is checked. List_files with a capital is unknown, so command names are compared exactly. A
  // wrong argument type is reported inside the envelope too, with status 200.
  struct Case {
    std::string cmd;
    lexaro::json::Value args;
    std::string body;
  } cases[] = {
      {"app_version", lexaro::json::Value::object(), R"({"ok":true,"value":"35.1002"})"},
      {"list_files", lexaro::json::Value::object(), R"({"ok":true,"value":[]})"},
      {"List_files", lexaro::json::Value::object(), R"({"ok":false,"error":"Command List_files not found"})"},
      // Refused to callers of this machine too: the browser has no use for them.
      {"open_url",
       {{"url", "https://example.com"}},
       R"({"ok":false,"error":"open_url is not available over the network"})"},
      {"export_transcript",
       {{"path", "/tmp/x"}, {"content", "x"}},
       R"({"ok":false,"error":"export_transcript is not available over the network"})"},
      {"rename_file",
       {{"id", 5}},
       R"({"ok":false,"error":"invalid args `id` for command `rename_file`: invalid type: integer `5`, expected a string"})"},
      {"delete_file", {{"id", "nope"}}, ""},
  };
  for (const auto& k : cases) {
    Response r = c.invoke(k.cmd, k.args);
    EXPECT_EQ(r.status, 200) << k.cmd;
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.cmd;
    }
    EXPECT_TRUE(r.json().contains("ok")) << r.body;
  }
  // Without `args` the command gets an empty object.
  EXPECT_EQ(c.request(http::verb::post, "/api/invoke", R"({"cmd":"app_version"})").body,
            R"({"ok":true,"value":"35.1002"})");

  // In contrast to a failing command, an envelope that cannot be understood gets 400: no JSON, no
  // object, no cmd, or a cmd that is not text. The default of true makes a missing ok field fail
  // the check.
  for (const char* bad : {"not json", "[1]", R"({"args":{}})", R"({"cmd":5})"}) {
    Response r = c.request(http::verb::post, "/api/invoke", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json().value("ok", true), false) << r.body;
  }
  // A known path with the wrong method is told apart from an unknown path.
  EXPECT_EQ(c.request(http::verb::get, "/api/invoke").status, 405);
  EXPECT_EQ(c.request(http::verb::get, "/api/nothing").status, 404);
  // Serial commands run one at a time but all of them answer.
  std::vector<std::thread> threads;
  // Counted from eight threads at once, hence atomic. Odd numbers call app_version and even ones
  // list_files, four of each, and the total is read after all threads are joined.
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Client mine = server->client();
      if (mine.invoke(i % 2 ? "app_version" : "list_files").status == 200) ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
}

// The updater opens what it downloads: refused here before its body runs, so the update server never
// hears of it. The page probe runs as in the window.
TEST_F(ServerTest, UpdateCommandsAreRefusedAndThePageProbeAnswers) {
  // Offers a far higher version than the running one, so a check that did get through would have
  // an update to report and show up in the answer.
  lexaro::testing::LocalServer updates([](int fd, int) {
    lexaro::testing::read_head(fd);
    lexaro::testing::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n99.0.0\n\n");
  });
  // Answers with a redirect, which the probe must count as a page that exists.
  lexaro::testing::LocalServer page([](int fd, int) {
    lexaro::testing::read_head(fd);
    lexaro::testing::send_all(fd, "HTTP/1.0 302 Found\r\nLocation: /\r\n\r\n");
  });
  // Must be set before start(), because a process gets its environment when it is created.
  lexaro::testing::EnvVar base("LEXARO_UPDATE_BASE_URL", updates.url(""));
  start();
  Client c = server->client();
  struct Case {
    std::string cmd;
    lexaro::json::Value args;
    std::string body;
  } cases[] = {
      {"check_update", lexaro::json::Value::object(),
       R"({"ok":false,"error":"check_update is not available over the network"})"},
      {"run_update",
       {{"url", updates.url("/updates/lexaro/lexaro_amd64.deb")}, {"sha256", std::string(64, 'a')}},
       R"({"ok":false,"error":"run_update is not available over the network"})"},
      {"run_update", {{"url", 5}}, R"({"ok":false,"error":"run_update is not available over the network"})"},
      {"probe_url", {{"url", page.url("/news")}}, R"({"ok":true,"value":true})"},
      {"probe_url",
       {{"url", "http://127.0.0.1:" + std::to_string(lexaro::testing::closed_port()) + "/"}},
       R"({"ok":true,"value":false})"},
      {"probe_url", {{"url", "file:///etc/passwd"}}, R"({"ok":true,"value":false})"},
  };
  // The row of run_update with the number 5 as url gets the same refusal as the well-formed one,
  // so the refusal comes before the arguments are looked at. For the probe, a closed port and a
  // file address are no errors but plain false.
  for (const auto& k : cases)
    EXPECT_EQ(c.invoke(k.cmd, k.args).body, k.body) << k.cmd << " " << k.args.dump();
  EXPECT_EQ(updates.connections(), 0) << "a refused update command reached the update server";
  // One connection for one probe: the redirect to / was not followed by a second request.
  EXPECT_EQ(page.connections(), 1);
}

TEST_F(ServerTest, RefusesCrossSiteRequestsAndForeignHosts) {
  start();
  Client c = server->client();
  // A harmless command that answers 200 when nothing is wrong, so each 403 below is due to the one
  // header that its row spoils.
  const std::string body = R"({"cmd":"app_version","args":{}})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"text/plain", {{"Content-Type", "text/plain"}}, 403},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"no content type", {{"Content-Type", ""}}, 403},
      {"no origin", {{"Origin", ""}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"https origin", {{"Origin", "https://" + c.host()}}, 403},
      {"json with charset", {{"Content-Type", "application/json; charset=utf-8"}}, 200},
  };
  for (const auto& k : cases) {
    Response r = c.request(http::verb::post, "/api/invoke", body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    // Neither refusals nor answers may carry this header, since it would allow a page of another
    // site to read them.
    EXPECT_EQ(r.header("access-control-allow-origin"), "") << k.what;
  }
  // Logout takes a request without a content type, as a later test shows, so its origin check has
  // to hold by itself.
  EXPECT_EQ(c.request(http::verb::post, "/api/logout", "",
                      {{"Content-Type", ""}, {"Origin", "http://evil.example"}})
                .status,
            403);
  for (const char* path : {"/api/login", "/api/password", "/api/logout"}) {
    EXPECT_EQ(
        c.request(http::verb::post, path, R"({"password":"Abcdefgh1"})", {{"Origin", "http://evil.example"}})
            .status,
        403)
        << path;
  }
  // The statuses above could be right while the password was stored all the same; the file is the
  // proof that nothing happened.
  EXPECT_FALSE(fs::exists(config / "ui_password.dat")) << "a cross-site request set the password";

  // DNS rebinding: a name that is not ours, even on our address and port.
  for (const std::string& host :
       {std::string("evil.example:") + std::to_string(server->port), std::string("127.0.0.1:1")}) {
    // Plain page loads and /api/me are held to the Host check too, not just the commands.
    Response r = c.request(http::verb::get, "/", "", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(c.request(http::verb::get, "/api/me", "", {{"Host", host}}).status, 403) << host;
  }

  // Two Host headers are refused whichever comes first, ours included.
  const std::string ours = c.host(), foreign = "evil.example:" + std::to_string(server->port);
  // The third pair repeats the right host twice and is refused as well: the count decides, not the
  // values.
  for (const auto& [first, second] :
       std::vector<std::pair<std::string, std::string>>{{ours, foreign}, {foreign, ours}, {ours, ours}}) {
    net::io_context ioc;
    tcp::socket s = c.connect(ioc);
    // Written as text because the set() of a Beast request would replace the first Host with the
    // second.
    net::write(s, net::buffer("GET /api/me HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second +
                              "\r\nConnection: close\r\n\r\n"));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    EXPECT_EQ(res.result_int(), 400) << first << " then " << second << ": " << ec.message();
  }
  EXPECT_EQ(c.request(http::verb::get, "/api/me").header("strict-transport-security"), "")
      << "HSTS over plain HTTP";

  EXPECT_EQ(upgrade_status(c, "http://evil.example"), 403);
  EXPECT_EQ(upgrade_status(c, ""), 403);
  EXPECT_EQ(upgrade_status(c, "http://127.0.0.1:1"), 403);
  EXPECT_EQ(upgrade_status(c, c.origin()), 101);
  // Opens a full WebSocket as well, as a status of 101 alone does not show that the handshake's
  // key was answered properly.
  EventSocket own(c, c.origin());
  EXPECT_TRUE(own.open);
}

// The content policy allows an inline script only by the hash of its exact text. The page and the
// header therefore have to agree to the byte: one changed space in a script and the browser would
// not run it.
TEST_F(ServerTest, ServesTheFrontEndWithTheServiceGlobalAndItsScriptHashes) {
  start();
  Client c = server->client();
  Response page = c.request(http::verb::get, "/");
  ASSERT_EQ(page.status, 200);
  // Expected directly behind the head tag, so the global is set before any other script of the
  // page runs.
  EXPECT_THAT(page.body, HasSubstr(R"(<head><script>window.__LEXARO_SHELL__ = "service";</script>)"));
  const std::string csp = page.header("content-security-policy");
  // sodium_init() gives 0 the first time and 1 when the library is ready already; only a negative
  // value is a failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  for (const std::string& script : {std::string(R"(window.__LEXARO_SHELL__ = "service";)"),
                                    std::string(R"(document.documentElement.dataset.inline = "ran";)")}) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    char b64[64];
    // The policy wants standard base64 with padding. The 32 bytes of the digest give 44
    // characters, which fit the buffer with their closing NUL.
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_THAT(csp, HasSubstr(std::string("'sha256-") + b64 + "'")) << script;
  }
  // The socket address is listed beside 'self' with the host that the request used.
  EXPECT_THAT(csp, HasSubstr("connect-src 'self' ws://" + c.host()));
  EXPECT_THAT(csp, HasSubstr("object-src 'none'"));
  EXPECT_EQ(c.request(http::verb::get, "/index.html").body, page.body);
  Response js = c.request(http::verb::get, "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_EQ(js.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(c.request(http::verb::get, "/missing.js").status, 404);
  EXPECT_EQ(c.request(http::verb::delete_, "/").status, 405);
}

TEST_F(ServerTest, ForwardsEventsToTheSocket) {
  start();
  Client c = server->client();
  // On a loaded machine the first segment of the job may come minutes after its start; ctest's
  // limit still ends a test that hangs.
  EventSocket events(c, c.origin(), std::chrono::seconds(400));
  ASSERT_TRUE(events.open);
  const fs::path media = dir / "speech.wav";
  // The media file is copied into the test's own folder, so the fixture itself is never in the
  // library.
  fs::copy_file(fixture("speech-16k.wav"), media);
  Response imported = c.invoke("import_files", {{"paths", {media.string()}}});
  ASSERT_EQ(imported.json().value("ok", false), true) << imported.body;
  const std::string id = imported.json()["value"][0]["id"];
  // The events are read while the job runs: its answer may outlast the client's read time-out,
  // and only its events matter here.
  std::thread caller([&] {
    // Works on a copy of the client, made in this thread, and leaves its answer unused.
    Client mine = c;
    mine.invoke("transcribe_file", {{"id", id}, {"modelPath", test_model().string()}});
  });
  // A failing assertion leaves the test early, and destroying a thread that was not joined ends
  // the whole program. Declared after the thread, this guard is destroyed first and joins it;
  // request() has a time limit of its own, so the join ends.
  struct JoinAtExit {
    std::thread& t;
    ~JoinAtExit() { t.join(); }
  } join_caller{caller};

  std::map<std::string, int> seen;
  std::vector<lexaro::testing::TaskPriority> during;
  // Ends as soon as both kinds of event were seen; other events count towards the 200, which
  // bounds the loop on a busy socket.
  for (int i = 0; i < 200 && !(seen.count("transcribe-progress") && seen.count("transcribe-segment")); ++i) {
    lexaro::json::Value m = events.next();
    ASSERT_TRUE(m.is_object()) << "socket ended";
    ASSERT_TRUE(m["event"].is_string());
    ASSERT_TRUE(m.contains("payload"));
    ++seen[m["event"].get<std::string>()];
    // A segment comes once the recogniser has run: its threads are there.
    if (m["event"] == "transcribe-segment" && during.empty())
      during = lexaro::testing::task_priorities(server->pid());
    if (m["event"] == "transcribe-progress") {
      EXPECT_EQ(m["payload"]["fileId"], id);
    }
  }
  EXPECT_GT(seen["transcribe-progress"], 0);
  EXPECT_GT(seen["transcribe-segment"], 0);
  // Both events are in, so the rest of the recognition is not waited for; the cancelled job lets
  // the calling thread finish sooner.
  c.invoke("cancel_job", {{"fileId", id}});

  // The recognition runs at a lower priority than the main thread and the I/O threads.
  int base = 0, io = 0, recognising = 0;
  // The main thread is the one whose thread id equals the process id. Its value is fetched in a
  // pass of its own since the list may name other threads first.
  for (const auto& t : during)
    if (t.tid == server->pid()) base = t.nice;
  for (const auto& t : during) {
    if (t.name.starts_with("server-io-")) {
      ++io;
      EXPECT_EQ(t.nice, base) << t.name;
    }
    if (t.name == "recognition") {
      ++recognising;
      // Ten steps lower than the main thread, but 19 is the largest nice value: from 0 it becomes
      // 10, from 12 it stays at 19.
      EXPECT_EQ(t.nice, std::min(19, base + 10)) << t.tid;
    }
  }
  // Without these counts the checks above would pass on a list in which no such thread occurs.
  EXPECT_GT(io, 0);
  EXPECT_GT(recognising, 0);
}

// Every page hears of every change with its number; an edit made on an older revision than another
// page's change is refused, a page's own edits in a row are not.
TEST_F(ServerTest, LibraryEventsAndStaleEdits) {
  start();
  Client c = server->client();
  EventSocket events(c, c.origin());
  ASSERT_TRUE(events.open);
  // Skips events of other kinds and returns the payload of the next library change, or null once
  // the socket ends; that null keeps the loop from running forever.
  const auto next_entry_event = [&] {
    for (;;) {
      lexaro::json::Value m = events.next();
      if (!m.is_object() || m["event"] == "library-entry") return m.is_object() ? m["payload"] : m;
    }
  };
  const fs::path media = dir / "talk.wav";
  fs::copy_file(fixture("speech-16k.wav"), media);
  Response imported = c.invoke("import_files", {{"paths", {media.string()}}});
  ASSERT_EQ(imported.json().value("ok", false), true) << imported.body;
  const std::string id = imported.json()["value"][0]["id"];
  const auto added = next_entry_event();
  ASSERT_TRUE(added.is_object());
  EXPECT_EQ(added["entry"]["id"], id);
  EXPECT_TRUE(added["origin"].is_null());
  // The number of the import event is also the revision that an edit names as the state it was
  // made on.
  const std::uint64_t first = added["seq"];

  // Sends the same edit with a changing author and revision. Left empty, the revision is not sent
  // at all, which is different from sending 0.
  const auto summary = [&](const char* text, const char* origin, std::optional<std::uint64_t> revision) {
    lexaro::json::Value args = {{"fileId", id}, {"summary", text}, {"origin", origin}};
    if (revision) args["revision"] = *revision;
    return c.invoke("set_file_summary", args).json();
  };
  struct Row {
    const char* text;
    const char* origin;
    bool from_first;  // made on the revision of the import, not on the newest
    const char* error;
  };
  // Say the import has revision 1. A1 is accepted; A2, still made on 1, passes because the change
  // in between is pageA's own. B1 on 1 is refused, B2 made on the newest passes, and A3 on 1 is
  // refused because B2 has come in between.
  const Row rows[] = {
      {"A1", "pageA", true, nullptr},
      {"A2", "pageA", true, nullptr},  // A's own edits follow each other before it hears of them
      {"B1", "pageB", true, "changed in another window: "},
      {"B2", "pageB", false, nullptr},
      {"A3", "pageA", true, "changed in another window: "},
  };
  std::uint64_t newest = first;
  for (const Row& r : rows) {
    const auto answer = summary(r.text, r.origin, r.from_first ? first : newest);
    if (r.error != nullptr) {
      // The error text ends with the id of the entry.
      EXPECT_EQ(answer.value("error", ""), r.error + id) << r.text;
      // A refused edit must not send an event. If it did, the next accepted row would read that
      // event and find the wrong text in it.
      continue;
    }
    ASSERT_EQ(answer.value("ok", false), true) << r.text << ": " << answer.dump();
    const auto told = next_entry_event();
    ASSERT_TRUE(told.is_object()) << r.text;
    EXPECT_EQ(told["entry"]["summary"], r.text);
    EXPECT_EQ(told["origin"], r.origin);
    // Numbers must grow but need not be consecutive.
    EXPECT_GT(told["seq"].get<std::uint64_t>(), newest) << r.text;
    newest = told["seq"];
  }
  // Without a revision the edit is written over whatever came (the page chose "overwrite").
  EXPECT_EQ(summary("A4", "pageA", std::nullopt).value("ok", false), true);
  EXPECT_EQ(next_entry_event()["entry"]["summary"], "A4");

  Response del = c.invoke("delete_file", {{"id", id}, {"origin", "pageB"}});
  ASSERT_EQ(del.json().value("ok", false), true) << del.body;
  const auto removed = next_entry_event();
  // A removal names just the id: with no entry in the payload, a page cannot mistake it for a
  // change.
  EXPECT_EQ(removed["removedId"], id);
  EXPECT_EQ(removed["origin"], "pageB");
  EXPECT_EQ(removed.contains("entry"), false);
}

// The newcomer's first road: no model installed, a file handed to the pages' queue. The run ends
// failed with the reason, told to every page once as "library-entry"; a listing (a reload) shows
// the status and the reason with the revision the event carried.
TEST_F(ServerTest, AQueuedRunWithoutAModelEndsFailedInTheRow) {
  start();
  Client c = server->client();
  EventSocket events(c, c.origin());
  ASSERT_TRUE(events.open);
  const fs::path media = dir / "speech.wav";
  fs::copy_file(fixture("speech-16k.wav"), media);
  Response imported = c.invoke("import_files", {{"paths", {media.string()}}});
  ASSERT_EQ(imported.json().value("ok", false), true) << imported.body;
  const std::string id = imported.json()["value"][0]["id"];
  // The answer says that the file was queued, not that it was transcribed; how the run ends is
  // learnt from the events below.
  ASSERT_EQ(c.invoke("queue_transcriptions", {{"ids", {id}}}).json().value("ok", false), true);
  const std::string no_model =
      "no Whisper model installed — put a .bin model file in " + (config / "models").string();
  lexaro::json::Value failed, ended;
  int told = 0;
  while (ended.is_null()) {
    lexaro::json::Value m = events.next();
    ASSERT_TRUE(m.is_object()) << "socket ended before the run did";
    const lexaro::json::Value& p = m["payload"];
    // Leaves out the events of the import and of the queueing, in which the entry still has the
    // status queued. Any other status counts, so an extra step in between would raise the count as
    // well.
    if (m["event"] == "library-entry" && p.contains("entry") && p["entry"]["id"] == id &&
        p["entry"]["status"] != "queued") {
      ++told;
      failed = p;
    }
    // The loop ends with the queue's own report. The entry event has to come before it, or the
    // count checked below would still be 0.
    if (m["event"] == "transcribe-queue" && p.contains("ended")) ended = p["ended"];
  }
  EXPECT_EQ(ended["fileId"], id);
  EXPECT_EQ(ended["error"], no_model);
  ASSERT_EQ(told, 1) << "the end is told once, before the queue moves on";
  EXPECT_EQ(failed["entry"]["status"], "error");
  EXPECT_EQ(failed["entry"]["error"], no_model);
  const lexaro::json::Value listed = c.invoke("list_files").json()["value"][0];
  EXPECT_EQ(listed["status"], "error");
  EXPECT_EQ(listed["error"], no_model);
  // A page that reloads can edit at once, because the listing gives it the same number that the
  // event gave the others.
  EXPECT_EQ(listed["revision"], failed["seq"]);
}

// Right after two pages load, both edit one segment at the same moment from the revision their
// listing gave: one edit goes through, the other is refused as stale, never both; a rename on one
// page and a summary on the other are both kept.
TEST_F(ServerTest, SameMomentEditsRightAfterLoad) {
  start();
  Client c = server->client();
  // The take is put into the recordings folder of the configuration before import_recorded_take is
  // called with its path.
  const fs::path take = config / "recordings" / "take.wav";
  fs::create_directories(take.parent_path());
  fs::copy_file(fixture("speech-16k.wav"), take);
  const lexaro::json::Value segments = {{{"startS", 0.0}, {"endS", 1.0}, {"text", "one"}, {"speaker", "A"}},
                                        {{"startS", 1.0}, {"endS", 2.0}, {"text", "two"}, {"speaker", "A"}}};
  Response made = c.invoke("import_recorded_take", {{"path", take.string()}, {"segments", segments}});
  ASSERT_EQ(made.json().value("ok", false), true) << made.body;
  const std::string id = made.json()["value"]["id"];
  // Reads the revision anew from the listing, as a page does when it loads. A lambda with a result
  // cannot use ASSERT, so a missing entry is noted as a failure and 0 is returned.
  const auto loaded_revision = [&] {
    const lexaro::json::Value listed = c.invoke("list_files").json();
    for (const lexaro::json::Value& e : listed["value"])
      if (e["id"] == id) return e["revision"].get<std::uint64_t>();
    ADD_FAILURE() << "not listed";
    return std::uint64_t{0};
  };
  const auto both = [&](const std::string& cmd_a, lexaro::json::Value a, const std::string& cmd_b,
                        lexaro::json::Value b) {
    // Fetched once for both calls: had each fetched its own, the slower one could already see the
    // other's change and would rightly be accepted.
    const std::uint64_t revision = loaded_revision();
    a["origin"] = "pageA";
    a["revision"] = revision;
    b["origin"] = "pageB";
    b["revision"] = revision;
    // The async policy forces a thread of its own for each call; with the default policy the calls
    // could run one after the other inside get(). The answers come back in the order of the
    // arguments, not of their arrival.
    auto first = std::async(std::launch::async, [&] { return c.invoke(cmd_a, a).json(); });
    auto second = std::async(std::launch::async, [&] { return c.invoke(cmd_b, b).json(); });
    return std::vector<lexaro::json::Value>{first.get(), second.get()};
  };
  // Which page wins is left to chance, so the race is run ten times, each round on a freshly read
  // revision.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto answers = both("update_segment_text", {{"fileId", id}, {"segmentIndex", 0}, {"text", "a"}},
                              "update_segment_text", {{"fileId", id}, {"segmentIndex", 0}, {"text", "b"}});
    int accepted = 0;
    for (const auto& a : answers) {
      if (a.value("ok", false)) {
        ++accepted;
        EXPECT_TRUE(a["value"]["revision"].is_number_unsigned()) << a.dump();
      } else {
        EXPECT_EQ(a.value("error", ""), "changed in another window: " + id);
      }
    }
    EXPECT_EQ(accepted, 1);
  }
  // Both are made on the same revision, yet they change different fields, so neither may be
  // refused as stale.
  const auto kept = both("rename_file", {{"id", id}, {"newName", "renamed"}}, "set_file_summary",
                         {{"fileId", id}, {"summary", "notes"}});
  for (const auto& a : kept) EXPECT_EQ(a.value("ok", false), true) << a.dump();
  const auto gone =
      both("delete_file", {{"id", id}}, "set_file_summary", {{"fileId", id}, {"summary", "late"}});
  // Either the deletion came first and the summary failed, or the summary came first and the
  // deletion was refused. Both succeeding would have lost an edit, both failing would leave the
  // user without either.
  EXPECT_NE(gone[0].value("ok", false), gone[1].value("ok", false)) << gone[0].dump() << gone[1].dump();
}

// "/api/asset?path=" and the path, percent-encoded.
std::string asset_target(const fs::path& p) {
  std::string enc;
  // Goes through the bytes as unsigned, so a letter outside ASCII gives two digits per byte.
  // Slashes are escaped too: /a b becomes %2Fa%20b.
  for (unsigned char ch : p.string()) {
    char b[4];
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      enc += static_cast<char>(ch);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", ch);
      enc += b;
    }
  }
  return "/api/asset?path=" + enc;
}

TEST_F(ServerTest, AssetRangesAndRefusals) {
  start();
  Client c = server->client();
  const fs::path rec = config / "recordings";
  std::string bytes;
  // The alphabet repeats, so a body cut one byte too early or too late differs from the expected
  // one.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  write_text(rec / "take.wav", bytes);
  fs::create_directories(rec / "sub");
  write_text(rec / "sub" / "inner.wav", bytes);
  write_text(dir / "secret.wav", "secret");
  fs::create_symlink(dir / "secret.wav", rec / "link.wav");

  // Refers to the variable c itself, not to a copy: assigning another client to c further down
  // changes who is asking.
  auto asset = [&](const fs::path& p, const std::vector<std::pair<std::string, std::string>>& h = {},
                   http::verb v = http::verb::get) { return c.request(v, asset_target(p), "", h); };
  Response whole = asset(rec / "take.wav");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("content-type"), "audio/wav");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  // Both ends of a range belong to it, so 2-5 is 4 bytes. A last position past the end is cut to
  // 999, and -3 means the final 3 bytes, from 997. A start of 1000 lies just past the end and
  // gives 416. Two ranges at once are not served in parts: the whole file comes with 200.
  struct RangeCase {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  } ranges[] = {
      {"bytes=2-5", 206, "bytes 2-5/1000", bytes.substr(2, 4)},
      {"bytes=990-", 206, "bytes 990-999/1000", bytes.substr(990)},
      {"bytes=-3", 206, "bytes 997-999/1000", bytes.substr(997)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", bytes.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 200, "", bytes},
  };
  for (const auto& k : ranges) {
    Response r = asset(rec / "take.wav", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status) << k.range;
    EXPECT_EQ(r.header("content-range"), k.content_range) << k.range;
    if (k.status != 416) {
      EXPECT_EQ(r.body, k.body) << k.range;
    }
  }
  Response head = asset(rec / "take.wav", {}, http::verb::head);
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the size of the file although no body follows.
  EXPECT_EQ(head.header("content-length"), "1000");

  // Covers a file outside, the same file by way of parent folders, a symbolic link to it, a file
  // in a subfolder, a folder, and a missing file. All get 403, so the answer does not tell whether
  // a path exists.
  for (const fs::path& p : {dir / "secret.wav", rec / ".." / ".." / "secret.wav", rec / "link.wav",
                            rec / "sub" / "inner.wav", rec / "sub", rec / "missing.wav"}) {
    Response r = asset(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("secret"))) << p;
  }
  EXPECT_EQ(c.request(http::verb::get, "/api/asset").status, 400);
  EXPECT_EQ(c.request(http::verb::post, "/api/asset?path=x", "{}").status, 405);
  Client remote = server->client("127.0.0.2");
  EXPECT_EQ(asset(rec / "take.wav").status, 200);
  // From here on the lambda asks from 127.0.0.2. The check just before shows that the same file
  // was still served to this machine.
  c = remote;
  EXPECT_EQ(asset(rec / "take.wav").status, 401);
}

// A hard link in the recordings folder to a file of the configuration folder is not served, not
// even once imported into the library; ordinary recordings are.
TEST_F(ServerTest, AssetsNeverServeConfigurationFilesThroughHardLinks) {
  start();
  set_password("Geheimnis1");
  Client remote = server->client("127.0.0.2");
  login(remote, "Geheimnis1");
  // A hard link is a second name for the same file. Resolving the path leads nowhere else, as it
  // does with a symbolic link, so the folder check alone would let it through.
  const fs::path rec = config / "recordings";
  const std::string hash = read_text(config / "ui_password.dat");
  ASSERT_FALSE(hash.empty());
  write_text(config / "settings.json", R"({"secret":"s3cr3t"})");
  write_text(rec / "take.wav", "ordinary take");
  write_text(dir / "elsewhere.wav", "elsewhere");
  fs::create_hard_link(config / "ui_password.dat", rec / "hash.wav");
  fs::create_hard_link(config / "settings.json", rec / "settings.wav");
  // Links to a file outside the configuration folder. It is refused like the others, so the
  // refusal does not depend on what the second name leads to.
  fs::create_hard_link(dir / "elsewhere.wav", rec / "twin.wav");

  Response take = remote.request(http::verb::get, asset_target(rec / "take.wav"));
  EXPECT_EQ(take.status, 200);
  EXPECT_EQ(take.body, "ordinary take");
  Response imported = remote.invoke("import_files", {{"paths", {(rec / "hash.wav").string()}}});
  // The import is accepted, and the entry it makes still does not open the file for download.
  ASSERT_EQ(imported.json().value("ok", false), true) << imported.body;
  for (const char* name : {"hash.wav", "settings.wav", "twin.wav"}) {
    Response r = remote.request(http::verb::get, asset_target(rec / name));
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(hash))) << name;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("s3cr3t"))) << name;
  }
  // By their own names the two files lie in the configuration folder but outside the recordings
  // folder.
  for (const char* name : {"ui_password.dat", "settings.json"})
    EXPECT_EQ(remote.request(http::verb::get, asset_target(config / name)).status, 403) << name;
}

TEST_F(ServerTest, WithoutAPasswordOtherMachinesAreRefused) {
  start();
  Client remote = server->client("127.0.0.2");
  Response me = remote.request(http::verb::get, "/api/me");
  // No login is asked for since there is no password to check, yet the caller is not let in
  // either: needsPassword tells the page which of the two cases it has.
  EXPECT_EQ(me.body, R"({"loginRequired":false,"authed":false,"local":false,"needsPassword":true})");
  Response login = remote.post("/api/login", {{"password", "Whatever1"}});
  EXPECT_EQ(login.status, 403);
  EXPECT_THAT(login.json().value("error", ""), HasSubstr("until a password is set"));
  EXPECT_EQ(remote.invoke("app_version").status, 401);
  // Setting the first password is also kept to this machine; otherwise whoever came first over the
  // network could take the server over.
  EXPECT_EQ(remote.post("/api/password", {{"password", "Abcdefgh1"}}).status, 403);
  EXPECT_EQ(upgrade_status(remote, remote.origin()), 401);
  // Forwarded requests are not this machine either.
  Client local = server->client();
  EXPECT_EQ(local.request(http::verb::get, "/api/me").body,
            R"({"loginRequired":false,"authed":true,"local":true,"needsPassword":true})");
  for (const auto& h : std::vector<std::pair<std::string, std::string>>{
           {"X-Forwarded-For", "10.1.1.1"}, {"Forwarded", "for=10.1.1.1"}, {"Via", "1.1 proxy"}}) {
    EXPECT_THAT(local.request(http::verb::get, "/api/me", "", {h}).body, HasSubstr(R"("local":false)"))
        << h.first;
  }
}

TEST_F(ServerTest, PasswordLoginSessionsAndLogout) {
  // A back-off of 60 s is longer than the steps between the wrong and the right login, so the held
  // state cannot run out in between.
  start({"--login-backoff", "60"});
  Client local = server->client();
  // The first has 7 characters, the second has no capital, the third has digits only.
  for (const char* weak : {"short1A", "alllowercase1", "12345678"}) {
    Response r = local.post("/api/password", {{"password", weak}});
    EXPECT_EQ(r.status, 400) << weak;
    EXPECT_THAT(r.json().value("error", ""), HasSubstr("at least 8 characters")) << weak;
  }
  // A missing field is an error and is not read as an empty password, which would remove the one
  // that is set.
  EXPECT_EQ(local.post("/api/password", {{"pass", "x"}}).status, 400);
  set_password("Geheimnis1");
  struct stat st {};
  ASSERT_EQ(::stat((config / "ui_password.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(config / "ui_password.dat").rfind("$argon2id$", 0), 0u);

  Client remote = server->client("127.0.0.2");
  EXPECT_EQ(remote.request(http::verb::get, "/api/me").body,
            R"({"loginRequired":true,"authed":false,"local":false,"needsPassword":false})");
  Response wrong = remote.post("/api/login", {{"password", "geheimnis1"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json().value("error", ""), "Wrong password");
  // The back-off holds this address for 60 s, the right password included.
  Response held = remote.post("/api/login", {{"password", "Geheimnis1"}});
  EXPECT_EQ(held.status, 429);
  EXPECT_THAT(held.json().value("error", ""), HasSubstr("try again"));
  EXPECT_FALSE(held.header("retry-after").empty());

  Client other = server->client("127.0.0.3");
  const std::string set_cookie = login(other, "Geheimnis1");
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("Path=/"));
  // Over plain HTTP a browser would not send a Secure cookie back, and the login would be lost on
  // the next request.
  EXPECT_THAT(set_cookie, ::testing::Not(HasSubstr("Secure")));
  EXPECT_EQ(other.cookie.size(), 64u);
  EXPECT_EQ(other.request(http::verb::get, "/api/me").body,
            R"({"loginRequired":true,"authed":true,"local":false,"needsPassword":false})");
  EXPECT_EQ(other.invoke("app_version").body, R"({"ok":true,"value":"35.1002"})");
  // A session from another machine cannot change or remove the password.
  const std::string hash = read_text(config / "ui_password.dat");
  // Tries both a new password, which meets the rule, and the empty one for removal, so the refusal
  // is due to the caller alone.
  for (const char* pw : {"Gestohlen1", ""}) {
    Response r = other.post("/api/password", {{"password", pw}});
    EXPECT_EQ(r.status, 403) << pw;
    EXPECT_EQ(r.json().value("error", ""), "The password can only be changed on this machine.") << pw;
  }
  // The hash is compared as a whole, so even storing the same password again would show.
  EXPECT_EQ(read_text(config / "ui_password.dat"), hash);
  EXPECT_EQ(other.invoke("app_version").status, 200) << "the session ended as after a new password";
  // Opened while the session is valid, to see later what logging out does to a socket that already
  // exists.
  EventSocket ws(other, other.origin());
  EXPECT_TRUE(ws.open);

  // Refused to a remote session, with the reason.
  for (const char* cmd : {"open_url", "export_transcript", "show_main_window"}) {
    // All commands get the same arguments; the refusal is decided by the name.
    Response r = other.invoke(cmd, {{"url", "https://example.com"}, {"path", "/tmp/x"}, {"content", "x"}});
    EXPECT_EQ(r.body,
              std::string(R"({"ok":false,"error":")") + cmd + R"( is not available over the network"})");
  }
  write_text(dir / "outside.wav", "x");
  Response outside = other.invoke("import_files", {{"paths", {(dir / "outside.wav").string()}}});
  // A remote caller names paths on the server's disk, so the import takes files of two folders
  // from it and no others.
  EXPECT_THAT(outside.json().value("error", ""),
              HasSubstr("only files inside the program's recordings or models folders"));
  EXPECT_EQ(local.invoke("list_files").body, R"({"ok":true,"value":[]})") << "nothing was imported";
  fs::copy_file(fixture("speech-16k.wav"), config / "recordings" / "take.wav");
  Response inside =
      other.invoke("import_files", {{"paths", {(config / "recordings" / "take.wav").string()}}});
  EXPECT_EQ(inside.json().value("ok", false), true) << inside.body.substr(0, 300);

  // Logout ends the session and its socket; the front end sends it without a body or content type.
  Client stale = other;
  Response out = other.request(http::verb::post, "/api/logout", "", {{"Content-Type", ""}});
  EXPECT_EQ(out.status, 200);
  EXPECT_THAT(out.header("set-cookie"), HasSubstr("Max-Age=0"));
  // The copy still sends the old token, as a browser that ignored the new cookie would. The
  // refusal shows that the server itself dropped the session.
  EXPECT_EQ(stale.invoke("app_version").status, 401);
  // The import above was told to every page first.
  auto told = ws.next();
  while (!told.is_null() && told.value("event", "") == "library-entry") told = ws.next();
  EXPECT_TRUE(told.is_null()) << "the socket of the ended session stays open";

  // A new password ends every session.
  Client third = server->client("127.0.0.4");
  login(third, "Geheimnis1");
  ASSERT_EQ(third.invoke("app_version").status, 200);
  // Set from this machine, without knowing the session of the other one, and still that session
  // ends.
  set_password("Neues Passwort2");
  EXPECT_EQ(third.invoke("app_version").status, 401);
  login(third, "Neues Passwort2");
  EXPECT_EQ(third.invoke("app_version").status, 200);

  // An empty password removes it: network access is refused again.
  set_password("");
  EXPECT_FALSE(fs::exists(config / "ui_password.dat"));
  EXPECT_EQ(third.invoke("app_version").status, 401);
  // From a further address, so that no back-off plays in: 403 means that logins are closed
  // altogether, where a wrong password would have given 401.
  EXPECT_EQ(server->client("127.0.0.5").post("/api/login", {{"password", "Neues Passwort2"}}).status, 403);
}

TEST_F(ServerTest, IdleSessionsExpire) {
  start({"--session-idle", "1"});
  set_password("Geheimnis1");
  Client remote = server->client("127.0.0.2");
  login(remote, "Geheimnis1");
  // More than twice the limit of 1 s, so coarse timing in the server cannot keep the session
  // alive. No request is made meanwhile, since one would refresh it.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(remote.invoke("app_version").status, 401);
  EXPECT_THAT(remote.request(http::verb::get, "/api/me").body, HasSubstr(R"("authed":false)"));
}

TEST_F(ServerTest, BodyLimits) {
  start();
  Client c = server->client();
  // The login takes far less than a command does: 20 KiB are refused here, while 1 MiB goes
  // through to /api/invoke below.
  EXPECT_EQ(c.post("/api/login", {{"password", std::string(20 * 1024, 'A')}}).status, 413);
  // Refused from the header alone: the 65 MiB are never sent.
  net::io_context ioc;
  tcp::socket s = c.connect(ioc);
  const std::string head = "POST /api/invoke HTTP/1.1\r\nHost: " + c.host() +
                           "\r\nContent-Type: application/json\r\nOrigin: " + c.origin() +
                           "\r\nContent-Length: " + std::to_string(65ull << 20) + "\r\n\r\n";
  net::write(s, net::buffer(head));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  EXPECT_EQ(res.result_int(), 413) << ec.message();
  // The refusal has the envelope of the other answers; the default of true makes a missing ok
  // field fail.
  EXPECT_EQ(lexaro::json::parse(res.body()).value().value("ok", true), false);
  // 1 MiB of arguments is fine.
  Response big = c.invoke("app_version", {{"padding", std::string(1 << 20, 'x')}});
  EXPECT_EQ(big.status, 200);
}

// "/a b" -> "%2Fa%20b".
std::string encode_component(std::string_view text) {
  std::string out;
  // Leaves the same characters unescaped as asset_target(), for values that a test puts into a
  // query by hand.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", ch);
      out += b;
    }
  }
  return out;
}

// An upload sent by hand: its head at once, its body when the test says.
struct RawUpload {
  // Comes before the socket that is built on it. Destroying the object closes the connection,
  // which is how a test abandons an upload half-way.
  net::io_context ioc;
  tcp::socket s;

  // Announces the length given, whatever is sent later, and returns once the head is written. The
  // connection is left open, so the test can look at the disk between two pieces of the body.
  RawUpload(const Client& c, const std::string& query, std::uint64_t length) : s(c.connect(ioc)) {
    std::string head =
        "POST /api/upload?" + query + " HTTP/1.1\r\nHost: " + c.host() + "\r\nOrigin: " + c.origin() +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!c.cookie.empty()) head += "Cookie: lexaro_session=" + c.cookie + "\r\n";
    net::write(s, net::buffer(head + "\r\n"));
  }
  void send(std::string_view bytes) { net::write(s, net::buffer(bytes.data(), bytes.size())); }
  Response answer() {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    Response r;
    // 0 when the read failed. The headers are not copied, so header() finds nothing in this
    // response.
    r.status = ec ? 0 : res.result_int();
    r.body = res.body();
    return r;
  }
};

// The names in a folder, sorted; temporary upload files included.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet reads as an empty list instead of
  // throwing.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The size of the one temporary upload file in the folder, -1 when there is none.
std::int64_t part_size(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    // A file that vanishes between the listing and the size query gives the largest unsigned
    // number, which turns into -1 here, the same as no file.
    if (n.starts_with(".upload-") && n.ends_with(".part")) return static_cast<std::int64_t>(e.file_size(ec));
  }
  return -1;
}

// Asks every 20 ms until the condition holds or the limit has passed. The condition is tested
// before the first wait, so one that already holds costs nothing. It may be called many times and
// should not change anything.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Replaces the JSON content type that request() gives to a POST; uploads take raw bytes.
const std::vector<std::pair<std::string, std::string>> octets = {
    {"Content-Type", "application/octet-stream"}};

TEST_F(ServerTest, UploadsAreWrittenAsTheyArriveImportedServedAndDeletedWithTheirEntry) {
  start();
  Client c = server->client();
  const fs::path uploads = config / "uploads";
  const std::string mp3 = read_text(fixture("speech.mp3"));
  ASSERT_GT(mp3.size(), 1000u);
  const std::size_t half = mp3.size() / 2;

  // The name decodes to ../evil/talk.mp3, so the upload also has to make a plain file name of it.
  RawUpload up(c, "name=..%2Fevil%2Ftalk.mp3", mp3.size());
  up.send(std::string_view(mp3).substr(0, half));
  // Half the body is on disk while the other half has not been sent, so the server cannot be
  // collecting the whole upload in memory first.
  EXPECT_TRUE(eventually([&] { return part_size(uploads) == static_cast<std::int64_t>(half); }))
      << "the first half is not on disk before the rest is sent: " << part_size(uploads);
  up.send(std::string_view(mp3).substr(half));
  Response first = up.answer();
  ASSERT_EQ(first.status, 200) << first.body;
  const auto list = first.json();
  ASSERT_EQ(list.value("ok", false), true) << first.body;
  ASSERT_EQ(list["value"]["entries"].size(), 1u) << first.body;
  const auto& entry = list["value"]["entries"][0];
  // A list with just the new id; the entries beside it are the whole library.
  EXPECT_EQ(list["value"]["added"], nlohmann::json::array({entry["id"]})) << first.body;
  EXPECT_EQ(entry["name"], "_evil_talk.mp3");
  EXPECT_EQ(entry["path"], (uploads / "_evil_talk.mp3").string());
  EXPECT_EQ(entry["status"], "queued");
  EXPECT_EQ(entry["appRecording"], false);
  EXPECT_EQ(read_text(uploads / "_evil_talk.mp3"), mp3);

  // The same name again gets a number; the answer is the whole library, as import_files answers,
  // and the id this upload added, which tells the page its entry from other clients' ones.
  Response second = c.request(http::verb::post, "/api/upload?name=..%2Fevil%2Ftalk.mp3", mp3, octets);
  ASSERT_EQ(second.status, 200) << second.body;
  const auto both = second.json();
  ASSERT_EQ(both["value"]["entries"].size(), 2u) << second.body;
  const auto& numbered = both["value"]["entries"][1];
  EXPECT_EQ(both["value"]["added"], nlohmann::json::array({numbered["id"]})) << second.body;
  EXPECT_EQ(numbered["path"], (uploads / "_evil_talk (1).mp3").string());
  // The order follows from the space, which sorts before the dot. Since the list includes
  // temporary files, it also shows that none is left.
  EXPECT_EQ(folder_names(uploads), (std::vector<std::string>{"_evil_talk (1).mp3", "_evil_talk.mp3"}));

  Response played = c.request(
      http::verb::get, "/api/asset?path=" + encode_component((uploads / "_evil_talk (1).mp3").string()));
  EXPECT_EQ(played.status, 200);
  // Compared as a truth value, so that a difference does not print both files into the log.
  EXPECT_EQ(played.body == mp3, true) << "the upload is served for playback";

  // Abandoned half-way: the connection ends and the partial file goes.
  {
    RawUpload gone(c, "name=gone.mp3", 1'000'000);
    gone.send(std::string(400'000, 'y'));
    // The partial file must have been seen before the connection closes; otherwise the check that
    // it is gone would pass simply because it was not there yet.
    EXPECT_TRUE(eventually([&] { return part_size(uploads) == 400'000; })) << part_size(uploads);
  }
  EXPECT_TRUE(eventually([&] { return part_size(uploads) < 0; })) << "a partial upload stayed";

  // Deleting an entry deletes its uploaded copy, and only that.
  const std::string id = entry["id"];
  Response del = c.invoke("delete_file", {{"id", id}});
  EXPECT_EQ(del.json().value("ok", false), true) << del.body;
  // The two uploads have the same content and different names, and just the file of the deleted
  // entry goes.
  EXPECT_EQ(folder_names(uploads), (std::vector<std::string>{"_evil_talk (1).mp3"}));
  Response listed = c.invoke("list_files");
  ASSERT_EQ(listed.json()["value"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()["value"][0]["path"], (uploads / "_evil_talk (1).mp3").string());
}

TEST_F(ServerTest, UploadRefusalsAreAnsweredWithTheirTextsAndLeaveNothing) {
  start({"--max-upload", "1000000"});
  Client c = server->client();
  const fs::path uploads = config / "uploads";
  // Over the limit: the answer arrives although the client sends its whole body.
  Response big = c.request(http::verb::post, "/api/upload?name=big.mp3", std::string(3'000'000, 'z'), octets);
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_THAT(big.json().value("error", ""), HasSubstr("too large")) << big.body;
  // The limit is given as a number beside the text, so the page can name it.
  EXPECT_EQ(big.json().value("maxBytes", 0), 1000000) << big.body;

  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* text;
  } cases[] = {
      {"json content type",
       "/api/upload?name=a.mp3",
       {{"Content-Type", "application/json"}},
       403,
       "application/octet-stream"},
      {"foreign origin",
       "/api/upload?name=a.mp3",
       {{"Content-Type", "application/octet-stream"}, {"Origin", "http://evil.example"}},
       403,
       "cross-origin"},
      {"no origin",
       "/api/upload?name=a.mp3",
       {{"Content-Type", "application/octet-stream"}, {"Origin", ""}},
       403,
       "cross-origin"},
      {"no name", "/api/upload", octets, 400, "name"},
  };
  // The body is small and valid in every row, so the refusal comes from the header or the missing
  // name.
  for (const auto& k : cases) {
    Response r = c.request(http::verb::post, k.target, "abc", k.headers);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_THAT(r.json().value("error", ""), HasSubstr(k.text)) << k.what;
  }
  EXPECT_EQ(c.request(http::verb::get, "/api/upload?name=a.mp3").status, 405);

  // Another machine without a session.
  Client remote = server->client("127.0.0.2");
  Response anonymous =
      remote.request(http::verb::post, "/api/upload?name=a.mp3", std::string(10'000, 'a'), octets);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(anonymous.json().value("error", ""), "login required");
  // With one, it goes through.
  set_password("Upload pass 1");
  login(remote, "Upload pass 1");
  Response allowed = remote.request(http::verb::post, "/api/upload?name=a.mp3", "abc", octets);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // One file after all the refusals and one accepted upload: neither a temporary file nor the
  // refused a.mp3 of the anonymous caller stayed, for then the accepted one would have been
  // numbered.
  EXPECT_EQ(folder_names(uploads), (std::vector<std::string>{"a.mp3"}));
  EXPECT_EQ(c.invoke("list_files").json()["value"].size(), 1u);

  // More than the disk holds, under a limit that would allow it: refused from the head alone.
  server.reset();
  start({"--max-upload", std::to_string(1ull << 60)});
  // Announces 1 PiB and sends no byte of it. The limit of 1 EiB lies above that, so what refuses
  // it is the free space of the disk.
  RawUpload huge(server->client(), "name=huge.mp3", 1ull << 50);
  Response full = huge.answer();
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_THAT(full.body, HasSubstr("not enough space"));
  EXPECT_EQ(folder_names(uploads), (std::vector<std::string>{"a.mp3"}));
}

TEST_F(ServerTest, LocalhostNamesThisMachine) {
  start();
  const std::string port = std::to_string(server->port);
  struct Case {
    const char* what;
    std::string source;
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
  } cases[] = {
      {"localhost", "127.0.0.1", {{"Host", "localhost:" + port}}, true},
      {"capitals", "127.0.0.1", {{"Host", "LocalHost:" + port}}, true},
      {"forwarded", "127.0.0.1", {{"Host", "localhost:" + port}, {"X-Forwarded-For", "10.0.0.7"}}, false},
      {"another machine", "127.0.0.2", {{"Host", "localhost:" + port}}, false},
  };
  for (const auto& k : cases) {
    Response me = server->client(k.source).request(http::verb::get, "/api/me", "", k.headers);
    ASSERT_EQ(me.status, 200) << k.what;
    // The default is the opposite of what is expected, so a missing field fails the check instead
    // of passing it.
    EXPECT_EQ(me.json().value("local", !k.local), k.local) << k.what << ": " << me.body;
    EXPECT_EQ(me.json().value("authed", !k.local), k.local) << k.what << ": " << me.body;
  }
  // Its calls need no session, with the page's own origin.
  Client c = server->client();
  Response version = c.request(http::verb::post, "/api/invoke", R"({"cmd":"app_version","args":{}})",
                               {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}});
  EXPECT_EQ(version.status, 200) << version.body;
  EXPECT_EQ(version.json().value("ok", false), true) << version.body;
  EXPECT_EQ(c.request(http::verb::get, "/api/me", "", {{"Host", "localhost:1"}}).status, 403);
}

TEST_F(ServerTest, OneProgramPerConfigurationFolder) {
  start();
  // Asks for any free port, so the two programs cannot collide on the port; the folder is the one
  // thing that they share.
  ServerUnderTest second(config, {"--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.port, 0);
  // The second program ends by itself with 1, which is told apart from the 2 that a refused listen
  // address gives in the next test.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err_text(), HasSubstr("another Orvane Lexaro program is already using"));
}

TEST_F(ServerTest, ListenAddressRules) {
  ServerUnderTest open(config, {"--listen", "0.0.0.0:0"});
  EXPECT_EQ(open.wait(), 2);
  EXPECT_THAT(open.err_text(), HasSubstr("refusing to listen on 0.0.0.0 without TLS"));
  // The same address is taken once the option says that plain HTTP is wanted, and a warning is the
  // first thing written.
  ServerUnderTest insecure(config, {"--listen", "0.0.0.0:0", "--insecure-http"});
  EXPECT_NE(insecure.port, 0);
  EXPECT_THAT(insecure.err_text().substr(0, 200),
              ::testing::StartsWith("lexaro-server: warning: serving plain HTTP"));
}

// The queue file is read as project files are: whatever stands in its place, the server starts,
// keeps the file aside, and tells it with the entries it gave back.
TEST_F(ServerTest, AnyQueueFileLetsTheServerStartAndIsToldWhenKeptAside) {
  start();
  std::vector<std::string> ids;
  for (const char* name : {"speech-16k.wav", "speech.wav", "speech-ulaw.wav"}) {
    const fs::path media = dir / name;
    fs::copy_file(fixture(name), media);
    Response imported = server->client().invoke("import_files", {{"paths", {media.string()}}});
    ASSERT_EQ(imported.json().value("ok", false), true) << imported.body;
    // Each answer holds the entries imported so far, in an order of its own.
    const lexaro::json::Value answer = imported.json();
    // Just ids not seen before are added, so the list ends in the order of the imports although
    // the answers have an order of their own.
    for (const auto& e : answer["value"])
      if (std::find(ids.begin(), ids.end(), e["id"].get<std::string>()) == ids.end()) ids.push_back(e["id"]);
  }
  ASSERT_EQ(ids.size(), 3u);
  // An id of any length is shortened in the error text.
  Response unknown = server->client().invoke("queue_transcriptions", {{"ids", {std::string(1 << 20, 'x')}}});
  EXPECT_EQ(unknown.json().value("ok", true), false) << unknown.body.substr(0, 200);
  EXPECT_LT(unknown.body.size(), 300u);
  EXPECT_THAT(unknown.body, HasSubstr("unknown file id: xxxx"));
  // The server is stopped in good order before its files are replaced, and its object is released
  // so that the runs below can have the folder.
  EXPECT_EQ(server->terminate(), 0);
  server.reset();

  std::string whole = "{\n  \"items\": [\n";
  // The prompt holds braces and an escaped quote inside a string. A reader that looks for the end
  // of an entry by counting braces or quotes alone would split it in the wrong place.
  for (std::size_t i = 0; i < ids.size(); ++i)
    whole += std::string(i ? ",\n" : "") + "    {\"fileId\": \"" + ids[i] +
             "\", \"language\": \"de\", \"modelPath\": null, \"initialPrompt\": \"a {b} \\\" c\"}";
  whole += "\n  ]\n}\n";
  const fs::path file = config / "transcribe-queue.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    // How many entries it gives back; -1 when the file is sound and stays.
    int restored;
  };
  // Cutting before the last "language" leaves two whole entries and a piece of the third, so 2
  // come back; cutting after the first comma leaves 1. A FIFO would block a reader that simply
  // opens it, and /dev/zero never ends. The 100 MiB file gives nothing back although it is valid
  // JSON with a whole entry.
  const std::vector<Case> cases = {
      {"whole", [&] { write_text(file, whole); }, -1},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0},
      {"symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, 0},
      {"100 MiB",
       [&] {
         write_text(file, "{\"items\":[{\"fileId\":\"" + ids[0] + "\"}],\"pad\":\"" +
                              std::string(100 << 20, 'p') + "\"}");
       },
       0},
      {"garbage", [&] { write_text(file, "\x01not a queue{{{"); }, 0},
      {"cut in the third entry", [&] { write_text(file, whole.substr(0, whole.rfind("\"language\""))); }, 2},
      {"cut after a comma", [&] { write_text(file, whole.substr(0, whole.find("},\n") + 3)); }, 1},
      {"empty", [&] { write_text(file, ""); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& old : {file, fs::path(file.string() + ".bad")}) {
      std::error_code ec;
      // Removes a symbolic link itself, never its target; a file that is not there is no failure.
      fs::remove(old, ec);
    }
    c.make();
    ServerUnderTest run(config, {"--listen", "127.0.0.1:0", "--strict-local"});
    // Noted as a failure without leaving the test, so the remaining kinds of file are still tried.
    // The process is killed because it may hang on the file and would keep the folder.
    if (run.port == 0) {
      ADD_FAILURE() << "no address: " << run.err_text();
      run.kill_hard();
      continue;
    }
    Response failures = run.client().invoke("load_failures");
    const lexaro::json::Value queue = failures.json()["value"]["queue"];
    struct stat st;
    if (c.restored < 0) {
      EXPECT_TRUE(queue.is_null()) << failures.body;
      // lstat looks at the link itself. stat would follow the one to /dev/zero and describe the
      // device instead.
      EXPECT_NE(::lstat((file.string() + ".bad").c_str(), &st), 0);
    } else {
      ASSERT_TRUE(queue.is_object()) << failures.body;
      EXPECT_EQ(queue["keptAs"], "transcribe-queue.json.bad");
      EXPECT_EQ(queue["restored"], c.restored);
      EXPECT_EQ(::lstat((file.string() + ".bad").c_str(), &st), 0);
      // The queue file written anew is a regular one.
      EXPECT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // An exit status of 0 for each run, and the folder free for the next one.
    EXPECT_EQ(run.terminate(), 0);
  }
}

// The help names the two ways to set the password that exist: the configuration dialog's card and
// the password call from this machine.
TEST(ServerHelp, SaysHowThePasswordIsSet) {
  // popen hands the text to a shell, so the path is quoted against spaces in it.
  FILE* p = popen((std::string("'") + LEXARO_SERVER_BIN + "' --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Read to the end before pclose, since a program whose pipe is closed early could end by a
  // signal instead of with 0.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(out, HasSubstr("page opened on this machine (menu, Configuration, System, Password)"));
  EXPECT_THAT(out, HasSubstr("-d '{\"password\":\"...\"}' http://127.0.0.1:8337/api/password"));
}

TEST_F(ServerTest, ServesOverTls) {
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  // Makes a self-signed certificate for two days, without a passphrase so that the server can read
  // the key unattended.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  start({"--tls-cert", cert.string(), "--tls-key", key.string()});
  EXPECT_EQ(server->url.rfind("https://127.0.0.1:", 0), 0u) << server->url;

  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  // No authority stands behind the certificate, so checking it would end the handshake. The test
  // is about what the server sends afterwards.
  ctx.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port));
  set_timeouts(s.next_layer().native_handle());
  s.handshake(net::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::get, "/api/me", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_THAT(res.body(), HasSubstr(R"("local":true)"));
  EXPECT_EQ(res[http::field::strict_transport_security], "max-age=31536000");
  // Refusals carry it too.
  req.target("/api/nothing");
  // Goes out on the same connection, with the same buffer, as that may already hold bytes past the
  // first answer.
  http::write(s, req);
  http::response<http::string_body> missing;
  http::read(s, buf, missing);
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing[http::field::strict_transport_security], "max-age=31536000");
}

// Whether a TLS handshake with the server succeeds when the client offers only `suite` (a TLS 1.3
// suite when `tls13`), and that it is the suite agreed.
bool handshakes_with(std::uint16_t port, const std::string& suite, bool tls13) {
  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  SSL_CTX* native = ctx.native_handle();
  if (tls13) {
    // TLS 1.3 suites are set through a list of their own, so the version has to be pinned as well.
    // Without the lower limit here and the upper one below, the two sides could agree on the other
    // version and a suite that was not asked for.
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    // A suite that the client's own library does not know also gives false, before any connection
    // is made.
    if (SSL_CTX_set_ciphersuites(native, suite.c_str()) != 1) return false;
  } else {
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    // The client would offer even what its own defaults forbid.
    if (SSL_CTX_set_cipher_list(native, (suite + ":@SECLEVEL=0").c_str()) != 1) return false;
  }
  beast::ssl_stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  set_timeouts(s.next_layer().native_handle());
  beast::error_code ec;
  s.handshake(net::ssl::stream_base::client, ec);
  // The handshake alone is not enough: the name agreed on must be the suite that was offered.
  return !ec && suite == SSL_get_cipher_name(s.native_handle());
}

TEST_F(ServerTest, TlsOffersOnlyForwardSecretAeadSuites) {
  struct Suite {
    const char* name;
    bool tls13;
    // The certificate key it needs ("" for any), and whether the server takes it.
    std::string key;
    bool kept;
  };
  // Those kept have an ephemeral key exchange and authenticated encryption. The refused ones lack
  // one of the two, except for the finite-field group, which has both and is left out all the
  // same.
  const std::vector<Suite> suites = {
      {"ECDHE-RSA-AES128-GCM-SHA256", false, "rsa", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", false, "rsa", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", false, "rsa", true},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, "ec", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, "ec", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, "ec", true},
      {"TLS_AES_128_GCM_SHA256", true, "", true},
      {"TLS_AES_256_GCM_SHA384", true, "", true},
      {"TLS_CHACHA20_POLY1305_SHA256", true, "", true},
      // Static RSA key exchange.
      {"AES128-SHA", false, "rsa", false},
      {"AES256-SHA", false, "rsa", false},
      {"AES128-GCM-SHA256", false, "rsa", false},
      {"AES256-GCM-SHA384", false, "rsa", false},
      {"AES128-SHA256", false, "rsa", false},
      // CBC with forward secrecy.
      {"ECDHE-RSA-AES128-SHA", false, "rsa", false},
      {"ECDHE-RSA-AES256-SHA384", false, "rsa", false},
      {"ECDHE-ECDSA-AES128-SHA", false, "ec", false},
      {"ECDHE-ECDSA-AES256-SHA384", false, "ec", false},
      // Finite-field Diffie-Hellman.
      {"DHE-RSA-AES128-GCM-SHA256", false, "rsa", false},
      {"DHE-RSA-CHACHA20-POLY1305", false, "rsa", false},
  };
  // An ECDSA suite needs an elliptic curve key and an RSA one an RSA key, so one server could not
  // answer for all rows. Each key type gets its own certificate and server.
  for (const std::string key_type : {"rsa", "ec"}) {
    SCOPED_TRACE(key_type);
    const fs::path cert = dir / (key_type + "-cert.pem"), key = dir / (key_type + "-key.pem");
    const std::string newkey = key_type == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string cmd = "openssl req -x509 -newkey " + newkey +
                            " -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key.string() + "' -out '" +
                            cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    start({"--tls-cert", cert.string(), "--tls-key", key.string()});
    for (const Suite& suite : suites) {
      // Skips suites that the present certificate cannot serve, whatever the server allows; a
      // refusal would say nothing about its list. TLS 1.3 suites have no key type and run with
      // both.
      if (!suite.key.empty() && suite.key != key_type) continue;
      EXPECT_EQ(handshakes_with(server->port, suite.name, suite.tls13), suite.kept) << suite.name;
    }
    EXPECT_EQ(server->terminate(), 0);
    server.reset();
  }
}

// ---- the server core in this process

// Started, used and stopped with a socket open and a summary still running: stop() ends every
// connection, and the late answer of the summary is dropped.
TEST(ServerCore, StopsWithOpenSocketsAndRunningCommands) {
  TempDir dir;
  // The server runs in the test process itself here, so the folders are redirected by the
  // environment before the library and the server are made.
  lexaro::testing::EnvVar config_env("LEXARO_CONFIG_DIR", (dir / "config").string());
  lexaro::testing::EnvVar projects_env("LEXARO_PROJECTS_DIR", (dir / "projects").string());
  auto shell = std::make_shared<ServerShell>();
  lexaro::desktop::AppState state;
  state.library = std::make_shared<lexaro::transcribe::Library>();
  // An Ollama server that takes the request and answers only once the test lets it go.
  std::atomic<bool> release{false};
  // Set by the stand-in's thread after its last write, which the client may have read before.
  std::promise<bool> answered_late;
  std::future<bool> answered = answered_late.get_future();
  lexaro::testing::LocalServer ollama([&](int fd, int index) {
    lexaro::testing::read_head(fd);
    // Further connections are dropped unanswered, because a promise can be fulfilled only once.
    if (index != 0) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!release && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    // The announced length matches the 28 bytes of the JSON text. The result tells whether the
    // connection still took the answer, which is checked at the very end.
    answered_late.set_value(lexaro::testing::send_all(
        fd,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
        "{\"response\":\"late\",\"done\":1}"));
    lexaro::testing::wait_for_close(fd, std::chrono::seconds(5));
  });
  state.ollama = std::make_shared<lexaro::core::OllamaState>();
  state.ollama->host = "127.0.0.1:" + std::to_string(ollama.port());
  {
    // Declared before the server, so it is destroyed after it, while the summary may still be
    // running on one of its threads.
    lexaro::desktop::TaskPool pool(4);
    ServerOptions options;
    options.port = 0;
    options.password_file = dir / "ui_password.dat";
    auto started = Server::start(options, shell, &state, &pool);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<Server> server = std::move(started).value();
    Client c = Client{server->port(), "127.0.0.1", {}};
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
    EXPECT_EQ(c.invoke("app_version").body, R"({"ok":true,"value":"35.1002"})");
    EXPECT_EQ(c.invoke("export_transcript", {{"path", (dir / "x.txt").string()}, {"content", "x"}}).body,
              R"({"ok":false,"error":"export_transcript is not available over the network"})");
    EventSocket events(c, c.origin());
    ASSERT_TRUE(events.open);

    std::thread caller([&] {
      Client mine = c;
      mine.invoke("summarize_transcript", {{"text", "A talk."}, {"locale", "en"}});
    });
    // Waits up to 30 s, 3000 times 10 ms, until the summary has reached its server. A stop()
    // before that would not meet a running command.
    for (int i = 0; i < 3000 && ollama.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ollama.connections(), 1) << "the summary never reached its server";
    EXPECT_EQ(shell->listener_count(), 1u);

    server->stop();
    // Zero right after stop() returns, so it has waited for the sockets to sign off rather than
    // just asking them to close.
    EXPECT_EQ(shell->listener_count(), 0u) << "a socket outlived stop()";
    // Events sent before the stop may still be read; then the socket ends.
    int before_end = 0;
    while (!events.next().is_null() && ++before_end < 100) {
    }
    EXPECT_LT(before_end, 100) << "the socket stayed open after stop()";
    // Can be joined although the summary was never answered: stop() ended the connection on which
    // this thread waits.
    caller.join();
    // A second stop must do nothing harmful, as the server is also destroyed after having been
    // stopped.
    server->stop();
    // The summary ends now, after the server: its answer has nowhere to go.
    release = true;
    // The server is destroyed while its summary may be on its way back, which is the moment when a
    // late answer could reach an object that is gone.
    server.reset();
  }
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the summary's server never answered";
  EXPECT_TRUE(answered.get()) << "the summary's request was dropped before its server answered";
}

// A listing of some 14 MB leaves in pieces as it is written (chunked): it must arrive whole, byte
// for byte the dispatcher's own answer inside the envelope, also to a reader that takes it slowly at
// first, and whole with its length to an HTTP/1.0 caller, which has no chunks.
TEST(ServerCore, ALargeListingArrivesWholeAsTheDispatcherWroteIt) {
  TempDir dir;
  lexaro::testing::EnvVar config_env("LEXARO_CONFIG_DIR", (dir / "config").string());
  lexaro::testing::EnvVar projects_env("LEXARO_PROJECTS_DIR", (dir / "projects").string());
  auto shell = std::make_shared<ServerShell>();
  lexaro::desktop::AppState state;
  state.library = std::make_shared<lexaro::transcribe::Library>();
  std::vector<lexaro::transcribe::FileEntry> entries;
  // 40 entries of 3000 segments are 120000 segments. Names and lines carry quotes, a tab, a
  // backslash and a letter outside ASCII, and every fifth segment has no speaker, so that escaping
  // and nulls are part of the comparison.
  for (int n = 0; n < 40; ++n) {
    lexaro::transcribe::FileEntry e;
    e.id = "f" + std::to_string(n + 1);
    e.name = "take \"" + std::to_string(n) + "\".wav";
    e.path = (dir / e.name).string();
    e.status = lexaro::transcribe::FileStatus::done;
    for (int i = 0; i < 3000; ++i)
      e.segments.push_back(
          {i * 1.25, i * 1.25 + 0.1 * (i % 7),
           "Line " + std::to_string(i) + " of a caf\u00e9 talk,\tsaid \"so\"\\ and went on.",
           i % 5 ? std::optional<std::string>("Speaker " + std::to_string(i % 3)) : std::nullopt});
    entries.push_back(std::move(e));
  }
  state.library->set_entries(std::move(entries));

  std::string direct;
  lexaro::desktop::Call call;
  call.name = "list_files";
  call.args = lexaro::json::Value::object();
  // The size is checked right after the call below, so the test counts on list_files replying
  // before invoke_handler returns. It runs without a pool.
  call.reply = [&](lexaro::desktop::Answer a) {
    ASSERT_TRUE(a.ok) << a.error;
    direct = std::move(a.value_json);
  };
  ASSERT_TRUE(lexaro::desktop::invoke_handler({shell, &state, nullptr}, std::move(call)));
  ASSERT_GT(direct.size(), 8u << 20);

  lexaro::desktop::TaskPool pool(4);
  ServerOptions options;
  options.port = 0;
  options.password_file = dir / "ui_password.dat";
  auto started = Server::start(options, shell, &state, &pool);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Server> server = std::move(started).value();
  Client c = Client{server->port(), "127.0.0.1", {}};
  // The expected text is joined from the dispatcher's own output and the envelope, so any second
  // formatting on the way would show.
  const std::string want = R"({"ok":true,"value":)" + direct + "}";
  Response r = c.invoke("list_files");
  EXPECT_EQ(r.status, 200);
  // Chunked and with a length at once would contradict each other, so the length has to be absent.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_TRUE(r.body == want) << "the answer differs (" << r.body.size() << " bytes, " << want.size()
                              << " expected)";

  // A reader that waits before it reads: the server's writes stop and start again.
  net::io_context ioc;
  tcp::socket s = c.connect(ioc);
  // A small receive buffer fills after a few KiB, so together with the pause below the server
  // cannot write the listing in one go.
  int small = 16 * 1024;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  http::request<http::string_body> req{http::verb::post, "/api/invoke", 11};
  req.set(http::field::host, c.host());
  req.set(http::field::content_type, "application/json");
  req.set(http::field::origin, c.origin());
  req.body() = R"({"cmd":"list_files"})";
  req.prepare_payload();
  http::write(s, req);
  std::this_thread::sleep_for(300ms);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  http::read(s, buf, parser);
  EXPECT_TRUE(parser.get().body() == want) << "the slowly read answer differs";
  // Shows that the slowly read answer too was sent in pieces and not gathered to a known length.
  EXPECT_TRUE(parser.chunked());

  // On the kept connection the answer's end leaves at once: no-delay is set, and the last piece
  // carries the envelope's end and the terminator instead of a small chunk of its own.
  EXPECT_EQ(lexaro::testing::accepted_no_delay(s.native_handle()), std::optional<bool>(true));
  // The same request again on the same connection, read as raw bytes this time, because a parser
  // would hide how the chunks were cut.
  http::write(s, req);
  std::string raw;
  for (char piece[65536]; !raw.ends_with("\r\n0\r\n\r\n");) {
    beast::error_code ec;
    const std::size_t n = s.read_some(net::buffer(piece), ec);
    if (ec) break;
    raw.append(piece, n);
  }
  // The bracket ends the list and the brace ends the envelope. Had the brace been sent as a chunk
  // of its own, the bytes would read ] then a chunk size of 1, then }, and this ending would not
  // match.
  EXPECT_TRUE(raw.ends_with("]}\r\n0\r\n\r\n"))
      << raw.substr(raw.size() - std::min<std::size_t>(raw.size(), 40));

  tcp::socket old = c.connect(ioc);
  // The version is changed on the same request object; HTTP/1.0 does not know chunks, so the
  // server has to name the full length beforehand.
  req.version(10);
  http::write(old, req);
  beast::flat_buffer old_buf;
  http::response_parser<http::string_body> old_parser;
  old_parser.body_limit(256 * 1024 * 1024);
  http::read(old, old_buf, old_parser);
  EXPECT_FALSE(old_parser.chunked());
  EXPECT_EQ(old_parser.get()[http::field::content_length], std::to_string(want.size()));
  EXPECT_TRUE(old_parser.get().body() == want) << "the HTTP/1.0 answer differs";
  server->stop();
}

// A page that completes its handshake and never reads, beside one that reads: the events waiting
// for the first stay within the socket's limit, and past it the server closes that socket with
// its reason; the reading page gets every event, in order, before and after.
TEST(ServerCore, ASocketThatStopsReadingIsClosedAndTheOthersGetEverything) {
  TempDir dir;
  lexaro::testing::EnvVar config_env("LEXARO_CONFIG_DIR", (dir / "config").string());
  lexaro::testing::EnvVar projects_env("LEXARO_PROJECTS_DIR", (dir / "projects").string());
  auto shell = std::make_shared<ServerShell>();
  lexaro::desktop::AppState state;
  state.library = std::make_shared<lexaro::transcribe::Library>();
  lexaro::desktop::TaskPool pool(2);
  ServerOptions options;
  options.port = 0;
  options.password_file = dir / "ui_password.dat";
  auto started = Server::start(options, shell, &state, &pool);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Server> server = std::move(started).value();
  Client c = Client{server->port(), "127.0.0.1", {}};

  // The stalled page takes little into its socket, so the server's queue fills soon.
  net::io_context ioc;
  tcp::socket raw(ioc);
  raw.open(tcp::v4());
  // Set before connect, as the window offered to the server is settled during the connection's
  // start. The less the kernel takes in, the sooner the data piles up in the server.
  const int small = 4096;
  ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), c.port));
  set_timeouts(raw.native_handle());
  websocket::stream<tcp::socket> stalled(std::move(raw));
  stalled.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::origin, c.origin()); }));
  stalled.handshake(c.host(), "/api/events");
  EventSocket reading(c, c.origin());
  ASSERT_TRUE(reading.open);
  // A socket may be open for the page a moment before it is listed for events. Feeding earlier
  // could lose the first events and break the count from 0.
  ASSERT_TRUE(eventually([&] { return shell->listener_count() == 2; }));

  constexpr int events = 1500;
  const std::string pad(16 * 1024, 'p');
  std::atomic<int> read_count{0};
  std::atomic<bool> in_order{true};
  // Reads in its own thread and compares each number with the one expected, so a lost, doubled or
  // swapped event is found at once. The flag tells the feeding loop to give up.
  std::thread reader([&] {
    for (int want = 0; want < events; ++want) {
      lexaro::json::Value m = reading.next();
      if (!m.is_object() || m["event"] != "test-feed" || m["payload"]["n"] != want) {
        in_order = false;
        return;
      }
      read_count = want + 1;
    }
  });
  // Joins on an early exit through a failed assertion. On the normal path the thread was joined
  // already, hence the question whether it still can be.
  struct JoinAtExit {
    std::thread& t;
    ~JoinAtExit() {
      if (t.joinable()) t.join();
    }
  } join_reader{reader};

  std::size_t most_waiting = 0;
  int closed_after = -1;
  for (int n = 0; n < events; ++n) {
    // The reading page keeps up: at most 64 events behind, well within its limit.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // Holds the feed back until the reader is near. Otherwise a slow test machine could fill the
    // good socket's queue too, and the server would close it for the same reason.
    while (n - read_count > 64 && in_order && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_order) << "the reading page missed an event before " << n;
    shell->deliver_event("test-feed", "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}");
    // Sampled after every event, so the peak is measured while the stalled socket is still open.
    most_waiting = std::max(most_waiting, shell->waiting_bytes());
    // Remembers the first event after which one listener was left; the stalled page should be the
    // one that went, and the reader's full count below confirms it.
    if (closed_after < 0 && shell->listener_count() == 1) closed_after = n;
  }
  reader.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(read_count, events);
  ASSERT_GE(closed_after, 0) << "the stalled socket was never given up";
  // Two sockets can each hold up to the limit, which gives the factor of 2.
  EXPECT_LE(most_waiting, 2 * event_socket_byte_limit);
  // Raised: 24 MiB, of which the stalled page took a little into its socket.
  EXPECT_LT(static_cast<std::size_t>(closed_after) * pad.size(), 4 * event_socket_byte_limit) << closed_after;

  // What had reached its socket comes first, then the close with the reason.
  beast::error_code ec;
  beast::flat_buffer buf;
  int before_close = 0;
  // Reads past whatever the kernel had taken in before the close. The count bounds the loop: more
  // messages than were ever sent would mean that no close is coming.
  while (!ec && before_close <= events) {
    stalled.read(buf, ec);
    buf.consume(buf.size());
    ++before_close;
  }
  // This error means an orderly close with a close frame; a connection that was merely cut would
  // give another error and no reason text.
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(stalled.reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(stalled.reason().reason, "too far behind");
  server->stop();
}

}  // namespace
