// lexaro-server on loopback: POST /api/invoke of list_files over a library of 2,000 entries, measured
// by one client on a kept connection and with wrk, the large listing (2,000 entries x 300 segments)
// in this process and from the real server process (its rate and its peak memory against its resting
// memory), and the fan-out of "rec-chunk" events to 4 WebSockets.
//   server_bench [big|real|small [N]] [--compare OTHER-SERVER-BINARY]
// "big": only the large answer in this process, for a profiler; "real": only the server process;
// "small": only the kept connection's N answers (200), for a profiler.
// --compare runs another build of lexaro-server (main's, say) in turn with this one, in pairs.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/recordings.h"
#include "bench/server_process.h"
#include "common/json.h"
#include "desktop/app_setup.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "server/server.h"
#include "transcribe/project_file.h"

extern char** environ;

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using lexaro::bench::ServerProcess;

namespace {

// An error and a connection that ends too early both end the program, so callers may take the n
// bytes as read.
void recv_exactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) {
      std::perror("recv");
      std::exit(1);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// The size line of the next chunk ("1a2b\r\n"), read a byte at a time: it is short, and nothing
// of the chunk's data may be read into the wrong place.
std::size_t chunk_size_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    recv_exactly(fd, &c, 1);
    line += c;
  }
  // The size is hexadecimal and strtoull stops at the carriage return: "1a2b\r\n" gives 6699. The
  // last chunk's line gives 0.
  return std::strtoull(line.c_str(), nullptr, 16);
}

