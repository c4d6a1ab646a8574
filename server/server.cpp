// The only translation unit that includes Boost.Beast: it compiles slowly, so nothing else does.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "common/channel.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "common/web_page.h"
#include "desktop/asset_server.h"
#include "desktop/assets.h"
#include "desktop/embedded.h"
#include "server/auth.h"
#include "server/policy.h"

namespace lexaro::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::string_view log_target = "lexaro_server::http";
constexpr std::string_view cookie_name = "lexaro_session";

// In bytes, 16384. It bounds the start line and all fields together; a head that goes over is
// answered with 431 and the connection ends.
constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::uint64_t invoke_body_limit = 64ull * 1024 * 1024;
constexpr std::uint64_t small_body_limit = 16 * 1024;
// This machine's callers and sessions wait this long for a head; others get ServerOptions::request_time.
constexpr auto first_request_timeout = std::chrono::seconds(30);
constexpr auto keep_alive_timeout = std::chrono::seconds(60);
constexpr auto write_step_timeout = std::chrono::seconds(60);
constexpr auto tls_handshake_timeout = std::chrono::seconds(10);
constexpr std::string_view hsts_value = "max-age=31536000";

using Request = http::request<http::string_body>;

// Writes {"error":TEXT}, with `"ok":false` in front when `key_ok` is not empty; the key's own text
// is not used. Routes whose callers read the envelope pass "ok", the rest pass nothing.
std::string error_body(std::string_view key_ok, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (!key_ok.empty()) w.key("ok").boolean(false);
  w.key("error").string(text);
  w.end_object();
  return out;
}

// A successful invoke answer: the dispatcher's JSON text, already written by the record rules,
// goes out as it is between the two ends of the envelope, never copied into another buffer.
struct InvokeOkBody {
  static constexpr std::string_view head = "{\"ok\":true,\"value\":";
  static constexpr std::string_view tail = "}";
  struct value_type {
    std::string json;
  };
  // Beast asks for this to fill in Content-Length, so it must match what get() hands out: for
  // `null` it is 19 + 4 + 1 = 24.
  static std::uint64_t size(const value_type& v) { return head.size() + v.json.size() + tail.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<net::const_buffer, 3>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    // Everything goes out in this one call; the false says that no more follows. The buffers point
    // into the message, which write_some() keeps alive until the last byte is out.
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
  // There is no size() here, as the length is not known before the last piece; answer() sets the
  // message to chunked instead.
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
    // With the pieces `[1,` and `2]`, the first call gives the envelope's head and `[1,` and asks
    // to be called again; the second gives `2]` and the closing brace and ends. An empty piece
    // also ends the body, so that the brace still goes out.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      const std::string_view head = started_ ? std::string_view() : InvokeOkBody::head;
      started_ = true;
      // next() comes before ended(), because ended() speaks of the piece just taken. With
      // PiecesAhead the bytes stay valid until the following next(), which Beast causes once this
      // chunk is written.
      const std::string_view piece = v_.pieces->next();
      done_ = piece.empty() || v_.pieces->ended();
      const std::string_view tail = done_ ? InvokeOkBody::tail : std::string_view();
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

// Writes the next pieces on a thread of its own while the socket takes the last one, each straight
// into one of a few buffers that go round, so the memory stays a few pieces.
class PiecesAhead : public desktop::AnswerPieces {
 public:
  // Two channels make a circle: full pieces come to next(), spent buffers go back to the thread.
  // At most two finished pieces queue, so a slow socket stops the writer in send(). When the
  // thread cannot start, the constructor throws and the caller keeps its own pointer to the
  // pieces.
  explicit PiecesAhead(std::shared_ptr<desktop::AnswerPieces> inner) {
    auto [full_tx, full_rx] = make_channel<Piece>(2);
    auto [spent_tx, spent_rx] = make_channel<std::string>();
    full_.emplace(std::move(full_rx));
    spent_.emplace(std::move(spent_tx));
    thread_ = std::thread(
        [inner = std::move(inner), out = std::move(full_tx), spent = std::move(spent_rx)]() mutable {
          set_current_thread_name("server-pieces");
          for (;;) {
            Piece p;
            if (auto b = spent.try_recv()) p.buf = std::move(*b);
            p.size = inner->next_into(p.buf);
            p.last = p.size == 0 || inner->ended();
            const bool end = p.last;
            // The reader has gone, or the end went out.
            if (!out.send(std::move(p)) || end) return;
          }
        });
  }
  ~PiecesAhead() override {
    // A writer waiting on a full channel sees the reader gone.
    full_.reset();
    // The thread must end before the members go. Dropping the receiver first is what lets it: a
    // writer blocked in send() would otherwise keep join() waiting.
    if (thread_.joinable()) thread_.join();
  }
  PiecesAhead(const PiecesAhead&) = delete;
  PiecesAhead& operator=(const PiecesAhead&) = delete;

  // Returns the previous buffer to the writer and waits for the next piece, so the view from the
  // call before is no longer valid. When the writer has ended and nothing is queued, the view is
  // empty.
  std::string_view next() override {
    if (current_) spent_->send(std::move(current_->buf));
    current_ = full_->recv();
    return current_ ? std::string_view(current_->buf.data(), current_->size) : std::string_view();
  }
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
  std::thread thread_;
};

// Gives {"event":NAME,"payload":VALUE}. The name is escaped here, while `json_text` is JSON
// already and goes in as it is; an empty one becomes null so that the message still parses.
std::string event_message(const desktop::QueuedEvent& e) {
  std::string out = "{\"event\":";
  json::append_string(out, e.name);
  out += ",\"payload\":";
  out += e.json_text.empty() ? "null" : e.json_text;
  out += '}';
  return out;
}

// A file read through a byte window: Beast's file body then sends exactly one range of it.
class RangeFile {
 public:
  RangeFile() = default;
  // Takes over `fd` and closes it in the end. The window starts at byte `first` of the file, and
  // positions inside this class count from there.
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
  // The window's length, not the file's: it becomes the Content-Length of a partial answer.
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(beast::error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(std::uint64_t offset, beast::error_code& ec) {
    // Keeping the position within the window means that `length_ - pos_` in read() cannot wrap
    // round.
    pos_ = std::min(offset, length_);
    ec = {};
  }
  // Reads at most what is left of the window. With first 100, length 50 and position 30, a request
  // for 4096 bytes is cut to 20, read at offset 130. pread() takes the offset as an argument and
  // does not move the descriptor's own.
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

// Room an upload leaves free on the disk for the project files and the rest.
constexpr std::uint64_t upload_disk_reserve = 16ull * 1024 * 1024;
// create() builds names from this pair and remove_stale_uploads() finds leftovers by it, so the
// two must go on agreeing.
constexpr std::string_view upload_temp_prefix = ".upload-";
constexpr std::string_view upload_temp_suffix = ".part";
// An upload is read from its socket in pieces of at most this size.
constexpr std::size_t upload_chunk_bytes = 1024 * 1024;

// One upload on its way to the disk: written under a temporary name in the uploads folder, which
// goes unless the whole file was synced and moved to its own name.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(UploadFile&& o) noexcept { *this = std::move(o); }
  // This object's own unfinished file is removed first; once its name and folder were overwritten,
  // nothing would know to delete it.
  UploadFile& operator=(UploadFile&& o) noexcept {
    if (this != &o) {
      discard();
      dir_ = std::move(o.dir_);
      fd_ = std::move(o.fd_);
      folder_ = std::move(o.folder_);
      temp_ = std::move(o.temp_);
      final_ = std::move(o.final_);
      written_ = std::exchange(o.written_, 0);
      write_errno_ = std::exchange(o.write_errno_, 0);
    }
    return *this;
  }
  ~UploadFile() { discard(); }

  // A new temporary file in `folder`, made with O_EXCL and never through a link.
  static Result<UploadFile> create(const std::filesystem::path& folder) {
    // The folder is opened once and later steps work relative to that descriptor, so the temporary
    // file, its rename and its removal concern the same folder even if the path comes to mean
    // another. A folder that is itself a symbolic link is refused by O_NOFOLLOW.
    UploadFile f;
    f.folder_ = folder;
    f.dir_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.dir_) return fail("uploads folder " + path_text(folder) + ": " + os_error_text(errno));
    // A name already taken is worth another try; other errors end the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Twelve random bytes make 24 hex digits, so a name is 8 + 24 + 5 = 37 characters long.
      unsigned char random[12];
      randombytes_buf(random, sizeof random);
      std::string name(upload_temp_prefix);
      static constexpr char hex[] = "0123456789abcdef";
      for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
      }
      name += upload_temp_suffix;
      const int fd =
          ::openat(f.dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        f.fd_ = UniqueFd(fd);
        f.temp_ = std::move(name);
        return f;
      }
      if (errno != EEXIST) return fail("upload into " + path_text(folder) + ": " + os_error_text(errno));
    }
    return fail("upload into " + path_text(folder) + ": " + os_error_text(EEXIST));
  }

