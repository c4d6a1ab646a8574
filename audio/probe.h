#pragma once
// The check of a stream address before it becomes a recording input: one HTTP/1.0 GET for
// http(s) (its answer head judged), a TCP connection for rtsp and rtmp, nothing for udp. Every
// connection attempt, read and write is bounded by 2.5 s. Never involves LibVLC.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::audio {

// The user's address checked: "HTTP 200 (audio/mpeg)", "RTSP connection works (h:554)", or a
// text for the user such as "The server answered with error 404 Not Found".
Result<std::string> probe_stream_url(std::string_view url);

// A TCP connection to the address's host and port (default `default_port`), closed at once:
// "{label} connection works ({host}:{port})".
Result<std::string> probe_tcp_service(std::string_view url, uint16_t default_port, std::string_view label);

struct HostPort {
  std::string host;  // as written, "[::1]" with its brackets
  uint16_t port = 0;
};

// The host and port of an authority; a port that is not 0-65535 (an optional '+', digits) gives
// the default: "h:8000" -> h 8000, "h:abc" -> h default, "h" -> h default, "[::1]:9" -> [::1] 9.
HostPort host_and_port(std::string_view authority, uint16_t default_port);

}  // namespace lexaro::audio
