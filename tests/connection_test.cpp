/*
 * Exercises TCP and TLS connections against servers that run inside the test process: certificate
 * checks, writes to a dead peer, reads from a silent one, and failures to resolve or connect. Each
 * TLS test makes its own certificate authority and points SSL_CERT_FILE at it before connecting,
 * because the client side takes its trust from there. The certificate table sends a case through
 * the bare connection first and then, where the name resolves locally, through the HTTP client and
 * the stream probe against the same server. Many failures are compared as whole texts, so a change
 * of wording in the errors breaks these tests.
 */
#include "core/connection.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/probe.h"
#include "core/http.h"
#include "tests/http_test_server.h"
#include "tests/local_server.h"
#include "tests/test_util.h"

namespace audio = lexaro::audio;
namespace core = lexaro::core;
using lexaro::testing::CannedAnswer;
using lexaro::testing::CannedServer;
using lexaro::testing::EnvVar;
using lexaro::testing::LocalServer;
using lexaro::testing::TestCa;
using namespace std::chrono_literals;

namespace {

constexpr core::ConnectionLimits limits{2500ms, 2500ms, 2500ms};

// Folds both outcomes into one string with the prefixes that over_connection uses, so one expected
// text can serve for the two.
std::string outcome(const lexaro::Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// One request over TLS to `connect_to`:`port` naming `name`, read to the peer's close.
std::string over_connection(const std::string& connect_to, int port, const std::string& name) {
  auto addresses = core::resolve_tcp(connect_to, static_cast<std::uint16_t>(port));
  if (!addresses) return "error: " + addresses.error();
  auto c = core::connect_tcp(*addresses, limits);
  if (!c) return "error: " + c.error();
  // The name to verify is separate from the address connected to: files.lexaro.test is checked
  // while the socket goes to 127.0.0.1.
  if (lexaro::Status s = c->start_tls(name); !s) return "error: " + s.error();
  if (lexaro::Status s = c->write_all("GET / HTTP/1.0\r\n\r\n"); !s) return "error: " + s.error();
  std::string got;
  char buf[256];
  for (;;) {
    const auto n = c->read_some(buf, sizeof buf);
    if (!n) return "error: " + n.error();
    // Zero bytes mark the orderly end of the stream. A read error returns above and drops whatever
    // had arrived.
    if (*n == 0) return "ok: " + got;
    got.append(buf, *n);
  }
}

// Gives the family of the first address `host` resolves to, so that the server listens where the
// client will connect: localhost may come out as IPv6. A failed lookup falls back to IPv4.
int family_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), "1", &hints, &res) != 0) return AF_INET;
  const int family = res->ai_family;
  freeaddrinfo(res);
  return family;
}

// Read to the close: no length, so the end of the body is the peer's close.
const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nbody";

TEST(ConnectionTls, CertificateCasesForTheConnectionAndBothClients) {
  TestCa ca;
  TestCa stranger;
  // Puts `ca` among the trusted authorities while `stranger` stays outside, which is what the
  // untrusted CA case relies on.
  EnvVar trust("SSL_CERT_FILE", ca.ca_file().string());
  const std::string host_mismatch = "TLS handshake failed: certificate verify failed: hostname mismatch";
  struct Case {
    const char* what;
    std::string san, name;
    std::string error;  // empty: the answer comes
    // Passed on to the issuing CA; -1 yields a certificate that has already expired.
    int days = 2;
    // Null stands for `ca`, the trusted issuer.
    const TestCa* issuer = nullptr;
    // False makes the server end without the TLS closing alert; that case still expects the full
    // answer.
    bool close_notify = true;
  } cases[] = {
      {"right name", "DNS:localhost", "localhost", ""},
      {"wrong name", "DNS:other.example", "localhost", host_mismatch},
      {"wildcard for one label", "DNS:*.lexaro.test", "files.lexaro.test", ""},
      {"partial wildcard", "DNS:f*.lexaro.test", "files.lexaro.test", host_mismatch},
      {"IP address in the SAN", "IP:127.0.0.1", "127.0.0.1", ""},
      {"IP address only as a DNS name", "DNS:127.0.0.1", "127.0.0.1",
       "TLS handshake failed: certificate verify failed: IP address mismatch"},
      {"expired", "IP:127.0.0.1", "127.0.0.1",
       "TLS handshake failed: certificate verify failed: certificate has expired", -1},
      {"untrusted CA", "IP:127.0.0.1", "127.0.0.1",
       "TLS handshake failed: certificate verify failed: unable to get local issuer certificate", 2,
       &stranger},
      {"close without close_notify", "IP:127.0.0.1", "127.0.0.1", "", 2, nullptr, false},
  };
  // Numbers the certificates c0, c1 and so on, so that no two cases share a name.
  int n = 0;
  for (const Case& c : cases) {
    const TestCa& issuer = c.issuer != nullptr ? *c.issuer : ca;
    // The clients only reach names that resolve here; the others go to 127.0.0.1 by address.
    const bool resolves = c.name == "localhost" || c.name == "127.0.0.1";
    const std::string connect_to = resolves ? c.name : "127.0.0.1";
    const bool close_notify = c.close_notify;
    // The handler refers to close_notify by reference, so that variable has to be declared before
    // the server and outlive it.
    CannedServer server(
        [&](const std::string&) {
          return CannedAnswer{answer, false, close_notify};
        },
        family_of(connect_to), issuer.issue("c" + std::to_string(n++), c.san, c.days));
    ASSERT_TRUE(server.listening()) << c.what;
    const std::string want = c.error.empty() ? "ok: " + answer : "error: " + c.error;
    EXPECT_EQ(over_connection(connect_to, server.port(), c.name), want) << c.what;
    if (c.error.empty()) {
      // The SNI extension carries host names and not IP addresses, so a case that connects by
      // address must leave it empty.
      const bool is_address = c.name == "127.0.0.1";
      EXPECT_EQ(server.server_names().back(), is_address ? "" : c.name) << c.what << ": the SNI";
    }
    if (!resolves) continue;

    const std::string url = "https://" + c.name + ":" + std::to_string(server.port()) + "/";
    const auto reply = core::http_get_raw(url, 2s, true);
    EXPECT_EQ(reply.has_value(), c.error.empty()) << c.what << ": the own HTTP client";
    if (reply) {
      EXPECT_EQ(reply->body, "body") << c.what;
    }
    // On success the probe reports status and content type; on failure it must give the same text
    // as the bare connection.
    EXPECT_EQ(outcome(audio::probe_stream_url(url)), c.error.empty() ? "ok: HTTP 200 (audio/mpeg)" : want)
        << c.what << ": the stream probe";
  }
}