// One HTTP exchange on a connection of its own: the request goes out in one write, the answer is read
// straight into `buf`, which keeps its size between calls so that a large body is neither zero-filled
// nor copied again (a chunked body's data is read into its place chunk by chunk). Answers the body,
// a view into `buf`.
std::string_view exchange(std::uint16_t port, const std::string& request, std::vector<char>& buf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    sent += static_cast<std::size_t>(n);
  }
  // The head loop below reads up to 64 KiB without checking the buffer's size, which holds because
  // the buffer is at least 1 MiB from here on.
  if (buf.size() < (1u << 20)) buf.resize(1u << 20);
  // The head, a byte at a time up to its end, so that the body is read into place after it.
  std::size_t used = 0;
  // `used < 4` comes first so that the view of the last four bytes doesn't begin before the
  // buffer.
  while (used < 4 || std::string_view(buf.data() + used - 4, 4) != "\r\n\r\n") {
    if (used == 64 * 1024) {
      std::fprintf(stderr, "answer head too long\n");
      std::exit(1);
    }
    const ssize_t n = ::recv(fd, buf.data() + used, 1, 0);
    // A connection that ends inside the head answers an empty view rather than ending the program;
    // real_run takes an empty answer as a failed run.
    if (n <= 0) {
      ::close(fd);
      return {};
    }
    ++used;
  }
  // Kept as an offset, not a pointer, because a resize further down may move the buffer.
  const std::size_t body_at = used;
  std::string head(buf.data(), body_at);
  // Header names may come in any case. The head is lowered once and searched for names with the
  // line break before them, so that the end of a longer name doesn't match.
  std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
  std::optional<std::size_t> length;
  // The 17 skipped below is the length of the searched text, line break and colon included;
  // strtoull passes over the space after it.
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (std::size_t size = chunk_size_line(fd); size > 0; size = chunk_size_line(fd)) {
      // At least doubling keeps a large body from being moved for every chunk: with 1 MiB in the
      // buffer, a chunk that doesn't fit makes it 2 MiB, or just what is needed if that is more.
      if (buf.size() < used + size) buf.resize(std::max(buf.size() * 2, used + size));
      recv_exactly(fd, buf.data() + used, size);
      used += size;
      char crlf[2];
      // The line break after a chunk's data isn't part of its size. Left unread, it would be taken
      // for the next size line.
      recv_exactly(fd, crlf, 2);
    }
    ::close(fd);
    return std::string_view(buf.data() + body_at, used - body_at);
  }
  // Grown once to the full size, so the loop below never has to enlarge the buffer when the length
  // is known.
  if (length && buf.size() < body_at + *length) buf.resize(body_at + *length);
  for (;;) {
    // With a length the body is complete here, without waiting for the server to close. Without
    // one the close is the body's end, which is the `n == 0` case below.
    if (length && used >= body_at + *length) break;
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::recv(fd, buf.data() + used, buf.size() - used, 0);
    if (n < 0) {
      std::perror("recv");
      std::exit(1);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cut to the announced length, or to what arrived if the connection ended sooner. The view is
  // valid until `buf` is next resized or written.
  return std::string_view(buf.data() + body_at,
                          (length ? std::min(*length + body_at, used) : used) - body_at);
}

// Asks the server to close after its answer, as exchange opens a connection for each request. The
// Origin is the server's own address, as a page loaded from it would send.
std::string invoke_request(std::uint16_t port, std::string_view body, bool accept_encoding = false) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string r = "POST /api/invoke HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
                  "\r\nConnection: close\r\n";
  if (accept_encoding) r += "Accept-Encoding: br, gzip, deflate\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// The body is copied because the view points into a buffer that ends with this call.
std::string post_invoke(std::uint16_t port, const std::string& body) {
  std::vector<char> buf;
  return std::string(exchange(port, invoke_request(port, body), buf));
}

// This clock adds up the processor time of all the process's threads, so it can exceed the wall
// time.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `fn`, which answers a byte count, and prints the rate; the processor time is the whole
// process's (server and client), which a busy machine does not inflate as it does the wall time.
template <class F>
void print_rate(F&& fn) {
  const double cpu0 = process_cpu_s();
  const auto t0 = Clock::now();
  const std::size_t bytes = fn();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_s() - cpu0;
  std::printf("  %.1f MB in %.0f ms (processor %.0f ms): %.0f MB/s\n", static_cast<double>(bytes) / 1e6,
              s * 1e3, cpu * 1e3, static_cast<double>(bytes) / 1e6 / s);
}

// The client alone: a listener that answers every connection with the same canned answer of
// `size` bytes, written whole as fast as the socket takes it.
void client_alone(std::size_t size, std::vector<char>& buf) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound to port 0, so the kernel picks a free port and getsockname writes it back into addr.
  // Listening begins before the thread starts, so the first connect can't come too early.
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("canned listener");
    return;
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  constexpr int runs = 3;
  // Grown and touched once here, not in the first timed read.
  if (buf.size() < size + 4096) buf.resize(size + 4096);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
      "\r\n\r\n" + std::string(size, 'x');
  // Accepts exactly as many connections as the loop below opens; with fewer requests the thread
  // would wait in accept and the join wouldn't return.
  std::thread canned([lfd, &answer] {
    for (int i = 0; i < runs; ++i) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char head[4096];
      std::string seen;
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, head, sizeof head, 0);
        if (n <= 0) break;
        seen.append(head, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  });
  std::printf("the client alone, a canned answer of %.1f MB:\n", static_cast<double>(size) / 1e6);
  const std::string request = invoke_request(port, R"({"cmd":"list_files","args":{}})");
  for (int run = 0; run < runs; ++run) {
    print_rate([&] { return exchange(port, request, buf).size(); });
  }
  canned.join();
  ::close(lfd);
}

// Takes a copy because it sorts. With 200 values q = 0.99 picks index 198; q = 1.0 would pick 200
// and is held to 199, the largest.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// An answer read from a kept connection through `pending`, which keeps what came after it: its body
// (by Content-Length or in chunks), or none when the connection ended first.
std::optional<std::string> read_kept_answer(int fd, std::string& pending) {
  // Appends whatever one recv brings, which may be part of an answer or more than one; false at
  // the connection's end or on an error.
  const auto fill = [&]() {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  // Keeps the last header's line break but not the empty line, and the erase below takes both, so
  // that `pending` then starts with the body.
  std::string head = pending.substr(0, head_end + 2);
  pending.erase(0, head_end + 4);
  std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
  std::string body;
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      // strtoull reads the hexadecimal number at the front of `pending` and stops at the line
      // break found above.
      const std::size_t size = std::strtoull(pending.c_str(), nullptr, 16);
      // A chunk is its size line, its data and a closing line break. For the last one,
      // "0\r\n\r\n", that is 3 + 0 + 2 = 5 bytes; erasing them all leaves `pending` at the next
      // answer.
      while (pending.size() < eol + 2 + size + 2)
        if (!fill()) return std::nullopt;
      body.append(pending, eol + 2, size);
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0) return body;
    }
  }
  const auto at = head.find("\r\ncontent-length:");
  // With neither chunks nor a length only the connection's end would mark the body's end, and a
  // kept connection has none to wait for.
  if (at == std::string::npos) return std::nullopt;
  const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  while (pending.size() < length)
    if (!fill()) return std::nullopt;
  body = pending.substr(0, length);
  pending.erase(0, length);
  return body;
}

