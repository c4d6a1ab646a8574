// lexaro-server's event sockets, from a real server process on loopback:
//   stall:  a page that completes its handshake, then only sends pings and never reads, while one
//           entry of 300 segments gets 10,000 summary edits: the server's resident memory before,
//           after and at its peak, against the same edits without that page; a reading page
//           counts its "library-entry" events, and how the stalled socket ended is told.
//   fanout: an import of 2,000 files with 0 and with 50 reading pages: the server's CPU time from
//           the request to the last page's last event, and the time of the import's answer.
// Each run is a fresh server process on fresh folders.
//   event_feed_bench [stall|fanout] [--runs N] [--compare OTHER-SERVER-BINARY]
// --compare runs another build of lexaro-server (main's, say) in turn with this one.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/server_process.h"
#include "common/json.h"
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

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM"), or -1.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole field name match. A line such as "VmRSS: 51200 kB" gives 50: strtod
  // skips the blanks and stops at the unit. A process that is gone has no file to read, hence -1.
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}

// User and system CPU seconds of a process so far.
double process_cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself hold blanks or a closing one, so fields
  // are counted from the last parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // What follows the name starts at field 3. Fields 14 and 15 are user and system time in clock
  // ticks; at 100 ticks per second, 250 ticks are 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values: the third of four.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns a connected loopback socket that the caller must close; a failure ends the whole
// benchmark.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error here instead of a SIGPIPE that would kill the benchmark.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// POST /api/invoke on a kept connection: the answer's body (by Content-Length or in chunks), read
// through `pending`, which keeps what came after it.
struct KeptConnection {
  // The struct owns this descriptor and closes it in its destructor, so an object must not be
  // copied.
  int fd;
  std::uint16_t port;
  std::string pending;

  explicit KeptConnection(std::uint16_t p) : fd(connect_to(p)), port(p) {}
  ~KeptConnection() { ::close(fd); }

  // Blocks until some bytes arrive and appends them; false means the connection ended or failed.
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Sends one request and reads exactly its answer, so the next call can use the same connection.
  // The HTTP status is not looked at: callers that care search the body for "ok":true. Nothing is
  // returned if the connection ends early or the answer gives neither a length nor chunks.
  std::optional<std::string> invoke(const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    send_all(fd, "POST /api/invoke HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    // The head keeps the line end of its last header but loses the blank line; the body starts
    // right after the 4 bytes erased.
    std::string head = pending.substr(0, head_end + 2);
    pending.erase(0, head_end + 4);
    // Header names may come in any case, so the head is lowered once before the searches below.
    std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
    std::string out;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = pending.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        // The size is hexadecimal, and strtoull stops at the line end: "1a" announces 26 bytes.
        const std::size_t size = std::strtoull(pending.c_str(), nullptr, 16);
        // A chunk is complete with its size line, its data and the line end after the data.
        // Waiting for all of it lets the erase below stop exactly at the next chunk.
        while (pending.size() < eol + 2 + size + 2)
          if (!fill()) return std::nullopt;
        out.append(pending, eol + 2, size);
        pending.erase(0, eol + 2 + size + 2);
        // The empty chunk closes the body; it is erased first, so `pending` is left at the start
        // of the next answer.
        if (size == 0) return out;
      }
    }
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    // 17 is the length of the searched text, its leading line break included, so parsing starts
    // just after the colon.
    const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    while (pending.size() < length)
      if (!fill()) return std::nullopt;
    out = pending.substr(0, length);
    pending.erase(0, length);
    return out;
  }
};

// "library-entry" events in one message of either form: one event, or an array of them.
long entry_events_in(std::string_view message) {
  long n = 0;
  // A plain text search is enough for both forms. The same words inside a JSON string would have
  // their quotes escaped and so would not match.
  for (std::size_t at = message.find("\"event\":\"library-entry\""); at != std::string_view::npos;
       at = message.find("\"event\":\"library-entry\"", at + 1))
    ++n;
  return n;
}

