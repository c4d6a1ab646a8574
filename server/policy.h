#pragma once
// Which requests the server accepts: Host and Origin checks, locality, and the limits on what a
// browser on another machine may ask.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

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

// "open_url is not available over the network" for commands refused to a remote session; none
// for the others.
std::optional<std::string> remote_refusal(std::string_view command);

// For a remote session: the path arguments of `command` (import paths, model paths) must resolve
// inside one of `roots`; they are replaced by their canonical form. Other arguments and arguments
// of the wrong type are left for the dispatcher to judge.
Status confine_remote_paths(std::string_view command, json::Value& args,
                            std::span<const std::filesystem::path> roots);

// Percent-decodes one query parameter's value ("a%20b" -> "a b"); none when malformed.
std::optional<std::string> percent_decode(std::string_view text);
// The value of `name` in a query string ("path=%2Fa&x=1"), decoded; none when absent or malformed.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace lexaro::server
