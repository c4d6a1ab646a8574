/*
 * Carries each command from a connection to the dispatcher and its answer back, and keeps the list
 * of open sockets. dispatch() parks the caller's callback in `pending` under a fresh number and
 * passes on a reply that knows only that number; answer_call() trades the number for the callback.
 * `life_mu` guards this table and the `stopped` flag, while `ws_mu` guards the sockets.
 * stop_calls() ends the exchange, after which late answers find nothing to deliver to.
 */
#include "server/server_state.h"

#include <algorithm>

#include "common/web_page.h"
#include "desktop/dispatch.h"

namespace lexaro::server {

// `opts` is declared first in the struct, so it is filled before the stores that read their
// settings from it; `o` is already moved from by then.
ServerState::ServerState(ServerOptions o, std::shared_ptr<ServerShell> s, desktop::AppState* state,
                         desktop::TaskPool* pool)
    : opts(std::move(o)),
      shell(std::move(s)),
      passwords(opts.password_file),
      sessions(opts.session_idle),
      backoff(opts.login_backoff_first, opts.login_backoff_cap),
      logins(LoginQueue::Options{opts.login_queue, opts.login_pause_first, opts.login_pause_cap,
                                 std::chrono::minutes(1)}) {
  ctx.shell = shell;
  ctx.state = state;
  ctx.pool = pool;
}

void ServerState::add_socket(std::weak_ptr<WsHandle> socket, std::optional<std::string> key) {
  std::lock_guard lock(ws_mu);
  // Entries of sockets that are gone are swept on each addition, so the list does not grow with
  // every reconnect.
  std::erase_if(sockets, [](const WsEntry& e) { return e.socket.expired(); });
  sockets.push_back(WsEntry{std::move(socket), std::move(key)});
}

std::string ServerState::csp(std::string_view host) const {
  const std::string ws = (identity.tls ? "wss://" : "ws://") + std::string(host);
  return entry_page_policy(index_script_sources, "'self'", ws);
}

std::function<void(desktop::Answer)> ServerState::hold_reply(std::function<void(desktop::Answer)> deliver) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(life_mu);
    if (stopped) return [](const desktop::Answer&) {};
    id = next_call++;
    pending.emplace(id, std::move(deliver));
  }
  // The weak pointer lets a command outlive the server state: its answer is then dropped. It needs
  // the state to be owned by a shared_ptr, or no answer would arrive.
  return [weak = weak_from_this(), id](desktop::Answer a) {
    if (auto self = weak.lock()) self->answer_call(id, std::move(a));
  };
}

void ServerState::answer_call(std::uint64_t id, desktop::Answer a) {
  // Declared outside the locked block, so the callback and what it captured are destroyed after
  // `life_mu` is released.
  std::function<void(desktop::Answer)> deliver;
  {
    std::lock_guard lock(life_mu);
    const auto it = pending.find(id);
    // A second answer to the same call, or one after stop_calls(), ends here.
    if (it == pending.end()) return;
    deliver = std::move(it->second);
    pending.erase(it);
    // Under the lock: shut_down() cannot destroy the I/O context while this posts to it.
    if (!stopped) deliver(std::move(a));
  }
}

void ServerState::dispatch(desktop::Call call, bool remote, std::function<void(desktop::Answer)> deliver) {
  call.reply = hold_reply(std::move(deliver));
  desktop::Route route;
  route.server = true;
  route.remote = remote;
  route.roots = opts.remote_roots;
  route.serial = [this](std::function<void()> work) { serial.post(std::move(work)); };
  desktop::route_call(ctx, std::move(call), route);
}

void ServerState::stop_calls() {
  std::unordered_map<std::uint64_t, std::function<void(desktop::Answer)>> dropped;
  {
    std::lock_guard lock(life_mu);
    // Set before the serial thread is joined: work still queued there runs to its end, but its
    // answers are dropped.
    stopped = true;
    dropped.swap(pending);
  }
  serial.stop();
  logins.stop();
  dropped.clear();
  {
    std::lock_guard lock(ws_mu);
    sockets.clear();
  }
}

}  // namespace lexaro::server
