#pragma once
// The network half of a running server, on Boost.Asio and Beast: the I/O threads, the acceptor,
// the TLS context and the connection slots. Only the listener and the two sessions include it
// (built with BOOST_BEAST_USE_STD_STRING_VIEW, see CMakeLists.txt).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/server_state.h"

namespace lexaro::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool is_tls_stream = !std::is_same_v<Stream, beast::tcp_stream>;

constexpr std::string_view hsts_value = "max-age=31536000";

// A taken connection slot, given back when the last connection object holding it ends.
class ConnectionSlot {
 public:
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

struct Core : ServerState {
  std::shared_ptr<ConnectionLimits> limits;
  std::optional<ssl::context> tls;
  // Destroyed by shut_down(), in reverse order, once the I/O threads have ended.
  std::optional<net::io_context> ioc{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<net::steady_timer> sweep{std::in_place, *ioc};
  std::vector<std::thread> threads;

  Core(ServerOptions o, std::shared_ptr<ServerShell> s, desktop::AppState* state, desktop::TaskPool* pool);

  // Closes the sockets of sessions that have expired, now and every while.
  void schedule_sweep();

  // Posts `fn` to an executor of this server's I/O unless the server has stopped.
  template <class Executor, class F>
  void post(const Executor& executor, F&& fn) {
    std::lock_guard lock(life_mu);
    if (!stopped) net::post(executor, std::forward<F>(fn));
  }

  // After the I/O threads ended: drops the answers still to come, ends the serial threads and
  // destroys the I/O context with every handler, session and socket it still holds.
  void shut_down();
};

// Whether a peer is this machine (with `strict`, only 127.0.0.1 and ::1).
bool peer_is_local(const tcp::endpoint& ep, bool strict);

}  // namespace lexaro::server
