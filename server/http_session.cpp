#include "server/http_session.h"

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/text.h"
#include "desktop/dispatch_pool.h"
#include "server/routes.h"
#include "server/upload_admission.h"
#include "server/upload_file.h"
#include "server/websocket_session.h"

namespace lexaro::server {
namespace {

namespace websocket = beast::websocket;

constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::uint64_t invoke_body_limit = 64ull * 1024 * 1024;
constexpr std::uint64_t small_body_limit = 16 * 1024;
// This machine's callers and sessions wait this long for a head; others get ServerOptions::request_time.
constexpr auto first_request_timeout = std::chrono::seconds(30);
constexpr auto keep_alive_timeout = std::chrono::seconds(60);
constexpr auto write_step_timeout = std::chrono::seconds(60);
// An upload is read from its socket in pieces of at most this size.
constexpr std::size_t upload_chunk_bytes = 1024 * 1024;

// A successful invoke answer: the dispatcher's JSON text, already written by the record rules,
// goes out as it is between the two ends of the envelope, never copied into another buffer.
struct InvokeOkBody {
  static constexpr std::string_view head = ok_envelope_head;
  static constexpr std::string_view tail = ok_envelope_tail;
  struct value_type {
    std::string json;
  };
  static std::uint64_t size(const value_type& v) { return head.size() + v.json.size() + tail.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<net::const_buffer, 3>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type{net::buffer(head.data(), head.size()), net::buffer(v_.json),
                                  net::buffer(tail.data(), tail.size())},
               false}};
    }

   private:
    const value_type& v_;
  };
};

// An answer in pieces goes out chunked inside the envelope, each piece sent before the next is
// written: the whole text is never held. The last piece, the envelope's end and the terminator go out
// in one write, so that no small segment waits for the client's delayed acknowledgement.
struct PiecesBody {
  struct value_type {
    std::shared_ptr<desktop::AnswerPieces> pieces;
  };

  class writer {
   public:
    // The envelope's head (first chunk only), a piece, the envelope's end (last chunk only).
    using const_buffers_type = std::array<net::const_buffer, 3>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      const std::string_view head = started_ ? std::string_view() : ok_envelope_head;
      started_ = true;
      const std::string_view piece = v_.pieces->next();
      done_ = piece.empty() || v_.pieces->ended();
      const std::string_view tail = done_ ? ok_envelope_tail : std::string_view();
      return {
          {const_buffers_type{net::buffer(head.data(), head.size()), net::buffer(piece.data(), piece.size()),
                              net::buffer(tail.data(), tail.size())},
           !done_}};
    }

   private:
    const value_type& v_;
    bool started_ = false;
    bool done_ = false;
  };
};

// A file read through a byte window: Beast's file body then sends exactly one range of it.
class RangeFile {
 public:
  RangeFile() = default;
  RangeFile(int fd, std::uint64_t first, std::uint64_t length) : fd_(fd), first_(first), length_(length) {}
  RangeFile(RangeFile&& o) noexcept { *this = std::move(o); }
  RangeFile& operator=(RangeFile&& o) noexcept {
    if (this != &o) {
      reset_fd();
      fd_ = std::exchange(o.fd_, -1);
      first_ = o.first_;
      length_ = o.length_;
      pos_ = o.pos_;
    }
    return *this;
  }
  ~RangeFile() { reset_fd(); }

  bool is_open() const { return fd_ >= 0; }
  void close(beast::error_code& ec) {
    reset_fd();
    ec = {};
  }
  void open(const char*, beast::file_mode, beast::error_code& ec) {
    ec = make_error_code(beast::errc::not_supported);
  }
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(beast::error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(std::uint64_t offset, beast::error_code& ec) {
    pos_ = std::min(offset, length_);
    ec = {};
  }
  std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) {
    const std::uint64_t left = length_ - pos_;
    if (n > left) n = static_cast<std::size_t>(left);
    if (n == 0) {
      ec = {};
      return 0;
    }
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(first_ + pos_));
    if (got < 0) {
      ec.assign(errno, beast::system_category());
      return 0;
    }
    if (got == 0) {
      // The file shrank under us: end the body short rather than loop.
      ec = make_error_code(beast::errc::io_error);
      return 0;
    }
    pos_ += static_cast<std::uint64_t>(got);
    ec = {};
    return static_cast<std::size_t>(got);
  }
  std::size_t write(const void*, std::size_t, beast::error_code& ec) {
    ec = make_error_code(beast::errc::not_supported);
    return 0;
  }

 private:
  void reset_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint64_t first_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t pos_ = 0;
};
using RangeBody = http::basic_file_body<RangeFile>;

