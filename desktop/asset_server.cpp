/*
 * Serves granted media files over HTTP on the loopback interface. An acceptor thread gives each
 * connection its own thread, which collects a request head, parses it, checks the token route,
 * resolves the path through the AssetScope and streams the file or the requested range. The
 * server's mutex guards the connection list and the stop flag, while a connection's own mutex
 * guards its descriptor. Shutdown sets the flag, wakes the threads, then joins the acceptor before
 * the connections. The scope is held by reference and must outlive the server.
 */
#include "desktop/asset_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "core/http.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "lexaro_desktop::asset_server";
using Clock = std::chrono::steady_clock;
// Counts the whole head with its closing blank line; a longer one is answered with 431.
constexpr std::size_t max_head = 16 * 1024;
// At this number the acceptor stops accepting, and further clients wait in the listen queue until
// a thread ends.
constexpr std::size_t max_connections = 32;
// Size of the read buffer that a connection allocates once and reuses for its requests.
constexpr std::size_t send_chunk = 64 * 1024;
// An idle keep-alive connection, or one that trickles its request head, is dropped after this.
constexpr auto request_timeout = std::chrono::seconds(20);
// A media element stops reading while it has enough buffered; it reconnects with a Range later.
constexpr int send_timeout_seconds = 60;

// Strips spaces and tabs alone, the optional whitespace HTTP allows around a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks for a substring, so "keep-alive" is also found inside a list such as "Keep-Alive,
// Upgrade".
bool icontains(std::string_view haystack, std::string_view needle) {
  return ascii_ifind(haystack, needle) != std::string_view::npos;
}

// Owns copies of its texts, because serve erases the head from its buffer before the request is
// answered. `range` is the raw header value, interpreted later in open_granted.
struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool keep_alive = false;
};

// The request line and the headers this endpoint reads; none for a malformed head.
std::optional<Request> parse_head(std::string_view head) {
  Request req;
  auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required: "GET /x HTTP/1.1" passes, while "GET /a b HTTP/1.1" has a
  // third and is malformed.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || req.target[0] != '/') return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;

  std::optional<std::string_view> connection;
  bool has_body = false;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view header = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (header.empty()) break;
    const auto colon = header.find(':');
    // A line that starts with a space or tab would continue the previous header; such folding is
    // refused, not joined.
    if (colon == std::string_view::npos || colon == 0 || header[0] == ' ' || header[0] == '\t')
      return std::nullopt;
    const std::string_view name = header.substr(0, colon);
    const std::string_view value = trim(header.substr(colon + 1));
    // If Range or Connection is repeated, the last value counts.
    if (ascii_iequals(name, "range")) {
      req.range = std::string(value);
    } else if (ascii_iequals(name, "connection")) {
      connection = value;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      has_body = true;
    } else if (ascii_iequals(name, "content-length")) {
      // Any value but a literal "0" counts as a body, and once set the flag stays set.
      has_body = has_body || value != "0";
    }
  }
  // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones end unless it asks
  // for "keep-alive".
  if (version == "HTTP/1.1")
    req.keep_alive = !(connection && icontains(*connection, "close"));
  else
    req.keep_alive = connection && icontains(*connection, "keep-alive");
  // Bodies are never read, so a request that carries one ends the connection after the answer.
  if (has_body) req.keep_alive = false;
  return req;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return; without it SIGPIPE could end
    // the process. An expired send timeout also arrives as an error and gives false.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take fewer bytes than offered, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

GrantedFile open_granted(const AssetScope& scope, std::string_view path,
                         std::optional<std::string_view> range_header) {
  GrantedFile out;
  const auto resolved = scope.resolve(path);
  if (!resolved) return out;
  // The canonical path has no symlinks; O_NOFOLLOW keeps a swap after the check from leading out,
  // and O_NONBLOCK keeps a FIFO swapped in from holding the connection's thread in open().
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The scope is asked a second time, now with the status of the opened descriptor, so the
  // decision concerns the file that will be read and not merely its name.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !scope.admits(*resolved, st)) return out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.content_type = content_type_for(resolved->native());
  bool unsatisfiable = false;
  if (range_header) out.range = parse_range(*range_header, out.size, unsatisfiable);
  // The descriptor is not handed out in this case; the caller needs just the size, for the
  // Content-Range of its 416 answer.
  if (unsatisfiable) {
    out.outcome = GrantedFile::Outcome::unsatisfiable;
    return out;
  }
  out.first = out.range ? out.range->first : 0;
  // `last` is inclusive, hence the added one: bytes 0 to 499 are 500 bytes.
  out.length = out.range ? out.range->last - out.range->first + 1 : out.size;
  out.fd = std::move(fd);
  out.outcome = GrantedFile::Outcome::ok;
  return out;
}

