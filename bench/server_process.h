/*
 * The constructor spawns the program with a pipe as its stdout and blocks until a first line
 * arrives or the wait fails; the destructor signals the child and reaps it. A failed start throws
 * nothing, so callers must check that port is not 0.
 */
#pragma once
// A lexaro-server process of the benchmarks on the given folders, on 127.0.0.1 at a port of its
// choosing, read from the address it prints; ended with SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace lexaro::bench {

struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int out = -1;

  ServerProcess(const std::string& bin, const std::filesystem::path& config,
                const std::filesystem::path& projects) {
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--strict-local"};
    std::vector<std::string> env = {"LEXARO_CONFIG_DIR=" + config.string(),
                                    "LEXARO_PROJECTS_DIR=" + projects.string(), "HOME=" + config.string()};
    // The inherited copies of the three variables set above are dropped, so the child sees one
    // value for each.
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("LEXARO_CONFIG_DIR=") && !v.starts_with("LEXARO_PROJECTS_DIR=") &&
          !v.starts_with("HOME="))
        env.emplace_back(v);
    }
    // These pointers borrow from args and env, which must not change until the spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 lacks close-on-exec, so it survives into the child while both
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
    std::string line;
    pollfd p{out, POLLIN, 0};
    // The 120 s limit applies to each wait, not the whole loop.
    while (pid > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (const auto at = line.find("http://"); at != std::string::npos) {
      const std::string url = line.substr(at, line.find('\n', at) - at);
      port = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    }
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out >= 0) ::close(out);
  }
};

}  // namespace lexaro::bench
