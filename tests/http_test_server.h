#pragma once
// Stand-ins for web servers in tests: a loopback listener that answers each connection with bytes
// chosen per request (plain or TLS), and a test certificate authority made with `openssl`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace lexaro::testing {

// A CA and the certificates it signs, in a folder of their own.
class TestCa {
 public:
  TestCa() {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Lexaro "
        "Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " +
        q(dir_ / "ca.key") + " -out " + q(ca_file()));
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  struct Cert {
    std::filesystem::path cert, key;
  };
  // A server certificate for `san` ("DNS:localhost,IP:127.0.0.1"); `days` -1 makes it expired.
  Cert issue(const std::string& name, const std::string& san, int days = 2) const {
    Cert c{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const std::filesystem::path ext = dir_ / (name + ".ext"), csr = dir_ / (name + ".csr");
    write_text(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
        "' -keyout " + q(c.key) + " -out " + q(csr));
    run("openssl x509 -req -days " + std::to_string(days) + " -in " + q(csr) + " -CA " + q(ca_file()) +
        " -CAkey " + q(dir_ / "ca.key") + " -CAcreateserial -extfile " + q(ext) + " -out " + q(c.cert));
    return c;
  }

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

// How one connection is answered.
struct CannedAnswer {
  std::string bytes;
  // Keep the connection open after the bytes until the client closes it.
  bool hold_open = false;
  // End a TLS connection with close_notify (false: the socket just closes).
  bool close_notify = true;
};

// Listens on the loopback address of `family` (AF_INET or AF_INET6) and answers every connection,
// one at a time, with what `answer` gives for the request head it read.
class CannedServer {
 public:
  using Answerer = std::function<CannedAnswer(const std::string& request)>;

  explicit CannedServer(Answerer answer, int family = AF_INET, std::optional<TestCa::Cert> tls = std::nullopt)
      : answer_(std::move(answer)) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server cannot load its certificate");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~CannedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Request heads in arrival order, and the server name each TLS client sent ("" without one).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mu_);
    return server_names_;
  }

 private:
  // Reads until the end of the request head; false when the client went away first.
  bool read_head(int c, SSL* ssl, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        if (stop_) return false;
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      const int n =
          ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void handle(int c) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    std::string head;
    const bool got = read_head(c, ssl, head);
    bool close_notify = true;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
      const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      server_names_.emplace_back(sni != nullptr ? sni : "");
    }
    if (got) {
      const CannedAnswer a = answer_(head);
      close_notify = a.close_notify;
      std::string_view rest = a.bytes;
      while (!rest.empty()) {
        const int n = ssl != nullptr ? SSL_write(ssl, rest.data(), static_cast<int>(rest.size()))
                                     : static_cast<int>(::send(c, rest.data(), rest.size(), MSG_NOSIGNAL));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Until the client hangs up (a read of 0 or an error) or the server stops.
      while (a.hold_open && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        if (::recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
      }
    }
    if (ssl != nullptr) {
      if (close_notify) SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  Answerer answer_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> server_names_;
  std::thread thread_;
};

// Answers every request with the same bytes.
inline CannedServer::Answerer always(std::string bytes, bool hold_open = false) {
  return [bytes = std::move(bytes), hold_open](const std::string&) { return CannedAnswer{bytes, hold_open}; };
}

// "HTTP/1.0 {status} X" with a Content-Length and the body.
inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace lexaro::testing
