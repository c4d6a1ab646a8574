/*
 * Checks an HTTP client from three sides: address parsing by table, plain exchanges with a
 * loopback CannedServer, and TLS exchanges with servers whose certificates come from a test CA. An
 * exchange test builds a server with a canned answer, calls the client with an address made from
 * the server's port, and compares what the client returned; some also compare what the server
 * received. The server works on a thread of its own and stores a request head before it sends the
 * answer, so a client call that came back with an answer has its request in requests() already.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/http_test_server.h"
#include "tests/test_util.h"

namespace core = lexaro::core;
using lexaro::testing::always;
using lexaro::testing::CannedAnswer;
using lexaro::testing::CannedServer;
using lexaro::testing::EnvVar;
using lexaro::testing::http_answer;
using lexaro::testing::TestCa;
using namespace std::chrono_literals;

namespace {

// The server binds port 0 and the system picks a free one, so the address can be built only once
// the server exists.
std::string local(const CannedServer& s, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The whole request head, compared byte for byte. The Host line carries the bare host: no port,
// and no brackets around an IPv6 address.
std::string expected_request(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.0\r\nHost: " + host +
         "\r\nUser-Agent: Orvane-Lexaro\r\nConnection: close\r\n\r\n";
}

// The port is split off at the last colon, so "a:b:8080" gives host "a:b" and port 8080. Text
// between a closing bracket and the port is dropped: "[::1]junk:99" gives "::1" and 99. The
// fragment is cut even when it holds a slash. The row with a NUL gives its length, 15, because a
// plain literal would end at the NUL.
TEST(HttpAddress, SchemeHostPortAndPath) {
  struct Case {
    std::string url;
    // Empty when the address has to be refused.
    std::optional<core::HttpTarget> want;
  } cases[] = {
      {"http://host:8080/a#frag", core::HttpTarget{false, "host", 8080, "/a"}},
      {"http://host", core::HttpTarget{false, "host", 80, "/"}},
      {"https://host/p?q=1&r=/s#x/y", core::HttpTarget{true, "host", 443, "/p?q=1&r=/s"}},
      {"https://[::1]:8443/x", core::HttpTarget{true, "::1", 8443, "/x"}},
      {"https://[::1]junk:99", core::HttpTarget{true, "::1", 99, "/"}},
      {"http://host:+81/", core::HttpTarget{false, "host", 81, "/"}},
      // A bad port falls back to the scheme's own.
      {"http://host:abc/", core::HttpTarget{false, "host", 80, "/"}},
      {"https://host:65536/", core::HttpTarget{true, "host", 443, "/"}},
      {"https://host:/", core::HttpTarget{true, "host", 443, "/"}},
      {"http://a:b:8080/", core::HttpTarget{false, "a:b", 8080, "/"}},
      {"https://[::1/x", std::nullopt},
      {"HTTP://host/", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://:80/x", std::nullopt},
      {"http://ho st/", std::nullopt},
      {"http://ho\u3000st/", std::nullopt},
      {"http://ho\u0085st/", std::nullopt},
      {"http://host\r\nX: y/", std::nullopt},
      {"http://host/a\nb", std::nullopt},
      {"http://host/a\rb", std::nullopt},
      {std::string("http://host/a\0b", 15), std::nullopt},
      {"http://ho\xffst/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = core::parse_http_address(c.url);
    // Stops the test on a mismatch, so that below this line either both sides hold a target or
    // neither does and c.want can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->tls, c.want->tls) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
    EXPECT_EQ(got->path, c.want->path) << c.url;
  }
}

TEST(HttpClient, SendsTheExactRequestAndStopsNothingShort) {
  CannedServer s(always(http_answer(200, "hello")));
  ASSERT_TRUE(s.listening());
  // The last argument asks for the body; with false the client returns after the head.
  const auto r = core::http_get_raw(local(s, "/a?b=1#frag"), 2s, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // No slash follows the port here, and the request still has to name "/" as its path.
  ASSERT_TRUE(core::http_get_raw("http://127.0.0.1:" + std::to_string(s.port()), 2s, true));
  // An ASSERT, because the next lines index both entries.
  ASSERT_EQ(s.requests().size(), 2u);
  EXPECT_EQ(s.requests()[0], expected_request("/a?b=1", "127.0.0.1"));
  EXPECT_EQ(s.requests()[1], expected_request("/", "127.0.0.1"));
}

// The first usable Content-Length decides where the body ends, and without one the close does. A
// value with a plus sign and blanks around it counts: "+2" cuts "abc" to "ab". A connection closed
// before the announced length is a failure, not a short body.
TEST(HttpClient, FramingOfTheAnswer) {
  struct Case {
    const char* what;
    CannedAnswer answer;
    std::optional<std::string> body;  // none: no answer
    // Rows that leave this out expect 200.
    int status = 200;
  } cases[] = {
      {"no length: read to the close", {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it"}, "all of it"},
      {"bad length skipped, the next line counts",
       {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\ncontent-length: 5\r\n\r\n0123456789"},
       "01234"},
      {"body shorter than announced",
       {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\ncontent-length: 5\r\n\r\n012"},
       std::nullopt},
      {"length with plus and blanks", {"HTTP/1.1 200 OK\r\n  CONTENT-LENGTH :  +2 \r\n\r\nabc"}, "ab"},
      {"a longer name is not the length", {"HTTP/1.0 200 OK\r\nX-Content-Length: 1\r\n\r\nabc"}, "abc"},
      {"announced length ends a held-open answer", {http_answer(200, "kept"), true}, "kept"},
      {"held open without a length: the time-out fails it",
       {"HTTP/1.0 200 OK\r\n\r\nbody", true},
       std::nullopt},
      {"bare line feeds never end the head", {"HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"}, std::nullopt},
      {"status 204", {"HTTP/1.0 204 No Content\r\n\r\n"}, "", 204},
      {"status 0 and an unknown protocol", {"ICY 0\r\n\r\nx"}, "x", 0},
      {"status is a word", {"HTTP/1.0 OK fine\r\n\r\nx"}, std::nullopt},
      {"status line without a status", {"HTTP/1.0\r\n\r\nx"}, std::nullopt},
      {"status above 65535", {"HTTP/1.0 65536 X\r\n\r\nx"}, std::nullopt},
      {"closed before any byte", {""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new server for each row; its destructor joins the serving thread before the next row
    // starts.
    CannedServer s(always(c.answer.bytes, c.answer.hold_open));
    // Only the answer held open without a length waits for the time-out; for the others it is a
    // hang guard that a loaded machine must not reach.
    const bool times_out = c.answer.hold_open && !c.body;
    const auto r = core::http_get_raw(local(s), times_out ? 300ms : 30000ms, true);
    ASSERT_EQ(r.has_value(), c.body.has_value()) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, *c.body) << c.what;
  }
}

// The answer announces no length either, so a client that went on to the body could end only by
// its time-out and would return nothing.
TEST(HttpClient, HeadWithoutBodyStopsAtTheHead) {
  // The body never comes and the connection stays open: only the head is waited for.
  CannedServer s(always("HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", true));
  const auto r = core::http_get_raw(local(s), 5s, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "");
}

TEST(HttpClient, HeadCapOf64KiB) {
  // The end of the head comes after 100 000 bytes: far past the cap whatever the read sizes.
  const std::string filler = "X-Filler: " + std::string(99990, 'a') + "\r\n";
  // The answer is well formed apart from its size, so the length of the head is the one reason to
  // refuse it.
  CannedServer big(always("HTTP/1.0 200 OK\r\n" + filler + "\r\nbody"));
  EXPECT_FALSE(core::http_get_raw(local(big), 5s, true).has_value());
  const std::string under = "X-Filler: " + std::string(60000, 'a') + "\r\n";
  CannedServer fits(always("HTTP/1.0 200 OK\r\n" + under + "\r\nbody"));
  const auto r = core::http_get_raw(local(fits), 5s, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "body");
  // Bare line feeds on a connection that stays open fail once the cap is passed, not at the time-out.
  CannedServer lf(always("HTTP/1.0 200 OK\n" + std::string(100000, 'b') + "\n\n", true));
  EXPECT_FALSE(core::http_get_raw(local(lf), 600s, true).has_value());
}

// The three entry points judge the same status differently: 302 gives its body as text and counts
// as reachable, but is an error for http_get_bytes. 199 and 404 are refused by all three.
TEST(HttpClient, EntryPointsApplyTheirStatusRanges) {
  struct Case {
    int status;
    std::optional<std::string> text;
    std::string bytes;  // the body, or the error text
    bool reachable;
  } cases[] = {
      {200, "body", "body", true},
      {204, "body", "body", true},
      {302, "body", "error: HTTP 302", true},
      {399, "body", "error: HTTP 399", true},
      {404, std::nullopt, "error: HTTP 404", false},
      {199, std::nullopt, "error: HTTP 199", false},
  };
  for (const Case& c : cases) {
    // One server takes the three calls below as three connections and gives each the same answer.
    CannedServer s(always(http_answer(c.status, "body")));
    EXPECT_EQ(core::http_get_text(local(s)), c.text) << c.status;
    const auto bytes = core::http_get_bytes(local(s));
    // Folds value and error into one string, so that one column of the table covers both outcomes.
    EXPECT_EQ(bytes ? *bytes : "error: " + bytes.error(), c.bytes) << c.status;
    EXPECT_EQ(core::url_reachable(local(s)), c.reachable) << c.status;
  }
  // 0xE9 alone is not UTF-8, so the text form replaces it with U+FFFD.
  CannedServer latin(always(http_answer(200, "caf\xe9")));
  EXPECT_EQ(core::http_get_text(local(latin)), "caf\uFFFD");
  // Nobody listens on the port any more.
  int closed_port = 0;
  {
    // Leaving the block destroys the server and closes its socket; the port number has to be
    // copied out before that.
    CannedServer gone(always(""));
    closed_port = gone.port();
  }
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(core::http_get_text(nobody), std::nullopt);
  EXPECT_EQ(core::http_get_bytes(nobody).error(), "download failed");
  EXPECT_FALSE(core::url_reachable(nobody));
  // An address that does not parse gives the same error text as a refused connection.
  EXPECT_EQ(core::http_get_bytes("http://no host/").error(), "download failed");
}

class HttpTls : public ::testing::Test {
 protected:
  // Declared before trust_, whose initialiser asks it for the path of the CA file. Members are
  // destroyed in reverse order, so trust_ also goes before the folder it points into.
  TestCa ca_;
  EnvVar trust_{"SSL_CERT_FILE", ca_.ca_file().string()};
};

TEST_F(HttpTls, TrustedChainNameAndAddressChecks) {
  // Covers the three ways the tests reach the loopback host; the second certificate covers none of
  // them, though the same CA signs it.
  const TestCa::Cert good = ca_.issue("good", "DNS:localhost,IP:127.0.0.1,IP:::1");
  const TestCa::Cert other = ca_.issue("other", "DNS:other.example");

  CannedServer s(always(http_answer(200, "secret")), AF_INET, good);
  const std::string port = std::to_string(s.port());
  const auto r = core::http_get_raw("https://127.0.0.1:" + port + "/v", 5s, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "secret");
  EXPECT_EQ(s.requests().back(), expected_request("/v", "127.0.0.1"));
  EXPECT_EQ(s.server_names().back(), "") << "no SNI for an address";

  // A name: checked against the certificate and sent as SNI. "localhost" may resolve to ::1 first,
  // so the server listens where the first answer points.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "1", &hints, &res), 0);
  // Copied out before the list is freed.
  const int family = res->ai_family;
  freeaddrinfo(res);
  CannedServer named(always(http_answer(200, "named")), family, good);
  if (named.listening()) {
    EXPECT_EQ(core::http_get_text("https://localhost:" + std::to_string(named.port()) + "/"), "named");
    EXPECT_EQ(named.server_names().back(), "localhost");
  }

  // The certificate names someone else: refused by address and by name.
  CannedServer wrong(always(http_answer(200, "x")), family, other);
  ASSERT_TRUE(wrong.listening());
  // "localhost" may have resolved to IPv6, so the check by IPv4 address needs a server of its own.
  CannedServer wrong4(always(http_answer(200, "x")), AF_INET, other);
  EXPECT_FALSE(core::http_get_raw("https://127.0.0.1:" + std::to_string(wrong4.port()) + "/", 5s, true));
  EXPECT_FALSE(core::http_get_raw("https://localhost:" + std::to_string(wrong.port()) + "/", 5s, true));
  // The server stores nothing when SSL_accept fails, so an empty list shows that the client broke
  // off during the handshake.
  EXPECT_EQ(wrong.requests().size(), 0u) << "a request went out over an unverified connection";

  // Plain HTTP to a TLS port, and TLS to a plain port, give no answer.
  CannedServer plain(always(http_answer(200, "x")));
  // The plain server keeps reading for a blank line that a TLS greeting does not normally contain,
  // so the client's time-out ends this call.
  EXPECT_FALSE(core::http_get_raw("https://127.0.0.1:" + std::to_string(plain.port()) + "/", 2s, true));
  EXPECT_FALSE(core::http_get_raw("http://127.0.0.1:" + port + "/", 2s, true));
}

TEST_F(HttpTls, UntrustedRootIsRefused) {
  // A second CA that SSL_CERT_FILE does not name. Its certificate carries the right address, which
  // leaves the unknown signer as the reason for the refusal.
  TestCa stranger;
  CannedServer s(always(http_answer(200, "x")), AF_INET, stranger.issue("s", "IP:127.0.0.1"));
  EXPECT_FALSE(core::url_reachable("https://127.0.0.1:" + std::to_string(s.port()) + "/"));
}

TEST_F(HttpTls, BracketedIpv6WithPort) {
  CannedServer s(always(http_answer(200, "six")), AF_INET6, ca_.issue("v6", "IP:::1"));
  // A machine without an IPv6 loopback address skips the test instead of failing it.
  if (!s.listening()) GTEST_SKIP() << "::1 cannot be bound here";
  const auto r = core::http_get_raw("https://[::1]:" + std::to_string(s.port()) + "/six", 5s, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "six");
  // The brackets belong to the address syntax and do not reach the Host line.
  EXPECT_EQ(s.requests().back(), expected_request("/six", "::1"));
}

}  // namespace
