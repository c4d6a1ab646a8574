// upload_bench [MiB] [rounds]: uploads of MiB (default 1024) to a lexaro-server process over
// loopback, one after the other (default 3 rounds): the throughput of the body alone and of the
// whole upload until its answer (the file synced and imported), and the server's resident memory
// before, sampled every 20 ms during, and its peak (VmHWM, reset before each round).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/PID/status in MiB: "VmRSS", "VmHWM".
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A line such as "VmRSS:    51200 kB" gives 51200 / 1024 = 50 MiB: strtod skips the blanks and
  // stops before the unit. A process that is gone, or a field that is not there, gives -1.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}

// The caller owns the returned descriptor and closes it; -1 means that no connection was made.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // A socket may take only part of the buffer, so the pointer and the count move on by what was
    // taken; a signal before any byte is just tried again.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The whole answer of a request sent with "Connection: close".
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream and a read error both end the loop, so a broken connection returns
    // whatever had come by then.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string post(std::uint16_t port, const std::string& target, const std::string& type,
                 const std::string& body) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nOrigin: " + origin + "\r\nContent-Type: " + type +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  write_all(fd, head.data(), head.size());
  write_all(fd, body.data(), body.size());
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// The first "id" of an answer's entries: {"ok":true,"value":[{"id":"f1",...
std::string first_id(const std::string& answer) {
  // The searched text is six characters long, hence the offsets: in {"id":"f1" it is found at 1,
  // the id starts at 7, the closing quote is at 9, and 9 - 1 - 6 = 2 characters are kept.
  const auto at = answer.find("\"id\":\"");
  if (at == std::string::npos) return {};
  const auto end = answer.find('"', at + 6);
  return answer.substr(at + 6, end - at - 6);
}

