/*
 * Exercises the model catalogue, the folder lookup, deletion, downloading and the default choice
 * on temporary folders and loopback servers. A download test starts a server, points
 * LEXARO_MODELS_BASE_URL at it, runs the download into a fresh folder, then checks the result
 * text, the files left on disk and the recorded events. The override has to be in place before the
 * download starts, since that is how the request reaches the local server. Server handlers run on
 * a thread of their own, so what they share with a test body is atomic or guarded by a mutex. The
 * cancel tests also run the download on a second thread and read its result only after joining it.
 */
#include "core/models.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/http_test_server.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
namespace core = lexaro::core;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 standing in for the model repository.
// The handler gets the request path and the connection and writes the raw answer itself.
class TestServer {
 public:
  using Handler = std::function<void(const std::string& path, int fd, TestServer& server)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which lets the kernel pick a free one, so tests running side by side do
    // not collide. getsockname below reads the chosen port back for base().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("test server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the listening socket at once and the constructor must not
    // throw with a running thread. thread_ is also the last member declared, so the members run()
    // touches are constructed before it.
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    // The flag must be set before the join, or run() and a handler inside stall() would never end.
    // Both look at it between polls of 20 ms. The listening socket is closed only after the join,
    // so the loop never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool stopping() const { return stop_; }
  std::vector<std::string> paths() {
    // run() appends from the server thread, so the list is copied under the lock and the caller
    // gets a snapshot.
    std::lock_guard lock(mu_);
    return paths_;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, so the loop drops what was taken and goes on with
      // the rest. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would
      // end the test process, for instance when a client gives up in mid-body.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until the client closes the connection (or the server stops): a stalled body.
  void stall(int fd) {
    char buf[256];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Bytes that still arrive are read and dropped. A result of 0 is an orderly close and a
      // negative one an error, and both end the wait. The short poll timeout lets the loop notice
      // stop_ even when the client stays silent.
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  // Serves one connection from accept to close before taking the next. While a handler stalls,
  // further clients wait in the listen backlog, so a handler must return before another request
  // can be answered.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string req;
      char buf[4096];
      // The head may come in several pieces, so reading goes on until the blank line. A peer that
      // closes early leaves a partial request, which the check for two spaces below filters out.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      // Cuts the path out of the request line. In "GET /ggml-tiny.bin HTTP/1.1" the spaces are at
      // 3 and 18, so 14 characters are taken from position 4. Without a first space, sp1 + 1 wraps
      // to 0, which does no harm because both positions are checked before use.
      const auto sp2 = req.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard lock(mu_);
          // Recorded before the handler runs, so a client that has its answer can rely on the path
          // being in the list. The lock is released before the handler is called, which lets
          // paths() be read during a stall.
          paths_.push_back(path);
        }
        handler_(path, fd, *this);
      }
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

std::string answer_head(int status, const std::vector<std::string>& headers) {
  // "Connection: close" matches run(), which closes the socket after each answer. If the caller
  // passes no Content-Length, that close is also what marks the end of the body.
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& line : headers) h += line + "\r\n";
  return h + "\r\n";
}