  bool is_open() const { return static_cast<bool>(fd_); }
  std::uint64_t written() const { return written_; }
  // The errno of a failed write; 0 when every write went through.
  int write_errno() const { return write_errno_; }

  bool write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    // write() may take less than asked, so the rest is offered again; an interrupted call is
    // repeated. On failure `written_` still counts what did go out.
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_errno_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      written_ += static_cast<std::uint64_t>(w);
    }
    return true;
  }

  // Flushes the file, gives it `safe_name` (or its first free numbered form), never replacing a
  // file, and flushes the folder; answers the file's path.
  Result<std::string> keep(const std::string& safe_name) {
    // The data must be on the disk before the file gets its final name; after a power cut that
    // name could otherwise stand for an incomplete file.
    if (::fsync(fd_.get()) != 0) return fail("upload: " + os_error_text(errno));
    fd_.reset();
    // Tries `talk.mp3`, then `talk (1).mp3`, `talk (2).mp3` and so on up to 9999.
    for (unsigned n = 0; n < 10000; ++n) {
      const std::string name = n == 0 ? safe_name : numbered_upload_name(safe_name, n);
      // The kernel checks for the name and renames in one step, so two uploads of the same name
      // finishing together cannot replace each other.
      if (::renameat2(dir_.get(), temp_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
        // Tells discard() that there is nothing left to remove. On the failing paths the name
        // stays, and the destructor deletes the temporary file.
        temp_.clear();
        final_ = name;
        ::fsync(dir_.get());
        return path_text(folder_ / final_);
      }
      if (errno != EEXIST) return fail("upload: " + os_error_text(errno));
    }
    return fail("upload: " + os_error_text(EEXIST));
  }

 private:
  // The folder's descriptor goes last, since unlinkat() needs it.
  void discard() {
    fd_.reset();
    if (dir_ && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
    dir_.reset();
  }

  UniqueFd dir_;
  UniqueFd fd_;
  std::filesystem::path folder_;
  std::string temp_;
  std::string final_;
  std::uint64_t written_ = 0;
  int write_errno_ = 0;
};

// Temporary files of uploads that a killed server left behind (one server per folder: none is
// being written now).
void remove_stale_uploads(const std::filesystem::path& folder) {
  // A folder that cannot be opened is passed over. start() calls this before the server listens,
  // so no upload of this process can match.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Kept uploads have their leading dots removed by safe_upload_name(), so none of them can
    // start with this prefix.
    if (name.starts_with(upload_temp_prefix) && name.ends_with(upload_temp_suffix))
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Who sent a request, as far as access goes.
struct Caller {
  std::string address;
  bool local = false;
  std::optional<std::string> session_key;
  std::string token;
  bool authorized() const { return local || session_key.has_value(); }
};

// Lets the core close event sockets without knowing whether their stream is plain or TLS.
class WsHandle {
 public:
  virtual ~WsHandle() = default;
  // Closes the socket from any thread.
  virtual void shut() = 0;
};

struct WsEntry {
  // Weak, so that this list does not keep a finished socket, and with it the connection slot,
  // alive.
  std::weak_ptr<WsHandle> socket;
  // None for a page of the server's own machine.
  std::optional<std::string> session_key;
};

// A taken connection slot, given back when the last connection object holding it ends.
class ConnectionSlot {
 public:
  // The slot must have been taken with the same `group` and `local` before; the destructor gives
  // back exactly those.
  ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string group, bool local)
      : limits_(std::move(limits)), group_(std::move(group)), local_(local) {}
  ~ConnectionSlot() { limits_->give_back(group_, local_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionLimits> limits_;
  std::string group_;
  bool local_;
};
using SlotHold = std::shared_ptr<ConnectionSlot>;

// What all connections of one server share. I/O threads, serial commands and login checks reach it
// from different threads: `ws_mu` guards the socket list, and `life_mu` guards `stopped`,
// `next_call` and `pending`. Sessions and handlers hold it by shared pointer, so its I/O parts are
// optionals that shut_down() empties itself, which breaks the circle between the core and the
// handlers inside its I/O context.
struct Core : std::enable_shared_from_this<Core> {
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
  std::shared_ptr<ConnectionLimits> limits;
  std::optional<ssl::context> tls;
  // Destroyed by shut_down(), in reverse order, once the I/O threads have ended.
  std::optional<net::io_context> ioc{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<net::steady_timer> sweep{std::in_place, *ioc};
  std::vector<std::thread> threads;
  std::string index_page;
  std::string index_script_sources;
  std::mutex ws_mu;
  std::vector<WsEntry> sockets;

  // Answers of commands still running, by call: they may arrive from any thread at any time,
  // also after the server stopped, when they are dropped.
  std::mutex life_mu;
  bool stopped = false;
  std::uint64_t next_call = 0;
  // Each entry holds the connection that waits for its answer, so a connection stays alive while
  // its command runs.
  std::unordered_map<std::uint64_t, std::function<void(desktop::Answer)>> pending;

  // `opts` is declared first and so initialised first; the stores below read their settings from
  // it, as `o` has been moved from. Negative connection counts become 0 before the cast, which
  // would turn -1 into a huge number.
  Core(ServerOptions o, std::shared_ptr<ServerShell> s, desktop::AppState* state, desktop::TaskPool* pool)
      : opts(std::move(o)),
        shell(std::move(s)),
        passwords(opts.password_file),
        sessions(opts.session_idle),
        backoff(opts.login_backoff_first, opts.login_backoff_cap),
        logins(LoginQueue::Options{opts.login_queue, opts.login_pause_first, opts.login_pause_cap,
                                   std::chrono::minutes(1)}),
        limits(std::make_shared<ConnectionLimits>(
            static_cast<std::size_t>(std::max(0, opts.max_connections)),
            static_cast<std::size_t>(std::max(0, opts.local_reserved_connections)),
            static_cast<std::size_t>(std::max(0, opts.connections_per_address)))) {
    ctx.shell = shell;
    ctx.state = state;
    ctx.pool = pool;
  }

  void add_socket(std::weak_ptr<WsHandle> socket, std::optional<std::string> key) {
    std::lock_guard lock(ws_mu);
    std::erase_if(sockets, [](const WsEntry& e) { return e.socket.expired(); });
    sockets.push_back(WsEntry{std::move(socket), std::move(key)});
  }

  // Closes the sockets of sessions that `ended` names (remote ones only).
  template <class Pred>
  void close_sockets(Pred ended) {
    // Sockets are gathered under `ws_mu` and shut after it is released, because shut() goes on to
    // take `life_mu`; holding one lock while waiting for the other is avoided this way.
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

  void schedule_sweep() {
    // A quarter of the idle time, between 1 and 30 seconds: an idle time of 60 s is swept every 15
    // s, one of an hour every 30 s.
    const auto period =
        std::clamp<Clock::duration>(opts.session_idle / 4, std::chrono::seconds(1), std::chrono::seconds(30));
    sweep->expires_after(period);
    sweep->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      // An event socket sends no requests after its upgrade, so its session's end has to be looked
      // for here.
      self->close_sockets([&](const std::string& key) { return !self->sessions.alive(key, now); });
      self->schedule_sweep();
    });
  }

  std::string csp(std::string_view host) const {
    const std::string ws = (identity.tls ? "wss://" : "ws://") + std::string(host);
    return entry_page_policy(index_script_sources, "'self'", ws);
  }

  // Posts `fn` to an executor of this server's I/O unless the server has stopped.
  template <class Executor, class F>
  void post(const Executor& executor, F&& fn) {
    // The lock is held across the post. shut_down() sets `stopped` under the same lock before it
    // destroys the I/O context, so the context cannot go between the check and the post.
    std::lock_guard lock(life_mu);
    if (!stopped) net::post(executor, std::forward<F>(fn));
  }

  // Keeps `deliver` until the call's answer comes; the reply holds only the call's number.
  std::function<void(desktop::Answer)> hold_reply(std::function<void(desktop::Answer)> deliver) {
    // The returned function holds a weak pointer and a number, while `deliver`, which holds the
    // connection, stays in `pending`. A command that outlives the server therefore keeps no
    // connection alive, and its late answer finds nothing to do.
    std::uint64_t id = 0;
    {
      std::lock_guard lock(life_mu);
      if (stopped) return [](desktop::Answer) {};
      id = next_call++;
      pending.emplace(id, std::move(deliver));
    }
    return [weak = weak_from_this(), id](desktop::Answer a) {
      if (auto self = weak.lock()) self->answer_call(id, std::move(a));
    };
  }

  // The entry is taken out as it is used, so a second answer to the same call is ignored.
  // `deliver` runs with `life_mu` held and must not come back to post() or hold_reply(), which
  // lock it again; the functions given to hold_reply() here use net::post directly.
  void answer_call(std::uint64_t id, desktop::Answer a) {
    // Declared outside the lock's scope, so that a connection it is the last to hold is destroyed
    // after the lock is released.
    std::function<void(desktop::Answer)> deliver;
    {
      std::lock_guard lock(life_mu);
      const auto it = pending.find(id);
      if (it == pending.end()) return;
      deliver = std::move(it->second);
      pending.erase(it);
      // Under the lock: shut_down() cannot destroy the I/O context while this posts to it.
      if (!stopped) deliver(std::move(a));
    }
  }

  // After the I/O threads ended: drops the answers still to come, ends the serial threads and
  // destroys the I/O context with every handler, session and socket it still holds.
  void shut_down() {
    // Order matters. `stopped` first turns later posts and answers away, then the worker threads
    // end, as their jobs may hold connections. The waiting replies, the timer and the acceptor go
    // before the I/O context they belong to, and the context goes last, with the handlers still
    // queued in it.
    std::unordered_map<std::uint64_t, std::function<void(desktop::Answer)>> dropped;
    {
      std::lock_guard lock(life_mu);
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
    sweep.reset();
    acceptor.reset();
    ioc.reset();
  }
};

bool peer_is_local(const tcp::endpoint& ep, bool strict) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (strict) {
    if (addr.is_v4()) return addr.to_v4() == net::ip::address_v4::loopback();
    return addr.to_v6() == net::ip::address_v6::loopback();
  }
  return addr.is_loopback();
}

// A reverse proxy on this machine connects from a loopback address though its client may be
// elsewhere. These fields give it away, and on_header() then does not treat the request as local.
bool has_forwarding_header(const Request& req) {
  for (const auto& f : req) {
    const std::string name = ascii_lowercase(f.name_string());
    if (name == "forwarded" || name == "via" || name == "x-real-ip" || name.rfind("x-forwarded-", 0) == 0)
      return true;
  }
  return false;
}

// Walks the Cookie fields, split at semicolons, and takes the first cookie of the right name:
// `a=1; lexaro_session=T` gives `T`. No such cookie and an empty one both give an empty token.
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

// Parameters, case and blanks around the type are ignored: `Application/JSON; charset=utf-8`
// matches `application/json`. `type` has to be lower-case, and an empty value matches nothing.
bool is_content_type(std::string_view value, std::string_view type) {
  const std::string v = ascii_lowercase(value.substr(0, value.find(';')));
  const auto b = v.find_first_not_of(" \t");
  const auto e = v.find_last_not_of(" \t");
  return b != std::string::npos && v.substr(b, e - b + 1) == type;
}

bool is_json_content_type(std::string_view value) { return is_content_type(value, "application/json"); }

template <class Stream>
constexpr bool is_tls_stream = !std::is_same_v<Stream, beast::tcp_stream>;

// One page's event channel. The shell wakes it from any thread, the wake is posted to the socket's
// executor, and pump() there moves events from the listener's queue to the wire one message at a
// time. What the page sends is read and thrown away. Pending handlers keep the session alive;
// after a failed read or write that chain stops, and the session ends with the last handler.
template <class Stream>
class WsSession : public WsHandle, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<Core> core, Stream&& stream, SlotHold slot,
            std::optional<std::string> session_key)
      : core_(std::move(core)),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        slot_(std::move(slot)),
        session_key_(std::move(session_key)) {}

  ~WsSession() override {
    if (listener_) core_->shell->remove_listener(listener_.get());
  }

  void start(Request req) {
    // The WebSocket layer brings its own time-outs from here on; the lower stream's deadline,
    // still set by the HTTP session, would cut the connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(4096);
    if constexpr (is_tls_stream<Stream>)
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::strict_transport_security, hsts_value);
      }));
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->on_accept();
    });
  }

  void shut() override {
    core_->post(executor_, [self = this->shared_from_this()] { self->close(); });
  }

 private:
  void on_accept() {
    listener_ = std::make_shared<EventListener>();
    // Weak on purpose: the session owns the listener, so a strong pointer inside `wake` would make
    // a circle that keeps both alive until drop() breaks it.
    std::weak_ptr<WsSession> weak = this->shared_from_this();
    // Events come from any thread, also while the server stops: they go through the core's guard.
    listener_->wake = [weak, core = std::weak_ptr<Core>(core_), executor = executor_] {
      if (auto c = core.lock())
        c->post(executor, [weak] {
          if (auto self = weak.lock()) self->pump();
        });
    };
    // `wake` is set before the listener becomes known, as an event may come from another thread
    // straight away.
    core_->shell->add_listener(listener_);
    core_->add_socket(this->weak_from_this(), session_key_);
    read();
    pump();
  }

  void read() {
    // A read has to be pending for Beast to answer pings and closes and to notice that the page
    // has gone.
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  // Writes waiting events one at a time; a socket that falls behind leaves them in its queue, where
  // old audio blocks are dropped.
  void pump() {
    // Beast allows one write at a time. `writing_` turns away wakes that come during a write; its
    // completion calls pump() again, so their events are still picked up.
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      // New events are taken once the last batch is sent, so a backlog builds up in the listener's
      // queue and not here.
      auto events = listener_->queue.take_all();
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    if (pending_.empty()) return;
    writing_ = true;
    // A member, because the buffer has to stay until the write completes.
    out_ = event_message(pending_.front());
    pending_.pop_front();
    ws_.text(true);
    ws_.async_write(net::buffer(out_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->drop();
      self->pump();
    });
  }

  void drop() {
    // Set before the listener goes, as pump() reads `listener_` unless this flag is up.
    closed_ = true;
    if (listener_) {
      core_->shell->remove_listener(listener_.get());
      listener_.reset();
    }
  }

  void close() {
    if (closed_) return;
    drop();
    ws_.async_close(websocket::close_code::policy_error,
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  std::shared_ptr<Core> core_;
  websocket::stream<Stream> ws_;
  // Copied once: other threads post here while the socket is in use.
  typename websocket::stream<Stream>::executor_type executor_;
  SlotHold slot_;
  std::optional<std::string> session_key_;
  std::shared_ptr<EventListener> listener_;
  beast::flat_buffer in_;
  std::deque<desktop::QueuedEvent> pending_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
};

// One connection's life as HTTP. read_header() waits for a head, on_header() decides who is asking
// and whether the body may come, handle() picks the route, and send() writes the answer and
// returns to read_header(). One request is dealt with at a time, so `caller_`, `host_` and
// `version_` describe the request being answered. Its handlers run on the connection's strand;
// work done on other threads comes back through post_back() or hold_reply(). Uploads leave this
// path in on_header() and rejoin it with their answer.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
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

 private:
  using Self = HttpSession<Stream>;

  // The deadline covers the whole head, so a head sent a byte at a time cannot stretch it.
  void read_header(std::chrono::milliseconds patient_timeout) {
    // A Beast parser serves one message. `buffer_` is kept, because it may already hold the start
    // of the next request.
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
    // The client closed, the time ran out or the head could not be parsed: no answer is sent and
    // the connection just ends.
    if (ec) return shutdown();
    const Request& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    host_ = std::string(req[http::field::host]);
    const std::string_view path = path_of(req.target());
    const bool is_invoke = path == "/api/invoke";

    // Looking a field up gives the first of that name; a second Host could contradict the one
    // checked below.
    if (req.count(http::field::host) > 1)
      return send_error(http::status::bad_request, is_invoke ? "ok" : "", "more than one Host header", true);
    // Stops a page whose host name was made to resolve to this machine: its browser still sends
    // that name here.
    if (!host_allowed(host_, core_->identity))
      return send_error(http::status::forbidden, "", "this server does not answer to that host name", true);

    // Worked out afresh for each request, as the cookie and the headers can change on a kept
    // connection.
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
    // The checks run on the head alone, so a refused request costs no reading of its body. The
    // refusals here close the connection, as the unread body would otherwise be taken for the next
    // request.
    if (req.method() == http::verb::post) {
      // A logout carries no body, and the front end sends it without a content type; its Origin
      // is still checked.
      const bool bare_logout = path == "/api/logout" && req[http::field::content_type].empty() &&
                               parser_->content_length().value_or(0) == 0 && !parser_->chunked();
      // Raw bytes for an upload: a page of another origin cannot send that type without asking first.
      if (is_upload && !is_content_type(req[http::field::content_type], "application/octet-stream"))
        return send_error(http::status::forbidden, env_key,
                          "uploads must have the content type application/octet-stream", true);
      // A plain HTML form cannot send this type, and a script of another origin has to ask with a
      // preflight first.
      if (!is_upload && !bare_logout && !is_json_content_type(req[http::field::content_type]))
        return send_error(http::status::forbidden, env_key,
                          "requests must have the content type application/json", true);
      if (!origin_matches(req[http::field::origin], host_, core_->identity))
        return send_error(http::status::forbidden, env_key, "cross-origin requests are refused", true);
      // A stolen session must not be able to lock everyone out.
      if (path == "/api/password" && !caller_.local)
        return send_error(http::status::forbidden, env_key,
                          "The password can only be changed on this machine.", true);
      // Before the body is read, so that callers without a session cannot make the server take in
      // 64 MiB.
      if ((is_invoke || is_upload) && !caller_.authorized())
        return send_error(http::status::unauthorized, env_key, "login required", true);
      // Leaves with `linger_` still set, for the refusals further on.
      if (is_upload) return begin_upload();
      const std::uint64_t limit = is_invoke ? invoke_body_limit : small_body_limit;
      // A stated length is refused at once. A chunked body has none, so the parser counts it
      // against the limit set below and fails with `body_limit` while reading.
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
    // With a rate of 10000 bytes a second, a body of 1000000 bytes gets 100 s on top of the
    // request time. Without a stated length the route's limit is used as the length.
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
      return me(method == http::verb::head);
    }
    if (path == "/api/login" || path == "/api/logout" || path == "/api/password") {
      if (method != http::verb::post)
        return send_error(http::status::method_not_allowed, "", "use POST", false);
      if (path == "/api/login") return login(req.body());
      if (path == "/api/logout") return logout();
      return set_password(req.body());
    }
    if (path == "/api/asset") {
      if (method != http::verb::get && method != http::verb::head)
        return send_error(http::status::method_not_allowed, "", "use GET", false);
      return asset(req, method == http::verb::head);
    }
    if (path == "/api/events")
      return send_error(http::status::bad_request, "", "a WebSocket upgrade is expected", false);
    if (path == "/api/upload") return send_error(http::status::method_not_allowed, "ok", "use POST", false);
    if (path.rfind("/api/", 0) == 0) return send_error(http::status::not_found, "", "not found", false);
    if (method != http::verb::get && method != http::verb::head)
      return send_error(http::status::method_not_allowed, "", "use GET", false);
    return static_file(path, method == http::verb::head);
  }

  // ---- responses

  template <class Body>
  void send(http::response<Body>&& res, bool close = false) {
    // On the heap with its serializer, since the writes go on after this function returns. The
    // serializer refers to the message, so the handlers in write_some() hold both.
    auto msg = std::make_shared<http::response<Body>>(std::move(res));
    msg->version(version_);
    msg->keep_alive(keep_alive_ && !close);
    msg->set("X-Content-Type-Options", "nosniff");
    // A route's own value wins: static_file() lets manual pages be framed and sets its own
    // caching.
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
                             // The next request is read from here, after the whole answer is out,
                             // so answers cannot overtake each other.
                             self->read_header(keep_alive_timeout);
                           });
  }

  http::response<http::string_body> json_response(http::status status, std::string body) {
    http::response<http::string_body> res{status, version_};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void send_error(http::status status, std::string_view env_key, std::string_view text, bool close) {
    send(json_response(status, error_body(env_key, text)), close);
  }

  // Runs `fn` on this connection's strand from any thread.
  template <class F>
  void post_back(F&& fn) {
    core_->post(executor_, std::forward<F>(fn));
  }

  std::string cookie(std::string_view value, bool expire) const {
    // Gives, over plain HTTP, `lexaro_session=T; Path=/; HttpOnly; SameSite=Strict`. Script cannot
    // read it, and browsers leave it out of requests that other sites start. Expiring keeps the
    // name and path, by which the browser finds the cookie to delete.
    std::string c =
        std::string(cookie_name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
    if (core_->identity.tls) c += "; Secure";
    if (expire) c += "; Max-Age=0";
    return c;
  }

  // ---- routes

  void me(bool head) {
    const bool has = core_->passwords.has_password();
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("loginRequired").boolean(has);
    w.key("authed").boolean(caller_.authorized());
    w.key("local").boolean(caller_.local);
    w.key("needsPassword").boolean(!has);
    w.end_object();
    auto res = json_response(http::status::ok, std::move(body));
    if (head) res.body().clear();
    send(std::move(res));
  }

  static std::optional<std::string> password_field(const std::string& body) {
    Result<json::Value> v = json::parse(body);
    // An empty password is a valid result of this function; set_password() takes it as a removal,
    // and login() has it checked like others.
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("password");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
  }

  void login(const std::string& body) {
    std::optional<std::string> password = password_field(body);
    if (!password)
      return send_error(http::status::bad_request, "",
                        "the body must be a JSON object with a text `password`", false);
    if (!core_->passwords.has_password())
      return send_error(
          http::status::forbidden, "",
          "Network access is refused until a password is set on the machine running the service", false);
    const auto now = Clock::now();
    // One host usually holds a whole IPv6 /64: it counts as one address.
    const std::string group = connection_group(caller_.address);
    // A value here is the time still to wait. Without one the attempt is open, and it must be
    // closed by finish() in login_done() or by abandon() below.
    if (auto wait = core_->backoff.try_begin(group, now)) {
      const auto secs = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
      auto res = json_response(
          http::status::too_many_requests,
          error_body("", "Too many failed logins: try again in " + std::to_string(secs) + " s"));
      res.set(http::field::retry_after, std::to_string(secs));
      return send(std::move(res));
    }
    // Runs off the socket threads. It holds the connection, wipes its copy of the password after
    // the check and posts the result back to the strand, where login_done() answers.
    auto check = [self = this->shared_from_this(), password = std::move(*password)]() mutable {
      const bool ok = self->core_->passwords.verify(password);
      sodium_memzero(password.data(), password.size());
      self->post_back([self, ok] { self->login_done(ok); });
      return ok;
    };
    if (caller_.local) return core_->logins.post_local([check = std::move(check)]() mutable { check(); });
    if (!core_->logins.post_remote(group, caller_.session_key.has_value(), std::move(check))) {
      // login_done() will not run for this attempt, so it is given back here.
      core_->backoff.abandon(group);
      auto res = json_response(http::status::too_many_requests,
                               error_body("", "The server is busy checking other logins: try again in 1 s"));
      res.set(http::field::retry_after, "1");
      return send(std::move(res));
    }
  }

  void login_done(bool ok) {
    const auto now = Clock::now();
    core_->backoff.finish(connection_group(caller_.address), ok, now);
    if (!ok) {
      log::warn(log_target, "failed login from " + caller_.address);
      return send_error(http::status::unauthorized, "", "Wrong password", false);
    }
    const std::string token = core_->sessions.create(now);
    auto res = json_response(http::status::ok, "{\"ok\":true}");
    res.set(http::field::set_cookie, cookie(token, false));
    send(std::move(res));
  }

  void logout() {
    if (!caller_.token.empty()) {
      core_->sessions.remove(caller_.token);
      const std::string key = session_key(caller_.token);
      core_->close_sockets([&](const std::string& k) { return k == key; });
    }
    auto res = json_response(http::status::ok, "{\"ok\":true}");
    res.set(http::field::set_cookie, cookie("", true));
    send(std::move(res));
  }

  void set_password(const std::string& body) {
    std::optional<std::string> password = password_field(body);
    if (!password)
      return send_error(http::status::bad_request, "",
                        "the body must be a JSON object with a text `password`", false);
    if (!password->empty()) {
      if (std::string rule = password_rule_error(*password); !rule.empty())
        return send_error(http::status::bad_request, "", rule, false);
    }
    core_->logins.post_local([self = this->shared_from_this(), password = std::move(*password)]() mutable {
      Status s = self->core_->passwords.set(password);
      sodium_memzero(password.data(), password.size());
      // Sessions end before the sockets close, so a page that reconnects at once finds its cookie
      // refused. If storing failed, nothing is ended.
      if (s) {
        // A new password (or none) ends every session and every socket they opened.
        self->core_->sessions.clear();
        self->core_->close_sockets([](const std::string&) { return true; });
        self->core_->logins.forget_logins();
      }
      self->post_back([self, s = std::move(s)] {
        if (!s) return self->send_error(http::status::internal_server_error, "", s.error(), false);
        auto res = self->json_response(http::status::ok, "{\"ok\":true}");
        if (!self->caller_.token.empty()) res.set(http::field::set_cookie, self->cookie("", true));
        self->send(std::move(res));
      });
    });
  }

  void invoke(Request req) {
    Result<json::Value> parsed = json::parse(req.body());
    if (!parsed)
      return send_error(http::status::bad_request, "ok", "malformed request body: " + parsed.error(), false);
    json::Value& v = *parsed;
    if (!v.is_object())
      return send_error(http::status::bad_request, "ok", "the request body must be a JSON object", false);
    auto cmd_it = v.find("cmd");
    if (cmd_it == v.end() || !cmd_it->is_string())
      return send_error(http::status::bad_request, "ok", "the request needs a text `cmd`", false);
    desktop::Call call;
    call.name = cmd_it->get<std::string>();
    call.args = json::Value::object();
    if (auto it = v.find("args"); it != v.end()) call.args = std::move(*it);
    // HTTP/1.0 has no chunks: its callers get the answer whole.
    call.takes_pieces = version_ >= 11;
    dispatch(std::move(call), !caller_.local);
  }

  // Runs a command as the page would call it and answers it on this connection.
  void dispatch(desktop::Call call, bool remote) {
    // net::post and not post_back(): answer_call() runs this with `life_mu` held, and post_back()
    // would lock it a second time.
    call.reply = core_->hold_reply([self = this->shared_from_this()](desktop::Answer a) {
      net::post(self->executor_, [self, a = std::move(a)]() mutable { self->answer(std::move(a)); });
    });
    desktop::Route route;
    route.server = true;
    route.remote = remote;
    route.roots = core_->opts.remote_roots;
    route.serial = [core = core_.get()](std::function<void()> work) { core->serial.post(std::move(work)); };
    // No socket operation is pending while the command runs, so the stream's deadline, which acts
    // on those, does not cut off a slow one.
    desktop::route_call(core_->ctx, std::move(call), route);
  }

  // POST /api/upload?name=NAME: the body is the file. It is written as it arrives into the uploads
  // folder and then imported as import_files imports a path, with that command's answer.
  void begin_upload() {
    // Points into the parser, so the name and the Expect field are read before `parser_` is reset
    // below. The refusals up to there happen before a byte of the file is stored.
    const Request& req = parser_->get();
    const std::uint64_t max = core_->opts.max_upload;
    // The length decides the size check, the space check and the deadline, and tells where the
    // body ends, so chunked uploads are not taken.
    if (!parser_->content_length() || parser_->chunked())
      return send_error(http::status::length_required, "ok", "an upload needs a Content-Length", true);
    const std::uint64_t length = *parser_->content_length();
    if (length > max) {
      std::string body;
      json::Writer w(body);
      w.begin_object();
      w.key("ok").boolean(false);
      w.key("error").string("too large: the server takes files of at most " + std::to_string(max) + " bytes");
      w.key("maxBytes").uint64(max);
      w.end_object();
      return send(json_response(http::status::payload_too_large, std::move(body)), true);
    }
    const std::optional<std::string> name = query_param(query_of(req.target()), "name");
    if (!name || name->empty())
      return send_error(http::status::bad_request, "ok", "the address needs the file's `name`", true);
    if (core_->ctx.state == nullptr || !core_->ctx.state->library)
      return send_error(http::status::internal_server_error, "ok", "the library is not set up", true);
    const std::filesystem::path folder = core_->ctx.state->library->folders().uploads;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return send_error(http::status::internal_server_error, "ok",
                        "uploads folder " + path_text(folder) + ": " + os_error_text(ec), true);
    struct statvfs vfs {};
    // When the figures cannot be had, the upload goes ahead and a full disk shows up as a failed
    // write.
    if (::statvfs(folder.c_str(), &vfs) == 0) {
      const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      // The first comparison keeps the subtraction from wrapping. With 20 MiB free and 16 MiB
      // reserved, 4 MiB remain, so an upload of 5 MiB is refused.
      if (free_bytes < upload_disk_reserve || free_bytes - upload_disk_reserve < length)
        return send_error(
            http::status::insufficient_storage, "ok",
            "not enough space: the upload needs " + std::to_string(length) + " bytes, " +
                std::to_string(free_bytes > upload_disk_reserve ? free_bytes - upload_disk_reserve : 0) +
                " are free",
            true);
    }
    Result<UploadFile> file = UploadFile::create(folder);
    if (!file) return send_error(http::status::internal_server_error, "ok", file.error(), true);
    upload_name_ = safe_upload_name(*name);
    const bool expects_continue = ascii_iequals(req[http::field::expect], "100-continue");
    // From here the body is read from the stream directly, not through the parser; `req` is no
    // longer valid.
    parser_.reset();
    upload_ = std::move(*file);
    upload_left_ = length;
    // A small file gets a buffer of its own size, a larger one 1 MiB. A length of 0 needs none:
    // read_upload_piece() finishes at once.
    upload_chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, upload_chunk_bytes)));
    // Bytes of the body that came with the head.
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), upload_left_));
    if (early > 0) {
      // Capped above by the body's length, so anything beyond it stays in `buffer_` for the next
      // request.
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
    // Set once for the whole body and not renewed for each piece, so trickling bytes does not win
    // more time.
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
    if (err == ENOSPC || err == EDQUOT)
      return send_error(http::status::insufficient_storage, "ok", "not enough space: " + os_error_text(err),
                        true);
    send_error(http::status::internal_server_error, "ok", "upload: " + os_error_text(err), true);
  }

  void upload_received() {
    // The body is in, so nothing is left to drain and the connection can be kept.
    linger_ = false;
    upload_chunk_ = {};
    // Shared so that the lambda below can be copied, which a plain UploadFile would prevent. If
    // keep() fails, the end of the last owner removes the temporary file.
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
    // Without a pool the sync happens right here, on the I/O thread; the answer takes the same way
    // back.
    if (core_->ctx.pool != nullptr)
      core_->ctx.pool->post_long(std::move(work));
    else
      work();
  }

  void import_upload(desktop::Answer kept) {
    // `value_json` carries the stored path here, or `error` the reason there is none.
    if (!kept.ok) return send_error(http::status::internal_server_error, "ok", kept.error, false);
    desktop::Call call;
    call.name = "import_files";
    call.args = json::Value::object();
    call.args["paths"] = json::Value::array({kept.value_json});
    // The page tells its own upload's entry from those other clients added meanwhile.
    call.args["withAdded"] = true;
    // The server chose the path: it needs no confining.
    dispatch(std::move(call), false);
  }

  void answer(desktop::Answer a) {
    if (!a.ok) return send(json_response(http::status::ok, error_body("ok", a.error)));
    if (a.pieces && version_ >= 11) {
      http::response<PiecesBody> res{http::status::ok, version_};
      res.set(http::field::content_type, "application/json");
      std::shared_ptr<desktop::AnswerPieces> pieces = std::move(a.pieces);
      try {
        pieces = std::make_shared<PiecesAhead>(pieces);
      } catch (const std::system_error&) {
        // Without a thread for it the pieces are written here, in turn with the socket's writes.
      }
      res.body().pieces = std::move(pieces);
      res.chunked(true);
      return send(std::move(res));
    }
    if (a.pieces) a.value_json = desktop::join_pieces(*a.pieces);
    http::response<InvokeOkBody> res{http::status::ok, version_};
    res.set(http::field::content_type, "application/json");
    res.body().json = a.value_json.empty() ? std::string("null") : std::move(a.value_json);
    res.prepare_payload();
    send(std::move(res));
  }

  void asset(const Request& req, bool head) {
    if (!caller_.authorized()) return send_error(http::status::unauthorized, "", "login required", false);
    const std::optional<std::string> path = query_param(query_of(req.target()), "path");
    if (!path || path->empty())
      return send_error(http::status::bad_request, "", "the address needs a `path`", false);
    const std::string_view range_header = req[http::field::range];
    desktop::GrantedFile file = desktop::open_granted(
        core_->shell->assets(), *path,
        range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header));
    // One answer covers a missing file and one not granted, so it does not tell which files exist.
    if (file.outcome == desktop::GrantedFile::Outcome::refused)
      return send_error(http::status::forbidden, "", "not found or not granted", false);
    if (file.outcome == desktop::GrantedFile::Outcome::unsatisfiable) {
      auto res = json_response(http::status::range_not_satisfiable, error_body("", "range not satisfiable"));
      res.set(http::field::content_range, "bytes */" + std::to_string(file.size));
      return send(std::move(res));
    }
    const auto& range = file.range;
    const auto status = range ? http::status::partial_content : http::status::ok;
    // Shared by HEAD and GET, whose messages have different body types. Range ends are inclusive:
    // the first 100 of 1000 bytes are `bytes 0-99/1000`.
    auto headers = [&](auto& res) {
      res.set(http::field::content_type, file.content_type);
      res.set(http::field::accept_ranges, "bytes");
      // A granted file is shown, never run as a page of this origin.
      res.set("Content-Security-Policy", "default-src 'none'; sandbox");
      if (range)
        res.set(http::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" +
                                                std::to_string(file.size));
    };
    if (head) {
      http::response<http::empty_body> res{status, version_};
      headers(res);
      res.content_length(file.length);
      return send(std::move(res));
    }
    http::response<RangeBody> res{status, version_};
    headers(res);
    beast::error_code ec;
    // release() hands the descriptor to RangeFile, which closes it when the message goes. `file`
    // still has its other values, but no descriptor.
    res.body().reset(RangeFile(file.fd.release(), file.first, file.length), ec);
    res.prepare_payload();
    send(std::move(res));
  }

  void static_file(std::string_view path, bool head) {
    const std::string file = path == "/" ? "/index.html" : std::string(path);
    std::string body;
    // The entry page comes from the core, where start() put a script into it, and not from the
    // embedded copy.
    bool index = file == "/index.html";
    if (index) {
      body = core_->index_page;
    } else if (auto bytes = desktop::embedded_file(file)) {
      body.assign(bytes->data(), bytes->size());
    } else {
      return send_error(http::status::not_found, "", "not found", false);
    }
    http::response<http::string_body> res{http::status::ok, version_};
    res.set(http::field::content_type,
            index ? std::string_view("text/html; charset=utf-8") : desktop::content_type_for(file));
    res.set(http::field::cache_control, "no-cache");
    if (index) res.set("Content-Security-Policy", core_->csp(host_));
    if (is_manual_page(file)) {
      // The manual viewer shows these pages in a frame of the entry page.
      res.set(http::field::x_frame_options, "SAMEORIGIN");
      res.set("Content-Security-Policy", manual_page_policy);
    }
    res.body() = std::move(body);
    res.prepare_payload();
    if (head) res.body().clear();
    send(std::move(res));
  }

  void upgrade(Request req) {
    if (path_of(req.target()) != "/api/events")
      return send_error(http::status::not_found, "", "not found", true);
    // Browsers let a page of any site open a WebSocket without a preflight, so the origin has to
    // be checked here.
    if (!origin_matches(req[http::field::origin], host_, core_->identity))
      return send_error(http::status::forbidden, "", "cross-origin WebSocket refused", true);
    if (!caller_.authorized()) return send_error(http::status::unauthorized, "", "login required", true);
    // `stream_` is moved from just below, so shutdown() must leave it alone.
    handed_over_ = true;
    // A local page keeps no key even with a session, so a logout or a new password does not close
    // it.
    std::optional<std::string> key = caller_.local ? std::nullopt : caller_.session_key;
    // The slot is shared, not taken again: the connection stays counted until the socket ends.
    auto ws = std::make_shared<WsSession<Stream>>(core_, std::move(stream_), slot_, std::move(key));
    ws->start(std::move(req));
  }

  void shutdown() {
    if (handed_over_) return;
    if (linger_) return linger();
    beast::error_code ec;
    if constexpr (is_tls_stream<Stream>) {
      // The client may not answer the closing handshake, so the wait for it is bounded. The socket
      // is closed whatever the result.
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
    // Cleared so that drain()'s call of shutdown() closes the connection and does not come back
    // here.
    linger_ = false;
    beast::error_code ec;
    if constexpr (!is_tls_stream<Stream>) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // One deadline for the whole drain: each read uses up what is left of the 5 seconds.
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

void accept_next(const std::shared_ptr<Core>& core) {
  // Each connection gets a strand of its own, so its handlers do not run at the same time although
  // several threads may serve the I/O context.
  core->acceptor->async_accept(net::make_strand(*core->ioc), [core](beast::error_code ec,
                                                                    tcp::socket socket) {
    // The acceptor was closed or cancelled; other errors pass over this one connection and go on
    // accepting.
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Small answers and the last pieces of large ones go out at once, not after the client's
      // delayed acknowledgement of the piece before.
      beast::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      beast::error_code peer_ec;
      // Fails when the client has already gone; the socket is then closed without a slot being
      // taken.
      tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      const bool local = !peer_ec && peer_is_local(peer, core->opts.strict_local);
      const std::string group = peer_ec ? std::string() : connection_group(peer.address().to_string());
      // Once a slot is taken, a ConnectionSlot must be made for it, as its destructor is what
      // gives the slot back.
      if (peer_ec || !core->limits->try_take(group, local)) {
        socket.close(peer_ec);
      } else if (core->tls) {
        auto slot = std::make_shared<ConnectionSlot>(core->limits, group, local);
        auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *core->tls);
        // A client that opens a connection and stays silent gives its slot back after this time.
        beast::get_lowest_layer(*stream).expires_after(tls_handshake_timeout);
        stream->async_handshake(ssl::stream_base::server,
                                [core, stream, peer, slot, local](beast::error_code hs_ec) {
                                  // Returning frees the handler, and with it the stream and the
                                  // slot.
                                  if (hs_ec) return;
                                  std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                                      core, std::move(*stream), peer, slot, local)
                                      ->start();
                                });
      } else {
        auto slot = std::make_shared<ConnectionSlot>(core->limits, group, local);
        std::make_shared<HttpSession<beast::tcp_stream>>(core, beast::tcp_stream(std::move(socket)), peer,
                                                         std::move(slot), local)
            ->start();
      }
    }
    accept_next(core);
  });
}