// The defaults stand for a server that did not start; main goes on only with a positive pid and a
// port other than 0.
struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Server start_server(const fs::path& dir, std::uint64_t max_upload) {
  Server s;
  const std::string config = "LEXARO_CONFIG_DIR=" + (dir / "config").string();
  const std::string projects = "LEXARO_PROJECTS_DIR=" + (dir / "projects").string();
  const std::string home = "HOME=" + dir.string();
  std::vector<std::string> env_text = {config, projects, home};
  // Inherited LEXARO_ settings and HOME are left out, so that the three values above are not
  // doubled and the user's own settings do not reach the measured server.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("LEXARO_", 0) != 0 && v.rfind("HOME=", 0) != 0) env_text.push_back(v);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, which must not grow or change from here
  // until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Port 0 lets the system choose a free port, which is then read from the server's first line of
  // output.
  std::vector<std::string> args = {LEXARO_SERVER_BIN, "--listen", "127.0.0.1:0", "--max-upload",
                                   std::to_string(max_upload)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec; the child keeps only the copy that dup2 makes as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char buf[256];
  // The parent's write end is closed by now, so a server that exits before printing a line ends
  // the read with 0 instead of leaving this loop waiting.
  while (s.pid > 0 && line.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (colon != std::string::npos) s.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib * 1024 * 1024;
  // Text that is not a number parses as 0 and so ends here too.
  if (mib == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: upload_bench [MiB] [rounds]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lexaro-upload-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  // Taken only after mkdtemp, which writes the real name over the X's in place.
  const fs::path dir = pattern;
  struct statvfs vfs {};
  // Room for one upload and 256 MiB more, 1280 MiB at the default size. One is enough because each
  // round's copy is deleted before the next. If statvfs itself fails, the check is passed over.
  if (::statvfs(dir.c_str(), &vfs) == 0 &&
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < size + (256ull << 20)) {
    std::fprintf(stderr, "upload_bench: %s has less than %llu MiB free\n", dir.c_str(),
                 static_cast<unsigned long long>(mib) + 256);
    fs::remove_all(dir);
    return 1;
  }
  Server server = start_server(dir, size);
  if (server.pid <= 0 || server.port == 0) {
    std::fprintf(stderr, "upload_bench: lexaro-server did not start\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("upload_bench: %llu MiB per upload to lexaro-server over 127.0.0.1, folder %s\n",
              static_cast<unsigned long long>(mib), dir.c_str());

  // Random bytes, so that nothing on the way can make the data smaller.
  std::vector<char> chunk(1 << 20);
  // The fixed seed gives the same bytes in every run. They are made once, before any timing, and
  // the same 1 MiB is sent again and again, so generating data costs the measured upload nothing.
  std::mt19937_64 rng(42);
  for (auto& c : chunk) c = static_cast<char>(rng());

  std::vector<double> sent_rates, answered_rates, peaks;
  for (int round = 1; round <= rounds; ++round) {
    {
      // Writing 5 sets the peak back to the present resident size; otherwise a round would report
      // the highest peak of the rounds before it. The inner block closes the stream, and so
      // flushes the write, before the first figure is read.
      std::ofstream clear("/proc/" + std::to_string(server.pid) + "/clear_refs");
      clear << "5";
    }
    const double before = status_mib(server.pid, "VmRSS");
    std::atomic<bool> sampling{true};
    double rss_max = before, rss_min = before;
    // The two extremes are plain doubles that this thread alone touches while it runs; the main
    // thread reads them only after the join. Just the stop flag has to be atomic.
    std::thread sampler([&] {
      while (sampling) {
        const double rss = status_mib(server.pid, "VmRSS");
        rss_max = std::max(rss_max, rss);
        rss_min = std::min(rss_min, rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    const int fd = connect_to(server.port);
    const std::string port = std::to_string(server.port);
    const std::string head =
        "POST /api/upload?name=bench.bin HTTP/1.1\r\nHost: 127.0.0.1:" + port +
        "\r\nOrigin: http://127.0.0.1:" + port +
        "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
        std::to_string(size) + "\r\n\r\n";
    // The clock starts after the connection is made, so connecting is not part of either rate.
    const auto t0 = Clock::now();
    bool ok = fd >= 0 && write_all(fd, head.data(), head.size());
    // The size is a whole number of MiB, so each pass sends one full chunk: 1024 passes for 1024
    // MiB. A failed write ends the loop through ok.
    for (std::uint64_t left = size; ok && left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ok = write_all(fd, chunk.data(), n);
      left -= n;
    }
    // The last bytes have been handed to the socket here, though the server need not have read
    // them yet.
    const auto t_sent = Clock::now();
    const std::string answer = ok ? read_all(fd) : std::string();
    const auto t_answer = Clock::now();
    if (fd >= 0) ::close(fd);
    sampling = false;
    sampler.join();
    // Read after the answer and before the entry is deleted, so that the peak covers the import
    // but not the clean-up.
    const double peak = status_mib(server.pid, "VmHWM");
    const bool answered = answer.rfind("HTTP/1.1 200", 0) == 0;
    // Rates are in millions of bytes while memory is in MiB: 1024 MiB is 1073.7 MB, and sending it
    // in 2 s shows as 537 MB/s.
    const double mb = static_cast<double>(size) / 1e6;
    const double sent_s = std::chrono::duration<double>(t_sent - t0).count();
    const double answer_s = std::chrono::duration<double>(t_answer - t0).count();
    std::printf(
        "round %d: %s; body %.2f s (%.0f MB/s), answered after %.2f s (%.0f MB/s, sync and import "
        "included); server RSS %.1f MiB before, %.1f-%.1f MiB sampled, peak %.1f MiB\n",
        round, answered ? "imported" : "FAILED", sent_s, mb / sent_s, answer_s, mb / answer_s, before,
        rss_min, rss_max, peak);
    // Leaving the loop early still stops the server and removes the folder below; the missing rate
    // then makes the exit status 1.
    if (!answered) {
      std::printf("answer: %.300s\n", answer.c_str());
      break;
    }
    sent_rates.push_back(mb / sent_s);
    answered_rates.push_back(mb / answer_s);
    peaks.push_back(peak);
    // Deleting the entry deletes the uploaded copy: the next round starts with an empty folder.
    post(server.port, "/api/invoke", "application/json",
         "{\"cmd\":\"delete_file\",\"args\":{\"id\":\"" + first_id(answer) + "\"}}");
  }
  if (!sent_rates.empty())
    std::printf("median: body %.0f MB/s, answered %.0f MB/s, peak RSS %.1f MiB\n",
                lexaro::bench::median(sent_rates), lexaro::bench::median(answered_rates),
                lexaro::bench::median(peaks));
  ::kill(server.pid, SIGTERM);
  // The server has to be gone before its folder is removed, or it could still be writing there.
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  fs::remove_all(dir);
  return sent_rates.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