std::string pattern_body(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the later blocks, so lost, repeated
  // or swapped pieces show up in a comparison. For example, byte 0 is 0 while byte 256 is (1792 +
  // 1) & 0xff = 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

struct Event {
  lexaro::json::Value payload;
  Clock::time_point at;
};

// Collects the download events with the time they arrived.
struct Recorder {
  // Events may arrive on a download thread while the test thread calls take(), so both sides lock.
  // The mutex and the list are declared before the emitter, whose callback uses them through the
  // captured this.
  std::mutex mu;
  std::vector<Event> events;
  lexaro::EventEmitter emitter{[this](std::string_view name, lexaro::json::Value payload) {
    // An event of another name fails the test but is still recorded, so the checks on counts would
    // see it as well.
    EXPECT_EQ(name, "model-download-progress");
    std::lock_guard lock(mu);
    events.push_back({std::move(payload), Clock::now()});
  }};
  std::vector<Event> take() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::uint64_t bytes_of(const Event& e) { return e.payload["bytesDownloaded"].get<std::uint64_t>(); }
int percent_of(const Event& e) { return e.payload["percent"].get<int>(); }

TEST(ModelCatalog, RowsUrlsAndRecordForm) {
  const auto rows = core::model_catalog();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"tiny", 77774451},
                                                                       {"base", 147951465},
                                                                       {"small", 487601923},
                                                                       {"medium", 1533555487},
                                                                       {"large-v3-turbo", 1624555275},
                                                                       {"large-v3", 3095033349}};
  // Row order matters here: the rows are compared by index, and the status checks in other tests
  // rely on the same order. Sizes are compared exactly, since the size also serves as the download
  // total when the server gives no usable length.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].first);
    EXPECT_EQ(rows[i].size, expected[i].second) << rows[i].id;
    EXPECT_EQ(rows[i].file, "ggml-" + expected[i].first + ".bin");
  }
  // The lookup is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(core::find_catalog_model("Tiny"), nullptr);
  EXPECT_EQ(core::find_catalog_model("tiny "), nullptr);
  ASSERT_NE(core::find_catalog_model("large-v3"), nullptr);
  EXPECT_EQ(core::find_catalog_model("large-v3")->name, "Large v3");

  {
    EnvVar base("LEXARO_MODELS_BASE_URL", std::nullopt);
    const std::string url = core::model_download_url(rows[0]);
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/whisper.cpp/resolve/main/ggml-tiny.bin")) << url;
  }
  // Surrounding spaces are trimmed and the trailing slash does not lead to a double one. This
  // override lasts to the end of the test, so the downloadUrl values in the JSON below carry it
  // too.
  EnvVar base("LEXARO_MODELS_BASE_URL", " http://127.0.0.1:9/m/ ");
  EXPECT_EQ(core::model_download_url(rows[1]), "http://127.0.0.1:9/m/ggml-base.bin");

  TempDir dir;
  // One byte is enough to count as installed, although the row says 77774451: the status does not
  // compare the file's size with the catalogue.
  write_text(dir / "ggml-tiny.bin", "x");
  const auto status = core::model_catalog_status(std::vector<fs::path>{dir.path()});
  std::string out;
  lexaro::json::Writer w(out);
  w.begin_array();
  for (std::size_t i = 0; i < 2; ++i) core::serialize_model_catalog_entry(w, status[i]);
  w.end_array();
  const std::string tiny_path = (dir / "ggml-tiny.bin").string();
  // Compared as one string, which fixes the key order as well as the values. A model that is not
  // installed keeps its path key with null instead of dropping it.
  EXPECT_EQ(
      out,
      "[{\"id\":\"tiny\",\"name\":\"Tiny\",\"fileName\":\"ggml-tiny.bin\",\"sizeBytes\":77774451,"
      "\"description\":\"Fastest, minimal RAM (~75 MB)\",\"installed\":true,\"path\":\"" +
          tiny_path +
          "\",\"downloadUrl\":\"http://127.0.0.1:9/m/ggml-tiny.bin\"},"
          "{\"id\":\"base\",\"name\":\"Base\",\"fileName\":\"ggml-base.bin\",\"sizeBytes\":147951465,"
          "\"description\":\"Fast, standard starter model (~142 MB)\",\"installed\":false,\"path\":null,"
          "\"downloadUrl\":\"http://127.0.0.1:9/m/ggml-base.bin\"}]");
}

TEST(ModelCatalog, InstalledStateComesFromTheFirstFolderHoldingARegularFile) {
  TempDir root;
  const fs::path first = root / "first", second = root / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  write_text(first / "ggml-tiny.bin", "1");
  write_text(second / "ggml-tiny.bin", "2");
  write_text(second / "ggml-base.bin", "2");
  // A folder of the model's name is no model; a symlink to a file is.
  fs::create_directory(first / "ggml-small.bin");
  write_text(root / "real-small", "s");
  fs::create_symlink(root / "real-small", second / "ggml-small.bin");
  // A dangling symlink does not count as a file, so medium must stay uninstalled. The part file on
  // the next line must not make large-v3 look installed either.
  fs::create_symlink(root / "nothing", first / "ggml-medium.bin");
  write_text(first / "ggml-large-v3.bin.part", "partial");

  const auto status = core::model_catalog_status(std::vector<fs::path>{first, second, root / "absent"});
  ASSERT_EQ(status.size(), 6u);
  // Tiny is in both folders and the first one wins. Small is a directory in the first folder,
  // which is passed over in favour of the symlink in the second. The absent third folder adds
  // nothing and causes no error.
  const std::vector<std::optional<fs::path>> expected = {first / "ggml-tiny.bin",
                                                         second / "ggml-base.bin",
                                                         second / "ggml-small.bin",
                                                         std::nullopt,
                                                         std::nullopt,
                                                         std::nullopt};
  for (std::size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(status[i].installed, expected[i].has_value()) << status[i].id;
    EXPECT_EQ(status[i].path, expected[i] ? std::optional<std::string>(expected[i]->string()) : std::nullopt)
        << status[i].id;
  }
  // With no folders at all the rows are still returned, just none of them installed.
  EXPECT_EQ(core::model_catalog_status({}).at(0).installed, false);
}

