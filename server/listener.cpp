// The listener: binds the address, accepts connections within their slots, makes the TLS handshake
// and hands each connection to an HTTP session; and Server (server.h), which runs it.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/thread_name.h"
#include "common/web_page.h"
#include "desktop/embedded.h"
#include "server/http_session.h"
#include "server/net.h"
#include "server/server.h"
#include "server/upload_file.h"

namespace lexaro::server {

// The base class takes over `o`, so the limits are read from `opts`, which is initialised first. A
// negative count becomes 0 instead of wrapping to a huge size_t; a total of 0 then refuses every
// connection.
Core::Core(ServerOptions o, std::shared_ptr<ServerShell> s, desktop::AppState* state, desktop::TaskPool* pool)
    : ServerState(std::move(o), std::move(s), state, pool),
      limits(std::make_shared<ConnectionLimits>(
          static_cast<std::size_t>(std::max(0, opts.max_connections)),
          static_cast<std::size_t>(std::max(0, opts.local_reserved_connections)),
          static_cast<std::size_t>(std::max(0, opts.connections_per_address)))) {}

// Each run arms the next, so run() calls this once. The wait is a quarter of the idle time, held
// between 1 and 30 seconds: an idle time of 60 s gives 15 s, one of 12 hours gives 30 s.
void Core::schedule_sweep() {
  const auto period =
      std::clamp<Clock::duration>(opts.session_idle / 4, std::chrono::seconds(1), std::chrono::seconds(30));
  sweep->expires_after(period);
  // The pending wait holds the Core, and the Core owns the io_context that holds the wait. The
  // accept handler makes the same cycle; shut_down() breaks both.
  sweep->async_wait([self = std::static_pointer_cast<Core>(shared_from_this())](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    self->close_sockets([&](const std::string& key) { return !self->sessions.alive(key, now); });
    self->schedule_sweep();
  });
}

void Core::shut_down() {
  stop_calls();
  // The timer and the acceptor refer to the io_context, so they go first. Destroying the context
  // also destroys the handlers left in it and their references to this Core; the caller must hold
  // one of its own meanwhile, as ServerImpl does.
  sweep.reset();
  acceptor.reset();
  ioc.reset();
}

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

namespace {

// A connection keeps its slot during the handshake, so a client that connects and stays silent
// gives it back after this time.
constexpr auto tls_handshake_timeout = std::chrono::seconds(10);
// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for certificates of either key type.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void accept_next(const std::shared_ptr<Core>& core) {
  // Each socket gets a strand of its own, so handlers run through its executor do not overlap
  // although several threads run the io_context.
  core->acceptor->async_accept(net::make_strand(*core->ioc), [core](beast::error_code ec,
                                                                    tcp::socket socket) {
    // Cancellation ends the chain of accepts; after any other error the next accept is still
    // started below.
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Small answers and the last pieces of large ones go out at once, not after the client's
      // delayed acknowledgement of the piece before.
      beast::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      beast::error_code peer_ec;
      tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      const bool local = !peer_ec && peer_is_local(peer, core->opts.strict_local);
      const std::string group = peer_ec ? std::string() : connection_group(peer.address().to_string());
      // An endpoint that can't be read, as when the client has already gone, is refused before a
      // slot is taken. Once try_take succeeds, the slot must reach a ConnectionSlot, whose
      // destructor gives it back.
      if (peer_ec || !core->limits->try_take(group, local)) {
        socket.close(peer_ec);
      } else if (core->tls) {
        auto slot = std::make_shared<ConnectionSlot>(core->limits, group, local);
        // The handshake outlives this handler, so its completion handler shares ownership of the
        // stream and the slot.
        auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *core->tls);
        beast::get_lowest_layer(*stream).expires_after(tls_handshake_timeout);
        stream->async_handshake(ssl::stream_base::server,
                                [core, stream, peer, slot, local](beast::error_code hs_ec) {
                                  // On failure or timeout, dropping the handler closes the socket
                                  // and returns the slot.
                                  if (hs_ec) return;
                                  start_http_session<TlsStream>(core, std::move(*stream), peer, slot, local);
                                });
      } else {
        auto slot = std::make_shared<ConnectionSlot>(core->limits, group, local);
        start_http_session<PlainStream>(core, beast::tcp_stream(std::move(socket)), peer, std::move(slot),
                                        local);
      }
    }
    // Reached for served and refused connections alike. The call only starts another asynchronous
    // accept, so the stack doesn't grow.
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
    // The destructor calls stop() again after an explicit call; only the first one acts. It joins
    // the I/O threads, so it must not run on one of them.
    if (stopped_.exchange(true)) return;
    core_->ioc->stop();
    for (auto& t : core_->threads)
      if (t.joinable()) t.join();
    // Only after the joins: a thread still inside run() would be using the context destroyed here.
    core_->shut_down();
  }

  Status run(int threads) {
    beast::error_code ec;
    const auto address = net::ip::make_address(core_->opts.host, ec);
    if (ec) return fail("--listen: " + core_->opts.host + " is not an IP address");
    const tcp::endpoint endpoint(address, core_->opts.port);
    core_->acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first error for the
    // message below.
    if (!ec) core_->acceptor->set_option(net::socket_base::reuse_address(true), ec);
    // Must precede bind. It lets a socket on "::" accept IPv4 clients too.
    if (!ec && address.is_v6()) core_->acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) core_->acceptor->bind(endpoint, ec);
    if (!ec) core_->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("listen on " + core_->opts.host + ":" + std::to_string(core_->opts.port) + ": " +
                  ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // With port 0 the system has picked the port by now. The identity needs the real one, since
    // host_allowed compares ports, and gets it before any I/O thread starts.
    port_ = core_->acceptor->local_endpoint().port();
    core_->identity.port = port_;
    // Started before the threads, because run() returns at once when the context has no work.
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

Result<std::unique_ptr<Server>> Server::start(ServerOptions options, std::shared_ptr<ServerShell> shell,
                                              desktop::AppState* state, desktop::TaskPool* pool) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  // Read now, because `options` is moved from on the next line.
  const int threads = options.io_threads;
  auto core = std::make_shared<Core>(std::move(options), std::move(shell), state, pool);
  core->identity.tls = !core->opts.tls_cert.empty() && !core->opts.tls_key.empty();
  core->identity.names = core->opts.allowed_hosts;
  // Not fatal: the failure is logged and the server still starts.
  if (Status s = core->passwords.load(); !s)
    log::error(log_target, s.error() + ": network logins stay refused until a new password is set");

  if (core->identity.tls) {
    try {
      core->tls.emplace(ssl::context::tls_server);
      core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                             ssl::context::single_dh_use);
      // TLS 1.2 offers only forward-secret AEAD suites; the TLS 1.3 ones all are.
      if (SSL_CTX_set_cipher_list(core->tls->native_handle(), tls12_ciphers) != 1)
        return fail("TLS set-up failed: no cipher suite is available");
      // The order of our list decides, not the client's.
      SSL_CTX_set_options(core->tls->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
      core->tls->use_certificate_chain_file(core->opts.tls_cert);
      // Loaded after the certificate, so that OpenSSL refuses a key that doesn't belong to it.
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
  // Computed from the finished page, so the script inserted above is covered as well.
  core->index_script_sources = script_sources(core->index_page);

  auto server = std::make_unique<ServerImpl>(core);
  // On failure the ServerImpl is destroyed on return, and its stop() takes the half-started Core
  // apart.
  if (Status s = server->run(threads); !s) return std::move(s).take_error();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace lexaro::server