// Declared ahead because kept_alive_line prints it and stands before its definition.
std::string load_average();

// One client on one kept connection asking list_files `requests` times in a row, each answer read
// whole before the next question: the time of each, which shows at once any wait for an
// acknowledgement the client delays.
void kept_alive_line(std::uint16_t port, int requests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string body = R"({"cmd":"list_files","args":{}})";
  const std::string request = "POST /api/invoke HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Lives across all the requests: bytes that arrive beyond one answer belong to the next and must
  // not be lost.
  std::string pending;
  std::vector<double> ms;
  std::size_t bytes = 0;
  const double cpu0 = process_cpu_s();
  const auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    // The socket blocks, so a short count isn't retried but treated as a failure like an error.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::perror("send");
      std::exit(1);
    }
    const std::optional<std::string> answer = read_kept_answer(fd, pending);
    if (!answer) {
      std::fprintf(stderr, "the kept connection ended after %d answers\n", i);
      std::exit(1);
    }
    // Overwritten each time, so the printed size is the last answer's.
    bytes = answer->size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_s() - cpu0;
  ::close(fd);
  std::printf(
      "  %d answers of %zu bytes: %.0f requests/s; ms p50 %.2f  p90 %.2f  p99 %.2f  max %.2f; processor "
      "%.2f ms per answer (server and client)  load %s\n",
      requests, bytes, requests / s, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99),
      percentile(ms, 1.0), cpu * 1e3 / requests, load_average().c_str());
}

// A rec-chunk as the recorder sends it (2 channels x 4096 samples) plus the send time for the latency.
std::string chunk_json(std::int64_t sent_ns) {
  std::string out;
  lexaro::json::Writer w(out);
  w.begin_object();
  w.key("channels").uint64(2);
  w.key("sampleRate").uint64(48000);
  w.key("samples").begin_array();
  for (int i = 0; i < 8192; ++i) w.f64(static_cast<double>(static_cast<float>((i % 200) / 200.0 - 0.5)));
  w.end_array();
  w.key("sentNs").int64(sent_ns);
  w.end_object();
  return out;
}

// One client socket of fan_out. The atomics are read while its thread runs; latencies_ms belongs
// to the thread alone until it has been joined.
struct Reader {
  std::atomic<long> received{0};
  std::atomic<int> fd{-1};
  std::vector<double> latencies_ms;
  std::thread thread;
};