TEST(ModelCatalog, ModelDirsCreateTheConfigFolderAndIgnoreFailure) {
  TempDir root;
  {
    EnvVar cfg("LEXARO_CONFIG_DIR", (root / "cfg").string());
    const auto dirs = core::model_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs[0], root / "cfg" / "models");
    EXPECT_TRUE(fs::is_directory(root / "cfg" / "models"));
    // The build's system folder joins only when it exists (not on a test machine).
    for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_TRUE(fs::is_directory(dirs[i])) << dirs[i];
  }
  // A regular file stands where the config folder should be, so "models" cannot be created under
  // it. The call must still return that path as its first entry rather than fail or leave it out.
  write_text(root / "blocked", "a file in the way");
  EnvVar cfg("LEXARO_CONFIG_DIR", (root / "blocked").string());
  const auto dirs = core::model_dirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs[0], root / "blocked" / "models");
}

TEST(ModelDelete, DeletesOnlyTheFirstCopyAndNamesFailures) {
  TempDir root;
  const fs::path first = root / "first", second = root / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  write_text(first / "ggml-tiny.bin", "1");
  write_text(second / "ggml-tiny.bin", "2");
  const std::vector<fs::path> dirs = {first, second};

  // Each call removes a single copy. After the first call the status falls through to the copy in
  // the second folder, and the next call deletes that one.
  ASSERT_TRUE(core::delete_model_file("tiny", dirs).ok());
  EXPECT_FALSE(fs::exists(first / "ggml-tiny.bin"));
  EXPECT_TRUE(fs::exists(second / "ggml-tiny.bin"));
  EXPECT_EQ(core::model_catalog_status(dirs)[0].path, (second / "ggml-tiny.bin").string());
  ASSERT_TRUE(core::delete_model_file("tiny", dirs).ok());
  EXPECT_FALSE(fs::exists(second / "ggml-tiny.bin"));

  struct Case {
    std::string id, error;
  };
  fs::create_directory(first / "ggml-base.bin");  // a folder is not an installed model
  // Both copies of tiny are gone by now, so it counts as not installed. A known id is reported by
  // its file name, an unknown one by the id as given, including the empty id.
  for (const Case& c : std::vector<Case>{{"tiny", "ggml-tiny.bin is not installed"},
                                         {"base", "ggml-base.bin is not installed"},
                                         {"Tiny", "unknown model id: 'Tiny'"},
                                         {"", "unknown model id: ''"}}) {
    const auto s = core::delete_model_file(c.id, dirs);
    ASSERT_FALSE(s.ok()) << c.id;
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(first / "ggml-base.bin"));
}

