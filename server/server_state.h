#pragma once
// What every connection of one running server shares, without Boost.Beast: the options, the
// stores of passwords, sessions and failed logins, the command context, the open WebSockets and
// the answers of commands still running. The routes take it; the network half (net.h) adds the
// sockets and threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/dispatch_call.h"
#include "server/auth.h"
#include "server/policy.h"
#include "server/server.h"
#include "server/server_shell.h"

namespace lexaro::server {

constexpr std::string_view log_target = "lexaro_server::http";

// Who sent a request, as far as access goes.
struct Caller {
  std::string address;
  bool local = false;
  std::optional<std::string> session_key;
  std::string token;
  bool authorized() const { return local || session_key.has_value(); }
};

class WsHandle {
 public:
  virtual ~WsHandle() = default;
  // Closes the socket from any thread.
  virtual void shut() = 0;
};

struct WsEntry {
  std::weak_ptr<WsHandle> socket;
  // None for a page of the server's own machine.
  std::optional<std::string> session_key;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerOptions opts;
  Identity identity;
  std::shared_ptr<ServerShell> shell;
  desktop::DispatchContext ctx;
  PasswordStore passwords;
  SessionStore sessions;
  LoginBackoff backoff;
  // Serial commands run here one at a time, as on the window's thread of the desktop program.
  SerialExecutor serial{"server-serial"};
  // Password checks and hashing, off the socket threads.
  LoginQueue logins;
  std::string index_page;
  std::string index_script_sources;
  std::mutex ws_mu;
  std::vector<WsEntry> sockets;

  // Answers of commands still running, by call: they may arrive from any thread at any time,
  // also after the server stopped, when they are dropped.
  std::mutex life_mu;
  bool stopped = false;
  std::uint64_t next_call = 0;
  std::unordered_map<std::uint64_t, std::function<void(desktop::Answer)>> pending;

  ServerState(ServerOptions o, std::shared_ptr<ServerShell> s, desktop::AppState* state,
              desktop::TaskPool* pool);

  void add_socket(std::weak_ptr<WsHandle> socket, std::optional<std::string> key);

  // Closes the sockets of sessions that `ended` names (remote ones only).
  template <class Pred>
  void close_sockets(Pred ended) {
    std::vector<std::shared_ptr<WsHandle>> doomed;
    {
      std::lock_guard lock(ws_mu);
      for (auto it = sockets.begin(); it != sockets.end();) {
        auto s = it->socket.lock();
        if (!s) {
          it = sockets.erase(it);
          continue;
        }
        if (it->session_key && ended(*it->session_key)) {
          doomed.push_back(std::move(s));
          it = sockets.erase(it);
          continue;
        }
        ++it;
      }
    }
    for (auto& s : doomed) s->shut();
  }

  // The entry page's Content-Security-Policy for a page that named this server `host`.
  std::string csp(std::string_view host) const;

  // Keeps `deliver` until the call's answer comes; the reply holds only the call's number.
  std::function<void(desktop::Answer)> hold_reply(std::function<void(desktop::Answer)> deliver);
  // `deliver` runs under `life_mu`, and only while the server has not stopped.
  void answer_call(std::uint64_t id, desktop::Answer a);

  // Runs a command as the page would call it; `deliver` gets its answer (see answer_call).
  void dispatch(desktop::Call call, bool remote, std::function<void(desktop::Answer)> deliver);

  // Drops the answers still to come, ends the serial threads and forgets the sockets.
  void stop_calls();
};

}  // namespace lexaro::server
