#pragma once
// Which requests the server accepts: Host and Origin checks and locality. What each command
// allows a browser is a rule of the command table (desktop/dispatch.h).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lexaro::server {

// A Host header or the authority of an Origin: "127.0.0.1:8080" -> {"127.0.0.1", 8080},
// "[::1]" -> {"::1", none}; host names lower-cased.
struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<HostPort> parse_authority(std::string_view text);

// "10.0.0.2", "::1": an IPv4 or IPv6 address written out (a name cannot be rebound to one).
bool is_ip_literal(std::string_view host);
// 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool is_loopback_literal(std::string_view host);

// What requests must name to reach this server.
struct Identity {
  std::uint16_t port = 0;
  bool tls = false;
  // Host names accepted besides IP literals and "localhost" (`--allow-host`).
  std::vector<std::string> names;
};

// Whether the Host header names this server: an IP literal, "localhost" or an allowed name, with
// this server's port (the scheme's default when the header has none).
bool host_allowed(std::string_view host_header, const Identity& id);
// Whether `origin` is this server's own origin as the Host header names it.
bool origin_matches(std::string_view origin, std::string_view host_header, const Identity& id);

// The value of `name` in a query string ("path=%2Fa&x=1"), decoded; none when absent or malformed.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The file name an upload is stored under: the user's name with folder separators, control
// characters and : * ? " < > | as "_", blanks at either end and leading dots removed, at most 200
// bytes (the extension kept); "upload" when nothing is left. "../a/b.mp3" -> "_a_b.mp3".
std::string safe_upload_name(std::string_view name);
// The name's n-th alternative when it exists already: ("talk.mp3", 2) -> "talk (2).mp3".
std::string numbered_upload_name(std::string_view safe_name, unsigned n);

// The address whose connections count together: an IPv4 address as written, an IPv6 one by its
// /64 ("2001:db8:1:2::/64"; one host usually holds a whole /64), "::ffff:10.0.0.2" as "10.0.0.2".
std::string connection_group(std::string_view address);

// Connection slots: at most `total`, of which `reserved_local` only this machine's callers may take,
// and at most `per_address` for each other address group. Thread-safe.
class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t total, std::size_t reserved_local, std::size_t per_address);

  bool try_take(const std::string& group, bool local);
  void give_back(const std::string& group, bool local);

 private:
  std::size_t total_;
  std::size_t remote_max_;
  std::size_t per_address_;
  std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t remote_used_ = 0;
  std::unordered_map<std::string, std::size_t> by_group_;
};

}  // namespace lexaro::server
