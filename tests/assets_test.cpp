/*
 * Checks which paths an AssetScope lets through, how content types and Range headers are worked
 * out, and what AssetServer answers over HTTP on the loopback address. The scope tests build a
 * temporary folder tree, grant parts of it and ask resolve() directly. The server tests start a
 * server on such a scope, turn a file path into a request target with url_for() and send raw
 * request text through a small socket client. Grants come before the requests that rely on them,
 * and the fixtures hold the folder, the scope and the server for as long as a test runs.
 */
#include "desktop/assets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/asset_server.h"
#include "tests/accepted_socket.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::desktop::AssetScope;
using lexaro::desktop::AssetServer;
using lexaro::desktop::ByteRange;
using lexaro::desktop::content_type_for;
using lexaro::desktop::parse_range;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

namespace {

// granted/          allowed as a folder
//   a.wav, sub/b.wav, link-out.wav -> ../outside.wav, link-in.wav -> ../single.wav
// single.wav        allowed as a file
// outside.wav       not allowed
struct ScopeFixture {
  TempDir tmp;
  AssetScope scope;
  // The files must exist before they are granted, since granting a missing path fails. The checks
  // here are EXPECT because GoogleTest's ASSERT macros return from the function and cannot be used
  // in a constructor.
  ScopeFixture() {
    fs::create_directories(tmp / "granted/sub");
    write_text(tmp / "granted/a.wav", "a");
    write_text(tmp / "granted/sub/b.wav", "b");
    write_text(tmp / "single.wav", "s");
    write_text(tmp / "outside.wav", "o");
    // Both links lie directly in the granted folder and differ only in where they lead, so a scope
    // that judged the link's own location would wrongly accept link-out.wav.
    fs::create_symlink(tmp / "outside.wav", tmp / "granted/link-out.wav");
    fs::create_symlink(tmp / "single.wav", tmp / "granted/link-in.wav");
    EXPECT_TRUE(scope.allow_dir((tmp / "granted").string()).ok());
    EXPECT_TRUE(scope.allow_file((tmp / "single.wav").string()).ok());
  }
};

// The grant of a folder covers its direct files only: granted/sub/b.wav is refused although its
// parent's parent is granted. What counts is the path after links and ".." are resolved, so
// granted/sub/../a.wav passes as granted/a.wav, and folders themselves never resolve.
TEST(AssetScope, ResolvesOnlyGrantedRegularFiles) {
  ScopeFixture f;
  // The expected answers are built on the canonical root because resolve() returns canonical
  // paths. If the temporary folder is itself reached through a link, comparing with the plain path
  // would fail.
  const fs::path root = fs::canonical(f.tmp.path());
  struct Case {
    std::string asked;
    std::optional<fs::path> answer;
  } cases[] = {
      {"single.wav", root / "single.wav"},
      {"granted/a.wav", root / "granted/a.wav"},
      {"granted/sub/../a.wav", root / "granted/a.wav"},
      {"granted/sub/b.wav", std::nullopt},
      {"granted/../outside.wav", std::nullopt},
      {"granted/link-out.wav", std::nullopt},
      {"granted/link-in.wav", root / "single.wav"},
      {"granted", std::nullopt},
      {"granted/sub", std::nullopt},
      {"granted/missing.wav", std::nullopt},
      {"outside.wav", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.scope.resolve((f.tmp.path() / c.asked).string()), c.answer) << c.asked;
  }
  EXPECT_EQ(f.scope.resolve(""), std::nullopt);
}

// config/                 protected: settings.json, ui_password.dat
//   recordings/            allowed as a folder
//     take.wav             an ordinary file
//     hash.wav, settings.wav  hard links to the two configuration files
//     twin.wav             a hard link to other.wav
// other.wav                allowed as a file (it has two links)
struct ConfigFixture {
  TempDir tmp;
  AssetScope scope;
  // Member initializers run in declaration order, so tmp must stay above config, and config above
  // rec.
  fs::path config = tmp / "config";
  fs::path rec = config / "recordings";
  ConfigFixture() {
    fs::create_directories(rec);
    write_text(config / "ui_password.dat", "$argon2id$v=19$hash");
    write_text(config / "settings.json", "{\"secret\":1}");
    write_text(rec / "take.wav", "take");
    write_text(tmp / "other.wav", "other");
    // A hard link is a second name for the same file, so resolving the path cannot reveal the
    // other name as it does for a symbolic link. The file's identity and its link count are what
    // give it away.
    fs::create_hard_link(config / "ui_password.dat", rec / "hash.wav");
    fs::create_hard_link(config / "settings.json", rec / "settings.wav");
    fs::create_hard_link(tmp / "other.wav", rec / "twin.wav");
    // The allowed folder lies inside the protected one, so the two rules overlap: take.wav must
    // still resolve, while the files directly in config must not.
    EXPECT_TRUE(scope.allow_dir(rec.string()).ok());
    EXPECT_TRUE(scope.protect_dir(config.string()).ok());
    EXPECT_TRUE(scope.allow_file((tmp / "other.wav").string()).ok());
  }
};

TEST(AssetScope, NeverServesHardLinksFromFoldersNorConfigurationFiles) {
  ConfigFixture f;
  const fs::path root = fs::canonical(f.tmp.path());
  // Explicit file grants of what the folder grant refuses: still refused when they are, or lead
  // to, a file of the configuration folder.
  EXPECT_TRUE(f.scope.allow_file((f.rec / "hash.wav").string()).ok());
  // This grant reports success even though the file stays refused, so a successful allow_file()
  // does not promise that resolve() will answer.
  EXPECT_TRUE(f.scope.allow_file((f.config / "settings.json").string()).ok());
  struct Case {
    fs::path asked;
    std::optional<fs::path> answer;
  } cases[] = {
      {f.rec / "take.wav", root / "config/recordings/take.wav"},
      {f.rec / "hash.wav", std::nullopt},
      {f.rec / "settings.wav", std::nullopt},
      {f.rec / "twin.wav", std::nullopt},
      {f.tmp / "other.wav", root / "other.wav"},
      {f.config / "settings.json", std::nullopt},
      {f.config / "ui_password.dat", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.scope.resolve(c.asked.string()), c.answer) << c.asked;

  // The opened file is checked again: a hard link swapped in after resolve() is refused.
  struct stat swapped {};
  // Taking the status of twin.wav and passing it with the path of take.wav plays the swap without
  // a real race. The file has two links, twin.wav and other.wav, which a folder grant does not
  // accept.
  ASSERT_EQ(::stat((f.rec / "twin.wav").c_str(), &swapped), 0);
  EXPECT_FALSE(f.scope.admits(root / "config/recordings/take.wav", swapped));
}

TEST(AssetScope, GrantFailures) {
  TempDir tmp;
  write_text(tmp / "file.wav", "x");
  AssetScope scope;
  const auto missing = scope.allow_file((tmp / "missing.wav").string());
  ASSERT_FALSE(missing.ok());
  // The message is compared whole, including the errno value at its end, so a change of wording in
  // the error text breaks this test.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const auto not_dir = scope.allow_dir((tmp / "file.wav").string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "Not a directory (os error 20)");
  // A failed folder grant must not let its file through.
  EXPECT_EQ(scope.resolve((tmp / "file.wav").string()), std::nullopt);
}

TEST(AssetScope, GrantsFromManyThreadsWhileResolving) {
  TempDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    // All files and the path list are finished before the first thread starts, so the scope is the
    // only thing the threads change together.
    paths.push_back((tmp / ("f" + std::to_string(i) + ".wav")).string());
    write_text(paths.back(), "x");
  }
  AssetScope scope;
  std::vector<std::thread> granters;
  for (int t = 0; t < 4; ++t)
    granters.emplace_back([&, t] {
      // Each thread takes every fourth path from its own start: thread 1 grants 1, 5, 9 and so on
      // up to 197. The four shares of 50 do not overlap and together cover all 200.
      for (std::size_t i = t; i < paths.size(); i += 4) EXPECT_TRUE(scope.allow_file(paths[i]).ok());
    });
  // The answers are dropped because a path may or may not be granted yet at this moment. Only
  // after the joins below is every path certain to resolve.
  for (int round = 0; round < 5; ++round)
    for (const auto& p : paths) (void)scope.resolve(p);
  for (auto& t : granters) t.join();
  for (const auto& p : paths) EXPECT_TRUE(scope.resolve(p)) << p;
}

// The grants noted for an object stand for that very object only: not for another one at the same
// address (an alias of another owner, or one made after the first ended), and not after it ended.
TEST(AssetScope, NotedGrantsBelongToTheirOwnerWhileItLives) {
  AssetScope scope;
  auto entry = std::make_shared<const int>(1);
  EXPECT_FALSE(scope.granted_for(entry));
  scope.note_granted(entry);
  EXPECT_TRUE(scope.granted_for(entry));
  // Converting the pointer to another type keeps the same owner, so the grant must still be found.
  EXPECT_TRUE(scope.granted_for(std::shared_ptr<const void>(entry)));
  auto other = std::make_shared<const int>(2);
  EXPECT_FALSE(scope.granted_for(other));
  // Another owner's pointer at the first one's address.
  EXPECT_FALSE(scope.granted_for(std::shared_ptr<const void>(other, entry.get())));
  // Only the address is kept. Once entry is reset its object has ended, and the next check pairs
  // that old address with a living owner that was never noted.
  const void* was = entry.get();
  entry.reset();
  EXPECT_FALSE(scope.granted_for(std::shared_ptr<const void>(other, was)));
  // Many owners that end: those noted since are still known.
  std::vector<std::shared_ptr<const int>> kept;
  // Nine of ten objects end with their loop pass, so later ones may be given the same addresses.
  // The 100 kept, numbers 0, 10, up to 990, must survive whatever clearing of ended entries the
  // scope does meanwhile.
  for (int i = 0; i < 1000; ++i) {
    auto o = std::make_shared<const int>(i);
    scope.note_granted(o);
    if (i % 10 == 0) kept.push_back(o);
  }
  for (const auto& o : kept) EXPECT_TRUE(scope.granted_for(o));
  EXPECT_FALSE(scope.granted_for(other));
}

// The extension is matched without regard to case, and only in the last path component:
// dir.wav/file has a dot in its folder name alone and so gets the general type.
TEST(AssetScope, ContentTypes) {
  const std::map<std::string, std::string> cases = {
      {"a.wav", "audio/wav"},
      {"/x/b.MP3", "audio/mpeg"},
      {"c.m4a", "audio/mp4"},
      {"d.mp4", "video/mp4"},
      {"e.webm", "video/webm"},
      {"f.ogg", "audio/ogg"},
      {"g.opus", "audio/ogg"},
      {"h.flac", "audio/flac"},
      {"i.mkv", "video/x-matroska"},
      {"j.mov", "video/quicktime"},
      {"index.html", "text/html"},
      {"x.js", "text/javascript"},
      {"s.css", "text/css"},
      {"l.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"p.png", "image/png"},
      {"d.json", "application/json"},
      {"t.txt", "text/plain"},
      {"noext", "application/octet-stream"},
      {"dir.wav/file", "application/octet-stream"},
      {"a.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetScope, ParseRange) {
  // Three outcomes are told apart: a range with both ends included, a well-formed range that
  // selects nothing (unsatisfiable), and a header to be ignored (neither). With size 1000,
  // "bytes=-500" means the last 500 bytes, 500 to 999. A number too large for 64 bits counts as
  // beyond the end: as the last byte it is cut to 999, as the first byte it is unsatisfiable.
  struct Case {
    std::string header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    bool unsatisfiable;
  } cases[] = {
      {"bytes=0-99", 1000, std::pair{0, 99}, false},
      {"bytes=100-", 1000, std::pair{100, 999}, false},
      {"bytes=-500", 1000, std::pair{500, 999}, false},
      {"bytes=-5000", 1000, std::pair{0, 999}, false},
      {"bytes=900-5000", 1000, std::pair{900, 999}, false},
      {"bytes=999-999", 1000, std::pair{999, 999}, false},
      {"BYTES=1-2", 1000, std::pair{1, 2}, false},
      {"bytes=0-99999999999999999999999", 1000, std::pair{0, 999}, false},
      {"bytes=1000-", 1000, std::nullopt, true},
      {"bytes=99999999999999999999999-", 1000, std::nullopt, true},
      {"bytes=-0", 1000, std::nullopt, true},
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=-1", 0, std::nullopt, true},
      {"", 1000, std::nullopt, false},
      {"bytes=0-1,5-6", 1000, std::nullopt, false},
      {"bytes=5-1", 1000, std::nullopt, false},
      {"bytes=-", 1000, std::nullopt, false},
      {"bytes=a-b", 1000, std::nullopt, false},
      {"bytes=1", 1000, std::nullopt, false},
      {"items=0-1", 1000, std::nullopt, false},
      {"bytes=+1-2", 1000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a parse_range() that forgets to set it
    // fails the case.
    bool unsatisfiable = !c.unsatisfiable;
    const auto got = parse_range(c.header, c.size, unsatisfiable);
    EXPECT_EQ(unsatisfiable, c.unsatisfiable) << c.header;
    // This must be ASSERT: the lines below read c.range whenever got holds a value, which is valid
    // only if both agree.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->first, c.range->first) << c.header;
      EXPECT_EQ(got->last, c.range->second) << c.header;
    }
  }
}

// Tests look headers up with operator[], so an absent header reads as an empty string and fails
// the comparison instead of throwing.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A blocking HTTP client for one connection, which it closes when destroyed. Bytes received beyond
// the current answer stay in buf_, so several answers on one connection can be read in turn.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partly sent text also counts as failure.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

  // One response; the body is read by Content-Length (none for HEAD), else until the peer closes.
  std::optional<Response> read_response(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    // Keeps the line break of the last header, so the loop below finds an end for each line; the
    // erase then drops the blank line as well. For a head whose blank line is found at 21,
    // head_text has 23 characters and the loop stops when pos reaches 23.
    std::string head_text = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " takes nine characters, so the three status digits start at index 9.
    r.status = std::stoi(head_text.substr(9, 3));
    for (std::size_t pos = head_text.find("\r\n") + 2; pos < head_text.size();) {
      const auto eol = head_text.find("\r\n", pos);
      const std::string line = head_text.substr(pos, eol - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = eol + 2;
    }
    // The answer to HEAD still states the length of the file, so going on would wait for a body
    // that does not come.
    if (head) return r;
    if (r.headers.count("content-length")) {
      const std::size_t n = std::stoull(r.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      // Removes this body only: with pipelined requests the start of the next answer may already
      // be in the buffer.
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Whether the peer closed the connection with no further bytes.
  bool at_eof() { return buf_.empty() && !fill(); }

 private:
  bool fill() {
    char tmp[8192];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the peer closed and a negative value is an error; both end the reading. No time
    // limit is set, so a silent peer that keeps the connection open blocks here.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The values repeat only every 251 bytes, so a slice taken at a wrong offset shows: byte 0 is 0,
// while byte 70000 is 490000 % 251 = 48.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

// The path part of url_for: "/TOKEN/asset?path=...".
std::string target_of(const AssetServer& server, const std::string& path) {
  const std::string url = server.url_for(path);
  return url.substr(url.find('/', std::string("http://").size()));
}

struct ServerFixture {
  // Members are destroyed in reverse order: the server stops first, before the scope it was
  // started on and the folder with its files.
  TempDir tmp;
  AssetScope scope;
  std::string media = pattern(100000);
  fs::path file;
  std::unique_ptr<AssetServer> server;
  ServerFixture() {
    fs::create_directories(tmp / "media");
    // Characters that must survive the URI encoding of the path.
    file = tmp / "media/take 1 #?&%+é.wav";
    write_text(file, media);
    write_text(tmp / "secret.txt", "secret");
    EXPECT_TRUE(scope.allow_dir((tmp / "media").string()).ok());
    auto started = AssetServer::start(scope);
    EXPECT_TRUE(started.ok());
    // If the start failed, server stays null; that is why each test asserts f.server before using
    // it, as get() dereferences it.
    if (started) server = std::move(*started);
  }
  // Opens a new connection for each request and closes it on return, so it cannot show what
  // happens on a connection afterwards. Nothing is returned if connecting, sending or reading
  // fails.
  std::optional<Response> get(const std::string& request, bool head = false) {
    Client c(server->port());
    if (!c.connected() || !c.send_text(request)) return std::nullopt;
    return c.read_response(head);
  }
};

TEST(AssetServer, Addresses) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  const std::string base = f.server->base_url();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(f.server->port()) + "/";
  ASSERT_EQ(base.substr(0, prefix.size()), prefix);
  const std::string token = base.substr(prefix.size());
  ASSERT_EQ(token.size(), 33u);
  // The first character that is not a lower-case hex digit is at index 32, the closing slash, so
  // the 32 before it are all hex digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(token.back(), '/');
  // The marks -_.!~*'() stay as they are and everything else outside letters and digits is escaped
  // byte by byte, slashes included: ü is two bytes in UTF-8 and becomes %C3%BC.
  EXPECT_EQ(f.server->url_for("/a b/ü-_.!~*'()?#&=+%"),
            base + "asset?path=%2Fa%20b%2F%C3%BC-_.!~*'()%3F%23%26%3D%2B%25");
  auto other = AssetServer::start(f.scope);
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->base_url(), base);
}

TEST(AssetServer, WholeFileRangeAndHead) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  const std::string target = target_of(*f.server, f.file.string());

  auto whole = f.get("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers["content-length"], "100000");
  EXPECT_EQ(whole->headers["content-type"], "audio/wav");
  EXPECT_EQ(whole->headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(whole->headers["cache-control"], "no-store");
  EXPECT_EQ(whole->headers.count("content-range"), 0u);
  EXPECT_TRUE(whole->body == f.media);

  auto part = f.get("GET " + target +
                    " HTTP/1.1\r\nHost: x\r\nRange: bytes=70000-80000\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers["content-range"], "bytes 70000-80000/100000");
  EXPECT_EQ(part->headers["content-length"], "10001");
  EXPECT_EQ(part->headers["accept-ranges"], "bytes");
  // Both ends of a range are included, so 70000 to 80000 is 10001 bytes.
  EXPECT_TRUE(part->body == f.media.substr(70000, 10001));

  auto tail = f.get("GET " + target + " HTTP/1.1\r\nRange: bytes=-10\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->headers["content-range"], "bytes 99990-99999/100000");
  EXPECT_TRUE(tail->body == f.media.substr(99990));

  // HEAD answers the headers of GET and no body; the server closes, so any body would show.
  Client c(f.server->port());
  // Uses its own client because the connection must still be open for at_eof() after the head has
  // been read.
  ASSERT_TRUE(c.send_text("HEAD " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "100000");
  EXPECT_TRUE(c.at_eof());

  auto beyond = f.get("GET " + target + " HTTP/1.1\r\nRange: bytes=100000-\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->headers["content-range"], "bytes */100000");
  EXPECT_EQ(beyond->body, "");

  // A multi-range request gets the whole file.
  auto multi = f.get("GET " + target + " HTTP/1.1\r\nRange: bytes=0-1,5-6\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 200);
  EXPECT_EQ(multi->body.size(), f.media.size());
}

TEST(AssetServer, RefusedRequests) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  // The base address ends with a slash, so the search begins one character before it and finds the
  // slash ahead of the token. The result has a slash on both sides.
  const std::string token =
      f.server->base_url().substr(f.server->base_url().rfind('/', f.server->base_url().size() - 2));
  const std::string good = target_of(*f.server, f.file.string());
  std::string wrong_token = good;
  // Index 0 is the slash, so this changes the token's first digit to a different one and leaves
  // its length and form valid.
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  const std::string secret = target_of(*f.server, (f.tmp / "secret.txt").string());
  const std::string missing = target_of(*f.server, (f.tmp / "media/missing.wav").string());
  // A wrong token, an unknown route and an absent or badly encoded path all give 404, while a
  // well-formed path that the scope does not resolve gives 403. A missing file gets the same 403
  // as one that exists but is not granted, so the status does not tell them apart.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET " + wrong_token + " HTTP/1.1\r\n\r\n", 404},
      {"GET /asset?path=x HTTP/1.1\r\n\r\n", 404},
      {"GET " + token + "other?path=x HTTP/1.1\r\n\r\n", 404},
      {"GET " + token + "asset HTTP/1.1\r\n\r\n", 404},
      {"GET " + token + "asset?path=%zz HTTP/1.1\r\n\r\n", 404},
      {"GET " + secret + " HTTP/1.1\r\n\r\n", 403},
      {"GET " + missing + " HTTP/1.1\r\n\r\n", 403},
      {"GET " + target_of(*f.server, (f.tmp / "media").string()) + " HTTP/1.1\r\n\r\n", 403},
      {"POST " + good + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"DELETE " + good + " HTTP/1.1\r\n\r\n", 405},
      {"GET " + good + " HTTP/2.0\r\n\r\n", 400},
      {"GET " + good + "\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 80);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 80);
    // The word is both the content and part of the name of secret.txt, so neither may appear in an
    // answer; nor may the folder's real location, checked next.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
    EXPECT_EQ(r->body.find(f.tmp.path().string()), std::string::npos);
  }
}

TEST(AssetServer, RefusesHardLinksToConfigurationFiles) {
  ConfigFixture f;
  auto started = AssetServer::start(f.scope);
  ASSERT_TRUE(started.ok());
  const AssetServer& server = **started;
  auto get = [&](const fs::path& p) -> std::optional<Response> {
    Client c(server.port());
    if (!c.connected() ||
        !c.send_text("GET " + target_of(server, p.string()) + " HTTP/1.1\r\nConnection: close\r\n\r\n"))
      return std::nullopt;
    return c.read_response();
  };
  auto take = get(f.rec / "take.wav");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->status, 200);
  EXPECT_EQ(take->body, "take");
  // twin.wav links to a file that is itself allowed, yet it is refused too, because it is reached
  // through the folder grant.
  for (const char* name : {"hash.wav", "settings.wav", "twin.wav"}) {
    auto r = get(f.rec / name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 403) << name;
    EXPECT_EQ(r->body.find("argon2"), std::string::npos) << name;
  }
}

TEST(AssetServer, ParallelKeepAliveConnections) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  // No "Connection: close" here, so the server keeps the connection open and the client can send
  // on it again.
  const std::string request =
      "GET " + target_of(*f.server, f.file.string()) + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n";
  Client a(f.server->port());
  ASSERT_TRUE(a.send_text(request));
  auto first = a.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers["connection"], "keep-alive");
  // The end of each answer leaves at once instead of waiting for the client's delayed acknowledgement.
  EXPECT_EQ(lexaro::testing::accepted_no_delay(a.fd()), std::optional<bool>(true));

  // While the first connection sits idle, a second one is served at once; then the first is reused.
  Client b(f.server->port());
  // Both requests go out in one send, so the server must answer them one after the other without
  // losing the second.
  ASSERT_TRUE(b.send_text(request + request));
  for (int i = 0; i < 2; ++i) {
    auto r = b.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->body == f.media.substr(0, 10));
  }
  ASSERT_TRUE(a.send_text(request));
  auto again = a.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 206);
  EXPECT_TRUE(again->body == f.media.substr(0, 10));

  // A client that stops reading a large answer does not keep the server from stopping.
  Client stalled(f.server->port());
  ASSERT_TRUE(stalled.send_text("GET " + target_of(*f.server, f.file.string()) + " HTTP/1.1\r\n\r\n"));
  // The other connections are still open as well. The test passes only if this destruction
  // returns.
  f.server.reset();
}

TEST(AssetServer, ManyConnectionsAtOnce) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  const std::string request = "GET " + target_of(*f.server, f.file.string()) + " HTTP/1.1\r\n\r\n";
  // More idle connections than the server serves at once: the rest wait in the backlog.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(f.server->port()));
  // The system completes a connection as soon as it enters the listen queue, so this holds even
  // for those the server has not accepted yet.
  for (auto& c : clients) ASSERT_TRUE(c->connected());
  // Clients are served in the order they connected, so each one asked has already been accepted or
  // is next in line for the slot just freed.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->send_text(request));
    auto r = clients[i]->read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body == f.media) << i;
    // Closing frees the slot a waiting connection needs.
    clients[i].reset();
  }
}

}  // namespace
