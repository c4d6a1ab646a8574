#include "server/websocket_session.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop/events.h"

namespace lexaro::server {
namespace {

namespace websocket = beast::websocket;

std::string event_message(const desktop::QueuedEvent& e) {
  std::string out = "{\"event\":";
  json::append_string(out, e.name);
  out += ",\"payload\":";
  out += e.json_text.empty() ? "null" : e.json_text;
  out += '}';
  return out;
}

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

  // Writes waiting events one at a time; a socket that falls behind leaves them in its queue, where
  // old audio blocks are dropped.
  void pump() {
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      auto events = listener_->queue.take_all();
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    if (pending_.empty()) return;
    writing_ = true;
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
