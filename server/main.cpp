// lexaro-server: the program's front end and commands for a web browser.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "common/log.h"
#include "common/text.h"
#include "core/config.h"
#include "core/config_lock.h"
#include "core/models.h"
#include "desktop/app_setup.h"
#include "desktop/dispatch_call.h"
#include "desktop/dispatch_pool.h"
#include "desktop/transcribe_queue.h"
#include "server/auth.h"
#include "server/server.h"
#include "transcribe/take_handover.h"

namespace {

using lexaro::server::ServerOptions;

// The defaults are written out as text, not taken from ServerOptions, so a changed default must be
// changed here too.
constexpr std::string_view usage_text =
    "usage: lexaro-server [options]\n"
    "  --listen HOST:PORT     address to serve on (default 127.0.0.1:8337; port 0 picks a free one)\n"
    "  --tls-cert FILE        PEM certificate chain: serve HTTPS and WSS (needs --tls-key)\n"
    "  --tls-key FILE         PEM private key of the certificate\n"
    "  --insecure-http        allow plain HTTP on an address other machines can reach\n"
    "  --allow-host NAME      accept this host name in requests (repeatable; IP addresses and\n"
    "                         localhost are always accepted)\n"
    "  --session-idle SECONDS log a browser out after this long without a request (default 43200)\n"
    "  --login-backoff SECONDS first delay after a failed login, doubled per failure (default 1)\n"
    "  --strict-local         only 127.0.0.1 and ::1 count as this machine\n"
    "  --max-upload BYTES     the largest file a browser may upload (default 4294967296, 4 GiB)\n"
    "  --help                 this text\n"
    "Other machines must log in with a password; until one is set they are refused. Set it in the\n"
    "page opened on this machine (menu, Configuration, System, Password) or with curl\n"
    "from this machine (at least 8 characters with one capital letter; an empty one removes it):\n"
    "  curl -X POST -H 'Content-Type: application/json' -H 'Origin: http://127.0.0.1:8337' \\\n"
    "       -d '{\"password\":\"...\"}' http://127.0.0.1:8337/api/password\n"
    "(with the port of --listen). Deleting ui_password.dat in the configuration folder forgets it.\n";

// The whole text must be a number from 1 to 31536000, one year, so "60s" and "0" fail. The upper
// bound also keeps conversion to finer units from overflowing: a year is about 3.2e16 ns, well
// within 64 bits. `out` may be overwritten even when the result is false.
bool parse_seconds(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= 1 && out <= 365LL * 24 * 3600;
}

// Writes to `o` only once both halves are valid. Whether the host is an IP address is left to
// check_listen_address.
bool parse_listen(std::string_view text, ServerOptions& o) {
  // The last colon separates the port, so IPv6 works with or without brackets: "[::1]:8337" and
  // "::1:8337" both give host "::1" and port 8337.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // An empty port fails in from_chars, and so does a sign, since `port` is unsigned. Port 0 is
  // allowed here and asks the system for a free one.
  if (host.empty() || ec != std::errc{} || end != p.data() + p.size() || port > 65535) return false;
  o.host = std::string(host);
  o.port = static_cast<std::uint16_t>(port);
  return true;
}

int usage_error(const std::string& text) {
  std::cerr << "lexaro-server: " << text << "\n" << usage_text;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lexaro::log::install_sink_from_env();
  ServerOptions options;
  bool insecure_http = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the following argument as the value and moves `i` past it, whatever it looks like: a
    // file name may begin with dashes. False means the command line has ended.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    long long secs = 0;
    if (a == "--help" || a == "-h") {
      std::cout << usage_text;
      return 0;
    } else if (a == "--insecure-http") {
      insecure_http = true;
    } else if (a == "--strict-local") {
      options.strict_local = true;
    } else if (a == "--listen") {
      // A repeated --listen replaces the earlier address, while each --allow-host adds a name.
      if (!value(v) || !parse_listen(v, options)) return usage_error("--listen needs HOST:PORT");
    } else if (a == "--tls-cert") {
      if (!value(v)) return usage_error("--tls-cert needs a file");
      options.tls_cert = std::string(v);
    } else if (a == "--tls-key") {
      if (!value(v)) return usage_error("--tls-key needs a file");
      options.tls_key = std::string(v);
    } else if (a == "--allow-host") {
      if (!value(v) || v.empty()) return usage_error("--allow-host needs a name");
      options.allowed_hosts.emplace_back(v);
    } else if (a == "--session-idle") {
      if (!value(v) || !parse_seconds(v, secs))
        return usage_error("--session-idle needs a number of seconds");
      options.session_idle = std::chrono::seconds(secs);
    } else if (a == "--max-upload") {
      // parse_unsigned runs only if a value was there; a missing value, a malformed one and 0 all
      // end in the same message.
      const auto bytes = value(v) ? lexaro::parse_unsigned(v, UINT64_MAX) : std::nullopt;
      if (!bytes || *bytes == 0) return usage_error("--max-upload needs a number of bytes");
      options.max_upload = *bytes;
    } else if (a == "--login-backoff") {
      if (!value(v) || !parse_seconds(v, secs))
        return usage_error("--login-backoff needs a number of seconds");
      options.login_backoff_first = std::chrono::seconds(secs);
      // The cap never stays below the first delay: `--login-backoff 600` lifts a smaller cap to
      // 600 seconds and leaves a larger one alone.
      options.login_backoff_cap =
          std::max<std::chrono::milliseconds>(options.login_backoff_cap, options.login_backoff_first);
    } else {
      return usage_error("unknown option " + std::string(a));
    }
  }
  // True when exactly one of the two is given. Checked after the loop, since the options may come
  // in either order.
  if (options.tls_cert.empty() != options.tls_key.empty())
    return usage_error("--tls-cert and --tls-key go together");

