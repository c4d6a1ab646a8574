/*
 * Resolves a host, connects to one of its addresses and moves bytes over the socket, plain or
 * through OpenSSL. The order is resolve_tcp, connect_tcp, then start_tls where wanted, before any
 * data. Once start_tls has made the SSL object, write_all and read_some go through it, and a
 * custom BIO brings its traffic back to the same send and receive helpers. The time-outs set on
 * the socket bound the waits of both paths.
 */
#include "core/connection.h"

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

#include <cerrno>

namespace lexaro::core {

namespace {

using std::chrono::milliseconds;

// Only a full pair is removed: "[::1]" gives "::1", while "[::1" stays as it is.
std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// 2500 ms gives 2 s and 500000 µs. Zero gives a zero timeval, which the socket options take as no
// time-out.
timeval to_timeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// One attempt bounded by `timeout`; the socket comes back blocking.
Result<UniqueFd> connect_one(const addrinfo& ai, milliseconds timeout) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    // A fixed deadline: a poll restarted after a signal waits only for the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return fail(os_error_text(ETIMEDOUT));
      break;
    }
    // poll also reports a refused connection as ready; SO_ERROR tells how the attempt ended.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(os_error_text(err));
  }
  // Later reads and writes expect a blocking socket: in non-blocking mode they would fail with
  // EAGAIN at once instead of waiting up to their time-out.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

// May send less than `len`; the caller deals with the rest.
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

// The socket under the TLS stream, and whether the peer has closed it: the TLS layer asks
// (BIO_CTRL_EOF) to tell a close without close_notify from a failed read.
struct SocketEnd {
  int fd = -1;
  bool eof = false;
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a closed connection.
// No retry flags are set: a time-out is a failure.
int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  const auto* end = static_cast<const SocketEnd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = send_some(end->fd, data, len);
  if (n <= 0) return 0;
  *written = static_cast<size_t>(n);
  return 1;
}

int bio_read(BIO* b, char* data, size_t len, size_t* read) {
  auto* end = static_cast<SocketEnd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = recv_some(end->fd, data, len);
  // 0 is the peer's close and is remembered for bio_ctrl. A negative count, a time-out included,
  // leaves `eof` unset, so the TLS layer sees an error and not an end.
  if (n <= 0) {
    if (n == 0) end->eof = true;
    return 0;
  }
  *read = static_cast<size_t>(n);
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but the handshake flushes the BIO and would take 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      const auto* end = static_cast<const SocketEnd*>(BIO_get_data(b));
      return end != nullptr && end->eof ? 1 : 0;
    }
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and kept until the process ends. Null when OpenSSL could not create
// it, which start_tls checks.
const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lexaro socket");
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

// The newest OpenSSL error's reason, else the socket's, else `fallback`.
std::string tls_error_text(int saved_errno, const char* fallback) {
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    ERR_clear_error();
    if (reason != nullptr) return reason;
  }
  if (saved_errno != 0) return os_error_text(saved_errno);
  return fallback;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void ResolvedAddresses::Free::operator()(addrinfo* a) const {
  if (a != nullptr) ::freeaddrinfo(a);
}

Result<ResolvedAddresses> resolve_tcp(std::string_view host, std::uint16_t port) {
  const std::string name = without_brackets(host);
  // A NUL would cut the name short and resolve a different host.
  if (name.find('\0') != std::string::npos) return fail(gai_strerror(EAI_NONAME));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* head = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &head);
  // EAI_SYSTEM only points to errno, which holds the real cause.
  if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
  if (rc != 0) return fail(gai_strerror(rc));
  return ResolvedAddresses(head);
}

// Kept on the heap so that its address survives a move of the Connection: the BIO holds a raw
// pointer to `end`.
struct Connection::State {
  UniqueFd fd;  // declared first: the TLS stream goes before its socket
  SocketEnd end;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  ~State() {
    // This frees the BIO too, which SSL_set_bio handed over.
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // The queue is per thread: leave nothing for the next user of this thread.
    ERR_clear_error();
  }
};

