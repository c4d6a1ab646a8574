// lexaro-server's transcription queue with thousands of entries: one queue_transcriptions of N ids
// (10,000 when not given) on a library without a model, so that every run fails at once and stores
// its failure, as the newcomer's road does. Measured until every entry has ended: what the server
// wrote to files (bytes handed to write(), and what reached the disk), what one page's event socket
// received (all events, and the queue's own), and list_jobs answered to another client meanwhile
// (one call every 20 ms), beside app_version (a serial command that touches neither library nor
// queue) for what the machine's load costs by itself.
//
//   queue_bench [N] [--server OTHER-SERVER-BINARY] [--timeout SECONDS]
// --server runs another build of lexaro-server (main's, say) instead of this build's.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string server_binary = LEXARO_BENCH_SERVER_BIN;
}
#define LEXARO_SERVER_BIN server_binary
#include "common/json.h"
#include "tests/server_process.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The figures of /proc/PID/io that count: bytes handed to write() and bytes sent to the disk.
struct Io {
  std::uint64_t wchar = 0, write_bytes = 0;
};
Io read_io(pid_t pid) {
  Io io;
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (f >> key >> value) {
    if (key == "wchar:") io.wchar = value;
    if (key == "write_bytes:") io.write_bytes = value;
  }
  return io;
}

// User and system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary | std::ios::app);
  return path.string();
}

// One page's event socket: what it received, and how many queue entries it was told ended.
struct Page {
  std::atomic<std::uint64_t> bytes{0}, queue_bytes{0}, messages{0}, queue_messages{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> open{false};
  std::atomic<int> fd{-1};
  std::thread thread;

  void start(std::uint16_t port) {
    thread = std::thread([this, port] {
      net::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      beast::error_code ec;
      ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (ec) return;
      const std::string host = "127.0.0.1:" + std::to_string(port);
      ws.set_option(websocket::stream_base::decorator(
          [&](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
      ws.handshake(host, "/api/events", ec);
      if (ec) return;
      fd = ws.next_layer().native_handle();
      open = true;
      beast::flat_buffer buf;
      for (;;) {
        ws.read(buf, ec);
        if (ec) break;
        const std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        bytes += text.size();
        ++messages;
        if (text.find("\"event\":\"transcribe-queue\"") == std::string::npos) continue;
        queue_bytes += text.size();
        ++queue_messages;
        if (text.find("\"ended\":{") != std::string::npos) ++ended;
      }
    });
  }
  void stop() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at =
      std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 10000;
  double timeout_s = 3600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc)
      server_binary = argv[++i];
    else if (a == "--timeout" && i + 1 < argc)
      timeout_s = std::atof(argv[++i]);
    else if (std::atol(a.c_str()) > 0)
      n = static_cast<std::size_t>(std::atol(a.c_str()));
  }
  std::string tmpl = (fs::current_path() / "queue-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path config = root / "cfg";
  fs::create_directories(config / "media");
  int status = 0;
  {
    lexaro::testing::ServerProcess server(config);
    if (server.port == 0) {
      std::fprintf(stderr, "the server did not start: %s\n", server.err_text().c_str());
      return 1;
    }
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < n; at += 2000) {
      std::vector<std::string> paths;
      for (std::size_t i = at; i < std::min(n, at + 2000); ++i)
        paths.push_back(touch(config / "media" / ("talk" + std::to_string(i) + ".wav")));
      const std::string answer = server.invoke("import_files", lexaro::json::Value{{"paths", paths}});
      ids.clear();
      if (auto v = lexaro::json::parse(answer); v && v->contains("value"))
        for (const auto& e : (*v)["value"]) ids.push_back(e["id"]);
    }
    if (ids.size() != n) {
      std::fprintf(stderr, "imported %zu of %zu\n", ids.size(), n);
      return 1;
    }
    Page page;
    page.start(server.port);
    for (int i = 0; i < 500 && !page.open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const Io io0 = read_io(server.pid());
    const double cpu0 = cpu_seconds(server.pid());
    const auto t0 = Clock::now();
    std::atomic<bool> done{false};
    std::vector<double> listing_ms, listing_at;
    std::atomic<std::uint64_t> http_bytes{0};
    std::thread sampler([&] {
      while (!done) {
        const auto t = Clock::now();
        const std::string answer = server.invoke("list_jobs", lexaro::json::Value::object());
        listing_ms.push_back(seconds_since(t) * 1000);
        listing_at.push_back(std::chrono::duration<double>(t - t0).count());
        // The answer and about its headers.
        http_bytes += answer.size() + 150;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // A serial command that touches neither the library nor the queue, for what the machine and the
    // server's serial thread cost by themselves.
    std::vector<double> version_ms;
    std::thread baseline([&] {
      while (!done) {
        const auto t = Clock::now();
        static_cast<void>(server.invoke("app_version", lexaro::json::Value::object()));
        version_ms.push_back(seconds_since(t) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto queued_at = Clock::now();
    const std::string queued = server.invoke("queue_transcriptions", lexaro::json::Value{{"ids", ids}});
    const double queue_call_s = seconds_since(queued_at);
    http_bytes += queued.size() + 150;
    while (page.ended < n && seconds_since(t0) < timeout_s)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double run_s = seconds_since(t0);
    const Io io1 = read_io(server.pid());
    const double cpu1 = cpu_seconds(server.pid());
    done = true;
    sampler.join();
    baseline.join();
    // What is still on its way to the page.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page.stop();

    const double mb = 1e6;
    const double wchar = static_cast<double>(io1.wchar - io0.wchar);
    std::printf("server %s\n", server_binary.c_str());
    std::printf(
        "%zu entries queued in one call (answered in %.2f s: %s); %zu ended in %.1f s (server CPU %.1f s)\n",
        n, queue_call_s, queued.substr(0, 60).c_str(), page.ended.load(), run_s, cpu1 - cpu0);
    std::printf(
        "written: %.1f MB handed to write() (files: the sockets are written with sendmsg), %.1f MB "
        "reached the disk\n",
        wchar / mb, static_cast<double>(io1.write_bytes - io0.write_bytes) / mb);
    std::printf("sent to the page: %.2f MB in %llu events, of them transcribe-queue %.2f MB in %llu events\n",
                static_cast<double>(page.bytes) / mb, static_cast<unsigned long long>(page.messages.load()),
                static_cast<double>(page.queue_bytes) / mb,
                static_cast<unsigned long long>(page.queue_messages.load()));
    std::printf("list_jobs meanwhile: %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms (answers %.1f MB)\n",
                listing_ms.size(), percentile(listing_ms, 50), percentile(listing_ms, 99),
                percentile(listing_ms, 100), static_cast<double>(http_bytes) / mb);
    std::printf("app_version meanwhile: %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                version_ms.size(), percentile(version_ms, 50), percentile(version_ms, 99),
                percentile(version_ms, 100));
    std::vector<std::size_t> slowest(listing_ms.size());
    for (std::size_t i = 0; i < slowest.size(); ++i) slowest[i] = i;
    std::sort(slowest.begin(), slowest.end(), [&](auto a, auto b) { return listing_ms[a] > listing_ms[b]; });
    std::printf("slowest list_jobs:");
    for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i)
      std::printf(" %.1f ms at %.1f s;", listing_ms[slowest[i]], listing_at[slowest[i]]);
    std::printf("\n");
    if (page.ended < n) status = 2;
  }
  fs::remove_all(root);
  return status;
}