void fan_out(lexaro::server::ServerShell& shell, std::uint16_t port, int chunks, double rate_per_s) {
  constexpr int sockets = 4;
  // Held by pointer because the threads keep the address of their Reader while this vector grows,
  // and because atomics can't be moved.
  std::vector<std::unique_ptr<Reader>> readers;
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < sockets; ++i) {
    auto r = std::make_unique<Reader>();
    Reader* rp = r.get();
    rp->thread = std::thread([rp, port, &ready, &stop] {
      net::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      const std::string host = "127.0.0.1:" + std::to_string(port);
      ws.set_option(websocket::stream_base::decorator(
          [&](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
      ws.handshake(host, "/api/events");
      // Stored before `ready` is raised, so that once four are ready each descriptor is there for
      // the shutdown at the end.
      rp->fd = ws.next_layer().native_handle();
      ++ready;
      beast::flat_buffer buf;
      while (!stop) {
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) break;
        const std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        // One chunk per message, or an array of the chunks that waited together.
        const long long now = Clock::now().time_since_epoch().count();
        // The 9 is the length of the quoted key with its colon. Sender and readers share one
        // process and one steady clock, so the difference is the delay itself; chunks that came in
        // one message are measured against the same moment.
        for (auto at = text.find("\"sentNs\":"); at != std::string::npos;
             at = text.find("\"sentNs\":", at + 9)) {
          const long long sent = std::atoll(text.c_str() + at + 9);
          rp->latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
          ++rp->received;
        }
      }
    });
    readers.push_back(std::move(r));
  }
  // Both sides have to be ready: a finished handshake in the client doesn't yet mean that the
  // shell counts the socket, and chunks sent before that would look like dropped ones.
  while (ready < sockets || shell.listener_count() < sockets)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto t0 = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    // Each chunk is due at a fixed time after t0, at 100 a second number 250 after 2.5 s, so one
    // late chunk doesn't push back those after it. A rate of 0 sends without pause.
    if (rate_per_s > 0)
      std::this_thread::sleep_until(
          t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate_per_s)));
    // The time is taken before the JSON is built, so the latency includes writing the 8192 samples
    // as text.
    shell.deliver_event("rec-chunk", chunk_json(Clock::now().time_since_epoch().count()));
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the sockets drain what is still queued.
  long last = -1, now_total = 0;
  // Delivery counts as finished when the sum is the same at two looks 300 ms apart.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    now_total = 0;
    for (auto& r : readers) now_total += r->received;
    if (now_total == last) break;
    last = now_total;
  }
  // The last 300 ms brought nothing and only showed that delivery was over, so they are taken off.
  const double total_s = std::chrono::duration<double>(Clock::now() - t0).count() - 0.3;
  stop = true;
  // A blocking read only ends when its socket does.
  for (auto& r : readers) ::shutdown(r->fd, SHUT_RDWR);
  std::vector<double> all;
  // Joined first: until then the thread may still be adding to its latencies.
  for (auto& r : readers) {
    r->thread.join();
    all.insert(all.end(), r->latencies_ms.begin(), r->latencies_ms.end());
  }
  // Dropped is what is missing from chunks times sockets: 2000 chunks to 4 sockets should give
  // 8000.
  std::printf(
      "  %s: %d chunks sent in %.2f s (%.0f/s), %ld delivered to %d sockets (%.0f events/s), %ld dropped\n",
      rate_per_s > 0 ? "paced" : "flood", chunks, send_s, chunks / send_s, now_total, sockets,
      now_total / total_s, static_cast<long>(chunks) * sockets - now_total);
  std::printf("    latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 0.5),
              percentile(all, 0.9), percentile(all, 0.99), percentile(all, 1.0));
}

// The first three fields are the averages over 1, 5 and 15 minutes. They are printed beside
// results so that a busy machine can be told from a slow build.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM"), or -1.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon is part of the comparison so that only the whole field name matches. The file gives
  // kB, hence the division by 1024.
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}

// User and system CPU seconds of a process so far.
double process_cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The program's name stands in parentheses and may itself contain spaces or a parenthesis, so
  // fields are counted from the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The text now starts at field 3, the process state, so i is the field's number as proc numbers
  // them: 14 is user time and 15 system time, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `ok` stays false when the run ends early, and real_server_lines then prints nothing more.
struct RealRun {
  bool ok = false;
  double mb_per_s = 0, server_cpu_ms = 0, resting_mib = 0, peak_mib = 0;
  std::size_t bytes = 0;
};

