/*
 * Checks a stream address by trying it and puts the outcome into one line for the user.
 * probe_stream_url picks the probe by scheme: http and https get a real request whose answer head
 * is read, rtsp and rtmp only a connection, udp a fixed text. Both probes cut the authority out of
 * the URL, split it with host_and_port, resolve the host and connect, in that order, and the first
 * step that fails supplies the error. No state is kept between calls.
 */
#include "audio/probe.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/connection.h"

namespace lexaro::audio {

namespace {

// Each connection attempt, read and write.
constexpr std::chrono::milliseconds probe_timeout{2500};
constexpr std::size_t read_chunk = 1024;
constexpr std::size_t head_limit = 8192;

// An optional '+' and one or more ASCII digits, at most 65535: "+80" -> 80, "-1", "+", " 1" -> none.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v stays at most 65535 * 10 + 9 = 655359 and cannot overflow
    // however long the digits run; "65536" gives none.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr core::ConnectionLimits probe_limits{probe_timeout, probe_timeout, probe_timeout};

Result<core::ResolvedAddresses> resolve(const HostPort& hp) {
  Result<core::ResolvedAddresses> addrs = core::resolve_tcp(hp.host, hp.port);
  if (!addrs) return fail("Host '" + hp.host + "' could not be resolved: " + addrs.error());
  return addrs;
}

struct StatusLine {
  // Stays 0 when an HTTP line has no readable code, which probe_http then rejects as below 200.
  uint32_t code = 0;
  std::string reason;
};

// "HTTP/1.1 302 Found" -> 302 "Found"; "ICY 200 OK" -> 200 "OK"; other lines -> none.
std::optional<StatusLine> read_status_line(std::string_view line) {
  // Splits at single spaces into at most `n` parts, the last keeping further spaces.
  const auto split = [](std::string_view s, std::size_t n) {
    std::vector<std::string_view> parts;
    // With n = 3, "1.1 404 Not Found" gives "1.1", "404" and "Not Found": the loop stops at two
    // parts and the remainder goes in whole below.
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
    // An ICY line has no version, so the code comes first. Without a number there the answer still
    // counts as good: "ICY OK" gives 200 with the reason "OK".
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

  Result<core::ResolvedAddresses> addrs = resolve(hp);
  if (!addrs) return std::move(addrs).take_error();
  Result<core::Connection> conn = core::connect_tcp(*addrs, probe_limits);
  if (!conn)
    return fail("Could not connect to " + hp.host + ":" + std::to_string(hp.port) + ": " + conn.error());
  // The TLS handshake has to come before the request, which would otherwise go out unencrypted.
  if (tls)
    if (Status s = conn->start_tls(hp.host); !s) return std::move(s).take_error();

  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: " + hp.host +
      "\r\nUser-Agent: Orvane-Lexaro/VLC\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n";
  if (Status s = conn->write_all(request); !s) return fail("Sending the request failed: " + s.error());

  std::string received;
  received.reserve(2048);
  char buf[read_chunk];
  // A live stream's body has no end, so reading stops at the empty line after the head, not at the
  // end of the data. An error or a close fails the probe only while nothing has arrived; otherwise
  // the bytes at hand are judged.
  for (;;) {
    Result<std::size_t> n = conn->read_some(buf, sizeof buf);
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
        received.size() >= head_limit)
      break;
  }

  const std::string text = lossy_utf8(received);
  const auto nl = text.find('\n');
  std::string_view first = std::string_view(text).substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string status_line(trim(first));
  const std::optional<StatusLine> st = read_status_line(status_line);
  if (!st) return fail("Invalid HTTP answer: " + status_line);
  // Redirects are not followed, so 3xx counts as reachable: 302 gives "HTTP 302 Found" when no
  // content type came with it.
  if (st->code < 200 || st->code > 399)
    return fail("The server answered with error " + std::to_string(st->code) + " " + st->reason);
  const std::string type =
      nl == std::string::npos ? std::string() : content_type_of(std::string_view(text).substr(nl + 1));
  if (!type.empty()) return "HTTP " + std::to_string(st->code) + " (" + type + ")";
  return "HTTP " + std::to_string(st->code) + " " + st->reason;
}

}  // namespace

// Splits at the last colon unless a bracketed literal comes first. Port text that parse_u16
// rejects, the empty text in "h:" included, gives the default and no error, so callers only have
// to test the host.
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
  Result<core::ResolvedAddresses> addrs = resolve(hp);
  if (!addrs) return std::move(addrs).take_error();
  const std::string where = hp.host + ":" + std::to_string(hp.port);
  Result<core::Connection> conn = core::connect_tcp(*addrs, probe_limits);
  if (!conn) return fail(name + " connection to " + where + " failed: " + conn.error());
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
  // UDP has no handshake, so a connection attempt could not tell whether anything is sending.
  if (starts_with(lower, "udp://")) return std::string("UDP address set — cannot be checked in advance");
  return fail("Unsupported stream protocol: " + std::string(trimmed) +
              " (supported: http://, https://, rtsp://, rtmp://, udp://)");
}

}  // namespace lexaro::audio