bool has_forwarding_header(const Request& req) {
  for (const auto& f : req) {
    const std::string name = ascii_lowercase(f.name_string());
    if (name == "forwarded" || name == "via" || name == "x-real-ip" || name.rfind("x-forwarded-", 0) == 0)
      return true;
  }
  return false;
}

std::string session_token_from(const Request& req) {
  for (auto range = req.equal_range(http::field::cookie); range.first != range.second; ++range.first) {
    std::string_view cookies = range.first->value();
    while (!cookies.empty()) {
      const auto semi = cookies.find(';');
      std::string_view pair = cookies.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == cookie_name)
        return std::string(pair.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      cookies.remove_prefix(semi + 1);
    }
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

bool is_content_type(std::string_view value, std::string_view type) {
  const std::string v = ascii_lowercase(value.substr(0, value.find(';')));
  const auto b = v.find_first_not_of(" \t");
  const auto e = v.find_last_not_of(" \t");
  return b != std::string::npos && v.substr(b, e - b + 1) == type;
}

bool is_json_content_type(std::string_view value) { return is_content_type(value, "application/json"); }

// One connection: each request's head is read and checked at the gate (on_header), its body read
// within the limit of its route, the request routed (handle) and the answer sent through send(),
// which adds the security headers. An upgrade hands the stream to a WebSocket session.
template <class Stream>
class HttpSession : public Exchange, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(std::shared_ptr<Core> core, Stream&& stream, tcp::endpoint peer, SlotHold slot, bool peer_local)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        peer_(std::move(peer)),
        slot_(std::move(slot)),
        patient_(peer_local) {
    peer_text_ = peer_.address().to_string();
  }

  void start() { read_header(first_request_timeout); }

  // Builds the answer's message in its body's type; send() adds the rest.
  void respond(Response r) override {
    const auto status = static_cast<http::status>(r.status);
    auto fields = [&](auto& res) {
      for (auto& [name, value] : r.fields) res.set(name, value);
    };
    switch (r.body) {
      case Response::Body::text: {
        http::response<http::string_body> res{status, version_};
        fields(res);
        res.body() = std::move(r.text);
        return send(std::move(res), r.close);
      }
      case Response::Body::value: {
        http::response<InvokeOkBody> res{status, version_};
        fields(res);
        res.body().json = std::move(r.text);
        return send(std::move(res), r.close);
      }
      case Response::Body::pieces: {
        http::response<PiecesBody> res{status, version_};
        fields(res);
        res.body().pieces = std::move(r.pieces);
        return send(std::move(res), r.close);
      }
      case Response::Body::file: {
        http::response<RangeBody> res{status, version_};
        fields(res);
        beast::error_code ec;
        res.body().reset(RangeFile(r.file.release(), r.first, r.length), ec);
        return send(std::move(res), r.close);
      }
      case Response::Body::none: {
        http::response<http::empty_body> res{status, version_};
        fields(res);
        return send(std::move(res), r.close);
      }
    }
  }

  // Runs `fn` on this connection's strand from any thread.
  void post_back(std::function<void()> fn) override { core_->post(executor_, std::move(fn)); }

 private:
  // The deadline covers the whole head, so a head sent a byte at a time cannot stretch it.
  void read_header(std::chrono::milliseconds patient_timeout) {
    parser_.emplace();
    parser_->header_limit(header_limit);
    // Every route's body limit is checked once the head is in (an upload's is its own). Not
    // boost::none: this Beast compares a Content-Length against it as "greater than nothing".
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(patient_ ? patient_timeout : core_->opts.request_time);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return send_error(http::status::request_header_fields_too_large, "", "request header too large", true);
    if (ec == http::error::body_limit) {
      // The start line is parsed before the Content-Length that broke the limit.
      const bool invoke = path_of(parser_->get().target()) == "/api/invoke";
      return send_error(http::status::payload_too_large, invoke ? "ok" : "", "request body too large", true);
    }
    if (ec) return shutdown();
    const Request& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    host_ = std::string(req[http::field::host]);
    const std::string_view path = path_of(req.target());
    const bool is_invoke = path == "/api/invoke";

    if (req.count(http::field::host) > 1)
      return send_error(http::status::bad_request, is_invoke ? "ok" : "", "more than one Host header", true);
    if (!host_allowed(host_, core_->identity))
      return send_error(http::status::forbidden, "", "this server does not answer to that host name", true);

    caller_ = Caller{};
    caller_.address = peer_text_;
    const auto hp = parse_authority(host_);
    // A browser on this machine that names it "localhost" is as local as one that names 127.0.0.1.
    const bool loopback_host = hp && (is_loopback_literal(hp->host) || hp->host == "localhost");
    caller_.local = peer_is_local(peer_, core_->opts.strict_local) && loopback_host &&
                    (!core_->opts.strict_local || hp->host == "127.0.0.1" || hp->host == "::1" ||
                     hp->host == "localhost") &&
                    !has_forwarding_header(req);
    caller_.token = session_token_from(req);
    if (!caller_.token.empty()) caller_.session_key = core_->sessions.touch(caller_.token, Clock::now());
    if (caller_.session_key) patient_ = true;

    const bool is_upload = path == "/api/upload";
    const std::string_view env_key = is_invoke || is_upload ? "ok" : "";
    // A refused upload's body is read and dropped, so that the browser sees the answer.
    linger_ = is_upload;
    if (req.method() == http::verb::post) {
      // A logout carries no body, and the front end sends it without a content type; its Origin
      // is still checked.
      const bool bare_logout = path == "/api/logout" && req[http::field::content_type].empty() &&
                               parser_->content_length().value_or(0) == 0 && !parser_->chunked();
      // Raw bytes for an upload: a page of another origin cannot send that type without asking first.
      if (is_upload && !is_content_type(req[http::field::content_type], "application/octet-stream"))
        return send_error(http::status::forbidden, env_key,
                          "uploads must have the content type application/octet-stream", true);
      if (!is_upload && !bare_logout && !is_json_content_type(req[http::field::content_type]))
        return send_error(http::status::forbidden, env_key,
                          "requests must have the content type application/json", true);
      if (!origin_matches(req[http::field::origin], host_, core_->identity))
        return send_error(http::status::forbidden, env_key, "cross-origin requests are refused", true);
      // A stolen session must not be able to lock everyone out.
      if (path == "/api/password" && !caller_.local)
        return send_error(http::status::forbidden, env_key,
                          "The password can only be changed on this machine.", true);
      if ((is_invoke || is_upload) && !caller_.authorized())
        return send_error(http::status::unauthorized, env_key, "login required", true);
      if (is_upload) return begin_upload();
      const std::uint64_t limit = is_invoke ? invoke_body_limit : small_body_limit;
      if (parser_->content_length() && *parser_->content_length() > limit)
        return send_error(http::status::payload_too_large, env_key, "request body too large", true);
      parser_->body_limit(limit);
    } else {
      if (parser_->content_length() && *parser_->content_length() > small_body_limit)
        return send_error(http::status::payload_too_large, env_key, "request body too large", true);
      parser_->body_limit(small_body_limit);
    }
    linger_ = false;
    if (parser_->is_done()) return handle(parser_->release());
    // A body may take its length at the slowest rate accepted, and no longer.
    const std::uint64_t length = parser_->content_length().value_or(
        req.method() == http::verb::post ? (is_invoke ? invoke_body_limit : small_body_limit)
                                         : small_body_limit);
    const auto rate = std::max<std::uint64_t>(1, core_->opts.min_body_rate);
    beast::get_lowest_layer(stream_).expires_after(core_->opts.request_time +
                                                   std::chrono::milliseconds(length * 1000 / rate));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code body_ec, std::size_t) {
                       if (body_ec == http::error::body_limit)
                         return self->send_error(
                             http::status::payload_too_large,
                             path_of(self->parser_->get().target()) == "/api/invoke" ? "ok" : "",
                             "request body too large", true);
                       if (body_ec) return self->shutdown();
                       self->handle(self->parser_->release());
                     });
  }

  void handle(Request req) {
    const std::string_view path = path_of(req.target());
    const auto method = req.method();
    if (websocket::is_upgrade(req)) return upgrade(std::move(req));
    if (path == "/api/invoke") {
      if (method != http::verb::post)
        return send_error(http::status::method_not_allowed, "ok", "use POST", false);
      return invoke(std::move(req));
    }
    if (path == "/api/me") {
      if (method != http::verb::get && method != http::verb::head)
        return send_error(http::status::method_not_allowed, "", "use GET", false);
      return respond(routes::me(*core_, caller_, method == http::verb::head));
    }
    if (path == "/api/login" || path == "/api/logout" || path == "/api/password") {
      if (method != http::verb::post)
        return send_error(http::status::method_not_allowed, "", "use POST", false);
      if (path == "/api/login") return routes::login(*core_, caller_, req.body(), this->shared_from_this());
      if (path == "/api/logout") return respond(routes::logout(*core_, caller_));
      return routes::set_password(*core_, caller_, req.body(), this->shared_from_this());
    }
    if (path == "/api/asset") {
      if (method != http::verb::get && method != http::verb::head)
        return send_error(http::status::method_not_allowed, "", "use GET", false);
      return respond(routes::asset(*core_, caller_, query_of(req.target()), req[http::field::range],
                                   method == http::verb::head));
    }
    if (path == "/api/events")
      return send_error(http::status::bad_request, "", "a WebSocket upgrade is expected", false);
    if (path == "/api/upload") return send_error(http::status::method_not_allowed, "ok", "use POST", false);
    if (path.rfind("/api/", 0) == 0) return send_error(http::status::not_found, "", "not found", false);
    if (method != http::verb::get && method != http::verb::head)
      return send_error(http::status::method_not_allowed, "", "use GET", false);
    return respond(routes::static_file(*core_, path, host_, method == http::verb::head));
  }

  // ---- responses

  template <class Body>
  void send(http::response<Body>&& res, bool close = false) {
    auto msg = std::make_shared<http::response<Body>>(std::move(res));
    msg->version(version_);
    msg->keep_alive(keep_alive_ && !close);
    msg->set("X-Content-Type-Options", "nosniff");
    if (msg->count(http::field::x_frame_options) == 0) msg->set(http::field::x_frame_options, "DENY");
    msg->set("Referrer-Policy", "no-referrer");
    if (core_->identity.tls) msg->set(http::field::strict_transport_security, hsts_value);
    if (msg->count(http::field::cache_control) == 0) msg->set(http::field::cache_control, "no-store");
    auto sr = std::make_shared<http::response_serializer<Body>>(*msg);
    write_some(std::move(msg), std::move(sr));
  }

  template <class Body>
  void write_some(std::shared_ptr<http::response<Body>> msg,
                  std::shared_ptr<http::response_serializer<Body>> sr) {
    // The time-out covers each step, so a large file on a slow link is not cut off half-way.
    beast::get_lowest_layer(stream_).expires_after(write_step_timeout);
    http::async_write_some(stream_, *sr,
                           [self = this->shared_from_this(), msg, sr](beast::error_code ec, std::size_t) {
                             if (ec) return self->shutdown();
                             if (!sr->is_done()) return self->write_some(msg, sr);
                             if (!msg->keep_alive()) return self->shutdown();
                             self->read_header(keep_alive_timeout);
                           });
  }

  void send_error(http::status status, std::string_view env_key, std::string_view text, bool close) {
    respond(error_response(static_cast<int>(status), env_key, text, close));
  }

  // ---- commands and uploads

  void invoke(Request req) {
    auto call = routes::invoke_call(req.body(), version_);
    if (auto* refusal = std::get_if<Response>(&call)) return respond(std::move(*refusal));
    dispatch(std::move(std::get<desktop::Call>(call)), !caller_.local);
  }

  // Runs a command as the page would call it and answers it on this connection.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved on; clang-tidy 14 misses it in a template.
  void dispatch(desktop::Call call, bool remote) {
    core_->dispatch(std::move(call), remote, [self = this->shared_from_this()](desktop::Answer a) {
      net::post(self->executor_, [self, a = std::move(a)]() mutable { self->answer(std::move(a)); });
    });
  }

  // POST /api/upload?name=NAME: the body is the file. It is written as it arrives into the uploads
  // folder and then imported as import_files imports a path, with that command's answer.
  void begin_upload() {
    const Request& req = parser_->get();
    UploadHead head;
    if (parser_->content_length()) head.content_length = *parser_->content_length();
    head.chunked = parser_->chunked();
    head.query = query_of(req.target());
    std::optional<std::filesystem::path> folder;
    if (core_->ctx.state != nullptr && core_->ctx.state->library)
      folder = core_->ctx.state->library->folders().uploads;
    auto admitted = admit_upload(head, core_->opts.max_upload, folder);
    if (auto* refusal = std::get_if<Response>(&admitted)) return respond(std::move(*refusal));
    AdmittedUpload& file = std::get<AdmittedUpload>(admitted);
    const std::uint64_t length = file.length;
    upload_name_ = std::move(file.name);
    const bool expects_continue = ascii_iequals(req[http::field::expect], "100-continue");
    parser_.reset();
    upload_ = std::move(file.file);
    upload_left_ = length;
    upload_chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, upload_chunk_bytes)));
    // Bytes of the body that came with the head.
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), upload_left_));
    if (early > 0) {
      const bool written = upload_->write(buffer_.data().data(), early);
      buffer_.consume(early);
      upload_left_ -= early;
      if (!written) return upload_failed();
    }
    const auto rate = std::max<std::uint64_t>(1, core_->opts.min_body_rate);
    const auto deadline = core_->opts.request_time + std::chrono::milliseconds(length * 1000 / rate);
    if (!expects_continue) return read_upload(deadline);
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    beast::get_lowest_layer(stream_).expires_after(write_step_timeout);
    http::async_write(stream_, *go_on,
                      [self = this->shared_from_this(), go_on, deadline](beast::error_code wec, std::size_t) {
                        if (wec) return self->end_upload();
                        self->read_upload(deadline);
                      });
  }

  // The body straight from the socket into the file, a large piece at a time, never past its end.
  void read_upload(std::chrono::milliseconds deadline) {
    beast::get_lowest_layer(stream_).expires_after(deadline);
    read_upload_piece();
  }

  void read_upload_piece() {
    if (upload_left_ == 0) return upload_received();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(upload_left_, upload_chunk_.size()));
    stream_.async_read_some(net::buffer(upload_chunk_.data(), want),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->end_upload();
                              self->upload_left_ -= n;
                              if (!self->upload_->write(self->upload_chunk_.data(), n))
                                return self->upload_failed();
                              self->read_upload_piece();
                            });
  }

  // A connection that ended half-way leaves nothing: the temporary file goes with it.
  void end_upload() {
    upload_.reset();
    upload_chunk_ = {};
    linger_ = false;
    shutdown();
  }

  // A write failed: the rest of the body is dropped while the answer goes out.
  void upload_failed() {
    const int err = upload_->write_errno();
    upload_.reset();
    upload_chunk_ = {};
    respond(upload_write_failed(err));
  }

  void upload_received() {
    linger_ = false;
    upload_chunk_ = {};
    auto file = std::make_shared<UploadFile>(std::move(*upload_));
    upload_.reset();
    // The file's path (or why it could not be kept) comes back as a call's answer, so that a server
    // that stops meanwhile drops this connection before its I/O goes.
    auto kept = core_->hold_reply([self = this->shared_from_this()](desktop::Answer a) {
      net::post(self->executor_, [self, a = std::move(a)]() mutable { self->import_upload(std::move(a)); });
    });
    // Syncing a large file can take a while: off the socket threads.
    auto work = [file, name = upload_name_, kept = std::move(kept)] {
      Result<std::string> path = file->keep(name);
      kept(path ? desktop::Answer::value(*path) : desktop::Answer::failure(path.error()));
    };
    if (core_->ctx.pool != nullptr)
      core_->ctx.pool->post_long(std::move(work));
    else
      work();
  }

  void import_upload(desktop::Answer kept) {
    if (!kept.ok) return send_error(http::status::internal_server_error, "ok", kept.error, false);
    // The server chose the path: it needs no confining.
    dispatch(routes::upload_import_call(std::move(kept.value_json)), false);
  }

  void answer(desktop::Answer a) { respond(routes::invoke_answer(std::move(a), version_)); }

  void upgrade(Request req) {
    if (path_of(req.target()) != "/api/events")
      return send_error(http::status::not_found, "", "not found", true);
    if (!origin_matches(req[http::field::origin], host_, core_->identity))
      return send_error(http::status::forbidden, "", "cross-origin WebSocket refused", true);
    if (!caller_.authorized()) return send_error(http::status::unauthorized, "", "login required", true);
    handed_over_ = true;
    std::optional<std::string> key = caller_.local ? std::nullopt : caller_.session_key;
    start_websocket_session<Stream>(core_, std::move(stream_), slot_, std::move(key), std::move(req));
  }

  void shutdown() {
    if (handed_over_) return;
    if (linger_) return linger();
    beast::error_code ec;
    if constexpr (is_tls_stream<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.socket().close(ec);
    }
  }

  // After a refused upload: no more is sent, and what the client still sends is read and dropped
  // for a few seconds, so that its socket is not reset before it read the answer.
  void linger() {
    linger_ = false;
    beast::error_code ec;
    if constexpr (!is_tls_stream<Stream>) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    drain(std::make_shared<std::array<char, 16384>>());
  }

  void drain(std::shared_ptr<std::array<char, 16384>> scratch) {
    stream_.async_read_some(net::buffer(*scratch),
                            [self = this->shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                              if (ec) return self->shutdown();
                              self->drain(scratch);
                            });
  }

  std::shared_ptr<Core> core_;
  Stream stream_;
  typename Stream::executor_type executor_;
  tcp::endpoint peer_;
  SlotHold slot_;
  // This machine's callers and connections that showed a live session wait longer between requests.
  bool patient_ = false;
  std::string peer_text_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The upload being received and the safe name it gets.
  std::optional<UploadFile> upload_;
  std::uint64_t upload_left_ = 0;
  std::vector<char> upload_chunk_;
  std::string upload_name_;
  bool linger_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool handed_over_ = false;
  std::string host_;
  Caller caller_;
};

}  // namespace

template <class Stream>
void start_http_session(std::shared_ptr<Core> core, Stream&& stream, tcp::endpoint peer, SlotHold slot,
                        bool peer_local) {
  std::make_shared<HttpSession<Stream>>(std::move(core), std::forward<Stream>(stream), std::move(peer),
                                        std::move(slot), peer_local)
      ->start();
}

template void start_http_session<PlainStream>(std::shared_ptr<Core>, PlainStream&&, tcp::endpoint, SlotHold,
                                              bool);
template void start_http_session<TlsStream>(std::shared_ptr<Core>, TlsStream&&, tcp::endpoint, SlotHold,
                                            bool);

}  // namespace lexaro::server