// Three list_files answers from a fresh server process: the median rate, the server's CPU per answer,
// its resident memory before them and its peak during them.
RealRun real_run(const std::string& bin, const fs::path& config, const fs::path& projects,
                 std::vector<char>& buf) {
  RealRun r;
  ServerProcess server(bin, config, projects);
  if (server.pid <= 0 || server.port == 0) {
    std::fprintf(stderr, "%s did not start\n", bin.c_str());
    return r;
  }
  // One small command first, so that the resting memory is that of a server which has already
  // answered.
  if (post_invoke(server.port, R"({"cmd":"app_version","args":{}})").empty()) return r;
  // The order matters: resting size first, then the reset of the peak, then the listings.
  // Otherwise the peak could come from the server's start.
  r.resting_mib = status_mib(server.pid, "VmRSS");
  // Writing 5 resets the peak to the present size.
  std::ofstream(("/proc/" + std::to_string(server.pid) + "/clear_refs").c_str()) << "5";
  // Built before the clock starts, and the same text is sent all three times.
  const std::string request = invoke_request(server.port, R"({"cmd":"list_files","args":{}})");
  std::vector<double> rates;
  const double cpu0 = process_cpu_of(server.pid);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    r.bytes = exchange(server.port, request, buf).size();
    rates.push_back(static_cast<double>(r.bytes) / 1e6 /
                    std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The average over the three answers, unlike the rate, which is their median.
  r.server_cpu_ms = (process_cpu_of(server.pid) - cpu0) * 1000 / 3;
  r.peak_mib = status_mib(server.pid, "VmHWM");
  std::sort(rates.begin(), rates.end());
  // The middle one of three sorted rates, so a single disturbed answer doesn't decide the result.
  r.mb_per_s = rates[1];
  r.ok = r.bytes > 0;
  return r;
}

// The folders of a server process with the large library: 2,000 project files of 300 segments whose
// media files exist.
void prepare_real_library(const fs::path& config, const fs::path& projects, const fs::path& media) {
  fs::create_directories(config);
  fs::create_directories(projects);
  for (int i = 0; i < 2000; ++i) {
    lexaro::transcribe::FileEntry e;
    // Ids count from 1 and files from 0: f1 belongs to take-0.wav and is stored in f1.json.
    e.id = "f" + std::to_string(i + 1);
    e.path = (media / ("take-" + std::to_string(i) + ".wav")).string();
    e.name = "take-" + std::to_string(i) + ".wav";
    e.status = lexaro::transcribe::FileStatus::done;
    e.updated_at = "1765900000";
    double t = 0.0;
    for (int k = 0; k < 300; ++k) {
      // Each segment lasts 1.87 s and the next begins 1.99 s after it, which leaves a gap of 0.12
      // s; the speakers go round from 1 to 3.
      e.segments.push_back({t, t + 1.87,
                            "And then we walked down to the river, where the old mill still stands.",
                            "Speaker " + std::to_string(1 + k % 3)});
      t += 1.99;
    }
    std::ofstream(projects / (e.id + ".json")) << lexaro::transcribe::project_file_text(e);
  }
}

void real_server_lines(const fs::path& work, const fs::path& media, const std::string& compare) {
  const fs::path config = work / "real-config", projects = work / "real-projects";
  prepare_real_library(config, projects, media);
  std::vector<char> buf;
  std::vector<std::string> bins = {LEXARO_SERVER_BIN};
  // Put in front, so that runs[0] is the other build and runs[1] this one; the ratios below count
  // on that order.
  if (!compare.empty()) bins.insert(bins.begin(), compare);
  std::printf(
      "list_files of 2,000 entries x 300 segments from the lexaro-server process, a fresh one per run\n");
  std::printf("(median of 3 answers; resting = resident after start, peak = VmHWM over the answers):\n");
  std::vector<double> rate_ratio, peak_ratio;
  // The builds take turns in three pairs, so that a change in the machine's load touches both and
  // not just the one that ran later. With nothing to compare, one run is enough.
  const int pairs = compare.empty() ? 1 : 3;
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<RealRun> runs;
    // Must stay a reference: the label below is chosen by comparing addresses with the first
    // element, which a copy wouldn't match.
    for (const std::string& bin : bins) {
      const RealRun r = real_run(bin, config, projects, buf);
      if (!r.ok) return;
      std::printf(
          "  %-9s %.1f MB: %5.0f MB/s, server CPU %4.0f ms per answer, resting %5.1f MiB, peak %5.1f MiB "
          "(%.2fx)  load %s\n",
          bins.size() > 1 && &bin == &bins.front() ? "compare" : "this", static_cast<double>(r.bytes) / 1e6,
          r.mb_per_s, r.server_cpu_ms, r.resting_mib, r.peak_mib, r.peak_mib / r.resting_mib,
          load_average().c_str());
      // Shows each run as it ends even when the output goes to a pipe or file.
      std::fflush(stdout);
      runs.push_back(r);
    }
    if (runs.size() == 2) {
      // This build over the other: 600 MB/s against 400 gives 1.5, so above 1 is faster. For the
      // peak ratio below 1 is better, and each build's peak is first divided by its own resting
      // size.
      rate_ratio.push_back(runs[1].mb_per_s / runs[0].mb_per_s);
      peak_ratio.push_back((runs[1].peak_mib / runs[1].resting_mib) /
                           (runs[0].peak_mib / runs[0].resting_mib));
    }
  }
  if (!rate_ratio.empty()) {
    std::sort(rate_ratio.begin(), rate_ratio.end());
    std::sort(peak_ratio.begin(), peak_ratio.end());
    std::printf("  this / compare, median of %zu pairs: rate %.2fx, peak/resting %.2fx\n", rate_ratio.size(),
                rate_ratio[rate_ratio.size() / 2], peak_ratio[peak_ratio.size() / 2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool big_only = false, real_only = false, small_only = false;
  int kept_requests = 200;
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "big") big_only = true;
    if (a == "real") real_only = true;
    if (a == "--compare" && i + 1 < argc) compare = argv[++i];
    if (a == "small") {
      small_only = true;
      // A number is taken only if the next argument starts with a digit, so "small --compare X"
      // keeps 200 and still sees its option. "small 0" becomes 1.
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        kept_requests = std::max(1, std::atoi(argv[++i]));
    }
  }
  char tmpl[] = "/tmp/lexaro-server-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  // Set before the app state is made, so that this benchmark's library and settings go to the
  // temporary folder and not to the user's own.
  setenv("LEXARO_CONFIG_DIR", (work / "config").c_str(), 1);
  setenv("LEXARO_PROJECTS_DIR", (work / "projects").c_str(), 1);

  auto state = lexaro::desktop::make_app_state();
  auto shell = std::make_shared<lexaro::server::ServerShell>();
  if (auto s = lexaro::desktop::setup_hook(shell, state); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  lexaro::desktop::TaskPool pool(4);
  lexaro::server::ServerOptions opts;
  // Port 0 lets the system choose a free one; the chosen port is asked for once the server runs.
  opts.port = 0;
  opts.password_file = work / "config" / "ui_password.dat";
  auto server = lexaro::server::Server::start(opts, shell, &state, &pool);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  const std::uint16_t port = (*server)->port();

  // 2,000 entries: hard links of one small WAV file, imported in one call.
  const fs::path media = work / "media";
  fs::create_directories(media);
  {
    std::ofstream f(media / "a.wav", std::ios::binary);
    const char header[44] = {'R', 'I', 'F', 'F', 36 + 32, 0, 0,  0, 'W', 'A', 'V',  'E', 'f', 'm',
                             't', ' ', 16,  0,   0,       0, 1,  0, 1,   0,   -128, 62,  0,   0,
                             0,   125, 0,   0,   2,       0, 16, 0, 'd', 'a', 't',  'a'};
    // The array holds 40 bytes that are written here; the data length (4 bytes) and 32 zero bytes
    // follow, 76 in all. The 36 + 32 in the header is that total less the first 8 bytes.
    f.write(header, 40);
    const std::uint32_t data = 32;
    f.write(reinterpret_cast<const char*>(&data), 4);
    f.write(std::string(32, '\0').data(), 32);
  }
  lexaro::json::Value paths = lexaro::json::Value::array();
  for (int i = 0; i < 2000; ++i) {
    const fs::path p = media / ("take-" + std::to_string(i) + ".wav");
    fs::create_hard_link(media / "a.wav", p);
    paths.push_back(p.string());
  }
  // Comes after the media files were made, since the server process's entries point to them, but
  // before the import, which this mode doesn't need.
  if (real_only) {
    real_server_lines(work, media, compare);
    (*server)->stop();
    fs::remove_all(work);
    // _exit runs no destructors and doesn't flush stdio, so buffered lines would be lost without
    // this.
    std::fflush(stdout);
    _exit(0);
  }
  const auto t_import = Clock::now();
  const std::string imported =
      post_invoke(port, lexaro::json::dump({{"cmd", "import_files"}, {"args", {{"paths", paths}}}}));
  const std::string listed = post_invoke(port, R"({"cmd":"list_files","args":{}})");
  std::printf("server_bench: library of %zu entries (import %.2f s), list_files answer %zu bytes\n",
              lexaro::json::parse(listed).value()["value"].size(),
              std::chrono::duration<double>(Clock::now() - t_import).count(), listed.size());

  if (!big_only) {
    std::printf("POST /api/invoke list_files, one client asking again and again on one kept connection:\n");
    std::fflush(stdout);
    kept_alive_line(port, kept_requests);
    std::fflush(stdout);
  }
  if (small_only) {
    (*server)->stop();
    fs::remove_all(work);
    std::fflush(stdout);
    _exit(0);
  }

  if (!big_only) {
    const fs::path lua = work / "invoke.lua";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before wrk opens it. It sends the same body and headers as the other clients here.
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = '{\"cmd\":\"list_files\",\"args\":{}}'\n"
                       << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                       << "wrk.headers[\"Origin\"] = \"http://127.0.0.1:" << port << "\"\n";
    std::printf("POST /api/invoke list_files (wrk, 2 threads, 8 connections, 10 s):\n");
    // wrk writes to the same stdout by itself; without the flush its lines could come before this
    // heading.
    std::fflush(stdout);
    const std::string cmd = "wrk -t2 -c8 -d10s --latency -s " + lua.string() +
                            " http://127.0.0.1:" + std::to_string(port) + "/api/invoke";
    if (std::system(cmd.c_str()) != 0)
      std::printf("  wrk failed (is it installed? scripts/setup.sh installs it)\n");
  }

  // The same entries with 300 segments each: one large answer, from the library to the client.
  {
    // Works on a copy of the list, which set_entries below hands back with 600,000 segments in
    // all. The listings after this point are therefore the large ones.
    std::vector<lexaro::transcribe::FileEntry> all = state.library->list();
    for (auto& e : all) {
      e.missing.reset();
      double t = 0.0;
      for (int i = 0; i < 300; ++i) {
        e.segments.push_back({t, t + 1.87,
                              "And then we walked down to the river, where the old mill still stands.",
                              "Speaker " + std::to_string(1 + i % 3)});
        t += 1.99;
      }
    }
    state.library->set_entries(std::move(all));
    // The import's project files are all written before anything is timed.
    state.library->flush(std::chrono::seconds(120));
    std::printf("the dispatcher alone (list_files to its answer's JSON text):\n");
    for (int run = 0; run < 3; ++run) {
      lexaro::desktop::Call call;
      call.name = "list_files";
      call.args = lexaro::json::Value::object();
      std::size_t size = 0;
      // print_rate gets its byte count from here: `size` is read as soon as invoke_handler
      // returns, so the reply has to have been called by then.
      call.reply = [&size](const lexaro::desktop::Answer& a) { size = a.value_json.size(); };
      print_rate([&] {
        lexaro::desktop::invoke_handler({shell, &state, nullptr}, std::move(call));
        return size;
      });
    }
    std::vector<char> buf;
    // A baseline for the rates below: the same client and loopback socket with no work on the
    // server's side.
    client_alone(93'600'000, buf);
    // exchange doesn't decode anything, so if the server compresses its answer, the second round's
    // megabytes are those on the wire, not those of the JSON text.
    for (const bool encoding : {false, true}) {
      std::printf("list_files of 2,000 entries x 300 segments, one connection%s:\n",
                  encoding ? ", Accept-Encoding: br, gzip, deflate" : "");
      const std::string request = invoke_request(port, R"({"cmd":"list_files","args":{}})", encoding);
      for (int run = 0; run < 3; ++run) {
        print_rate([&] { return exchange(port, request, buf).size(); });
      }
    }
  }

  // Starts processes of their own with their own folders; the server in this process stays up, as
  // the fan-out below still needs it.
  if (!big_only) real_server_lines(work, media, compare);

  if (!big_only) {
    std::printf("rec-chunk fan-out (2 x 4096 samples per event, about 80 KB) to 4 WebSockets:\n");
    // First 2000 chunks as fast as they can be delivered, which shows throughput and drops, then
    // 500 at 100 a second, about 5 s, which shows the latency without a backlog of the sender's
    // making.
    fan_out(*shell, port, 2000, 0);
    fan_out(*shell, port, 500, 100);
  }

  (*server)->stop();
  fs::remove_all(work);
  std::fflush(stdout);
  _exit(0);
}
