#include "server/websocket_session.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/events.h"

namespace lexaro::server {
namespace {

namespace websocket = beast::websocket;

// How long a closing socket may take to let its close frame out before it is cut.
constexpr auto close_time = std::chrono::seconds(10);
// The largest frame of a message of several events.
constexpr std::size_t frame_bytes = 64 * 1024;

template <class Stream>
class WsSession : public WsHandle, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<Core> core, Stream&& stream, SlotHold slot,
            std::optional<std::string> session_key)
      : core_(std::move(core)),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        slot_(std::move(slot)),
        session_key_(std::move(session_key)),
        close_timer_(executor_) {}

  ~WsSession() override {
    if (listener_) core_->shell->remove_listener(listener_.get());
  }

  void start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(4096);
    // A message written whole is one frame: Beast's default splits it into frames of 4 KB, each its
    // own write.
    ws_.auto_fragment(false);
    ws_.text(true);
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
    core_->post(executor_,
                [self = this->shared_from_this()] { self->close(websocket::close_code::policy_error); });
  }

 private:
  void on_accept() {
    listener_ = std::make_shared<EventListener>();
    std::weak_ptr<WsSession> weak = this->shared_from_this();
    // Events come from any thread, also while the server stops: they go through the core's guard.
    listener_->wake = [weak, core = std::weak_ptr<Core>(core_), executor = executor_] {
      if (auto c = core.lock())
        c->post(executor, [weak] {
          if (auto self = weak.lock()) self->pump();
        });
    };
    core_->shell->add_listener(listener_);
    core_->add_socket(this->weak_from_this(), session_key_);
    read();
    pump();
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  // Writes what is waiting as one message: one event as its message, several as a JSON array of
  // their messages in order. A socket whose queue gave up is closed, also during a write.
  void pump() {
    if (closed_) return;
    if (listener_->queue.gave_up()) return close({websocket::close_code::policy_error, "too far behind"});
    if (writing_) return;
    taken_.clear();
    listener_->queue.take_all(taken_);
    if (taken_.empty()) return;
    writing_ = true;
    if (taken_.size() == 1) {
      ws_.async_write(
          net::buffer(*taken_.front().message),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->wrote(ec); });
      return;
    }
    at_ = 0;
    offset_ = 0;
    started_ = false;
    write_frame();
  }

  // The array's next frame, copied from the shared texts: a few large writes instead of one per
  // event, and no copy of the whole array per socket.
  void write_frame() {
    frame_.clear();
    while (frame_.size() < frame_bytes && at_ < taken_.size()) {
      const std::string& m = *taken_[at_].message;
      if (!started_) {
        frame_ += at_ == 0 ? '[' : ',';
        started_ = true;
      }
      // The separator may have filled the frame: then nothing of the event yet.
      const std::size_t n = std::min(m.size() - offset_, frame_bytes - frame_.size());
      frame_.append(m, offset_, n);
      offset_ += n;
      if (offset_ == m.size()) {
        ++at_;
        offset_ = 0;
        started_ = false;
      }
    }
    const bool last = at_ == taken_.size();
    if (last) frame_ += ']';
    ws_.async_write_some(last, net::buffer(frame_),
                         [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
                           if (ec || last || self->closed_) return self->wrote(ec);
                           self->write_frame();
                         });
  }

  void wrote(beast::error_code ec) {
    writing_ = false;
    taken_.clear();
    // A burst's buffers are not kept for the socket's life.
    if (taken_.capacity() > 4096) std::vector<desktop::SharedEvent>().swap(taken_);
    if (ec) return drop();
    pump();
  }

  void drop() {
    closed_ = true;
    if (listener_) {
      core_->shell->remove_listener(listener_.get());
      listener_.reset();
    }
  }

  // A peer that reads nothing never takes the close frame: its connection is cut after close_time.
  void close(const websocket::close_reason& reason) {
    if (closed_) return;
    drop();
    close_timer_.expires_after(close_time);
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
    ws_.async_close(reason,
                    [self = this->shared_from_this()](beast::error_code) { self->close_timer_.cancel(); });
  }

  std::shared_ptr<Core> core_;
  websocket::stream<Stream> ws_;
  // Copied once: other threads post here while the socket is in use.
  typename websocket::stream<Stream>::executor_type executor_;
  SlotHold slot_;
  std::optional<std::string> session_key_;
  std::shared_ptr<EventListener> listener_;
  beast::flat_buffer in_;
  // The events being written; for an array, the frame being written and where the next begins:
  // the event, the bytes of it already sent and whether its separator was.
  std::vector<desktop::SharedEvent> taken_;
  std::string frame_;
  std::size_t at_ = 0;
  std::size_t offset_ = 0;
  bool started_ = false;
  net::steady_timer close_timer_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

template <class Stream>
void start_websocket_session(std::shared_ptr<Core> core, Stream&& stream, SlotHold slot,
                             std::optional<std::string> session_key, Request req) {
  std::make_shared<WsSession<Stream>>(std::move(core), std::forward<Stream>(stream), std::move(slot),
                                      std::move(session_key))
      ->start(std::move(req));
}

template void start_websocket_session<PlainStream>(std::shared_ptr<Core>, PlainStream&&, SlotHold,
                                                   std::optional<std::string>, Request);
template void start_websocket_session<TlsStream>(std::shared_ptr<Core>, TlsStream&&, SlotHold,
                                                 std::optional<std::string>, Request);

}  // namespace lexaro::server
