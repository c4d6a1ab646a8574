#pragma once
// One TCP connection of the program's own clients, plain or TLS, with bounded waits. Writes never
// raise SIGPIPE. TLS trusts the system store (SSL_CERT_FILE and SSL_CERT_DIR honoured), checks the
// peer's name or IP address, refuses partial wildcards ("f*.example") and reads a peer's close
// without close_notify as the end of the stream.
//
//   Result<Connection> c = connect_tcp(resolve_tcp("example.org", 443).value(), {2500ms, 5s, 2500ms});
//   if (c && c->start_tls("example.org") && c->write_all(request)) c->read_some(buf, sizeof buf);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

struct addrinfo;

namespace lexaro::core {

// The resolver's answer for one host and port, in the resolver's order.
class ResolvedAddresses {
 public:
  explicit ResolvedAddresses(addrinfo* head) : head_(head) {}
  const addrinfo* first() const { return head_.get(); }

 private:
  struct Free {
    void operator()(addrinfo* a) const;
  };
  std::unique_ptr<addrinfo, Free> head_;
};

// "[::1]" and "::1" alike; fails with the resolver's own text ("Name or service not known").
Result<ResolvedAddresses> resolve_tcp(std::string_view host, std::uint16_t port);

// The bounds of one connection: each connect attempt, and each read or write on the socket.
struct ConnectionLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};

class Connection {
 public:
  explicit Connection(UniqueFd fd);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The handshake for `host` (a name, sent as SNI, or an IP address, brackets allowed). Fails with
  // "TLS setup failed: {why}" or "TLS handshake failed: {why}", e.g. "TLS handshake failed:
  // certificate verify failed: hostname mismatch".
  Status start_tls(std::string_view host);

  // Fails with the system's or the TLS layer's text; a write time-out fails too.
  Status write_all(std::string_view data);

  // Bytes read, 0 once the peer has closed; fails with the system's or the TLS layer's text
  // (a read time-out: "Resource temporarily unavailable (os error 11)").
  Result<std::size_t> read_some(char* buf, std::size_t len);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Connects to the resolved addresses in order, at most `most_addresses` of them, each attempt
// within `limits.connect`, and sets the read and write time-outs. Fails with the last attempt's
// text, or "timed out" when there was no address to try.
Result<Connection> connect_tcp(const ResolvedAddresses& addresses, const ConnectionLimits& limits,
                               std::size_t most_addresses = std::numeric_limits<std::size_t>::max());

}  // namespace lexaro::core
