/*
 * Checks what a stream address test tells the user, from malformed addresses over HTTP answers,
 * plain TCP connections and TLS to the command that runs it. Most tests start a LocalServer on the
 * loopback interface, call probe_stream_url on it and compare the outcome as one text with an "ok:
 * " or "error: " prefix. Handlers run beside the test, so what they record is passed on through a
 * promise or under a mutex. Servers and TLS contexts have to live until the probes that use them
 * have ended.
 */
#include "audio/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "tests/local_server.h"
#include "tests/test_util.h"

namespace audio = lexaro::audio;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
using lexaro::testing::closed_port;
using lexaro::testing::EnvVar;
using lexaro::testing::LocalServer;
using lexaro::testing::read_head;
using lexaro::testing::send_all;
using lexaro::testing::TempDir;
using lexaro::testing::wait_for_close;
using namespace std::chrono_literals;

namespace {

// "ok: ..." or "error: ...", so one expected text says both.
std::string outcome(const lexaro::Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// Linux reports ECONNREFUSED as error 111, and the probe puts that number into its message.
const std::string refused_text = "Connection refused (os error 111)";

// Most of these addresses are settled by their text alone. The last one goes to the resolver, with
// a name under .invalid, which is reserved so that it does not exist.
TEST(ProbeAddress, ChecksThatNeedNoServer) {
  struct Case {
    std::string url, want;
  };
  const std::string unsupported = " (supported: http://, https://, rtsp://, rtmp://, udp://)";
  const Case cases[] = {
      {"", "error: The stream URL is empty"},
      {" \t\u3000\n", "error: The stream URL is empty"},
      // Capitals pass the scheme test, then fail the exact one.
      {"HTTP://127.0.0.1/", "error: Invalid HTTP URL"},
      {"Https://127.0.0.1/", "error: Invalid HTTP URL"},
      {"http://:8000/", "error: The stream URL has no host name"},
      {"https:///live", "error: The stream URL has no host name"},
      {"rtsp:///stream", "error: The RTSP URL has no host name"},
      {"RTMP://:1935/app", "error: The RTMP URL has no host name"},
      {"rtp://239.0.0.1:5004", "error: Unsupported stream protocol: rtp://239.0.0.1:5004" + unsupported},
      {" mms://host/x ", "error: Unsupported stream protocol: mms://host/x" + unsupported},
      {"srt://host:9000", "error: Unsupported stream protocol: srt://host:9000" + unsupported},
      {"/home/me/a.mp3", "error: Unsupported stream protocol: /home/me/a.mp3" + unsupported},
      {"udp://239.0.0.1:1234", "ok: UDP address set — cannot be checked in advance"},
      {"UDP://@:1234", "ok: UDP address set — cannot be checked in advance"},
      {"http://nonexistent.invalid/live", "error: Host 'nonexistent.invalid' could not be resolved: "},
  };
  for (const Case& c : cases) {
    // Comparing the first c.want.size() characters suits both kinds of case: a full text and a
    // mere beginning.
    const std::string got = outcome(audio::probe_stream_url(c.url));
    // The resolver's own text ends the last case.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.url;
    // A trailing space in the expected text marks it as a beginning. The other cases must match to
    // the end, so extra text after a correct start fails too.
    if (c.want.back() != ' ') {
      EXPECT_EQ(got, c.want) << c.url;
    }
  }
}

TEST(ProbeAddress, HostAndPort) {
  struct Case {
    std::string authority, host;
    uint16_t port;
  };
  // The split is at the last colon, so a:b:82 gives a:b and 82, but a colon inside brackets does
  // not count. An unusable port falls back to the default and is still cut from the host: 70000
  // gives 80, not the 4464 that 16 bits would leave of it. A leading plus is accepted, a blank is
  // not.
  const Case cases[] = {
      {"192.0.2.10:8000", "192.0.2.10", 8000},
      {"192.0.2.10:abc", "192.0.2.10", 80},
      {"192.0.2.10:70000", "192.0.2.10", 80},
      {"192.0.2.10:65535", "192.0.2.10", 65535},
      {"h:+81", "h", 81},
      {"h:-1", "h", 80},
      {"h:+", "h", 80},
      {"h: 81", "h", 80},
      {"h:", "h", 80},
      {"h", "h", 80},
      {"a:b:82", "a:b", 82},
      {":8000", "", 8000},
      {"[::1]:8001", "[::1]", 8001},
      {"[::1]", "[::1]", 80},
      {"[::1]:x", "[::1]", 80},
      {"", "", 80},
  };
  for (const Case& c : cases) {
    // 80 is the default handed in, so a result of 80 means that no usable port was found in the
    // text.
    const audio::HostPort hp = audio::host_and_port(c.authority, 80);
    EXPECT_EQ(hp.host, c.host) << c.authority;
    EXPECT_EQ(hp.port, c.port) << c.authority;
  }
}

// Answers every connection with `answer`, then keeps it open until the client closes.
std::unique_ptr<LocalServer> canned(std::string answer, bool close_at_once = false) {
  // The handler owns the answer because it runs long after this call has returned.
  return std::make_unique<LocalServer>([answer = std::move(answer), close_at_once](int fd, int) {
    // The request is read even when no answer follows. Closing a socket with unread data can reset
    // the connection, and the client would then report a failed read instead of an empty answer.
    read_head(fd);
    if (close_at_once) return;
    send_all(fd, answer);
    // Holding the connection open makes the probe decide by itself when the head is complete. With
    // an early close, the cases of silence would look like the end of the answer.
    wait_for_close(fd, 10s);
  });
}

TEST(ProbeHttp, AnswersAreJudgedByTheirHead) {
  struct Case {
    std::string answer, want;
    bool close_at_once = false;
  };
  // The statuses 199, 200, 399 and 400 mark the limits of success. An ICY line with an unreadable
  // number counts as 200, while an HTTP line turns abc into 0 and fails. The last Content-Type
  // wins, even an empty one, and a type that is present replaces the reason text. The byte 0xFF is
  // not valid UTF-8 and comes out as U+FFFD, whose bytes are EF BF BD.
  const Case cases[] = {
      {"ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: x\r\n\r\n", "ok: HTTP 200 (audio/mpeg)"},
      {"ICY 200\r\n\r\n", "ok: HTTP 200 OK"},
      {"ICY xyz\r\n\r\n", "ok: HTTP 200 OK"},
      {"ICY 404 Gone\r\n\r\n", "error: The server answered with error 404 Gone"},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", "ok: HTTP 302 Found"},
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n",
       "error: The server answered with error 404 Not Found"},
      {"HTTP/1.1 199 Early\r\n\r\n", "error: The server answered with error 199 Early"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", "error: The server answered with error 400 Bad Request"},
      {"HTTP/1.0 200\r\n\r\n", "ok: HTTP 200 "},
      {"HTTP/1.1 abc OK\r\n\r\n", "error: The server answered with error 0 OK"},
      {"HTTP/1.1 399 Edge Of Range\r\n\r\n", "ok: HTTP 399 Edge Of Range"},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nCONTENT-TYPE :  audio/ogg \r\n\r\n",
       "ok: HTTP 200 (audio/ogg)"},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nContent-type:\r\n\r\n", "ok: HTTP 200 OK"},
      {"HTTP/1.0 200 OK\nContent-Type: audio/flac\n\nbody", "ok: HTTP 200 (audio/flac)"},
      {"  HTTP/1.0 200 Fine  \r\n\r\n", "ok: HTTP 200 Fine"},
      {"SOURCETABLE 200 OK\r\n\r\n", "error: Invalid HTTP answer: SOURCETABLE 200 OK"},
      {"ICY\r\n\r\n", "error: Invalid HTTP answer: ICY"},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/\xff\r\n\r\n", "ok: HTTP 200 (audio/\xEF\xBF\xBD)"},
      {"", "error: The server sent no data", true},
      // A partial head and then silence: judged on what arrived once the read times out.
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n", "ok: HTTP 200 (audio/mpeg)"},
      {"", "error: Reading the server's answer failed: Resource temporarily unavailable (os error 11)"},
  };
  // Declared before the futures and so destroyed after them. A future from std::async waits for
  // its probe, which keeps the servers up as long as a probe may need them.
  std::vector<std::unique_ptr<LocalServer>> servers;
  std::vector<std::future<lexaro::Result<std::string>>> probes;
  for (const Case& c : cases) {
    servers.push_back(canned(c.answer, c.close_at_once));
    // The silent servers cost a read time-out each: run every case at once.
    probes.push_back(std::async(std::launch::async, audio::probe_stream_url, servers.back()->url("/live")));
  }
  // Results are collected in table order, whichever probe ends first. The index is printed because
  // two cases have an empty answer.
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(outcome(probes[i].get()), cases[i].want) << i;
}

TEST(ProbeHttp, SendsOneHttp10RequestWithoutThePort) {
  std::promise<std::string> seen;
  // A promise accepts one value and throws at a second. The flag lets an unexpected further
  // request pass here, so it shows up in the connection count instead.
  auto seen_once = std::make_shared<std::atomic<bool>>(false);
  LocalServer server([&](int fd, int) {
    const std::string head = read_head(fd);
    if (!seen_once->exchange(true)) seen.set_value(head);
    send_all(fd, "ICY 200 OK\r\n\r\n");
  });
  const std::string port = std::to_string(server.port());
  // The blanks around the address and the fragment #top must not reach the server, while the query
  // x=1 must. The Host line carries the address without the port, although the port is not the
  // default one.
  EXPECT_EQ(outcome(audio::probe_stream_url(" \thttp://127.0.0.1:" + port + "/live?x=1#top \n")),
            "ok: HTTP 200 OK");
  EXPECT_EQ(seen.get_future().get(),
            "GET /live?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Orvane-Lexaro/VLC\r\n"
            "Icy-MetaData: 1\r\nConnection: close\r\n\r\n");
  // Counts connections rather than requests, so a trial connection before the real one would be
  // noticed as well.
  EXPECT_EQ(server.connections(), 1);
}

TEST(ProbeHttp, PathDefaultsAndRefusedLineBreaks) {
  // The handler appends to lines outside the test's thread, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  LocalServer server([&](int fd, int) {
    const std::string head = read_head(fd);
    {
      std::lock_guard lock(mu);
      // Keeps the request line alone, as the two good probes differ from the bad ones in their
      // path.
      lines.push_back(head.substr(0, head.find("\r\n")));
    }
    send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Without a path the request asks for "/". The next address has a slash, but behind the #, so it
  // belongs to the fragment and must not be taken for the start of a path.
  EXPECT_EQ(outcome(audio::probe_stream_url(base)), "ok: HTTP 200 OK");
  EXPECT_EQ(outcome(audio::probe_stream_url(base + "#frag/x")), "ok: HTTP 200 OK");
  // A line break would add header lines of the caller's choice to the request.
  EXPECT_EQ(outcome(audio::probe_stream_url(base + "/a\r\nX-Injected: 1")), "error: Invalid HTTP URL");
  EXPECT_EQ(outcome(audio::probe_stream_url(base + "/a\nb")), "error: Invalid HTTP URL");
  // Gives a request that was wrongly sent time to arrive. Without the pause, the list could be
  // compared before the server has recorded it.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.0", "GET / HTTP/1.0"}));
}

TEST(ProbeTcp, ConnectionTestsAndRefusals) {
  // The handler neither reads nor answers: for RTSP and RTMP a connection that opens is enough.
  LocalServer listening([](int, int) {});
  const std::string open = std::to_string(listening.port());
  // Nothing listens on this port, so connecting to it is refused at once instead of timing out.
  const std::string closed = std::to_string(closed_port());
  EXPECT_EQ(outcome(audio::probe_stream_url("rtsp://127.0.0.1:" + open + "/stream")),
            "ok: RTSP connection works (127.0.0.1:" + open + ")");
  EXPECT_EQ(outcome(audio::probe_stream_url("RTMP://127.0.0.1:" + open + "/app#x")),
            "ok: RTMP connection works (127.0.0.1:" + open + ")");
  EXPECT_EQ(outcome(audio::probe_stream_url("rtmp://127.0.0.1:" + closed + "/app")),
            "error: RTMP connection to 127.0.0.1:" + closed + " failed: " + refused_text);
  EXPECT_EQ(outcome(audio::probe_stream_url("http://127.0.0.1:" + closed + "/")),
            "error: Could not connect to 127.0.0.1:" + closed + ": " + refused_text);
  // The authority ends at a second "://", as the receiver's addresses may nest one.
  EXPECT_EQ(outcome(audio::probe_tcp_service("rtsp://127.0.0.1:" + open + "://x", 554, "RTSP")),
            "ok: RTSP connection works (127.0.0.1:" + open + ")");
  // The 29 characters end right after "[::", which shows that the bracketed host was kept. The
  // rest is left open, since the system's reason can differ where IPv6 is missing.
  EXPECT_EQ(outcome(audio::probe_stream_url("rtsp://[::1]:" + closed + "/s")).substr(0, 29),
            "error: RTSP connection to [::");
  // The client can be done before the server has counted its connection, so the count is polled
  // for up to three seconds.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (listening.connections() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // The RTSP, the RTMP and the nested address each connect once. The probes of the closed port do
  // not reach this server.
  EXPECT_EQ(listening.connections(), 3);
}

TEST(ProbeTcp, UdpSendsNothing) {
  // A real receiver is bound so that a datagram sent by mistake would be caught here instead of
  // vanishing.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero, so the kernel picks a free one, and getsockname then reads it back for
  // the address.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(outcome(audio::probe_stream_url("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)))),
            "ok: UDP address set — cannot be checked in advance");
  std::this_thread::sleep_for(100ms);
  char buf[16];
  // MSG_DONTWAIT makes recv return -1 at once when nothing is queued. An empty datagram would give
  // 0, so the test for less than zero catches that as well.
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(fd);
}