// A peer that is gone must fail the write with a text, never kill the program with SIGPIPE; a
// silent peer fails the read once the read time-out has passed.
TEST(ConnectionBounds, DeadPeerAndSilentPeer) {
  // The default action for SIGPIPE ends the process, so a write that raises the signal cannot go
  // unnoticed. The former action is put back at the end.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &dfl, &old);

  TestCa ca;
  EnvVar trust("SSL_CERT_FILE", ca.ca_file().string());
  const TestCa::Cert cert = ca.issue("dead", "IP:127.0.0.1");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM), 1);
  // Connections 0 and 1 (plain, TLS) are closed with a reset; 2 and 3 stay open and silent.
  LocalServer server([&](int fd, int index) {
    // Connections 1 and 3 get a handshake. This depends on both loops below opening the plain
    // connection first and the TLS one second.
    if (index % 2 == 1) {
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);
      // SSL_set_fd leaves the descriptor with its owner, so freeing the session neither closes the
      // socket nor sends a closing alert.
      SSL_free(ssl);
    }
    if (index < 2) {
      // The reset comes once the first bytes arrived, so that it never meets the connect itself.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000);
      // Linger switched on with a time of zero turns the close into a reset instead of an orderly
      // end.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    // Well beyond the client's read limit of 3 s, so the time-out comes before the server lets go.
    lexaro::testing::wait_for_close(fd, 30s);
  });
  // Failures are recorded with ADD_FAILURE and an empty result, because the ASSERT macros cannot
  // be used in a function that returns a value.
  const auto open = [&](bool tls, std::chrono::milliseconds read_limit) -> std::optional<core::Connection> {
    auto addresses = core::resolve_tcp("127.0.0.1", server.port());
    if (!addresses) {
      ADD_FAILURE() << "resolve: " << addresses.error();
      return std::nullopt;
    }
    auto c = core::connect_tcp(*addresses, {2500ms, read_limit, 2500ms});
    if (!c) {
      ADD_FAILURE() << "connect: " << c.error();
      return std::nullopt;
    }
    if (tls) {
      if (const auto started = c->start_tls("127.0.0.1"); !started) {
        ADD_FAILURE() << "TLS: " << started.error();
        return std::nullopt;
      }
    }
    return std::move(*c);
  };

  for (const bool tls : {false, true}) {
    std::optional<core::Connection> c = open(tls, 2500ms);
    ASSERT_TRUE(c.has_value()) << "tls " << tls;
    // The first failure reports the reset; the writes after it meet a closed socket (EPIPE).
    const std::string block(65536, 'x');
    // The kernel may accept some blocks before the reset arrives, so up to 200 are sent, with a
    // pause after each success. Three failures show that later writes fail too and still return.
    int failures = 0;
    for (int i = 0; i < 200 && failures < 3; ++i) {
      if (c->write_all(block))
        std::this_thread::sleep_for(5ms);
      else
        ++failures;
    }
    EXPECT_EQ(failures, 3) << "tls " << tls << ": writes to a reset connection kept succeeding";
  }
  // The read limit bounds the handshake too: long enough for a loaded machine's, and still well
  // within the silent peer's patience.
  for (const bool tls : {false, true}) {
    std::optional<core::Connection> c = open(tls, 3000ms);
    ASSERT_TRUE(c.has_value()) << "tls " << tls;
    char buf[16];
    const auto r = c->read_some(buf, sizeof buf);
    ASSERT_FALSE(r) << "tls " << tls;
    // Linux reports an expired socket read time-out as EAGAIN, number 11.
    EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)") << "tls " << tls;
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ConnectionSetUp, ResolverAndConnectFailures) {
  const auto addresses = core::resolve_tcp("nonexistent.invalid", 80);
  ASSERT_FALSE(addresses);
  EXPECT_FALSE(addresses.error().empty());
  // The explicit length of 15 keeps the NUL and ".evil" in the string. The lookup must refuse it,
  // not resolve the part before the NUL.
  EXPECT_EQ(core::resolve_tcp(std::string("127.0.0.1\0.evil", 15), 80).error(), gai_strerror(EAI_NONAME));

  const auto closed = core::resolve_tcp("[127.0.0.1]", lexaro::testing::closed_port());
  ASSERT_TRUE(closed);
  EXPECT_EQ(core::connect_tcp(*closed, limits).error(), "Connection refused (os error 111)");
  // With 0 as the third argument the result is a time-out, although the same port refuses the
  // connection in the line above.
  EXPECT_EQ(core::connect_tcp(*closed, limits, 0).error(), "timed out");
}

}  // namespace