  // Runs before the configuration is locked or any state is made, so a refused address simply
  // exits with 2, like a usage error.
  lexaro::Result<std::string> listen_check = lexaro::server::check_listen_address(options, insecure_http);
  if (!listen_check) {
    std::cerr << "lexaro-server: " << listen_check.error() << "\n";
    return 2;
  }
  // A non-empty string here is a warning, not a failure, and start-up goes on.
  if (!listen_check->empty()) std::cerr << "lexaro-server: " << *listen_check << "\n";

  // Signals are taken by sigwait below: block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Threads inherit this mask from their creator. A thread started earlier would leave the signals
  // unblocked, and their default action would end the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path config_dir = lexaro::core::config_dir();
  // Comes before make_app_state, so a start that fails to get the lock exits before the
  // application state is made. The result stays in scope for the rest of main.
  auto lock = lexaro::core::lock_config_dir(config_dir);
  if (!lock) {
    std::cerr << "lexaro-server: " << lock.error() << "\n";
    return 1;
  }

  // Never destroyed: at exit running jobs end with the process, as in the desktop program.
  auto* state = new lexaro::desktop::AppState(lexaro::desktop::make_app_state());
  auto shell = std::make_shared<lexaro::server::ServerShell>();
  // Needs both the shell and the state, and must succeed before the pool and the queue are built
  // on them.
  if (lexaro::Status s = lexaro::desktop::setup_hook(shell, *state); !s) {
    std::cerr << lexaro::desktop::setup_failure_text(s.error()) << "\n";
    return 101;
  }
  // Shared by the queue and the server, so it is made before either. Like the state, it is never
  // deleted.
  auto* pool = new lexaro::desktop::TaskPool(4);
  // The pages' shared queue; never destroyed either: a running job ends with the process.
  if (state->library) {
    auto* queue = new lexaro::desktop::TranscribeQueue(
        shell, state->library, pool, state->library->folders().config / "transcribe-queue.json");
    // The shell is given the queue before resume() sets it going.
    shell->set_transcribe_queue(queue);
    queue->resume();
  }

  // Server::start receives a copy of the options and loads the password while starting, so these
  // fields must be filled in before the call.
  options.password_file = config_dir / lexaro::server::password_file_name;
  options.remote_roots.push_back(lexaro::audio::recordings_dir());
  for (const auto& dir : lexaro::core::model_dirs()) options.remote_roots.push_back(dir);

  auto server = lexaro::server::Server::start(options, shell, state, pool);
  if (!server) {
    std::cerr << "lexaro-server: " << server.error() << "\n";
    return 1;
  }
  // Printed after the start, when url() knows the real port even if 0 was asked for. The flush
  // brings the line out at once when the output is a pipe.
  std::cout << "Orvane Lexaro is serving on " << (*server)->url() << std::endl;

  int sig = 0;
  // The main thread sleeps here while the server's own threads do the work. Any of the three
  // blocked signals wakes it, including one that arrived during start-up and stayed pending.
  sigwait(&stop_signals, &sig);
  (*server)->stop();
  // stop() has joined the I/O threads by now, so none of them still uses the state handed over
  // here.
  lexaro::desktop::exit_app(*state, "lexaro-server");
}
