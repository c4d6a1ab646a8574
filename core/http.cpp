#include "core/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "common/text.h"

namespace lexaro::core {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds connect_timeout{2500};
constexpr milliseconds write_timeout{2500};
constexpr milliseconds text_read_timeout{5000};
constexpr milliseconds bytes_read_timeout{30000};
constexpr milliseconds probe_read_timeout{2500};
constexpr std::size_t read_size = 16384;
constexpr std::size_t head_cap = 65536;
constexpr std::size_t total_cap = 268500992;

bool host_acceptable(std::string_view host) {
  if (host.empty()) return false;
  const std::optional<std::u32string> cps = decode_utf8(host);
  if (!cps) return false;
  for (const char32_t c : *cps)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c)) return false;
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

timeval to_timeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Connects to the first resolved address within the connect time-out; -1 on any failure.
int connect_first(const HttpTarget& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(t.host.c_str(), std::to_string(t.port).c_str(), &hints, &res) != 0 || res == nullptr)
    return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Fd s;
  s.fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return -1;
  if (::connect(s.fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return -1;
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{s.fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

// Sends with MSG_NOSIGNAL, so a peer that hung up never raises SIGPIPE. -1 on error.
ssize_t send_some(int fd, const char* data, std::size_t len) {
  for (;;) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t recv_some(int fd, char* data, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The TLS layer's transport: the socket through send/recv, so that writes use MSG_NOSIGNAL too.
struct SocketBioState {
  int fd = -1;
  bool eof = false;
};

int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = send_some(st->fd, data, len);
  if (n < 0) return 0;
  *written = static_cast<size_t>(n);
  return 1;
}

int bio_read(BIO* b, char* data, size_t len, size_t* read) {
  auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = recv_some(st->fd, data, len);
  if (n <= 0) {
    if (n == 0) st->eof = true;
    return 0;
  }
  *read = static_cast<size_t>(n);
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lexaro-socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One connection, plain or TLS.
class Connection {
 public:
  explicit Connection(int fd) { sock_.fd = fd; }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(sock_.fd);
    ERR_clear_error();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), the peer's chain and its
  // name or IP address checked; the name also goes out as SNI.
  bool start_tls(const std::string& host) {
    const BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // HTTP/1.0 servers often close without close_notify; the end of the stream then ends the body.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return false;
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return false;
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, host.c_str()) != 1) return false;
      if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) return false;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return false;
    BIO_set_data(bio, &sock_);
    SSL_set_bio(ssl_, bio, bio);
    return SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
      } else {
        const ssize_t r = send_some(sock_.fd, data.data(), data.size());
        if (r <= 0) return false;
        n = static_cast<std::size_t>(r);
      }
      data.remove_prefix(n);
    }
    return true;
  }

  // Bytes read, 0 when the peer closed, -1 on an error or the read time-out.
  ssize_t read(char* buf, std::size_t len) {
    if (ssl_ == nullptr) return recv_some(sock_.fd, buf, len);
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, len, &n) == 1) return static_cast<ssize_t>(n);
    return SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  int fd() const { return sock_.fd; }

 private:
  SocketBioState sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The first line "content-length: N" (any case) whose value parses.
std::optional<std::uint64_t> announced_length(std::string_view head_bytes) {
  const std::string head = lossy_utf8(head_bytes);
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    if (name.size() != 14 || !ascii_iequals(name, "content-length")) continue;
    if (auto n = parse_unsigned(trim(line.substr(colon + 1)), std::numeric_limits<std::uint64_t>::max()))
      return n;
  }
  return std::nullopt;
}