// Serves "/<file>" with `body`, written in `pieces` sends `gap` apart, under the given headers.
TestServer::Handler serve_body(const std::string& body, const std::vector<std::string>& headers,
                               int pieces = 1, std::chrono::milliseconds gap = {}) {
  // Captures by value: the handler runs later on the server thread, when the temporaries passed as
  // arguments are already gone.
  return [=](const std::string&, int fd, TestServer&) {
    if (!TestServer::send_all(fd, answer_head(200, headers))) return;
    // Rounds up, so the body goes out in at most `pieces` sends: 1048576 bytes in 32 pieces gives
    // a step of 32768. An empty body gives a step of 0, but then the loop is not entered, so it
    // cannot spin.
    const std::size_t step = (body.size() + pieces - 1) / std::max(pieces, 1);
    for (std::size_t off = 0; off < body.size(); off += step) {
      if (off > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      if (!TestServer::send_all(fd, std::string_view(body).substr(off, step))) return;
    }
  };
}

TEST(ModelDownload, InstallsWithProgressAtMostEvery200Ms) {
  const std::string body = pattern_body(1 << 20);
  // 32 pieces have 31 gaps of 40 ms, so the transfer lasts at least 1.24 s, long enough for
  // several events under the 200 ms limit.
  TestServer server(serve_body(body, {"Content-Length: " + std::to_string(body.size())}, 32,
                               std::chrono::milliseconds(40)));
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  TempDir root;
  const fs::path dir = root / "new" / "models";
  fs::create_directories(dir);
  // An installed model and an old part file are both replaced.
  write_text(dir / "ggml-tiny.bin", "old model");
  // The old part file is 3 MiB, longer than the 1 MiB body. If the download did not start it
  // afresh, leftover bytes would show in the installed file.
  write_text(dir / "ggml-tiny.bin.part", std::string(3 << 20, 'p'));

  Recorder rec;
  const auto started = Clock::now();
  const auto r = core::download_model_file(&rec.emitter, "tiny", dir);
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (dir / "ggml-tiny.bin").string());
  EXPECT_TRUE(read_text(dir / "ggml-tiny.bin") == body) << "installed file differs from the body";
  EXPECT_FALSE(fs::exists(dir / "ggml-tiny.bin.part"));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/ggml-tiny.bin"});
  // A false answer here shows that the id is no longer registered as a running download. Were it
  // left behind, a later download of the same model would be refused as already running.
  EXPECT_FALSE(core::cancel_download("tiny")) << "the entry outlived its download";

  const auto events = rec.take();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(lexaro::json::dump(events.front().payload),
            "{\"bytesDownloaded\":0,\"modelId\":\"tiny\",\"percent\":0,\"totalBytes\":1048576}");
  EXPECT_EQ(bytes_of(events.back()), body.size());
  EXPECT_EQ(percent_of(events.back()), 100);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(bytes_of(events[i]), bytes_of(events[i - 1]));
    EXPECT_GE(percent_of(events[i]), percent_of(events[i - 1]));
    EXPECT_EQ(events[i].payload["totalBytes"], body.size());
    // Only the final event may follow its predecessor sooner than 200 ms.
    if (i + 1 < events.size()) {
      EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(200)) << "event " << i;
    }
  }
  // Allows the first event, the final one and one for each full 200 ms between them. A run of 1300
  // ms may therefore send up to 6 + 2 = 8.
  EXPECT_LE(events.size(), 2 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(200)));
  // 100 percent is reported once: the last chunk's event is not repeated.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return percent_of(e) == 100; }),
            1);
}

TEST(ModelDownload, TotalFollowsTheContentLengthRule) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    std::uint64_t total;
  };
  // The catalogue size of tiny, used as the total when the length header is missing or cannot be
  // parsed, as with "5x". A length of 0 is a valid answer and is not replaced by it, and "+5" is
  // read as 5.
  const std::uint64_t tiny = 77774451;
  const std::vector<Case> cases = {
      {"no length (close-delimited)", {}, "hello", tiny},
      {"zero", {"Content-Length: 0"}, "", 0},
      {"plus sign, lower-case name", {"content-length: +5"}, "hello", 5},
      {"unparsable", {"Content-Length: 5x"}, "hello", tiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(serve_body(c.body, c.headers));
    EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
    TempDir dir;
    Recorder rec;
    const auto r = core::download_model_file(&rec.emitter, "tiny", dir.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_text(dir / "ggml-tiny.bin"), c.body);
    const auto events = rec.take();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
      EXPECT_EQ(e.payload["totalBytes"], c.total);
      // Only a known total of 5 reaches 100 percent. Five bytes out of 77774451 round down to 0,
      // and a total of 0 reports 0 percent instead of dividing by it.
      EXPECT_EQ(percent_of(e), c.total == 5 && bytes_of(e) == 5 ? 100 : 0);
    }
    EXPECT_EQ(bytes_of(events.back()), c.body.size());
  }
}

TEST(ModelDownload, WorksWithoutAnEmitter) {
  TestServer server(serve_body("abc", {"Content-Length: 3"}));
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  TempDir dir;
  const auto r = core::download_model_file(nullptr, "base", dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(dir / "ggml-base.bin"), "abc");
}

