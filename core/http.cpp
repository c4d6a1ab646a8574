/*
 * A small HTTP client for GET requests, one connection per request. http_get_raw does the work: it
 * splits the URL, connects, starts TLS for https, sends the request and collects the reply in one
 * buffer until the announced length or the end of the stream. The three functions after it differ
 * in read timeout, in whether they want the body and in which statuses they accept. Redirects are
 * not followed, so a 3xx reply is handed on as it is. reason_phrase stands apart and only maps
 * numbers to texts.
 */
#include "core/http.h"

#include <limits>
#include <vector>

#include "common/text.h"
#include "core/connection.h"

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
// 256 MiB for the body plus head_cap: 268435456 + 65536.
constexpr std::size_t total_cap = 268500992;

// The host goes into the Host header as it is, so a control character or white space in it could
// break up the request. Text that does not decode as UTF-8 is refused as well.
bool host_acceptable(std::string_view host) {
  if (host.empty()) return false;
  const std::optional<std::u32string> cps = decode_utf8(host);
  if (!cps) return false;
  for (const char32_t c : *cps)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c)) return false;
  return true;
}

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
    // The status line usually ends here, as it has no colon.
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
      // The text after the code is of no interest, so reading stops at the first white space
      // behind the second token.
      if (in_token && token == 2) break;
      in_token = false;
      continue;
    }
    if (!in_token) {
      in_token = true;
      ++token;
    }
    if (token == 2) {
      // Has to come before the cast, which would cut a larger code point down to some unrelated
      // char.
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
  // The fragment is meant for the client alone and is not sent.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped, so the host is the bare address from here on.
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
  // A CR or LF would end the request line early and let the rest of the path pass for headers. The
  // explicit length 3 makes the NUL part of the set.
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  t.host = std::string(host);
  t.path = std::string(path);
  return t;
}

// HTTP/1.0 with "Connection: close" asks for a plain body that ends with the connection.
// http_get_raw depends on that, as it does not decode chunked bodies.
std::string http_request_text(const HttpTarget& target) {
  return "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host +
         "\r\nUser-Agent: Orvane-Lexaro\r\nConnection: close\r\n\r\n";
}

// Gives a reply for any status that parses, 404 included; none means that the address, the
// connection or the reply itself failed. read_timeout is handed to the connection, while connect
// and write have fixed limits.
std::optional<HttpReply> http_get_raw(std::string_view url, milliseconds read_timeout, bool want_body) {
  const std::optional<HttpTarget> target = parse_http_address(url);
  if (!target) return std::nullopt;
  const Result<ResolvedAddresses> addresses = resolve_tcp(target->host, target->port);
  if (!addresses) return std::nullopt;
  // Only the resolver's first address is tried.
  Result<Connection> conn = connect_tcp(*addresses, {connect_timeout, read_timeout, write_timeout}, 1);
  if (!conn) return std::nullopt;
  if (target->tls && !conn->start_tls(target->host)) return std::nullopt;
  if (!conn->write_all(http_request_text(*target))) return std::nullopt;

  std::string held;
  std::vector<char> buf(read_size);
  bool head_done = false;
  std::size_t body_start = 0;
  std::optional<std::uint64_t> length;
  for (;;) {
    // Without want_body the end of the head is enough. With it, reading goes on until the
    // announced length is there or, when none was announced, until the server closes.
    if (head_done && (!want_body || (length && held.size() - body_start >= *length))) break;
    const Result<std::size_t> got = conn->read_some(buf.data(), buf.size());
    if (!got) return std::nullopt;
    const std::size_t n = *got;
    // The end of the stream is a failure inside the head, but a regular end of the body.
    if (n == 0) {
      if (!head_done) return std::nullopt;
      break;
    }
    const std::size_t before = held.size();
    held.append(buf.data(), n);
    if (!head_done && held.size() >= 4) {
      // The blank line may be split between two reads, so the search starts 3 bytes before the new
      // data: with 100 bytes held that end in "\r\n\r", it starts at 97 and finds the mark once
      // "\n" arrives.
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
    // Fewer bytes than announced mean a broken transfer, which counts as no reply. Extra bytes are
    // cut off, and the cast cannot lose anything, since the length is at most held.size() here.
    if (held.size() < *length) return std::nullopt;
    held.resize(static_cast<std::size_t>(*length));
  }
  reply.body = std::move(held);
  return reply;
}

std::optional<std::string> http_get_text(std::string_view url) {
  std::optional<HttpReply> r = http_get_raw(url, text_read_timeout, true);
  // A 3xx reply passes, and its own body is returned as the text.
  if (!r || r->status < 200 || r->status > 399) return std::nullopt;
  return lossy_utf8(r->body);
}

Result<std::string> http_get_bytes(std::string_view url) {
  std::optional<HttpReply> r = http_get_raw(url, bytes_read_timeout, true);
  if (!r) return fail("download failed");
  // Stricter than http_get_text: a redirect's body is not the wanted file, so a 302 fails with
  // "HTTP 302".
  if (r->status < 200 || r->status > 299) return fail("HTTP " + std::to_string(r->status));
  return std::move(r->body);
}

// Sends a full GET but stops reading after the head and then drops the connection. A 302 counts as
// reachable, a 404 does not.
bool url_reachable(std::string_view url) {
  const std::optional<HttpReply> r = http_get_raw(url, probe_read_timeout, false);
  return r && r->status >= 200 && r->status <= 399;
}

// The views point to string literals and stay valid for good. A number without an entry, such as
// 306 or 599, gets the text of the default branch and never an empty one.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace lexaro::core