// A certificate for "localhost" only, made by the openssl tool.
struct TestCert {
  // Declared first because both file paths are built from it. The files go away with the struct,
  // so it has to outlive their use as SSL_CERT_FILE.
  TempDir dir;
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  TestCert() {
    // The certificate signs itself, so the same file can serve as the trusted root. Its
    // alternative name lists localhost as a DNS name and no address, which the mismatch case below
    // relies on.
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    // A missing or failing tool gives a non-zero status. The exception then ends the test here,
    // before the TLS setup could fail in a less obvious way.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
};

TEST(ProbeHttps, HandshakeAndVerification) {
  TestCert cert;
  // Created before the server and so destroyed after it, since the handler takes its SSL objects
  // from this context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM), 1);
  LocalServer server([&](int fd, int) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    // The accept fails when the client rejects the certificate, as in two of the three probes. The
    // handler then goes straight to the cleanup.
    if (SSL_accept(ssl) == 1) {
      char buf[1024];
      std::string head;
      // One read may return just a part of the head, so reading goes on until the blank line. An
      // error or the end of the stream leaves the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The server checks the request and passes its verdict back in the answer: a wrong path or
      // Host line gets status 400, which the probe reports as an error where the test expects
      // success.
      const std::string answer = head.rfind("GET /live HTTP/1.0\r\nHost: localhost\r\n", 0) == 0
                                     ? "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\n\r\n"
                                     : "HTTP/1.1 400 Unexpected\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // Sends the close_notify alert, the regular end of a TLS stream. The next test leaves it out
      // on purpose.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
  const std::string port = std::to_string(server.port());
  {
    // Makes the certificate its own trusted root for this block. At the closing brace the variable
    // is restored, so the last probe starts without that trust.
    EnvVar trust("SSL_CERT_FILE", cert.cert);
    EXPECT_EQ(outcome(audio::probe_stream_url("https://localhost:" + port + "/live")),
              "ok: HTTP 200 (audio/aac)");
    // The certificate names localhost, not the address.
    EXPECT_EQ(outcome(audio::probe_stream_url("https://127.0.0.1:" + port + "/live")),
              "error: TLS handshake failed: certificate verify failed: IP address mismatch");
  }
  TempDir empty;
  lexaro::testing::write_text(empty / "none.pem", "");
  // OpenSSL looks for roots in a file and in a directory. Both are pointed at empty places, or the
  // machine's own certificates would still take part.
  EnvVar distrust("SSL_CERT_FILE", (empty / "none.pem").string());
  EnvVar no_dir("SSL_CERT_DIR", empty.path().string());
  // The host name matches this time, so what fails is the trust in a certificate that nobody else
  // has signed.
  EXPECT_EQ(outcome(audio::probe_stream_url("https://localhost:" + port + "/live")),
            "error: TLS handshake failed: certificate verify failed: self-signed certificate");
}

// A server that ends the connection after the handshake without a close_notify: the TLS layer
// must see that end as the end of the answer, not as a failed read.
TEST(ProbeHttps, CloseWithoutCloseNotify) {
  TestCert cert;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM), 1);
  struct Case {
    std::string sent;  // after the request head was read
    // Tells whether the server announces the end of the stream or just drops the connection.
    bool close_notify;
    std::string expected;
  };
  // The first two cases differ in the alert alone and must read the same. The others stop before
  // the blank line that would end the head, so the probe has to judge what it got by then.
  const std::vector<Case> cases = {
      {"", false, "error: The server sent no data"},
      {"", true, "error: The server sent no data"},
      {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n", false, "ok: HTTP 200 (audio/mpeg)"},
      {"ICY 404 Gone\r\n", false, "error: The server answered with error 404 Gone"},
  };
  LocalServer server([&](int fd, int index) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[1024];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The connection's index picks the case. This fits because the probes run one after another
      // with one connection each; a second connection would shift the cases that follow. The
      // modulo keeps the index inside the table.
      const Case& c = cases[static_cast<std::size_t>(index) % cases.size()];
      // OpenSSL leaves a write of zero bytes undefined, so the empty cases skip the call.
      if (!c.sent.empty()) SSL_write(ssl, c.sent.data(), static_cast<int>(c.sent.size()));
      if (c.close_notify) SSL_shutdown(ssl);
    }
    // SSL_free sends nothing: the socket closes under the TLS stream.
    SSL_free(ssl);
  });
  EnvVar trust("SSL_CERT_FILE", cert.cert);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  // The url is the same each time and the cases run in table order, since the server counts
  // connections to know which one is due.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(outcome(audio::probe_stream_url(url)), cases[i].expected) << "case " << i;
}