std::string encode_uri_component(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // Through a signed char, a byte from 0x80 up would give a negative index below. As unsigned,
    // 0xC3 yields 12 and 3, so "%C3".
    const auto u = static_cast<unsigned char>(c);
    // The characters left as they are match those of JavaScript's encodeURIComponent. "&" is not
    // among them, so a path containing it cannot end the query parameter early in answer.
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex_digits[u >> 4]);
      out.push_back(hex_digits[u & 15]);
    }
  }
  return out;
}

// One accepted client. Its thread works through a raw pointer to this object, so the object must
// stay alive until that thread is joined; the list holds it by unique_ptr, which keeps its address
// fixed when it moves between lists.
struct Connection {
  std::mutex mu;
  int fd = -1;  // guarded by mu: closed and reset by the connection's own thread
  std::thread thread;
  bool done = false;  // guarded by the server's mutex
};

// Everything the threads share. The destructor only closes descriptors, with -1 meaning not
// opened, so that a start that fails half-way cleans up too; running threads must have been joined
// before it.
struct AssetServer::State {
  explicit State(const AssetScope& s) : scope(s) {}
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void accept_loop();
  void serve(Connection* conn);
  // Answers one request; false when the connection must end.
  bool answer(int fd, const Request& req, std::vector<char>& chunk, Clock::time_point arrived);
  // `extra` must consist of complete header lines, each with its CRLF. The result is false when
  // the connection must end, also after a successful send without keep-alive.
  bool send_simple(int fd, int status, bool head_only, bool keep_alive, std::string_view extra = {});

  const AssetScope& scope;
  int listen_fd = -1;
  // A pipe whose read end the acceptor polls beside the listener; the destructor writes one byte
  // to end that poll.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::string token;
  std::string route;  // "/TOKEN/asset"

  // Guards stopping, active, conns and the `done` flag of the connections. Where both are held, it
  // is taken before Connection::mu; serve releases the latter before it takes this one.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Threads still serving; finished ones that wait in the list to be joined are not counted.
  std::size_t active = 0;
  std::list<std::unique_ptr<Connection>> conns;
  std::thread acceptor;
};

void AssetServer::State::accept_loop() {
  set_current_thread_name("asset-server");
  for (;;) {
    std::list<std::unique_ptr<Connection>> finished;
    {
      // Finished connections are moved out under the lock and joined after it is released, so that
      // other threads do not wait for the joins. An ended connection may stay listed until the
      // loop comes round again.
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->thread.join();
    {
      std::unique_lock lock(mu);
      // Woken by serve when a place becomes free, or by the destructor.
      cv.wait(lock, [&] { return stopping || active < max_connections; });
      if (stopping) return;
    }

    // With no time limit, the acceptor sleeps until a client connects or the wake pipe becomes
    // readable.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(log_target, "poll failed: " + os_error_text(errno));
      return;
    }
    // Looked at before the listener, so a stop wins over a client that is already waiting.
    if (fds[1].revents != 0) return;
    // SOCK_CLOEXEC sets the flag in the same step, leaving no moment in which a child process
    // could inherit the socket.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: wait a little instead of spinning on a listener that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(&fds[1], 1, 100);
      // The pause above watches the wake pipe, so a stop cuts it short.
      continue;
    }
    const timeval send_timeout{send_timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The end of an answer goes out at once, not after the client's delayed acknowledgement.
    const int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    // Held from the stop check until the connection is listed. The destructor thus either finds it
    // in the list and shuts it down, or has set `stopping` before and it is closed here. The new
    // thread cannot report itself done before it is listed, because that needs this lock too.
    std::lock_guard lock(mu);
    if (stopping) {
      close(fd);
      return;
    }
    try {
      raw->thread = std::thread([this, raw] { serve(raw); });
    } catch (const std::system_error& e) {
      log::error(log_target, std::string("cannot start a connection thread: ") + e.what());
      // Connection has no destructor that closes its socket, so it is done by hand here.
      close(fd);
      continue;
    }
    ++active;
    conns.push_back(std::move(conn));
  }
}

