#pragma once
// lexaro-server's HTTP and WebSocket service: the front end, /api/invoke, /api/events,
// /api/asset, /api/upload and the login.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/dispatch_call.h"
#include "server/server_shell.h"

namespace lexaro::server {

struct ServerOptions {
  // Where to listen: an IP address (IPv6 without brackets) and a port; 0 picks a free one.
  std::string host = "127.0.0.1";
  std::uint16_t port = 8337;
  // PEM files; both set means HTTPS and WSS.
  std::string tls_cert;
  std::string tls_key;
  // Host names accepted in the Host header besides IP literals and "localhost".
  std::vector<std::string> allowed_hosts;
  // The password's hash file (mode 0600).
  std::filesystem::path password_file;
  // The folders whose files a remote session may import or use as a model.
  std::vector<std::filesystem::path> remote_roots;
  std::chrono::seconds session_idle = std::chrono::hours(12);
  std::chrono::milliseconds login_backoff_first = std::chrono::seconds(1);
  std::chrono::milliseconds login_backoff_cap = std::chrono::minutes(5);
  // Only 127.0.0.1 and ::1 count as the server's own machine (the rest of 127.0.0.0/8 is remote).
  bool strict_local = false;
  // Connection slots: all of them, those only this machine's callers may take, and the most one
  // other address (an IPv6 /64) may hold.
  int max_connections = 512;
  int local_reserved_connections = 64;
  int connections_per_address = 32;
  // A caller without a session has this long for a whole request head, counted from the start
  // of the wait (also between requests on one connection); every body gets it too, plus its
  // length at `min_body_rate` bytes per second.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  std::uint64_t min_body_rate = 64 * 1024;
  // Password checks of other machines that may wait; more are answered 429 at once.
  std::size_t login_queue = 4;
  // The pause between those checks after failed logins from anywhere: doubled per failure.
  std::chrono::milliseconds login_pause_first = std::chrono::milliseconds(50);
  std::chrono::milliseconds login_pause_cap = std::chrono::milliseconds(500);
  // Threads that run the sockets.
  int io_threads = 2;
  // The largest file a browser may upload to /api/upload, in bytes.
  std::uint64_t max_upload = 4ull * 1024 * 1024 * 1024;
};

// "--listen" refuses a non-loopback address unless TLS is configured or this is set.
// Fails with the reason; answers a warning text (empty when none) otherwise.
Result<std::string> check_listen_address(const ServerOptions& options, bool insecure_http);

class Server {
 public:
  // Binds and starts serving; the password file is read here.
  static Result<std::unique_ptr<Server>> start(ServerOptions options, std::shared_ptr<ServerShell> shell,
                                               desktop::AppState* state, desktop::TaskPool* pool);
  virtual ~Server() = default;

  // The port actually bound.
  virtual std::uint16_t port() const = 0;
  // The address to open in a browser: "http://127.0.0.1:8337/".
  virtual std::string url() const = 0;
  // Stops accepting, closes every connection and joins the threads.
  virtual void stop() = 0;
};

}  // namespace lexaro::server