class ServerImpl : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ServerImpl() override { stop(); }

  std::uint16_t port() const override { return port_; }
  std::string url() const override {
    std::string host = core_->opts.host;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(core_->identity.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) +
           "/";
  }
  void stop() override {
    if (stopped_.exchange(true)) return;
    // Threads are joined before shut_down(), which destroys what they run on. Calling this from an
    // I/O thread would make that thread wait for itself.
    core_->ioc->stop();
    for (auto& t : core_->threads)
      if (t.joinable()) t.join();
    core_->shut_down();
  }

  // Each set-up step runs if the one before went well, so `ec` keeps the first error and the
  // message tells it. The reuse option has to be set before bind() to matter.
  Status run(int threads) {
    beast::error_code ec;
    const auto address = net::ip::make_address(core_->opts.host, ec);
    if (ec) return fail("--listen: " + core_->opts.host + " is not an IP address");
    const tcp::endpoint endpoint(address, core_->opts.port);
    core_->acceptor->open(endpoint.protocol(), ec);
    if (!ec) core_->acceptor->set_option(net::socket_base::reuse_address(true), ec);
    // Lets `::` take IPv4 clients too, which then appear as mapped addresses; peer_is_local()
    // undoes that.
    if (!ec && address.is_v6()) core_->acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) core_->acceptor->bind(endpoint, ec);
    if (!ec) core_->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("listen on " + core_->opts.host + ":" + std::to_string(core_->opts.port) + ": " +
                  ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // Asked of the system, as port 0 lets it choose.
    port_ = core_->acceptor->local_endpoint().port();
    // Set before any I/O thread runs, as the Host and Origin checks read it there without a lock.
    core_->identity.port = port_;
    // Queued before the threads start: the I/O context's run() returns at once when there is no
    // work.
    accept_next(core_);
    core_->schedule_sweep();
    for (int i = 0; i < std::max(1, threads); ++i)
      core_->threads.emplace_back([core = core_, i] {
        set_current_thread_name("server-io-" + std::to_string(i));
        core->ioc->run();
      });
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::string> check_listen_address(const ServerOptions& options, bool insecure_http) {
  beast::error_code ec;
  const auto address = net::ip::make_address(options.host, ec);
  if (ec) return fail("--listen: " + options.host + " is not an IP address");
  if (address.is_loopback()) return std::string();
  if (!options.tls_cert.empty() && !options.tls_key.empty()) return std::string();
  if (!insecure_http)
    return fail("refusing to listen on " + options.host +
                " without TLS: give --tls-cert and --tls-key, or --insecure-http to accept plain HTTP");
  return "warning: serving plain HTTP on " + options.host +
         ": the password and the session cookie cross the network unencrypted";
}

// Builds the server in the order the parts need each other: libsodium, core, password, TLS,
// uploads folder, entry page, and the listener last, so that the first request finds everything
// ready. A failure that returns on the way destroys what was built.
Result<std::unique_ptr<Server>> Server::start(ServerOptions options, std::shared_ptr<ServerShell> shell,
                                              desktop::AppState* state, desktop::TaskPool* pool) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const int threads = options.io_threads;
  auto core = std::make_shared<Core>(std::move(options), std::move(shell), state, pool);
  // Both files are needed; with one missing the server speaks plain HTTP.
  core->identity.tls = !core->opts.tls_cert.empty() && !core->opts.tls_key.empty();
  core->identity.names = core->opts.allowed_hosts;
  // A password file that cannot be loaded does not stop the start: callers on this machine need no
  // password.
  if (Status s = core->passwords.load(); !s)
    log::error(log_target, s.error() + ": network logins stay refused until a new password is set");

  if (core->identity.tls) {
    try {
      core->tls.emplace(ssl::context::tls_server);
      core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                             ssl::context::single_dh_use);
      core->tls->use_certificate_chain_file(core->opts.tls_cert);
      core->tls->use_private_key_file(core->opts.tls_key, ssl::context::pem);
    } catch (const std::exception& e) {
      return fail(std::string("TLS set-up failed: ") + e.what());
    }
  }

  if (state != nullptr && state->library) {
    // Granted like the recordings folder: every upload is played from there.
    const std::filesystem::path& uploads = state->library->folders().uploads;
    std::error_code ec;
    std::filesystem::create_directories(uploads, ec);
    remove_stale_uploads(uploads);
    static_cast<void>(core->shell->assets().allow_dir(uploads.native()));
  }

  const auto page = desktop::embedded_file("/index.html");
  // The first script of <head> selects the service transport.
  core->index_page =
      with_head_script(page ? *page : no_front_end_page, "window.__LEXARO_SHELL__ = \"service\";");
  // Taken from the finished page, so that the script just added is covered by the policy as well.
  core->index_script_sources = script_sources(core->index_page);

  auto server = std::make_unique<ServerImpl>(core);
  if (Status s = server->run(threads); !s) return std::move(s).take_error();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace lexaro::server