void AssetServer::State::serve(Connection* conn) {
  set_current_thread_name("asset-conn");
  // Read without the lock, as no other thread changes the descriptor once this one runs.
  const int fd = conn->fd;
  std::string buf;
  std::vector<char> chunk(send_chunk);
  char in[4096];
  for (bool open = true; open;) {
    // One deadline covers the whole head, including the idle time before it, so single bytes sent
    // slowly do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + request_timeout;
    // When the request's first byte came: a pipelined head may be here already.
    Clock::time_point arrived = Clock::now();
    std::size_t head_end;
    // The buffer is searched before the first read, since a pipelined request may already be
    // complete in it.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > max_head) {
        send_simple(fd, 431, false, false);
        open = false;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        open = false;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      // The check above ensures a positive time, as a negative one would make poll wait without
      // limit.
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        open = false;
        break;
      }
      const ssize_t n = recv(fd, in, sizeof in, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the client closed its side; any other failure ends the connection the same way.
      if (n <= 0) {
        open = false;
        break;
      }
      if (buf.empty()) arrived = Clock::now();
      buf.append(in, static_cast<std::size_t>(n));
    }
    if (!open) break;
    // The check in the loop runs before a read, and one read can add 4096 bytes, so a complete
    // head may still exceed the limit.
    if (head_end + 4 > max_head) {
      send_simple(fd, 431, false, false);
      break;
    }
    // The two extra bytes keep the CRLF of the last header line and leave the blank line out.
    const auto req = parse_head(std::string_view(buf).substr(0, head_end + 2));
    // What remains after the blank line is the beginning of the next request.
    buf.erase(0, head_end + 4);
    if (!req) {
      send_simple(fd, 400, false, false);
      break;
    }
    open = answer(fd, *req, chunk, arrived) && req->keep_alive;
  }
  // Reads what the client still sends before closing, so that the answer is not lost to a reset.
  shutdown(fd, SHUT_WR);
  // Two seconds in total, however much the client sends; the loop ends sooner when the client
  // closes.
  const auto linger_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (recv(fd, in, sizeof in, 0) <= 0) break;
  }
  {
    // Closing and resetting under the lock keeps the destructor from shutting down a descriptor
    // number that the system has meanwhile given to something else.
    std::lock_guard lock(conn->mu);
    close(conn->fd);
    conn->fd = -1;
  }
  std::lock_guard lock(mu);
  // Must be the last use of the connection: once the flag is visible, the acceptor may join this
  // thread and destroy the object.
  conn->done = true;
  --active;
  cv.notify_all();
}

bool AssetServer::State::send_simple(int fd, int status, bool head_only, bool keep_alive,
                                     std::string_view extra) {
  const std::string body = std::string(core::reason_phrase(status)) + "\n";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(core::reason_phrase(status)) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  out += extra;
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // A HEAD answer still announces the length of the body it leaves out.
  if (!head_only) out += body;
  return send_all(fd, out) && keep_alive;
}

