#pragma once
// The program's own HTTP/1.0 client: one GET over a fresh connection (TLS for "https://"), no
// redirects, no transfer codings, fixed limits. Every failure is "no answer".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::core {

struct HttpReply {
  std::uint16_t status = 0;
  // Raw bytes; empty when only the head was asked for; cut to the announced length.
  std::string body;
};

// What an address names: "http://h:8080/a#x" -> plain, "h", 8080, "/a".
struct HttpTarget {
  bool tls = false;
  // Without brackets for IPv6: "[::1]:8443" -> "::1".
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// None for a scheme other than exactly "http://" or "https://", an empty host, a host with a
// control character or white space, an unclosed "[", or a path with CR, LF or NUL. A bad port
// text gives the scheme's default port.
std::optional<HttpTarget> parse_http_address(std::string_view url);

// "GET {path} HTTP/1.0\r\nHost: {host}\r\nUser-Agent: Orvane-Lexaro\r\nConnection: close\r\n\r\n".
std::string http_request_text(const HttpTarget& target);

// One request with the caller's read time-out; `want_body` false stops once the head is in.
std::optional<HttpReply> http_get_raw(std::string_view url, std::chrono::milliseconds read_timeout,
                                      bool want_body);

// The body as text (invalid UTF-8 replaced) for a status 200 to 399; 5 s read time-out.
std::optional<std::string> http_get_text(std::string_view url);

// The body for a status 200 to 299; "download failed" without an answer, else "HTTP {status}".
// 30 s read time-out.
Result<std::string> http_get_bytes(std::string_view url);

// Whether the head of an answer with a status 200 to 399 arrives; 2.5 s read time-out.
bool url_reachable(std::string_view url);

// The standard reason phrase of an HTTP status: 404 -> "Not Found", 999 -> "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace lexaro::core
