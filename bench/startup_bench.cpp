// Start-up of the desktop window: the real executable under a private Xvfb with fresh folders,
// timed from the spawn to the MapNotify of its top-level window. Given two executables (--before
// and --after) the rounds run them in turn, so that each pair sees the same machine load, and
// print the ratio of every pair with the load average beside it.
//
//   startup_bench [--rounds N] [--after build/bin/lexaro] [--before /tmp/lexaro-old]

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tests/clean_env.h"
#include "tests/xvfb.h"
#undef None
#undef Bool
#undef Status

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Extra "NAME=value" settings for the program (--env), for trying the program's surroundings; one
// replaces a default of the same name.
std::vector<std::string> extra_env;

// Starts `exe` on `display` with every folder it writes under `dir`.
pid_t spawn_window(const std::string& exe, const std::string& display, const fs::path& dir) {
  // The program's start-up steps come with their times on the monotonic clock.
  std::vector<std::string> extra = {"LEXARO_LOG=1"};
  extra.insert(extra.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> env = lexaro::testing::clean_env(dir, display, std::move(extra));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Step {
  std::string name;
  double at_ms = 0;    // after the spawn
  double cpu_ms = -1;  // processor time of the window's thread so far, when the log says
};

struct Start {
  double mapped_ms = 0;
  // "start-up: {step} at {ms} ms[, thread cpu {ms} ms]" lines of the program's log.
  std::vector<Step> steps;
};

std::vector<Step> steps_of(const fs::path& log, double spawn_ms) {
  std::vector<Step> out;
  FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const std::string text = line;
    const std::size_t from = text.find("start-up: "), at = text.rfind(" at ");
    if (from == std::string::npos || at == std::string::npos || at < from) continue;
    Step step{text.substr(from + 10, at - from - 10), std::atof(text.c_str() + at + 4) - spawn_ms};
    if (const std::size_t cpu = text.find(", thread cpu ", at); cpu != std::string::npos)
      step.cpu_ms = std::atof(text.c_str() + cpu + 13);
    out.push_back(std::move(step));
  }
  std::fclose(f);
  return out;
}

// Milliseconds from the spawn to the map of the program's first top-level window; none when it
// does not come within a minute or the process ends first.
std::optional<Start> time_to_mapped(const std::string& exe, const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  char tmpl[] = "/tmp/lexaro-startup-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    XCloseDisplay(d);
    return std::nullopt;
  }
  const fs::path dir = made;
  const auto start = Clock::now();
  const double spawn_ms = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
  const pid_t pid = spawn_window(exe, display, dir);
  std::optional<double> ms;
  const auto deadline = start + std::chrono::seconds(60);
  while (pid > 0 && !ms && Clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && e.xmap.event == root && !ms)
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (ms || waitpid(pid, nullptr, WNOHANG) == pid) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 20);
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  XCloseDisplay(d);
  if (!ms) {
    std::fprintf(stderr, "%s did not map its window; its errors are in %s\n", exe.c_str(), dir.c_str());
    return std::nullopt;
  }
  Start out{*ms, steps_of(dir / "stderr.txt", spawn_ms)};
  // The web processes can still be writing their caches there as they go.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace

// The median time of each step of the program's own log, in the order the steps first came.
void print_steps(const char* label, const std::vector<Start>& runs) {
  std::vector<std::string> order;
  for (const Start& r : runs)
    for (const Step& s : r.steps)
      if (std::find(order.begin(), order.end(), s.name) == order.end()) order.push_back(s.name);
  if (order.empty()) return;
  std::printf(
      "%s: median time after the spawn of each step of the program's log, and the window "
      "thread's processor time by then\n",
      label);
  for (const std::string& step : order) {
    std::vector<double> at, cpu;
    for (const Start& r : runs)
      for (const Step& s : r.steps)
        if (s.name == step) {
          at.push_back(s.at_ms);
          if (s.cpu_ms >= 0) cpu.push_back(s.cpu_ms);
          break;
        }
    char cpu_text[32] = "";
    if (!cpu.empty()) std::snprintf(cpu_text, sizeof cpu_text, "cpu %5.0f ms", lexaro::bench::median(cpu));
    std::printf("  %7.0f ms  %12s  %s (%zu of %zu runs)\n", lexaro::bench::median(at), cpu_text, step.c_str(),
                at.size(), runs.size());
  }
  std::vector<double> mapped;
  for (const Start& r : runs) mapped.push_back(r.mapped_ms);
  std::printf("  %7.0f ms  MapNotify seen by the benchmark\n", lexaro::bench::median(mapped));
}

int main(int argc, char** argv) {
  int rounds = 10;
  std::string after = LEXARO_BENCH_APP, before;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--after")
      after = argv[i + 1];
    else if (flag == "--before")
      before = argv[i + 1];
    else if (flag == "--env")
      extra_env.emplace_back(argv[i + 1]);
  }
  lexaro::testing::Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "no Xvfb: nothing measured\n");
    return 1;
  }
  std::printf("load average %.1f at the start\n", load_average());
  // One start that is not counted warms the page cache and the web process's files.
  static_cast<void>(time_to_mapped(after, xvfb.display()));
  if (!before.empty()) static_cast<void>(time_to_mapped(before, xvfb.display()));

  std::vector<Start> after_runs, before_runs;
  std::vector<double> after_ms, before_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    // The order within a pair alternates too.
    std::optional<Start> a, b;
    const bool before_first = !before.empty() && round % 2 == 1;
    if (before_first) b = time_to_mapped(before, xvfb.display());
    a = time_to_mapped(after, xvfb.display());
    if (!before.empty() && !before_first) b = time_to_mapped(before, xvfb.display());
    if (!a || (!before.empty() && !b)) return 1;
    after_runs.push_back(*a);
    after_ms.push_back(a->mapped_ms);
    if (before.empty()) {
      std::printf("round %d: %.0f ms to mapped (load %.1f)\n", round + 1, a->mapped_ms, load_average());
    } else {
      before_runs.push_back(*b);
      before_ms.push_back(b->mapped_ms);
      ratios.push_back(a->mapped_ms / b->mapped_ms);
      std::printf("round %d: before %.0f ms, after %.0f ms, ratio %.3f (load %.1f)\n", round + 1,
                  b->mapped_ms, a->mapped_ms, ratios.back(), load_average());
    }
    std::fflush(stdout);
  }
  using lexaro::bench::median;
  print_steps(before.empty() ? "this build" : "after", after_runs);
  if (!before.empty()) print_steps("before", before_runs);
  std::printf("window mapped after the spawn: median %.0f ms (min %.0f, %d rounds)%s\n", median(after_ms),
              *std::min_element(after_ms.begin(), after_ms.end()), rounds, before.empty() ? "" : " after");
  if (!before.empty()) {
    std::printf("window mapped after the spawn: median %.0f ms (min %.0f) before\n", median(before_ms),
                *std::min_element(before_ms.begin(), before_ms.end()));
    std::printf("ratio after / before within each pair: median %.3f (min %.3f, max %.3f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  std::printf("load average %.1f at the end\n", load_average());
  return 0;
}
