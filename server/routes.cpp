/*
 * Answers the server's API calls and page requests from shared state, leaving the socket to the
 * caller. Quick routes return a Response; login and password changes hand their slow work to the
 * login queue and answer later through the Exchange, back on the connection's strand. Commands
 * take two steps: the request body becomes a call, and the finished answer is wrapped in the
 * envelope. Large answers can arrive in pieces, which a kept thread writes ahead of the socket
 * through two channels, one for full buffers and one for spent ones.
 */
#include "server/routes.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/channel.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "common/web_page.h"
#include "desktop/asset_server.h"
#include "desktop/assets.h"
#include "desktop/embedded.h"

namespace lexaro::server {
namespace {

// Threads kept for writing answers' pieces: a job goes to one that waits, or to a new one when
// none does; none ends before the process.
class PieceWriters {
 public:
  static PieceWriters& get() {
    // Never destroyed: a thread still writing at exit must not be joined.
    static auto* writers = new PieceWriters();
    return *writers;
  }
  // Throws std::system_error when a thread is needed and cannot start.
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Threads already woken but not yet running still count as idle, and their jobs still count in
    // `jobs_`, so the two numbers match up. With one idle thread and one job already queued for
    // it, a second job makes 2 > 1 and starts a new thread.
    if (jobs_.size() <= idle_) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      // The lock has been held since the push, so the last entry is still this job.
      jobs_.pop_back();
      throw;
    }
  }