// The number in the second white-space-separated token of the status line: "HTTP/1.0 204 x" -> 204.
std::optional<std::uint16_t> status_code(std::string_view held) {
  const std::string line = lossy_utf8(held.substr(0, held.find('\n')));
  const std::optional<std::u32string> cps = decode_utf8(line);
  if (!cps) return std::nullopt;
  int token = 0;
  bool in_token = false;
  std::string second;
  for (const char32_t c : *cps) {
    if (is_unicode_white_space(c)) {
      if (in_token && token == 2) break;
      in_token = false;
      continue;
    }
    if (!in_token) {
      in_token = true;
      ++token;
    }
    if (token == 2) {
      if (c >= 0x80) return std::nullopt;
      second.push_back(static_cast<char>(c));
    }
  }
  if (token < 2) return std::nullopt;
  const auto n = parse_unsigned(second, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

std::optional<HttpTarget> parse_http_address(std::string_view url) {
  HttpTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find('#'));
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (const std::size_t colon = after.find(':'); colon != std::string_view::npos)
      port_text = after.substr(colon + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  t.port = t.tls ? 443 : 80;
  if (port_text)
    if (auto p = parse_unsigned(*port_text, 65535)) t.port = static_cast<std::uint16_t>(*p);

  if (!host_acceptable(host)) return std::nullopt;
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  t.host = std::string(host);
  t.path = std::string(path);
  return t;
}

std::string http_request_text(const HttpTarget& target) {
  return "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host +
         "\r\nUser-Agent: Orvane-Lexaro\r\nConnection: close\r\n\r\n";
}

std::optional<HttpReply> http_get_raw(std::string_view url, milliseconds read_timeout, bool want_body) {
  const std::optional<HttpTarget> target = parse_http_address(url);
  if (!target) return std::nullopt;
  const int fd = connect_first(*target);
  if (fd < 0) return std::nullopt;
  Connection conn(fd);
  const timeval rcv = to_timeval(read_timeout);
  const timeval snd = to_timeval(write_timeout);
  static_cast<void>(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv));
  static_cast<void>(::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd));
  if (target->tls && !conn.start_tls(target->host)) return std::nullopt;
  if (!conn.write_all(http_request_text(*target))) return std::nullopt;

  std::string held;
  std::vector<char> buf(read_size);
  bool head_done = false;
  std::size_t body_start = 0;
  std::optional<std::uint64_t> length;
  for (;;) {
    if (head_done && (!want_body || (length && held.size() - body_start >= *length))) break;
    const ssize_t n = conn.read(buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (!head_done) return std::nullopt;
      break;
    }
    const std::size_t before = held.size();
    held.append(buf.data(), static_cast<std::size_t>(n));
    if (!head_done && held.size() >= 4) {
      const std::size_t end = held.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end != std::string::npos) {
        head_done = true;
        body_start = end + 4;
        length = announced_length(std::string_view(held).substr(0, end));
      } else if (held.size() > head_cap) {
        return std::nullopt;
      }
    }
    if (held.size() > total_cap) return std::nullopt;
  }

  const std::optional<std::uint16_t> status = status_code(held);
  if (!status) return std::nullopt;
  HttpReply reply;
  reply.status = *status;
  if (!want_body) return reply;
  held.erase(0, body_start);
  if (length) {
    if (held.size() < *length) return std::nullopt;
    held.resize(static_cast<std::size_t>(*length));
  }
  reply.body = std::move(held);
  return reply;
}

std::optional<std::string> http_get_text(std::string_view url) {
  std::optional<HttpReply> r = http_get_raw(url, text_read_timeout, true);
  if (!r || r->status < 200 || r->status > 399) return std::nullopt;
  return lossy_utf8(r->body);
}

Result<std::string> http_get_bytes(std::string_view url) {
  std::optional<HttpReply> r = http_get_raw(url, bytes_read_timeout, true);
  if (!r) return fail("download failed");
  if (r->status < 200 || r->status > 299) return fail("HTTP " + std::to_string(r->status));
  return std::move(r->body);
}

bool url_reachable(std::string_view url) {
  const std::optional<HttpReply> r = http_get_raw(url, probe_read_timeout, false);
  return r && r->status >= 200 && r->status <= 399;
}

}  // namespace lexaro::core