Connection::Connection(UniqueFd fd) : state_(std::make_unique<State>()) {
  // The number is read before the move, which leaves `fd` empty.
  state_->end.fd = fd.get();
  state_->fd = std::move(fd);
}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// To be called once per connection, as `ctx` and `ssl` are assigned without freeing earlier ones.
// After a failure they stay in the state until its destructor frees them.
Status Connection::start_tls(std::string_view host) {
  State& s = *state_;
  // An old error left on this thread's queue would be reported as the cause of a failure here.
  ERR_clear_error();
  const BIO_METHOD* method = socket_bio_method();
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr || method == nullptr)
    return fail("TLS setup failed: " + tls_error_text(0, "no TLS context"));
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // The system store, or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name.
  if (SSL_CTX_set_default_verify_paths(s.ctx) != 1)
    return fail("TLS setup failed: " + tls_error_text(0, "no certificate store"));
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify has still sent what it sent: that close reads as
  // the end of the stream (it needs the BIO to report the end, see bio_ctrl).
  SSL_CTX_set_options(s.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  s.ssl = SSL_new(s.ctx);
  BIO* bio = s.ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return fail("TLS setup failed: " + tls_error_text(0, "no TLS stream"));
  BIO_set_data(bio, &s.end);
  // One BIO serves both directions, and the SSL object takes over its single reference.
  SSL_set_bio(s.ssl, bio, bio);

  const std::string name = without_brackets(host);
  // An address is compared with the certificate's IP entries and not sent as SNI, which carries
  // host names only.
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), name.c_str()) != 1)
      return fail("TLS setup failed: " + tls_error_text(0, "bad address"));
  } else {
    SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(s.ssl, name.c_str()) != 1 || SSL_set1_host(s.ssl, name.c_str()) != 1)
      return fail("TLS setup failed: " + tls_error_text(0, "bad host name"));
  }
  errno = 0;
  const bool connected = SSL_connect(s.ssl) == 1;
  const int saved = errno;
  // Checked before `connected`, because it gives the exact reason a certificate was refused. It
  // also stays X509_V_OK when the handshake broke off before any certificate came, so `connected`
  // still has to be checked.
  if (const long v = SSL_get_verify_result(s.ssl); v != X509_V_OK) {
    ERR_clear_error();
    return fail(std::string("TLS handshake failed: certificate verify failed: ") +
                X509_verify_cert_error_string(v));
  }
  if (!connected)
    return fail("TLS handshake failed: " + tls_error_text(saved, "the server closed the connection"));
  return {};
}

Status Connection::write_all(std::string_view data) {
  State& s = *state_;
  while (!data.empty()) {
    std::size_t n = 0;
    // tls_error_text falls back to errno, so a leftover value would name a false cause.
    errno = 0;
    if (s.ssl != nullptr) {
      if (SSL_write_ex(s.ssl, data.data(), data.size(), &n) != 1)
        return fail(tls_error_text(errno, "the connection closed"));
    } else {
      const ssize_t r = send_some(s.fd.get(), data.data(), data.size());
      if (r < 0) return fail(os_error_text(errno));
      if (r == 0) return fail("the connection closed");
      n = static_cast<std::size_t>(r);
    }
    // One call may take only part of the data: with 4 of 10 bytes sent, the next round offers the
    // other 6.
    data.remove_prefix(n);
  }
  return {};
}

Result<std::size_t> Connection::read_some(char* buf, std::size_t len) {
  State& s = *state_;
  errno = 0;
  if (s.ssl != nullptr) {
    std::size_t n = 0;
    if (SSL_read_ex(s.ssl, buf, len, &n) == 1) return n;
    // SSL_read_ex returned 0, and that is the result SSL_get_error needs. This code covers a
    // close_notify and, through the option set in start_tls, a bare close as well.
    if (SSL_get_error(s.ssl, 0) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return fail(tls_error_text(errno, "the connection closed"));
  }
  const ssize_t n = recv_some(s.fd.get(), buf, len);
  if (n < 0) return fail(os_error_text(errno));
  return static_cast<std::size_t>(n);
}

Result<Connection> connect_tcp(const ResolvedAddresses& addresses, const ConnectionLimits& limits,
                               std::size_t most_addresses) {
  std::string last = "timed out";
  std::size_t tried = 0;
  // The first address that answers ends the loop. Each failure replaces the one before, and the
  // total wait can reach `limits.connect` times the addresses tried.
  for (const addrinfo* ai = addresses.first(); ai != nullptr && tried < most_addresses;
       ai = ai->ai_next, ++tried) {
    Result<UniqueFd> fd = connect_one(*ai, limits.connect);
    if (!fd) {
      last = fd.error();
      continue;
    }
    const timeval rcv = to_timeval(limits.read);
    const timeval snd = to_timeval(limits.write);
    // Without them the waits merely have no bound; nothing else depends on them.
    static_cast<void>(::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv));
    static_cast<void>(::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd));
    return Connection(std::move(*fd));
  }
  return fail(last);
}

}  // namespace lexaro::core
