// lexaro-server on loopback: POST /api/invoke of list_files over a library of 2,000 entries, measured
// with wrk, and the fan-out of "rec-chunk" events to 4 WebSockets.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "audio/recordings.h"
#include "common/json.h"
#include "desktop/app_setup.h"
#include "desktop/dispatch.h"
#include "server/server.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One HTTP exchange on a connection of its own: the request goes out in one write, the answer is read
// straight into `buf`, which keeps its size between calls so that a large body is neither zero-filled
// nor copied again. Answers the body, a view into `buf`.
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
  if (buf.size() < (1u << 20)) buf.resize(1u << 20);
  std::size_t used = 0;
  std::size_t body_at = 0;
  std::optional<std::size_t> length;
  for (;;) {
    if (body_at == 0) {
      const std::string_view seen(buf.data(), used);
      if (const auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        body_at = end + 4;
        std::string head(seen.substr(0, end));
        std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        if (length && buf.size() < body_at + *length) buf.resize(body_at + *length);
      }
    }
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
  if (body_at == 0) return {};
  return std::string_view(buf.data() + body_at,
                          (length ? std::min(*length + body_at, used) : used) - body_at);
}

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

std::string post_invoke(std::uint16_t port, const std::string& body) {
  std::vector<char> buf;
  return std::string(exchange(port, invoke_request(port, body), buf));
}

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

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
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

struct Reader {
  std::atomic<long> received{0};
  std::atomic<int> fd{-1};
  std::vector<double> latencies_ms;
  std::thread thread;
};

void fan_out(lexaro::server::ServerShell& shell, std::uint16_t port, int chunks, double rate_per_s) {
  constexpr int sockets = 4;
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
      rp->fd = ws.next_layer().native_handle();
      ++ready;
      beast::flat_buffer buf;
      while (!stop) {
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) break;
        const std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        const auto at = text.rfind("\"sentNs\":");
        if (at != std::string::npos) {
          const long long sent = std::atoll(text.c_str() + at + 9);
          const long long now = Clock::now().time_since_epoch().count();
          rp->latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
        }
        ++rp->received;
      }
    });
    readers.push_back(std::move(r));
  }
  while (ready < sockets || shell.listener_count() < sockets)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto t0 = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    if (rate_per_s > 0)
      std::this_thread::sleep_until(
          t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate_per_s)));
    shell.deliver_event("rec-chunk", chunk_json(Clock::now().time_since_epoch().count()));
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the sockets drain what is still queued.
  long last = -1, now_total = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    now_total = 0;
    for (auto& r : readers) now_total += r->received;
    if (now_total == last) break;
    last = now_total;
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - t0).count() - 0.3;
  stop = true;
  // A blocking read only ends when its socket does.
  for (auto& r : readers) ::shutdown(r->fd, SHUT_RDWR);
  std::vector<double> all;
  for (auto& r : readers) {
    r->thread.join();
    all.insert(all.end(), r->latencies_ms.begin(), r->latencies_ms.end());
  }
  std::printf(
      "  %s: %d chunks sent in %.2f s (%.0f/s), %ld delivered to %d sockets (%.0f events/s), %ld dropped\n",
      rate_per_s > 0 ? "paced" : "flood", chunks, send_s, chunks / send_s, now_total, sockets,
      now_total / total_s, static_cast<long>(chunks) * sockets - now_total);
  std::printf("    latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 0.5),
              percentile(all, 0.9), percentile(all, 0.99), percentile(all, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  // "big": only the large answer, for a profiler.
  const bool big_only = argc > 1 && std::string_view(argv[1]) == "big";
  char tmpl[] = "/tmp/lexaro-server-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  setenv("LEXARO_CONFIG_DIR", (work / "config").c_str(), 1);
  setenv("LEXARO_PROJECTS_DIR", (work / "projects").c_str(), 1);

  auto state = lexaro::desktop::make_app_state();
  auto shell = std::make_shared<lexaro::server::ServerShell>();
  if (auto s = lexaro::desktop::setup_app(shell, state); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  lexaro::desktop::TaskPool pool(4);
  lexaro::server::ServerOptions opts;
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
  const auto t_import = Clock::now();
  const std::string imported =
      post_invoke(port, lexaro::json::dump({{"cmd", "import_files"}, {"args", {{"paths", paths}}}}));
  const std::string listed = post_invoke(port, R"({"cmd":"list_files","args":{}})");
  std::printf("server_bench: library of %zu entries (import %.2f s), list_files answer %zu bytes\n",
              lexaro::json::parse(listed).value()["value"].size(),
              std::chrono::duration<double>(Clock::now() - t_import).count(), listed.size());

  if (!big_only) {
    const fs::path lua = work / "invoke.lua";
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = '{\"cmd\":\"list_files\",\"args\":{}}'\n"
                       << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                       << "wrk.headers[\"Origin\"] = \"http://127.0.0.1:" << port << "\"\n";
    std::printf("POST /api/invoke list_files (wrk, 2 threads, 8 connections, 10 s):\n");
    std::fflush(stdout);
    const std::string cmd = "wrk -t2 -c8 -d10s --latency -s " + lua.string() +
                            " http://127.0.0.1:" + std::to_string(port) + "/api/invoke";
    if (std::system(cmd.c_str()) != 0)
      std::printf("  wrk failed (is it installed? scripts/setup.sh installs it)\n");
  }

  // The same entries with 300 segments each: one large answer, from the library to the client.
  {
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
      call.reply = [&size](lexaro::desktop::Answer a) { size = a.value_json.size(); };
      print_rate([&] {
        lexaro::desktop::invoke_handler({shell, &state, nullptr}, std::move(call));
        return size;
      });
    }
    std::vector<char> buf;
    client_alone(93'600'000, buf);
    for (const bool encoding : {false, true}) {
      std::printf("list_files of 2,000 entries x 300 segments, one connection%s:\n",
                  encoding ? ", Accept-Encoding: br, gzip, deflate" : "");
      const std::string request = invoke_request(port, R"({"cmd":"list_files","args":{}})", encoding);
      for (int run = 0; run < 3; ++run) {
        print_rate([&] { return exchange(port, request, buf).size(); });
      }
    }
  }

  if (!big_only) {
    std::printf("rec-chunk fan-out (2 x 4096 samples per event, about 80 KB) to 4 WebSockets:\n");
    fan_out(*shell, port, 2000, 0);
    fan_out(*shell, port, 500, 100);
  }

  (*server)->stop();
  fs::remove_all(work);
  std::fflush(stdout);
  _exit(0);
}
