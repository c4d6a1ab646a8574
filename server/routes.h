#pragma once
// The routes of lexaro-server as plain functions, without Boost.Beast: from the server's state,
// the caller and the request to the answer. The HTTP session reads and checks the request first
// (server/http_session.cpp) and sends what these answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/dispatch_call.h"
#include "server/response.h"
#include "server/server_state.h"

namespace lexaro::server {

constexpr std::string_view cookie_name = "lexaro_session";

// The connection a route that answers later answers on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the answer; on the connection's strand only.
  virtual void respond(Response response) = 0;
  // Runs `fn` on the connection's strand, from any thread; dropped once the server stopped.
  virtual void post_back(std::function<void()> fn) = 0;
};

namespace routes {

// GET /api/me: whether a password is set and what this caller may do; HEAD without the body.
Response me(ServerState& state, const Caller& caller, bool head);

// POST /api/login {"password":…}: a session cookie, 401, or 429 while failures back off; the
// password is checked off the socket threads.
void login(ServerState& state, const Caller& caller, const std::string& body,
           const std::shared_ptr<Exchange>& ex);

// POST /api/logout: ends the caller's session and its sockets, and expires the cookie.
Response logout(ServerState& state, const Caller& caller);

// POST /api/password {"password":…} (this machine only, as the gate checks): sets or, when empty,
// removes it; either ends every session.
void set_password(ServerState& state, const Caller& caller, const std::string& body,
                  const std::shared_ptr<Exchange>& ex);

// POST /api/invoke {"cmd":…,"args":…}: the call, or the answer refusing the body. HTTP/1.0
// (`version` 10) callers get answers whole.
std::variant<desktop::Call, Response> invoke_call(const std::string& body, unsigned version);
// A command's answer in the envelope: {"ok":true,"value":…} or {"ok":false,"error":…}.
Response invoke_answer(desktop::Answer answer, unsigned version);

// The call that imports a kept upload at `path` as import_files does, telling its entry.
desktop::Call upload_import_call(std::string path);

// GET /api/asset?path=…: a granted file, or the range of it the Range header asks for.
Response asset(ServerState& state, const Caller& caller, std::string_view query,
               std::string_view range_header, bool head);

// The front end's files; "/" is the entry page with its policy for a page that named us `host`.
Response static_file(const ServerState& state, std::string_view path, std::string_view host, bool head);

}  // namespace routes
}  // namespace lexaro::server
