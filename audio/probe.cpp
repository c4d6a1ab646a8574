#include "audio/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/text.h"

namespace lexaro::audio {

namespace {

constexpr int kTimeoutMs = 2500;
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;

// An optional '+' and one or more ASCII digits, at most 65535: "+80" -> 80, "-1", "+", " 1" -> none.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// getaddrinfo's answer, freed with the object.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

Status resolve(const HostPort& hp, AddrList& out) {
  const auto failed = [&](const std::string& why) {
    return fail("Host '" + hp.host + "' could not be resolved: " + why);
  };
  std::string name = hp.host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // A NUL would cut the name short and resolve a different host.
  if (name.find('\0') != std::string::npos) return failed(gai_strerror(EAI_NONAME));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string port = std::to_string(hp.port);
  const int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &out.head);
  if (rc == EAI_SYSTEM) return failed(os_error_text(errno));
  if (rc != 0) return failed(gai_strerror(rc));
  return {};
}

// One connection attempt bounded by the time-out; the socket comes back blocking.
Result<UniqueFd> connect_one(const addrinfo& ai) {
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return fail(os_error_text(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(os_error_text(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

// The first address that connects, else the last attempt's text ("timed out" without any).
Result<UniqueFd> connect_any(const AddrList& addrs) {
  std::string last = "timed out";
  for (const addrinfo* ai = addrs.head; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> fd = connect_one(*ai);
    if (fd) return fd;
    last = fd.error();
  }
  return fail(last);
}

void set_io_timeouts(int fd) {
  timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
  // Without them the reads merely have no bound; nothing else depends on them.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The socket under the TLS stream, and whether the peer has closed it: the TLS layer asks
// (BIO_CTRL_EOF) to tell a plain close from a failed read.
struct BioSocket {
  int fd = -1;
  bool eof = false;
};

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a closed connection; this
// one sends with MSG_NOSIGNAL. No retry flags are set: a time-out is a failure here.
int bio_write(BIO* b, const char* data, int len) {
  const auto* sock = static_cast<const BioSocket*>(BIO_get_data(b));
  ssize_t n;
  do {
    n = ::send(sock->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  auto* sock = static_cast<BioSocket*>(BIO_get_data(b));
  ssize_t n;
  do {
    n = ::recv(sock->fd, data, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) sock->eof = true;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      const auto* sock = static_cast<const BioSocket*>(BIO_get_data(b));
      return sock != nullptr && sock->eof ? 1 : 0;
    }
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* nosignal_bio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lexaro socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

// The newest OpenSSL error's reason, else the socket's, else `fallback`.
std::string tls_error_text(int saved_errno, const char* fallback) {
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    ERR_clear_error();
    if (reason) return reason;
  }
  if (saved_errno != 0) return os_error_text(saved_errno);
  return fallback;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The plain socket or a TLS stream over it; closed with the object.
class Connection {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) { sock_.fd = fd_.get(); }
  // The TLS stream holds the address of sock_.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status start_tls(const std::string& host) {
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || !nosignal_bio()) return fail("TLS setup failed: " + tls_error_text(0, "no TLS context"));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // Honours SSL_CERT_FILE and SSL_CERT_DIR.
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1)
      return fail("TLS setup failed: " + tls_error_text(0, "no certificate store"));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // A server that closes without a close_notify has still sent what it sent: that close reads
    // as the end of the answer (it needs the BIO to report the end, see bio_ctrl).
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* bio = ssl_ ? BIO_new(nosignal_bio()) : nullptr;
    if (!bio) return fail("TLS setup failed: " + tls_error_text(0, "no TLS stream"));
    BIO_set_data(bio, &sock_);
    SSL_set_bio(ssl_.get(), bio, bio);

    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    in6_addr ip6;
    in_addr ip4;
    const bool is_ip =
        inet_pton(AF_INET, name.c_str(), &ip4) == 1 || inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
        return fail("TLS setup failed: " + tls_error_text(0, "bad address"));
    } else {
      if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1 ||
          SSL_set1_host(ssl_.get(), name.c_str()) != 1)
        return fail("TLS setup failed: " + tls_error_text(0, "bad host name"));
    }
    errno = 0;
    if (SSL_connect(ssl_.get()) != 1) {
      const int saved = errno;
      if (const long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("TLS handshake failed: certificate verify failed: ") +
                    X509_verify_cert_error_string(v));
      }
      return fail("TLS handshake failed: " + tls_error_text(saved, "the server closed the connection"));
    }
    return {};
  }

  Status send_all(std::string_view data) {
    while (!data.empty()) {
      errno = 0;
      long n;
      if (ssl_) {
        n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (n <= 0) return fail(tls_error_text(errno, "the connection closed"));
      } else {
        do {
          n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(os_error_text(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Bytes read (0: the peer closed), or the failure's text.
  Result<std::size_t> read_some(char* buf, std::size_t len) {
    if (ssl_) {
      errno = 0;
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(len));
      if (n > 0) return static_cast<std::size_t>(n);
      if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      return fail(tls_error_text(errno, "the connection closed"));
    }
    ssize_t n;
    do {
      n = ::recv(fd_.get(), buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error_text(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  UniqueFd fd_;  // declared first: the TLS stream goes before its socket
  BioSocket sock_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

struct StatusLine {
  uint32_t code = 0;
  std::string reason;
};

// "HTTP/1.1 302 Found" -> 302 "Found"; "ICY 200 OK" -> 200 "OK"; other lines -> none.
std::optional<StatusLine> read_status_line(std::string_view line) {
  // Splits at single spaces into at most `n` parts, the last keeping further spaces.
  const auto split = [](std::string_view s, std::size_t n) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < n) {
      const auto sp = s.find(' ');
      if (sp == std::string_view::npos) break;
      parts.push_back(s.substr(0, sp));
      s.remove_prefix(sp + 1);
    }
    parts.push_back(s);
    return parts;
  };
  StatusLine st;
  if (starts_with(line, "HTTP/")) {
    const auto parts = split(line.substr(5), 3);
    if (parts.size() > 1) st.code = parse_u16(parts[1]).value_or(0);
    if (parts.size() > 2) st.reason = parts[2];
    return st;
  }
  if (starts_with(line, "ICY ")) {
    const auto parts = split(line.substr(4), 2);
    st.code = parse_u16(parts[0]).value_or(200);
    st.reason = parts.size() > 1 ? std::string(parts[1]) : "OK";
    return st;
  }
  return std::nullopt;
}

// The value of the last line "Content-Type: ..." (any letter case) after the first line.
std::string content_type_of(std::string_view rest) {
  std::string type;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim(line.substr(0, colon)), "content-type")) type = trim(line.substr(colon + 1));
  }
  return type;
}

Result<std::string> probe_http(std::string_view url) {
  const bool tls = starts_with(url, "https://");
  if (!tls && !starts_with(url, "http://")) return fail("Invalid HTTP URL");
  std::string_view rest = url.substr(tls ? 8 : 7);
  rest = rest.substr(0, rest.find('#'));
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const HostPort hp = host_and_port(authority, tls ? 443 : 80);
  if (hp.host.empty()) return fail("The stream URL has no host name");
  // Line breaks would smuggle header lines into the request.
  if (rest.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("Invalid HTTP URL");

  AddrList addrs;
  if (Status s = resolve(hp, addrs); !s) return std::move(s).take_error();
  Result<UniqueFd> fd = connect_any(addrs);
  if (!fd) return fail("Could not connect to " + hp.host + ":" + std::to_string(hp.port) + ": " + fd.error());
  set_io_timeouts(fd->get());
  Connection conn(std::move(*fd));
  if (tls)
    if (Status s = conn.start_tls(hp.host); !s) return std::move(s).take_error();

  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: " + hp.host +
      "\r\nUser-Agent: Orvane-Lexaro/VLC\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n";
  if (Status s = conn.send_all(request); !s) return fail("Sending the request failed: " + s.error());

  std::string received;
  received.reserve(2048);
  char buf[kReadChunk];
  for (;;) {
    Result<std::size_t> n = conn.read_some(buf, sizeof buf);
    if (!n) {
      if (received.empty()) return fail("Reading the server's answer failed: " + n.error());
      break;
    }
    if (*n == 0) {
      if (received.empty()) return fail("The server sent no data");
      break;
    }
    received.append(buf, *n);
    if (received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos ||
        received.size() >= kHeadLimit)
      break;
  }

  const std::string text = lossy_utf8(received);
  const auto nl = text.find('\n');
  std::string_view first = std::string_view(text).substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string status_line(trim(first));
  const std::optional<StatusLine> st = read_status_line(status_line);
  if (!st) return fail("Invalid HTTP answer: " + status_line);
  if (st->code < 200 || st->code > 399)
    return fail("The server answered with error " + std::to_string(st->code) + " " + st->reason);
  const std::string type =
      nl == std::string::npos ? std::string() : content_type_of(std::string_view(text).substr(nl + 1));
  if (!type.empty()) return "HTTP " + std::to_string(st->code) + " (" + type + ")";
  return "HTTP " + std::to_string(st->code) + " " + st->reason;
}

}  // namespace

HostPort host_and_port(std::string_view authority, uint16_t default_port) {
  // A bracketed IPv6 literal keeps its colons: "[::1]:8000", "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    if (const auto close = authority.find(']'); close != std::string_view::npos) {
      const std::string_view after = authority.substr(close + 1);
      uint16_t port = default_port;
      if (!after.empty() && after.front() == ':') port = parse_u16(after.substr(1)).value_or(default_port);
      return {std::string(authority.substr(0, close + 1)), port};
    }
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), default_port};
  return {std::string(authority.substr(0, colon)),
          parse_u16(authority.substr(colon + 1)).value_or(default_port)};
}

Result<std::string> probe_tcp_service(std::string_view url, uint16_t default_port, std::string_view label) {
  std::string_view rest = url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('/'));
  const HostPort hp = host_and_port(rest, default_port);
  const std::string name(label);
  if (hp.host.empty()) return fail("The " + name + " URL has no host name");
  AddrList addrs;
  if (Status s = resolve(hp, addrs); !s) return std::move(s).take_error();
  const std::string where = hp.host + ":" + std::to_string(hp.port);
  Result<UniqueFd> fd = connect_any(addrs);
  if (!fd) return fail(name + " connection to " + where + " failed: " + fd.error());
  return name + " connection works (" + where + ")";
}

Result<std::string> probe_stream_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  if (trimmed.empty()) return fail("The stream URL is empty");
  // No letter outside ASCII lower-cases into these prefixes, so ASCII folding tests them exactly
  // as full Unicode lower-casing would.
  const std::string lower = ascii_lowercase(trimmed.substr(0, 8));
  if (starts_with(lower, "http://") || starts_with(lower, "https://")) return probe_http(trimmed);
  if (starts_with(lower, "rtsp://")) return probe_tcp_service(trimmed, 554, "RTSP");
  if (starts_with(lower, "rtmp://")) return probe_tcp_service(trimmed, 1935, "RTMP");
  if (starts_with(lower, "udp://")) return std::string("UDP address set — cannot be checked in advance");
  return fail("Unsupported stream protocol: " + std::string(trimmed) +
              " (supported: http://, https://, rtsp://, rtmp://, udp://)");
}

}  // namespace lexaro::audio
