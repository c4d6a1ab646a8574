#pragma once
// A lexaro-server process on 127.0.0.1 for command tests, and a libcurl client of /api/invoke.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/test_util.h"

extern char** environ;

namespace lexaro::testing {

class ServerProcess {
 public:
  // `env` entries ("NAME=value") replace the inherited ones of the same name; "NAME" removes it.
  // `args` follow the program's path.
  ServerProcess(const std::filesystem::path& config, std::vector<std::string> env = {},
                std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--strict-local"}) {
    args.insert(args.begin(), LEXARO_SERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("LEXARO_CONFIG_DIR=" + config.string());
    env.push_back("LEXARO_PROJECTS_DIR=" + (config / "Projects").string());
    env.push_back("HOME=" + config.string());
    std::vector<std::string> all;
    for (const std::string& mine : env)
      if (mine.find('=') != std::string::npos) all.push_back(mine);
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      const std::string_view name = v.substr(0, v.find('='));
      bool replaced = false;
      for (const std::string& mine : env)
        if (std::string_view(mine).substr(0, mine.find('=')) == name) replaced = true;
      if (!replaced) all.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Standard error goes to a file: a pipe nobody reads would block a chatty server (whisper's log).
    static std::atomic<int> serial{0};
    err_file_ = config.parent_path() / ("server-stderr-" + std::to_string(++serial) + ".txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) return;
    // The address line, or the end of the process (start-up under the sanitizers is slow).
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = line.find("http");
    if (at != std::string::npos) {
      url = line.substr(at, line.find('\n') - at);
      port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // What the process wrote to standard error so far (all of it once it has exited).
  std::string err_text() const { return read_text(err_file_).substr(0, 2000); }

  // Waits for the process to end on its own: the exit code, or 128 + the signal that ended it.
  int wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Sends SIGTERM and waits: the exit code, or -1 when a signal ended the process.
  int terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Sends SIGKILL and waits for the process to end.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The envelope {"ok":true,"value":...} or {"ok":false,"error":...} of one call, as sent.
  std::string invoke(const std::string& cmd, const json::Value& args) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string body = json::dump({{"cmd", cmd}, {"args", args}});
    std::string answer;
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, (origin + "/api/invoke").c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return std::string("transport failure: ") + curl_easy_strerror(rc);
    return answer;
  }

  // The address the server printed, and its port (0 when it printed none).
  std::string url;
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path err_file_;
};

}  // namespace lexaro::testing
