/*
 * Decides from text and counters alone whether a request's host and origin are acceptable, what an
 * uploaded file may be called and whether a connection gets a slot. Host and Origin values both
 * pass through parse_authority, so they are compared in one normal form: lower case, no brackets,
 * with the scheme's default port filled in. Peer addresses are reduced to a group by
 * connection_group, and ConnectionLimits counts connections per group under a mutex. Each slot
 * taken there must be given back once with the same arguments.
 */
#include "server/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/paths.h"
#include "common/text.h"

namespace lexaro::server {
namespace {

// Accepts 1 to 65535 and digits only. The length limit also refuses padded forms such as "000080".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::uint16_t effective_port(const HostPort& hp, bool tls) { return hp.port.value_or(tls ? 443 : 80); }

}  // namespace

// Splits "host" or "host:port" and refuses anything left over: "[::1]:8337" gives host "::1" and
// port 8337, while "[::1]x" and "host:" give nothing.
std::optional<HostPort> parse_authority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  HostPort hp;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = ascii_lowercase(text.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, hp.host.c_str(), &a6) != 1) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    // The first colon ends a name or IPv4 address. IPv6 without brackets therefore fails: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as its port.
    const auto colon = text.find(':');
    hp.host = ascii_lowercase(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  // Keeps out '/', '@' and spaces, so a path or user part can't hide in the host. A ':' can only
  // come from the bracketed form.
  for (char c : hp.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_'))
      return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    hp.port = parse_port(rest.substr(1));
    if (!hp.port) return std::nullopt;
  }
  return hp;
}

bool is_ip_literal(std::string_view host) {
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool is_loopback_literal(std::string_view host) {
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// The port must be the one served: without TLS, a bare "localhost" means port 80 and fails on a
// server at 8337. A name that merely resolves to this machine is refused unless it is listed.
bool host_allowed(std::string_view host_header, const Identity& id) {
  const auto hp = parse_authority(host_header);
  if (!hp || effective_port(*hp, id.tls) != id.port) return false;
  if (is_ip_literal(hp->host) || hp->host == "localhost") return true;
  return std::any_of(id.names.begin(), id.names.end(),
                     [&](const std::string& n) { return ascii_lowercase(n) == hp->host; });
}

bool origin_matches(std::string_view origin, std::string_view host_header, const Identity& id) {
  const std::string_view scheme = id.tls ? "https://" : "http://";
  if (origin.size() <= scheme.size() || ascii_lowercase(origin.substr(0, scheme.size())) != scheme)
    return false;
  const auto from_origin = parse_authority(origin.substr(scheme.size()));
  const auto from_host = parse_authority(host_header);
  if (!from_origin || !from_host) return false;
  return from_origin->host == from_host->host &&
         effective_port(*from_origin, id.tls) == effective_port(*from_host, id.tls);
}

// The first match wins. Names are compared undecoded, and a name without '=' counts as present
// with an empty value.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

namespace {

// Where the extension of a safe name starts ("a.b.mp3" -> 3), or npos for none (".x" has none).
std::size_t extension_dot(std::string_view name) {
  const auto ext = file_extension(name);
  return ext ? name.size() - ext->size() - 1 : std::string_view::npos;
}

// Cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte dropped. While it continues a sequence, the cut moves back to the
  // lead byte: "é" cut to 1 byte gives an empty string.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string safe_upload_name(std::string_view name) {
  constexpr std::size_t max_bytes = 200;
  constexpr std::size_t max_extension = 16;
  // Made valid first, since utf8_prefix relies on well-formed sequences. Bytes of multi-byte
  // characters are 0x80 or above and pass the filter below untouched.
  const std::string valid = lossy_utf8(name);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    const bool forbidden =
        u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    out += forbidden ? '_' : c;
  }
  // Leading dots go, with blanks between them, so the result is neither hidden nor "..": "../x"
  // becomes ".._x" and then "_x".
  std::string_view v = trim(out);
  while (!v.empty() && v.front() == '.') v = trim(v.substr(1));
  std::string safe;
  if (v.size() > max_bytes) {
    // A short extension survives the cut: 300 bytes ending in ".mp3" become 196 bytes plus ".mp3".
    // One longer than 16 bytes, dot included, is cut like the rest.
    const std::size_t dot = extension_dot(v);
    const std::string_view ext =
        dot != std::string_view::npos && v.size() - dot <= max_extension ? v.substr(dot) : std::string_view();
    safe = std::string(utf8_prefix(v.substr(0, v.size() - ext.size()), max_bytes - ext.size()));
    safe += ext;
  } else {
    safe = std::string(v);
  }
  return safe.empty() ? std::string("upload") : safe;
}

// "a.b.mp3" with 2 gives "a.b (2).mp3". The number comes on top of the 200-byte limit.
std::string numbered_upload_name(std::string_view safe_name, unsigned n) {
  const std::size_t dot = extension_dot(safe_name);
  const std::string_view stem = dot == std::string_view::npos ? safe_name : safe_name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : safe_name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::string connection_group(std::string_view address) {
  std::string a(address);
  in6_addr a6{};
  if (inet_pton(AF_INET6, a.c_str(), &a6) != 1) return a;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    return text;
  }
  // One IPv6 host can usually pick any address in its /64, so the lower half is cleared:
  // 2001:db8:1:2::5 counts as "2001:db8:1:2::/64".
  std::fill(std::begin(a6.s6_addr) + 8, std::end(a6.s6_addr), 0);
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

// The inner min keeps the subtraction from wrapping: 100 with 10 reserved leaves 90 for remote
// peers, 5 with 10 reserved leaves none.
ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t reserved_local, std::size_t per_address)
    : total_(total), remote_max_(total - std::min(total, reserved_local)), per_address_(per_address) {}

bool ConnectionLimits::try_take(const std::string& group, bool local) {
  std::lock_guard lock(mu_);
  if (used_ >= total_) return false;
  if (!local) {
    // A per-address limit of 0 is refused before the lookup below, which would insert an empty
    // entry for the group.
    if (remote_used_ >= remote_max_ || per_address_ == 0) return false;
    std::size_t& mine = by_group_[group];
    if (mine >= per_address_) return false;
    ++mine;
    ++remote_used_;
  }
  ++used_;
  return true;
}

void ConnectionLimits::give_back(const std::string& group, bool local) {
  std::lock_guard lock(mu_);
  --used_;
  if (local) return;
  --remote_used_;
  // Dropping a group at zero keeps the map to peers that are connected now.
  if (auto it = by_group_.find(group); it != by_group_.end() && --it->second == 0) by_group_.erase(it);
}

}  // namespace lexaro::server