 private:
  void loop() {
    set_current_thread_name("server-pieces");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Lets go of what the job captured before the mutex is taken again and the thread goes idle.
      job = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

// Writes the next pieces on a kept thread while the socket takes the last one, each straight into
// one of a few buffers that go round, so the memory stays a few pieces.
class PiecesAhead : public desktop::AnswerPieces {
 public:
  explicit PiecesAhead(std::shared_ptr<desktop::AnswerPieces> inner) {
    // Two finished pieces may queue; with the one the socket holds and the one being written,
    // about four buffers are in use at a time.
    auto [full_tx, full_rx] = make_channel<Piece>(2);
    auto [spent_tx, spent_rx] = make_channel<std::string>();
    full_.emplace(std::move(full_rx));
    spent_.emplace(std::move(spent_tx));
    // The thread is shared and cannot be joined, so this promise tells the destructor when the
    // writer has finished.
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    auto write = [inner = std::move(inner), out = std::move(full_tx), spent = std::move(spent_rx),
                  done = std::move(done)]() mutable {
      {
        // All let go before the answer is done with.
        auto source = std::move(inner);
        auto tx = std::move(out);
        auto rx = std::move(spent);
        for (;;) {
          Piece p;
          // Takes a used buffer back when one has returned; otherwise starts with an empty string.
          if (auto b = rx.try_recv()) p.buf = std::move(*b);
          p.size = source->next_into(p.buf);
          p.last = p.size == 0 || source->ended();
          // Kept apart because `p` is moved from in the send.
          const bool end = p.last;
          // The reader has gone, or the end went out.
          if (!tx.send(std::move(p)) || end) break;
        }
      }
      done->set_value();
    };
    // A copyable job for std::function, run once.
    auto job = std::make_shared<decltype(write)>(std::move(write));
    // If this throws, no object exists and the caller's own pointer to the pieces is still good.
    PieceWriters::get().run([job] { (*job)(); });
  }
  ~PiecesAhead() override {
    // A writer waiting on a full channel sees the reader gone.
    full_.reset();
    // Waits until the writer has let go of the source; the reset must come first, or a writer
    // stuck on a full channel would not finish.
    if (done_.valid()) done_.wait();
  }
  PiecesAhead(const PiecesAhead&) = delete;
  PiecesAhead& operator=(const PiecesAhead&) = delete;

  std::string_view next() override {
    // Hands the last buffer back, so the view from the previous call ends here.
    if (current_) spent_->send(std::move(current_->buf));
    current_ = full_->recv();
    return current_ ? std::string_view(current_->buf.data(), current_->size) : std::string_view();
  }
  // Speaks of the piece next() took last; before the first next() it answers true, so next() has
  // to come first.
  bool ended() const override { return !current_ || current_->last; }

 private:
  // A buffer and the length of the piece at its start.
  struct Piece {
    std::string buf;
    std::size_t size = 0;
    bool last = false;
  };
  std::optional<Receiver<Piece>> full_;
  std::optional<Sender<std::string>> spent_;
  std::optional<Piece> current_;
  std::future<void> done_;
};

std::string cookie(const ServerState& state, std::string_view value, bool expire) {
  // Expiring uses the same name and path as setting, which is how the browser finds the cookie to
  // delete; `Max-Age=0` does that.
  std::string c = std::string(cookie_name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
  if (state.identity.tls) c += "; Secure";
  if (expire) c += "; Max-Age=0";
  return c;
}

// None for broken JSON, a body that is no object, or a missing or non-text field. An empty text is
// passed on, as set_password() uses it to remove the password.
std::optional<std::string> password_field(const std::string& body) {
  Result<json::Value> v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("password");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

void login_done(ServerState& state, const std::string& address, bool ok, Exchange& ex) {
  const auto now = Clock::now();
  // Settles the attempt that login() opened with try_begin(), for either outcome.
  state.backoff.finish(connection_group(address), ok, now);
  if (!ok) {
    log::warn(log_target, "failed login from " + address);
    return ex.respond(error_response(401, "", "Wrong password", false));
  }
  const std::string token = state.sessions.create(now);
  auto res = json_response(200, "{\"ok\":true}");
  res.set("Set-Cookie", cookie(state, token, false));
  ex.respond(std::move(res));
}

}  // namespace

namespace routes {

Response me(ServerState& state, const Caller& caller, bool head) {
  const bool has = state.passwords.has_password();
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("loginRequired").boolean(has);
  w.key("authed").boolean(caller.authorized());
  w.key("local").boolean(caller.local);
  w.key("needsPassword").boolean(!has);
  w.end_object();
  auto res = json_response(200, std::move(body));
  // The length field was set from the full body and stays, so HEAD tells what GET would send.
  if (head) res.text.clear();
  return res;
}

void login(ServerState& state, const Caller& caller, const std::string& body,
           const std::shared_ptr<Exchange>& ex) {
  std::optional<std::string> password = password_field(body);
  if (!password)
    return ex->respond(
        error_response(400, "", "the body must be a JSON object with a text `password`", false));
  if (!state.passwords.has_password())
    return ex->respond(error_response(
        403, "", "Network access is refused until a password is set on the machine running the service",
        false));
  const auto now = Clock::now();
  // One host usually holds a whole IPv6 /64: it counts as one address.
  const std::string group = connection_group(caller.address);
  if (auto wait = state.backoff.try_begin(group, now)) {
    // Rounded up and at least 1, so that nobody is told to come back too early: 1200 ms gives 2 s.
    const auto secs = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
    auto res = json_response(
        429, error_body("", "Too many failed logins: try again in " + std::to_string(secs) + " s"));
    res.set("Retry-After", std::to_string(secs));
    return ex->respond(std::move(res));
  }
  // Holds the state itself, as it may run after this function has returned, and wipes the password
  // once it is checked.
  auto check = [st = state.shared_from_this(), password = std::move(*password)]() mutable {
    const bool ok = st->passwords.verify(password);
    sodium_memzero(password.data(), password.size());
    return ok;
  };
  auto answer = [st = state.shared_from_this(), ex, address = caller.address](bool ok) {
    ex->post_back([st, ex, address, ok] { login_done(*st, address, ok, *ex); });
  };
  if (caller.local)
    return state.logins.post_local(
        [check = std::move(check), answer = std::move(answer)]() mutable { answer(check()); });
  if (!state.logins.post_remote(group, caller.session_key.has_value(), std::move(check), std::move(answer))) {
    // No check will run and login_done() will not be reached, so the attempt opened by try_begin()
    // is given up here.
    state.backoff.abandon(group);
    auto res =
        json_response(429, error_body("", "The server is busy checking other logins: try again in 1 s"));
    res.set("Retry-After", "1");
    return ex->respond(std::move(res));
  }
}

Response logout(ServerState& state, const Caller& caller) {
  if (!caller.token.empty()) {
    state.sessions.remove(caller.token);
    // Sockets are known by the key made from the token, not by the token.
    const std::string key = session_key(caller.token);
    state.close_sockets([&](const std::string& k) { return k == key; });
  }
  auto res = json_response(200, "{\"ok\":true}");
  res.set("Set-Cookie", cookie(state, "", true));
  return res;
}

void set_password(ServerState& state, const Caller& caller, const std::string& body,
                  const std::shared_ptr<Exchange>& ex) {
  std::optional<std::string> password = password_field(body);
  if (!password)
    return ex->respond(
        error_response(400, "", "the body must be a JSON object with a text `password`", false));
  // An empty password means removal, so the rules for a new one do not apply.
  if (!password->empty()) {
    if (std::string rule = password_rule_error(*password); !rule.empty())
      return ex->respond(error_response(400, "", rule, false));
  }
  // `caller` is a reference that may be gone by the time this runs, so the one fact needed from it
  // is copied.
  state.logins.post_local([st = state.shared_from_this(), ex, had_cookie = !caller.token.empty(),
                           password = std::move(*password)]() mutable {
    Status s = st->passwords.set(password);
    sodium_memzero(password.data(), password.size());
    // When storing failed, sessions and sockets stay as they were and the answer is 500.
    if (s) {
      // A new password (or none) ends every session and every socket they opened.
      st->sessions.clear();
      st->close_sockets([](const std::string&) { return true; });
      st->logins.forget_logins();
    }
    ex->post_back([st, ex, had_cookie, s = std::move(s)] {
      if (!s) return ex->respond(error_response(500, "", s.error(), false));
      auto res = json_response(200, "{\"ok\":true}");
      if (had_cookie) res.set("Set-Cookie", cookie(*st, "", true));
      ex->respond(std::move(res));
    });
  });
}

std::variant<desktop::Call, Response> invoke_call(const std::string& body, unsigned version) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return error_response(400, "ok", "malformed request body: " + parsed.error(), false);
  json::Value& v = *parsed;
  if (!v.is_object()) return error_response(400, "ok", "the request body must be a JSON object", false);
  auto cmd_it = v.find("cmd");
  if (cmd_it == v.end() || !cmd_it->is_string())
    return error_response(400, "ok", "the request needs a text `cmd`", false);
  desktop::Call call;
  call.name = cmd_it->get<std::string>();
  call.args = json::Value::object();
  // Missing `args` become an empty object; what the value holds is not checked here.
  if (auto it = v.find("args"); it != v.end()) call.args = std::move(*it);
  // HTTP/1.0 has no chunks: its callers get the answer whole.
  call.takes_pieces = version >= 11;
  return call;
}

Response invoke_answer(desktop::Answer a, unsigned version) {
  // A command that fails is still HTTP 200; `ok` tells the page.
  if (!a.ok) return json_response(200, error_body("ok", a.error));
  Response res;
  if (a.pieces && version >= 11) {
    res.set("Content-Type", "application/json");
    std::shared_ptr<desktop::AnswerPieces> pieces = std::move(a.pieces);
    try {
      // Passed as a copy, so that `pieces` still holds the source if the thread cannot start.
      pieces = std::make_shared<PiecesAhead>(pieces);
    } catch (const std::system_error&) {
      // Without a thread for them the pieces are written here, in turn with the socket's writes.
    }
    res.body = Response::Body::pieces;
    res.pieces = std::move(pieces);
    res.set("Transfer-Encoding", "chunked");
    return res;
  }
  if (a.pieces) a.value_json = desktop::join_pieces(*a.pieces);
  res.set("Content-Type", "application/json");
  res.body = Response::Body::value;
  res.text = a.value_json.empty() ? std::string("null") : std::move(a.value_json);
  // Counts the envelope too: for `null` it is 19 + 4 + 1 = 24 bytes.
  res.set("Content-Length",
          std::to_string(ok_envelope_head.size() + res.text.size() + ok_envelope_tail.size()));
  return res;
}

desktop::Call upload_import_call(std::string path) {
  desktop::Call call;
  call.name = "import_files";
  call.args = json::Value::object();
  call.args["paths"] = json::Value::array({std::move(path)});
  // The page tells its own upload's entry from those other clients added meanwhile.
  call.args["withAdded"] = true;
  return call;
}

Response asset(ServerState& state, const Caller& caller, std::string_view query,
               std::string_view range_header, bool head) {
  if (!caller.authorized()) return error_response(401, "", "login required", false);
  const std::optional<std::string> path = query_param(query, "path");
  if (!path || path->empty()) return error_response(400, "", "the address needs a `path`", false);
  desktop::GrantedFile file = desktop::open_granted(
      state.shell->assets(), *path,
      range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header));
  if (file.outcome == desktop::GrantedFile::Outcome::refused)
    return error_response(403, "", "not found or not granted", false);
  if (file.outcome == desktop::GrantedFile::Outcome::unsatisfiable) {
    auto res = json_response(416, error_body("", "range not satisfiable"));
    // Gives the full size without a range, so the client can ask again.
    res.set("Content-Range", "bytes */" + std::to_string(file.size));
    return res;
  }
  const auto& range = file.range;
  Response res;
  res.status = range ? 206 : 200;
  res.set("Content-Type", std::string(file.content_type));
  res.set("Accept-Ranges", "bytes");
  // A granted file is shown, never run as a page of this origin.
  res.set("Content-Security-Policy", "default-src 'none'; sandbox");
  // Both ends are inclusive: the first 100 bytes of a 1000-byte file are `bytes 0-99/1000`, with a
  // length of 100.
  if (range)
    res.set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                 "/" + std::to_string(file.size));
  res.set("Content-Length", std::to_string(file.length));
  if (head) {
    res.body = Response::Body::none;
    return res;
  }
  res.body = Response::Body::file;
  res.file = std::move(file.fd);
  res.first = file.first;
  res.length = file.length;
  return res;
}

Response static_file(const ServerState& state, std::string_view path, std::string_view host, bool head) {
  // The entry page is served from the state's prepared copy under both names; other paths are
  // looked up among the embedded files.
  const std::string file = path == "/" ? "/index.html" : std::string(path);
  std::string body;
  bool index = file == "/index.html";
  if (index) {
    body = state.index_page;
  } else if (auto bytes = desktop::embedded_file(file)) {
    body.assign(bytes->data(), bytes->size());
  } else {
    return error_response(404, "", "not found", false);
  }
  Response res;
  res.set("Content-Type", std::string(index ? std::string_view("text/html; charset=utf-8")
                                            : desktop::content_type_for(file)));
  res.set("Cache-Control", "no-cache");
  if (index) res.set("Content-Security-Policy", state.csp(host));
  if (is_manual_page(file)) {
    // The manual viewer shows these pages in a frame of the entry page.
    res.set("X-Frame-Options", "SAMEORIGIN");
    res.set("Content-Security-Policy", std::string(manual_page_policy));
  }
  // Set before the HEAD check, so both methods give the same length and HEAD just leaves the text
  // out.
  res.set("Content-Length", std::to_string(body.size()));
  if (!head) res.text = std::move(body);
  return res;
}

}  // namespace routes
}  // namespace lexaro::server