TEST(ProbeCommand, RunsAsATaskThroughTheDispatcher) {
  // The rules are looked up by name, and a null result means that the command is not registered.
  // Checked with an assertion because the next lines dereference it.
  const desktop::CommandRules* rules = desktop::command_rules("probe_stream");
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->runs, desktop::Runs::task);
  EXPECT_FALSE(rules->server_refuses);

  LocalServer server([](int fd, int) {
    read_head(fd);
    send_all(fd, "HTTP/1.1 503 Service Unavailable\r\n\r\n");
  });
  // Declared before the context, which keeps a plain pointer to it. The other two members stay
  // null, and this command gets along without them.
  desktop::TaskPool pool(2);
  const desktop::DispatchContext ctx{nullptr, nullptr, &pool};
  // Sends one call through the dispatcher and waits for its reply, so a command that runs on the
  // pool reads like an ordinary function here.
  const auto call = [&](const std::string& args) {
    desktop::Call c;
    c.name = "probe_stream";
    // The parse result is dereferenced without a check, so args has to be valid JSON.
    c.args = *json::parse(args);
    // Shared so that the promise lives as long as the reply that holds it, whichever thread calls
    // that reply.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answered = promise->get_future();
    c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    // True says that the command was taken on, not that it worked. The calls with bad arguments
    // below pass here too and bring their error through the reply.
    EXPECT_TRUE(desktop::invoke_handler(ctx, std::move(c)));
    const desktop::Answer a = answered.get();
    // A good value arrives as JSON text, which is why the expected string below has its own
    // quotes. Error texts come plain.
    return a.ok ? a.value_json : "error: " + a.error;
  };
  // The unknown key "other" is ignored and does not make the call fail.
  EXPECT_EQ(call(R"({"url":"udp://239.0.0.1:1234","other":1})"),
            "\"UDP address set — cannot be checked in advance\"");
  EXPECT_EQ(call(R"({"url":")" + server.url("/x") + R"("})"),
            "error: The server answered with error 503 Service Unavailable");
  EXPECT_EQ(
      call(R"({"url":"ftp://x"})"),
      "error: Unsupported stream protocol: ftp://x (supported: http://, https://, rtsp://, rtmp://, udp://)");
  // A wrong type and a missing key give different messages, though both name the argument and the
  // command.
  EXPECT_EQ(
      call(R"({"url":5})"),
      "error: invalid args `url` for command `probe_stream`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(
      call(R"({})"),
      "error: invalid args `url` for command `probe_stream`: command probe_stream missing required key url");
}

}  // namespace