// Pages that read every message on one thread and count their "library-entry" events.
class ReadingPages {
 public:
  // Connects and shakes hands with the pages one after another in the calling thread, so when the
  // constructor returns each page is subscribed. A failed connection or handshake throws.
  ReadingPages(std::uint16_t port, int count) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) {
      auto p = std::make_unique<Page>(ioc_);
      p->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      p->ws.set_option(websocket::stream_base::decorator(
          [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
      // Raises the limit for one message to 64 MiB; a larger one would end the page's reading with
      // an error.
      p->ws.read_message_max(64u << 20);
      p->ws.handshake(host, "/api/events");
      pages_.push_back(std::move(p));
    }
    // The reads must be queued before run() starts, since run() returns at once when it has no
    // work.
    for (auto& p : pages_) read(*p);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ReadingPages() {
    // The streams belong to the reading thread, so the closing is handed to it. The pending reads
    // then fail, none is started again, run() comes back and the join can finish.
    net::post(ioc_, [this] {
      for (auto& p : pages_) {
        beast::error_code ec;
        p->ws.next_layer().close(ec);
      }
    });
    thread_.join();
  }

  // The fewest events any page has had.
  long fewest() const {
    // -1 marks that no page has been looked at yet; with no pages the result is 0.
    long least = -1;
    for (const auto& p : pages_) least = least < 0 ? p->events.load() : std::min(least, p->events.load());
    return std::max(least, 0L);
  }
  long messages() const {
    long n = 0;
    for (const auto& p : pages_) n += p->messages.load();
    return n;
  }
  int ended() const {
    int n = 0;
    for (const auto& p : pages_) n += p->ended.load() ? 1 : 0;
    return n;
  }

  // Waits until every page has had `events`, or `limit` passed; true when they have.
  bool wait_for(long events, std::chrono::seconds limit) const {
    // Polls every 2 ms, so a time taken after this call can be late by about that much. The last
    // check counts events that arrived just as the limit passed.
    const auto end = Clock::now() + limit;
    while (fewest() < events && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return fewest() >= events;
  }

 private:
  // The read handler keeps a reference to its page, so pages live behind unique_ptr and do not
  // move when the vector grows.
  struct Page {
    explicit Page(net::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    // These are atomic because the main thread polls them while the reading thread counts; the
    // stream and the buffer need no lock, being used by that one thread once it runs.
    std::atomic<long> events{0}, messages{0};
    std::atomic<bool> ended{false};
  };

  void read(Page& p) {
    p.ws.async_read(p.buf, [this, &p](beast::error_code ec, std::size_t) {
      // An error ends this page's chain of reads and the others go on. The destructor's closing
      // arrives here too.
      if (ec) {
        p.ended = true;
        return;
      }
      const auto data = p.buf.cdata();
      // The view points into the buffer, so counting has to come before consume. A flat_buffer
      // keeps the message in one piece, which makes a single view possible.
      p.events += entry_events_in(std::string_view(static_cast<const char*>(data.data()), data.size()));
      ++p.messages;
      p.buf.consume(p.buf.size());
      // Starts the next read from the handler, so a page has one read outstanding at a time.
      read(p);
    });
  }

  net::io_context ioc_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::thread thread_;
};

// A page that completes its handshake, then never reads; it sends a ping every second (which keeps a
// connection from timing out) until told to stop, then reads what is left to see how it ended.
class StalledPage {
 public:
  // Writes the handshake by hand on a bare socket, because a WebSocket library would be built
  // around reading. After the answer's head nothing is received until ending() is called, so
  // events pile up in the socket buffers and then on the server's side.
  explicit StalledPage(std::uint16_t port) : fd_(connect_to(port)) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Reading byte by byte stops exactly at the end of the head; a larger read could take event
    // frames with it, which ending() would then not count.
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    open_ = head.starts_with("HTTP/1.1 101");
    pinger_ = std::thread([this] {
      // A masked ping without payload.
      const char ping[6] = {static_cast<char>(0x89), static_cast<char>(0x80), 1, 2, 3, 4};
      while (!stop_) {
        // With MSG_DONTWAIT a full send buffer gives EAGAIN instead of blocking the thread. That
        // ping is dropped and the next is tried a second later; other errors end the pinging.
        if (::send(fd_, ping, sizeof ping, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        // The second is slept in ten steps, so a stop request is noticed within about 100 ms.
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~StalledPage() {
    // The thread must be gone before the descriptor is closed, or it could send on a number
    // already given to another socket.
    stop_pinging();
    ::close(fd_);
  }
  bool open() const { return open_; }

  // Reads everything up to the end of the connection: how it ended.
  std::string ending() {
    stop_pinging();
    // Limits each recv to 30 s without data, so a socket the server left open cannot hold the
    // benchmark for ever.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string tail;
    std::size_t total = 0;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      total += static_cast<std::size_t>(n);
      tail.append(buf, static_cast<std::size_t>(n));
      // The last 256 bytes are enough to find a close frame, as a control frame carries at most
      // 125 bytes of payload.
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    // errno is saved at once, before the string work below can change it.
    const int err = n < 0 ? errno : 0;
    std::string out = std::to_string(total / 1024) + " KiB were waiting, then ";
    // A close frame from the server: 0x88, its length, the code and the reason.
    const auto at = tail.rfind("\x88");
    if (at != std::string::npos && at + 4 <= tail.size()) {
      const auto len = static_cast<unsigned char>(tail[at + 1]);
      const int code =
          (static_cast<unsigned char>(tail[at + 2]) << 8) | static_cast<unsigned char>(tail[at + 3]);
      // A 0x88 byte can also occur inside event data, so it counts as a close frame only if its
      // length reaches exactly to the end. For 88 02 03 E8 the length is 2 and the code 0x03E8,
      // 1000.
      if (len >= 2 && at + 2 + len == tail.size())
        return out + "a close frame " + std::to_string(code) + " \"" + tail.substr(at + 4, len - 2) + "\"";
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return out + "nothing for 30 s: the socket is still open";
    return out + (err != 0 ? std::string("the connection was cut (") + std::strerror(err) + ")"
                           : "the connection ended");
  }

 private:
  void stop_pinging() {
    stop_ = true;
    // ending() and the destructor both come through here; joinable() keeps the second from joining
    // again.
    if (pinger_.joinable()) pinger_.join();
  }

  int fd_;
  bool open_ = false;
  std::atomic<bool> stop_{false};
  std::thread pinger_;
};

void write_wav(const fs::path& path) {
  std::ofstream f(path, std::ios::binary);
  const char header[44] = {'R', 'I', 'F', 'F', 36 + 32, 0, 0,   0,   'W', 'A',  'V', 'E', 'f', 'm', 't',
                           ' ', 16,  0,   0,   0,       1, 0,   1,   0,   -128, 62,  0,   0,   0,   125,
                           0,   0,   2,   0,   16,      0, 'd', 'a', 't', 'a',  32,  0,   0,   0};
  f.write(header, 44);
  // The header's sizes are written for these 32 bytes, so both change together.
  f.write(std::string(32, '\0').data(), 32);
}

struct StallRun {
  // Becomes true only at the end of a run, so an early return is seen as a failure whatever
  // figures were already filled in.
  bool ok = false;
  double before_mib = 0, after_mib = 0, peak_mib = 0, seconds = 0;
  long read_events = 0;
  std::string ending;
};

// One entry of 300 segments, `edits` summary edits on it, with or without a stalled page.
StallRun stall_run(const std::string& bin, const fs::path& work, int edits, bool stalled) {
  StallRun r;
  const fs::path config = work / "config", projects = work / "projects", media = work / "media";
  // Removes what the previous run left, so no entry or setting carries over.
  fs::remove_all(work);
  fs::create_directories(config);
  fs::create_directories(projects);
  fs::create_directories(media);
  write_wav(media / "talk.wav");
  {
    // The entry is written as a project file before the server starts, with the id that the edits
    // below name.
    lexaro::transcribe::FileEntry e;
    e.id = "f1";
    e.path = (media / "talk.wav").string();
    e.name = "talk.wav";
    e.status = lexaro::transcribe::FileStatus::done;
    e.updated_at = "1765900000";
    double t = 0.0;
    // Segments last 1.87 s and start every 1.99 s, so the last begins at about 595 s; three
    // speakers take turns.
    for (int k = 0; k < 300; ++k) {
      e.segments.push_back({t, t + 1.87,
                            "And then we walked down to the river, where the old mill still stands.",
                            "Speaker " + std::to_string(1 + k % 3)});
      t += 1.99;
    }
    std::ofstream(projects / "f1.json") << lexaro::transcribe::project_file_text(e);
  }
  // Declared before the connections, so it is destroyed after them.
  ServerProcess server(bin, config, projects);
  if (server.pid <= 0 || server.port == 0) {
    std::fprintf(stderr, "%s did not start\n", bin.c_str());
    return r;
  }
  KeptConnection c(server.port);
  const auto listed = c.invoke(R"({"cmd":"list_files","args":{}})");
  if (!listed) return r;
  ReadingPages reader(server.port, 1);
  std::optional<StalledPage> stall;
  if (stalled) {
    stall.emplace(server.port);
    if (!stall->open()) {
      std::fprintf(stderr, "the stalled page's handshake failed\n");
      return r;
    }
  }
  // One edit first, so that both pages are in place and the figures start from a used server.
  c.invoke(R"({"cmd":"set_file_summary","args":{"fileId":"f1","summary":"s0"}})");
  // This first edit is the one extra event in the `edits + 1` awaited below and the 1 taken off
  // read_events.
  reader.wait_for(1, std::chrono::seconds(10));
  r.before_mib = status_mib(server.pid, "VmRSS");
  // Writing 5 to clear_refs resets the kernel's peak for the process to its present resident size,
  // so VmHWM later tells the peak of the edits and not of the start.
  std::ofstream(("/proc/" + std::to_string(server.pid) + "/clear_refs").c_str()) << "5";
  const auto t0 = Clock::now();
  for (int i = 1; i <= edits; ++i) {
    // The number makes each summary differ from the one before, so no edit repeats the stored
    // text.
    const auto answer = c.invoke(R"({"cmd":"set_file_summary","args":{"fileId":"f1","summary":"s)" +
                                 std::to_string(i) + "\"}}");
    if (!answer || answer->find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "edit %d failed: %s\n", i, answer ? answer->c_str() : "no answer");
      return r;
    }
  }
  // The result is not tested: a page that fell behind shows up as a smaller event count in the
  // output instead of failing the run.
  reader.wait_for(edits + 1, std::chrono::seconds(60));
  r.seconds = seconds_since(t0);
  r.read_events = reader.fewest() - 1;
  // Memory is read while the stalled page is still connected and unread. ending() must come after,
  // since draining that socket would let the server send off what it holds.
  r.after_mib = status_mib(server.pid, "VmRSS");
  r.peak_mib = status_mib(server.pid, "VmHWM");
  if (stall) r.ending = stall->ending();
  r.ok = true;
  return r;
}

void stall_lines(const std::vector<std::string>& bins, const fs::path& work) {
  constexpr int edits = 10000;
  std::printf("stall: %d summary edits of one entry of 300 segments, one reading page%s\n", edits,
              bins.size() > 1 ? " (compare = the other build)" : "");
  for (const std::string& bin : bins) {
    // main puts the other build first in the list, so the first of two binaries is the one
    // labelled "compare".
    const char* which = bins.size() > 1 && &bin == &bins.front() ? "compare" : "this";
    for (const bool stalled : {false, true}) {
      const StallRun r = stall_run(bin, work / "stall", edits, stalled);
      // A failed run ends this whole part, later builds included.
      if (!r.ok) return;
      std::printf(
          "  %-7s %-18s resident %6.1f -> %6.1f MiB (%+6.1f), peak %6.1f MiB (%+6.1f); %5.1f s; the reading "
          "page "
          "had %ld of %d events\n",
          which, stalled ? "with a stalled page" : "without", r.before_mib, r.after_mib,
          r.after_mib - r.before_mib, r.peak_mib, r.peak_mib - r.before_mib, r.seconds, r.read_events, edits);
      if (stalled) std::printf("          the stalled page: %s\n", r.ending.c_str());
      std::fflush(stdout);
    }
  }
}

struct FanoutRun {
  bool ok = false;
  double cpu_s = 0, answer_s = 0, all_s = 0, peak_mib = 0;
  long messages = 0;
};

FanoutRun fanout_run(const std::string& bin, const fs::path& work, const fs::path& media, int files,
                     int pages) {
  FanoutRun r;
  const fs::path config = work / "config", projects = work / "projects";
  fs::remove_all(work);
  fs::create_directories(config);
  fs::create_directories(projects);
  ServerProcess server(bin, config, projects);
  if (server.pid <= 0 || server.port == 0) {
    std::fprintf(stderr, "%s did not start\n", bin.c_str());
    return r;
  }
  lexaro::json::Value paths = lexaro::json::Value::array();
  for (int i = 0; i < files; ++i) paths.push_back((media / ("take-" + std::to_string(i) + ".wav")).string());
  // The request is built before the counters are read, so its cost stays out of the times.
  const std::string body = lexaro::json::dump({{"cmd", "import_files"}, {"args", {{"paths", paths}}}});
  KeptConnection c(server.port);
  // A small request first makes sure that the server answers, and leaves connecting out of the
  // import's time.
  if (!c.invoke(R"({"cmd":"app_version","args":{}})")) return r;
  std::optional<ReadingPages> readers;
  if (pages > 0) readers.emplace(server.port, pages);
  // The pause lets work from the handshakes settle before memory, CPU and clock are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(("/proc/" + std::to_string(server.pid) + "/clear_refs").c_str()) << "5";
  const double cpu0 = process_cpu_of(server.pid);
  const auto t0 = Clock::now();
  const auto answer = c.invoke(body);
  r.answer_s = seconds_since(t0);
  if (!answer || answer->find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "the import failed: %.200s\n", answer ? answer->c_str() : "no answer");
    return r;
  }
  // Expects at least one "library-entry" event per file on each page: 2,000 files need 2,000
  // events. If the slowest page lacks some after 120 s, the run fails.
  if (readers && !readers->wait_for(files, std::chrono::seconds(120))) {
    std::fprintf(stderr, "a page had only %ld of %d events (%d sockets ended)\n", readers->fewest(), files,
                 readers->ended());
    return r;
  }
  // Without pages there is nothing to wait for, so this nearly equals answer_s; fanout_lines
  // collects it only for runs with pages.
  r.all_s = seconds_since(t0);
  r.cpu_s = process_cpu_of(server.pid) - cpu0;
  r.peak_mib = status_mib(server.pid, "VmHWM");
  // The sum over the pages, divided by their number when printed. It can be lower than the events,
  // since one message may carry an array of them.
  if (readers) r.messages = readers->messages();
  r.ok = true;
  return r;
}

void fanout_lines(const std::vector<std::string>& bins, const fs::path& work, int runs) {
  constexpr int files = 2000, pages = 50;
  // Lies beside the "fanout" folder that each run wipes, so the files are made once and serve all
  // runs.
  const fs::path media = work / "media";
  fs::create_directories(media);
  write_wav(media / "a.wav");
  // Hard links give 2,000 paths for one file's data. fanout_run builds the same names, so the
  // pattern must match there.
  for (int i = 0; i < files; ++i)
    fs::create_hard_link(media / "a.wav", media / ("take-" + std::to_string(i) + ".wav"));
  std::printf(
      "fanout: import_files of %d files with 0 and %d reading pages (server CPU from the request to the\n"
      "last page's last event; medians of %d runs; each run a fresh server)\n",
      files, pages, runs);
  for (const std::string& bin : bins) {
    const char* which = bins.size() > 1 && &bin == &bins.front() ? "compare" : "this";
    std::vector<double> cpu0, cpu50, answer0, answer50, all50, msgs;
    for (int run = 0; run < runs; ++run) {
      // The runs with and without pages alternate, so a slow spell of the machine falls on both.
      for (const int n : {0, pages}) {
        const FanoutRun r = fanout_run(bin, work / "fanout", media, files, n);
        if (!r.ok) return;
        (n == 0 ? cpu0 : cpu50).push_back(r.cpu_s);
        (n == 0 ? answer0 : answer50).push_back(r.answer_s);
        if (n > 0) {
          all50.push_back(r.all_s);
          msgs.push_back(static_cast<double>(r.messages) / n);
        }
        std::printf(
            "  %-7s %2d pages: server CPU %.3f s, answer %.3f s, all events %.3f s, peak %.1f MiB, %.0f "
            "messages per page\n",
            which, n, r.cpu_s, r.answer_s, r.all_s, r.peak_mib,
            n > 0 ? static_cast<double>(r.messages) / n : 0.0);
        std::fflush(stdout);
      }
    }
    // The added cost is the difference of two medians, not the median of differences within a run.
    std::printf(
        "  %-7s median: %d pages add %.3f s of server CPU (%.3f -> %.3f) and %.3f s to the answer "
        "(%.3f -> %.3f); %.0f messages per page\n",
        which, pages, median(cpu50) - median(cpu0), median(cpu0), median(cpu50),
        median(answer50) - median(answer0), median(answer0), median(answer50), median(msgs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool stall = true, fanout = true;
  int runs = 3;
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Naming one part switches the other off; with no part named both run.
    if (a == "stall") fanout = false;
    if (a == "fanout") stall = false;
    // A value is taken only if another argument follows, and ++i keeps it from being read as an
    // option itself.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--compare" && i + 1 < argc) compare = argv[++i];
  }
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char tmpl[] = "/tmp/lexaro-event-feed-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  std::vector<std::string> bins = {LEXARO_SERVER_BIN};
  // The other build has to go first, as the labels in the output go by position.
  if (!compare.empty()) bins.insert(bins.begin(), compare);
  if (stall) stall_lines(bins, work);
  if (fanout) fanout_lines(bins, work, runs);
  fs::remove_all(work);
  return 0;
}