TEST(ModelDownload, FailuresLeaveNoPartFileAndSendNoMoreEvents) {
  // Declared before the server, whose handler refers to it, so it is destroyed only after the
  // server thread has been joined.
  std::atomic<int> redirected_hits{0};
  TestServer server([&](const std::string& path, int fd, TestServer& self) {
    if (path == "/404/ggml-tiny.bin") {
      TestServer::send_all(fd, answer_head(404, {"Content-Length: 9"}) + "not found");
    } else if (path == "/empty404/ggml-tiny.bin") {
      TestServer::send_all(fd, answer_head(404, {"Content-Length: 0"}));
    } else if (path == "/redirect/ggml-tiny.bin") {
      // Plain http as the redirect's target is refused.
      TestServer::send_all(
          fd, answer_head(302, {"Location: " + self.base() + "ok/ggml-tiny.bin", "Content-Length: 0"}));
    } else if (path == "/ok/ggml-tiny.bin") {
      ++redirected_hits;
      TestServer::send_all(fd, answer_head(200, {"Content-Length: 2"}) + "ok");
    } else if (path == "/short/ggml-tiny.bin") {
      // Promises 100000 bytes and sends 70000 before the connection closes. The client has to
      // treat this as a failed read and must not install the shortened file.
      TestServer::send_all(fd, answer_head(200, {"Content-Length: 100000"}) + pattern_body(70000));
    } else {
      TestServer::send_all(fd, answer_head(200, {"Content-Length: 5"}) + "model");
    }
  });

  struct Case {
    std::string name, base, error;
    bool started;  // whether the part file was made (then events were sent)
  };
  const std::string b = server.base();
  const std::vector<Case> cases = {
      {"404", b + "404/", "download request failed: http status: 404", false},
      {"404 without body", b + "empty404/", "download request failed: http status: 404", false},
      {"redirect to http", b + "redirect/", "download request failed: ", false},
      {"short body", b + "short/", "read download stream: ", true},
      {"nobody listening", "http://127.0.0.1:1/", "download request failed: ", false},
      {"scheme", "ftp://127.0.0.1/", "download request failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar base("LEXARO_MODELS_BASE_URL", c.base);
    TempDir dir;
    Recorder rec;
    const auto r = core::download_model_file(&rec.emitter, "tiny", dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    // Callers can tell a failure from a cancel by the text alone, so the word must not appear in
    // these errors.
    EXPECT_THAT(r.error(), Not(HasSubstr("cancelled")));
    EXPECT_FALSE(fs::exists(dir / "ggml-tiny.bin.part"));
    EXPECT_FALSE(fs::exists(dir / "ggml-tiny.bin"));
    const auto events = rec.take();
    if (c.started) {
      // Only the first event: a failure sends no final one.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(bytes_of(events[0]), 0u);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_FALSE(core::cancel_download("tiny"));
  }
  // The error text alone would not prove that the redirect was refused before a request went out;
  // the counter does.
  EXPECT_EQ(redirected_hits.load(), 0);

  // Local failures, against a server that would answer.
  EnvVar base("LEXARO_MODELS_BASE_URL", b + "good/");
  TempDir root;
  // A regular file as the parent folder makes creating the models folder fail.
  write_text(root / "file", "x");
  auto r = core::download_model_file(nullptr, "tiny", root / "file" / "models");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("create models dir: "));
  EXPECT_THAT(r.error(), HasSubstr("(os error "));

  // A directory with the part file's name cannot be opened for writing. The error must name this
  // step and carry the system's text and number.
  fs::create_directories(root / "a" / "ggml-tiny.bin.part");
  r = core::download_model_file(nullptr, "tiny", root / "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create part file: Is a directory (os error 21)");

  // A non-empty directory at the final name lets the whole body arrive and fails only the last
  // step. The finished part file must still be removed then.
  fs::create_directories(root / "b" / "ggml-tiny.bin" / "inside");
  r = core::download_model_file(nullptr, "tiny", root / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("finalize model file: "));
  EXPECT_FALSE(fs::exists(root / "b" / "ggml-tiny.bin.part"));

  // The id is checked before the folder is made, so an unknown model leaves no "c" behind.
  r = core::download_model_file(nullptr, "Tiny", root / "c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown model id: 'Tiny'");
  EXPECT_FALSE(fs::exists(root / "c"));
}

TEST(ModelDownload, RedirectToHttpsIsFollowed) {
  // A bare listener: the first bytes the client sends to the https target are a TLS handshake.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int tls_port = ntohs(addr.sin_port);
  std::atomic<int> first_byte{-1};
  std::atomic<bool> done{false};
  std::thread tls([&] {
    // Polled, so a client that never comes cannot hang the test.
    pollfd p{lfd, POLLIN, 0};
    while (!done && ::poll(&p, 1, 20) <= 0) {
    }
    // The download may be over while a connection is already waiting. Returning on `done` alone
    // would lose it, so the thread gives up only if the last poll reported nothing to accept.
    if (done && !(p.revents & POLLIN)) return;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    unsigned char b = 0;
    // One byte is enough to identify the protocol. Closing right after it breaks the handshake,
    // which is why the download below is expected to fail.
    if (::recv(fd, &b, 1, 0) == 1) first_byte = b;
    ::close(fd);
  });

  TestServer server([&](const std::string&, int fd, TestServer&) {
    TestServer::send_all(
        fd, answer_head(301, {"Location: https://127.0.0.1:" + std::to_string(tls_port) + "/x/ggml-tiny.bin",
                              "Content-Length: 0"}));
  });
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  TempDir dir;
  const auto r = core::download_model_file(nullptr, "tiny", dir.path());
  // Set only after the download has returned, so the listener stays up for as long as the client
  // may connect. The join has to come before the socket is closed and before first_byte is judged.
  done = true;
  tls.join();
  ::close(lfd);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("download request failed: "));
  EXPECT_EQ(first_byte.load(), 0x16) << "no TLS handshake reached the redirect's target";
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ModelDownload, HttpsFromAServerOfTheTrustedCa) {
  lexaro::testing::TestCa ca;
  const std::string body = pattern_body(200000);
  lexaro::testing::CannedServer server(lexaro::testing::always(lexaro::testing::http_answer(200, body)),
                                       AF_INET, ca.issue("models", "IP:127.0.0.1"));
  EnvVar base("LEXARO_MODELS_BASE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/repo/");
  TempDir dir;
  {
    // The variable points at the test CA only within this block. The same server and certificate
    // are used again below, so the different outcome comes from the trust setting alone.
    EnvVar trust("SSL_CERT_FILE", ca.ca_file().string());
    const auto r = core::download_model_file(nullptr, "tiny", dir.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(read_text(dir / "ggml-tiny.bin") == body) << "installed file differs from the body";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /repo/ggml-tiny.bin HTTP/1.1\r\n"))
        << server.requests()[0];
  }
  // The system store alone does not know the test CA.
  EnvVar system_store("SSL_CERT_FILE", std::nullopt);
  // Uses another model than the one installed above, so the checks for missing files cannot be
  // confused by the first download.
  const auto r = core::download_model_file(nullptr, "base", dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "download request failed: SSL certificate problem: unable to get local issuer certificate");
  EXPECT_FALSE(fs::exists(dir / "ggml-base.bin.part"));
  EXPECT_FALSE(fs::exists(dir / "ggml-base.bin"));
}

TEST(ModelDownload, CancelMidStreamDeletesThePartFile) {
  std::atomic<bool> stalled{false};
  TestServer server([&](const std::string&, int fd, TestServer& self) {
    if (!TestServer::send_all(fd, answer_head(200, {"Content-Length: 1048576"}) + pattern_body(100000)))
      return;
    stalled = true;
    self.stall(fd);
  });
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  TempDir dir;
  const fs::path part = dir / "ggml-small.bin.part";

  EXPECT_FALSE(core::cancel_download("small"));
  Recorder rec;
  // Filled in by the download thread and read only after the join, so it needs no lock.
  std::optional<lexaro::Result<std::string>> result;
  std::thread download([&] { result.emplace(core::download_model_file(&rec.emitter, "small", dir.path())); });
  std::error_code ec;
  // Waits for both sides: the handler has sent its 100000 bytes and they have reached the part
  // file. Until that file exists, file_size with an error code returns the largest value instead
  // of throwing, so the loop simply goes on.
  while (!(stalled && fs::file_size(part, ec) == 100000))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A second download of the same id is refused without touching the first.
  const auto second = core::download_model_file(nullptr, "small", dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "model 'small' is already downloading");
  EXPECT_EQ(fs::file_size(part), 100000u);

  // Cancelling another id finds nothing and must not disturb the running download. True on the
  // next line means that a download was found; that it has really ended is known only after the
  // join.
  EXPECT_FALSE(core::cancel_download("tiny"));
  EXPECT_TRUE(core::cancel_download("small"));
  download.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "download cancelled");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dir / "ggml-small.bin"));
  EXPECT_FALSE(core::cancel_download("small"));
  for (const auto& e : rec.take()) EXPECT_LT(percent_of(e), 100);
}