bool AssetServer::State::answer(int fd, const Request& req, std::vector<char>& chunk,
                                Clock::time_point arrived) {
  const bool head = req.method == "HEAD";
  const std::string_view target = req.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // The lengths must match first, since the comparison reads the same number of bytes from both.
  // CRYPTO_memcmp takes equally long wherever the first difference lies, so timing does not tell
  // how much of a guessed token was right.
  const bool route_ok =
      path.size() == route.size() && CRYPTO_memcmp(path.data(), route.data(), route.size()) == 0;
  // Comes before the method check, so a wrong token gets the same 404 whatever the method.
  if (!route_ok) return send_simple(fd, 404, head, req.keep_alive);
  if (req.method != "GET" && !head)
    return send_simple(fd, 405, false, req.keep_alive, "Allow: GET, HEAD\r\n");

  std::optional<std::string> file_path;
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    // Takes the first "path=" parameter and skips the others: "a=1&path=%2Ftmp%2Fx.wav" gives
    // "/tmp/x.wav".
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (param.substr(0, 5) == "path=") {
        file_path = percent_decode(param.substr(5));
        break;
      }
    }
  }
  if (!file_path) return send_simple(fd, 404, head, req.keep_alive);

  GrantedFile file = open_granted(scope, *file_path, req.range);
  if (file.outcome == GrantedFile::Outcome::refused) return send_simple(fd, 403, head, req.keep_alive);
  const std::string common = std::string("Accept-Ranges: bytes\r\nContent-Type: ") +
                             std::string(file.content_type) +
                             "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n" +
                             (req.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  if (file.outcome == GrantedFile::Outcome::unsatisfiable) {
    const std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                            std::to_string(file.size) + "\r\nContent-Length: 0\r\n" + common + "\r\n";
    // No body follows and the length is given as 0, so the connection can carry on with the next
    // request.
    return send_all(fd, out);
  }
  std::string out;
  if (file.range) {
    out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(file.range->first) + "-" +
          std::to_string(file.range->last) + "/" + std::to_string(file.size) + "\r\n";
  } else {
    out = "HTTP/1.1 200 OK\r\n";
  }
  out += "Content-Length: " + std::to_string(file.length) + "\r\n" + common + "\r\n";
  if (!send_all(fd, out)) return false;
  if (head) return true;

  const auto head_sent = Clock::now();
  std::optional<Clock::time_point> first_byte;
  std::uint64_t offset = file.first;
  std::uint64_t left = file.length;
  // "GET bytes=0- at 1734440000.123: 206, 960044 bytes, head after 0.2 ms, first byte 0.3 ms, last
  // byte 4.1 ms", the arrival in seconds of the epoch to line up with the page's and player's logs.
  const auto timing = [&](std::string_view end) {
    // Tested first, so that nothing is formatted while logging is off.
    if (!log::enabled()) return;
    const auto ms = [&](Clock::time_point t) {
      return std::to_string(std::chrono::duration<double, std::milli>(t - arrived).count());
    };
    // The steady clock has no calendar time, so the time since arrival is subtracted from the
    // present wall clock: now 1000.5 with an arrival 0.5 s ago gives 1000.0.
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        std::chrono::duration<double>(Clock::now() - arrived).count();
    char at[32];
    std::snprintf(at, sizeof at, " at %.3f: ", epoch);
    log::debug(log_target, req.method + " " + req.range.value_or("(whole file)") + at +
                               (file.range ? "206, " : "200, ") + std::to_string(file.length) +
                               " bytes, head after " + ms(head_sent) + " ms, first byte " +
                               (first_byte ? ms(*first_byte) : std::string("-")) + " ms, " +
                               std::string(end) + " " + ms(Clock::now()) + " ms");
  };
  while (left > 0) {
    // The last piece is cut to what is left: 150000 bytes go out as 65536, 65536 and 18928.
    const std::size_t want = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    const ssize_t n = pread(file.fd.get(), chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // The file shrank or failed mid-way: the promised length cannot be kept, so the connection ends.
    if (n <= 0) {
      timing("read failed at");
      return false;
    }
    // Taken when the first piece has been read, before it is sent.
    if (!first_byte) first_byte = Clock::now();
    if (!send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
      timing("the client left at");
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  timing("last byte");
  return true;
}

Result<std::unique_ptr<AssetServer>> AssetServer::start(const AssetScope& scope) {
  auto state = std::make_unique<State>(scope);

  // Sixteen random bytes become 32 hexadecimal digits, which a client must present in the path of
  // its requests.
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1)
    return fail("cannot make a random token for the media endpoint");
  static constexpr char hex_digits[] = "0123456789abcdef";
  for (const unsigned char b : random) {
    state->token.push_back(hex_digits[b >> 4]);
    state->token.push_back(hex_digits[b & 15]);
  }
  state->route = "/" + state->token + "/asset";

  // Every error return from here on leaves the closing of opened descriptors to State's
  // destructor.
  if (pipe2(state->wake, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  state->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to the loopback address keeps other machines out. Port 0 lets the system pick a free
  // one, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(state->listen_fd, 64) != 0)
    return fail(os_error_text(errno));
  socklen_t len = sizeof addr;
  if (getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(os_error_text(errno));
  state->port = ntohs(addr.sin_port);

  State* raw = state.get();
  try {
    // Started last, when the route and the descriptors are set, because the threads read them
    // without a lock. The raw pointer stays valid when the unique_ptr moves into the AssetServer.
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the media endpoint: ") + e.what());
  }
  log::info(log_target, "media endpoint on 127.0.0.1:" + std::to_string(state->port));
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(state)));
}

AssetServer::AssetServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AssetServer::~AssetServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Wakes every connection thread out of its poll, recv or send.
    for (auto& c : state_->conns) {
      std::lock_guard conn_lock(c->mu);
      // Only shut down, not closed: the connection's own thread closes its descriptor after its
      // blocked call has returned.
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  // The acceptor may be waiting for a free place or sitting in poll, so both this notification and
  // the byte below are needed.
  state_->cv.notify_all();
  const char byte = 1;
  while (write(state_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // Joined first, so that no connection can be added while the list is emptied below.
  state_->acceptor.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(state_->mu);
    conns.swap(state_->conns);
  }
  // Joined without the lock, because serve takes it for its last steps and would otherwise wait
  // forever.
  for (auto& c : conns) c->thread.join();
}

std::string AssetServer::base_url() const {
  // Ends in a slash, so that appending "asset" gives exactly the route that answer compares with.
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + state_->token + "/";
}

std::string AssetServer::url_for(std::string_view path) const {
  // The path "/tmp/a b.wav" is appended as "asset?path=%2Ftmp%2Fa%20b.wav".
  return base_url() + "asset?path=" + encode_uri_component(path);
}

std::uint16_t AssetServer::port() const { return state_->port; }

}  // namespace lexaro::desktop
