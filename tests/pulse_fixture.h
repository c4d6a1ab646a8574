#pragma once
// A PulseAudio daemon private to one test: its own folders and socket, no default modules, anonymous
// clients. While it lives, PULSE_SERVER points this process (and pactl) at it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace lexaro::testing {

// Starts a program with standard output (and error, when given) sent to files or a pipe end;
// `env` replaces the environment when not empty.
inline pid_t spawn_program(const std::vector<std::string>& argv, int out_fd, int err_fd,
                           const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program with its standard output captured; answers the exit status (-1: not started).
inline int run_program(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_program(argv, fds[1], -1);
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PulseDaemon {
 public:
  PulseDaemon() : server_env_("PULSE_SERVER", "unix:" + (dir_ / "native").string()) {
    for (const char* sub : {"home", "run", "run/pulse", "state"})
      std::filesystem::create_directories(dir_ / sub);
    const std::string socket_module =
        "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1";
    // Root needs --system=false and folders of its own; -n loads no default modules.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("PULSE_") && !v.starts_with("HOME=") && !v.starts_with("XDG_") &&
          !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "run/pulse").string());
    env.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
    const int log = open((dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // setpriv ends the daemon with this process, should the test die before its destructor runs.
    pid_ = spawn_program(
        {"setpriv", "--pdeathsig", "KILL", "pulseaudio", "-n", "--daemonize=no", "--system=false",
         "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "--realtime=no",
         "--high-priority=no", "--log-target=stderr", "--log-level=error", "-L", socket_module},
        log, log, env);
    if (log >= 0) close(log);
    if (pid_ < 0) throw std::runtime_error("pulseaudio cannot be started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run_program({"pactl", "info"}) != 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pulseaudio exited: " + read_text(dir_ / "daemon.log"));
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PulseDaemon() { kill_hard(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Ends the daemon at once, as a crash would.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // SIGSTOP leaves clients waiting for the daemon's answers until SIGCONT.
  void send_signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // pactl's output; throws when it fails.
  std::string pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (run_program(argv, &out) != 0) throw std::runtime_error("pactl failed: " + args.front());
    return out;
  }

  // Loads a module; answers its index.
  unsigned load_module(const std::vector<std::string>& args) {
    std::vector<std::string> a{"load-module"};
    a.insert(a.end(), args.begin(), args.end());
    return static_cast<unsigned>(std::stoul(pactl(a)));
  }

  void unload_module(unsigned index) { pactl({"unload-module", std::to_string(index)}); }

  struct PipeSource {
    unsigned module;
    std::filesystem::path fifo;
  };

  // A source fed through a fifo: format as pactl names it ("u8", "s16le", "float32le", "alaw", ...).
  PipeSource pipe_source(const std::string& name, const std::string& format, unsigned rate, unsigned channels,
                         const std::string& description) {
    const auto fifo = dir_ / (name + ".fifo");
    const unsigned module =
        load_module({"module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=" + format,
                     "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                     "source_properties='device.description=\"" + description + "\"'"});
    return {module, fifo};
  }

 private:
  TempDir dir_;
  EnvVar server_env_;
  pid_t pid_ = -1;
};

// Writes raw sample bytes into a pipe source's fifo.
inline void feed_fifo(const std::filesystem::path& fifo, const void* data, std::size_t bytes) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + fifo.string());
  const auto* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace lexaro::testing