TEST(ModelDownload, CancelWhileWaitingForTheAnswer) {
  std::atomic<bool> asked{false};
  TestServer server([&](const std::string&, int fd, TestServer& self) {
    // Set when the request has been read but before a byte is answered, so the cancel lands while
    // the client waits for the response head. No part file may exist at that point or afterwards.
    asked = true;
    self.stall(fd);
  });
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  TempDir dir;
  std::optional<lexaro::Result<std::string>> result;
  std::thread download([&] { result.emplace(core::download_model_file(nullptr, "medium", dir.path())); });
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(core::cancel_download("medium"));
  download.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "download cancelled");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ModelFiles, ListingAndDefaultChoice) {
  TempDir a, b;
  for (const char* name :
       {"ggml-tiny.bin", "notes.txt", "X.BIN", "ggml-small.bin.part", ".bin", "ggml-small.bin"})
    write_text(a / name, "1234");
  fs::create_directories(a / "dir.bin");
  write_text(b / "ggml-tiny.bin", "longer copy");
  write_text(b / "c-mine.bin", "xy");
  const std::vector<fs::path> dirs = {a.path(), b.path(), a / "missing"};
  std::vector<std::string> names;
  for (const auto& m : core::list_model_files(dirs)) names.push_back(m.name + ":" + m.path);
  // The list is sorted by name across the folders, and for a name found twice the first folder
  // wins. The suffix match is case-sensitive, so "X.BIN" is left out, as is a bare ".bin". Unlike
  // the catalogue status, the listing also takes a directory named like a model.
  EXPECT_EQ(names, (std::vector<std::string>{"c-mine.bin:" + (b / "c-mine.bin").string(),
                                             "dir.bin:" + (a / "dir.bin").string(),
                                             "ggml-small.bin:" + (a / "ggml-small.bin").string(),
                                             "ggml-tiny.bin:" + (a / "ggml-tiny.bin").string()}));
  EXPECT_EQ(core::list_model_files(dirs)[2].size_bytes, 4u);

  struct Case {
    std::vector<std::string> first, second;
    std::string want;  // folder index and name, "" for none
  };
  // The turbo model is preferred, even from a later folder, and base comes before small. Among
  // equal names the earlier folder wins. The upper-case turbo name is chosen over tiny, and
  // without a .bin file there is no choice.
  const Case cases[] = {
      {{"ggml-base.bin", "ggml-large-v3-turbo.bin"}, {}, "0/ggml-large-v3-turbo.bin"},
      {{"ggml-small.bin", "ggml-base.bin"}, {}, "0/ggml-base.bin"},
      {{"ggml-small.bin"}, {"ggml-large-v3-turbo.bin"}, "1/ggml-large-v3-turbo.bin"},
      {{"ggml-large-v3-turbo.bin"}, {"ggml-large-v3-turbo.bin"}, "0/ggml-large-v3-turbo.bin"},
      {{"GGML-LARGE-V3-TURBO.bin", "ggml-tiny.bin"}, {}, "0/GGML-LARGE-V3-TURBO.bin"},
      {{"readme.txt"}, {}, ""},
  };
  for (const Case& c : cases) {
    TempDir d0, d1;
    for (const auto& n : c.first) write_text(d0 / n, "");
    for (const auto& n : c.second) write_text(d1 / n, "");
    const std::vector<fs::path> ds = {d0.path(), d1.path()};
    const auto got = core::pick_default_model(ds);
    std::string want;
    // The first character selects the folder and substr(2) skips the index and the slash:
    // "1/ggml-large-v3-turbo.bin" becomes that file in d1. An empty want matches the value_or("")
    // of a missing choice.
    if (!c.want.empty()) want = ((c.want[0] == '0' ? d0.path() : d1.path()) / c.want.substr(2)).string();
    EXPECT_EQ(got.value_or(""), want) << c.want;
  }
}

}  // namespace
