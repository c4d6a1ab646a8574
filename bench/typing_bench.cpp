// Key-to-page delay in the real window while a queue of files is transcribed: lexaro-e2e and its
// private Xvfb kept to a few cores (two, as on the desk of the report), the typing rounds of the
// window's typing test (tests/typing_rounds.h), and for each key the time from its XTest press to
// its input event in the page (performance.timeOrigin + now() and this process's CLOCK_REALTIME
// are the same system clock). Rows: the old set-up (4 threads at the window's priority, by
// cpuThreads 4 and LEXARO_BACKGROUND_NICE=0), 4 threads at the lower priority (a 4-thread job on
// every core), and the automatic count at the lower priority; each alone and beside a build (one
// busy process per core at normal priority). OpenMP's wait policy is left as the user has it.
//
//   typing_bench [--rounds N] [--cores N]   (default 40 rounds of 10 keys, 2 cores)

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/test_util.h"
#include "tests/xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/keysym.h>

#include "tests/window_test.h"
// After the scaffolding, whose X types it uses.
#include "tests/typing_rounds.h"

namespace fs = std::filesystem;
using namespace lexaro;
using namespace lexaro::testing;

namespace {

struct Mode {
  const char* name;
  bool four_threads;
  bool old_priority;
  bool build_beside;
};

struct Figures {
  std::size_t keys = 0, lost = 0, while_running = 0;
  std::vector<double> delays;
  std::string failure;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One busy process per core at normal priority, as a compiler would be; killed by the destructor.
class Build {
 public:
  explicit Build(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Build() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

 private:
  std::vector<pid_t> pids_;
};

Figures run(const Mode& mode, int rounds, int cores) {
  Figures f;
  Xvfb xvfb;
  if (xvfb.display().empty()) {
    f.failure = "Xvfb did not start";
    return f;
  }
  TempDir dir;
  const std::string picked = typing::prepare(dir.path(), 10);
  if (picked.empty()) {
    f.failure = "sox failed";
    return f;
  }
  if (mode.four_threads) write_text(dir / "config" / "settings.json", R"({"cpuThreads": 4})");
  std::vector<std::string> env = {"LEXARO_TEST_OPEN_DIALOG=" + picked,
                                  "LEXARO_UPDATE_BASE_URL=https://127.0.0.1:1"};
  if (mode.old_priority) env.push_back("LEXARO_BACKGROUND_NICE=0");
  E2eWindow app(dir.path(), xvfb.display(), typing::write_driver(dir.path(), rounds).string(), env);
  XDisplay x(xvfb.display());
  if (!app.started() || x.d == nullptr) {
    f.failure = "the window did not start";
    return f;
  }
  const auto failed = [&](const json::Value& r, const char* event) {
    if (r.value("event", "") == event) return false;
    f.failure = std::string("no ") + event + ": " + app.diagnostics().substr(0, 600);
    return true;
  };
  const double ratio = app.await_report("ready")["ratio"].get<double>();
  const json::Value import_at = app.await_report("import");
  if (failed(import_at, "import")) return f;
  std::optional<Placement> window;
  if (!wait_until([&] { return (window = shown_window(x.d)).has_value(); })) {
    f.failure = "no window";
    return f;
  }
  typing::Typist typist(x.d, *window, ratio);
  typist.click(import_at["rect"]);
  const json::Value running = app.await_report("running");
  if (failed(running, "running")) return f;
  typist.click(running["open"]);
  const json::Value editor = app.await_report("editor");
  if (failed(editor, "editor")) return f;
  // The job's threads are all at work before the first key.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::optional<Build> build;
  if (mode.build_beside) build.emplace(cores);
  const std::vector<typing::KeySent> sent = typist.rounds(rounds, editor["boxes"], editor["elsewhere"]);
  const json::Value typed = app.await_report("typed");
  build.reset();
  if (failed(typed, "typed")) return f;

  // An input belongs to the latest round on its segment that had begun (a key that comes after
  // the click elsewhere lands outside the segment and raises none); a round's inputs come in the
  // order of its keys.
  const std::size_t per_round = typing::keys_per_round;
  std::vector<std::size_t> taken(sent.size() / per_round, 0);
  std::vector<bool> matched(sent.size(), false);
  for (const json::Value& i : typed["inputs"]) {
    if (i["running"].get<bool>()) ++f.while_running;
    const int box = i["box"].get<int>();
    const double at = i["at"].get<double>();
    std::optional<std::size_t> round;
    for (std::size_t r = 0; r < taken.size(); ++r)
      if (sent[r * per_round].box == box && sent[r * per_round].at_ms <= at + 5) round = r;
    if (!round || taken[*round] >= per_round) continue;
    const std::size_t k = *round * per_round + taken[*round]++;
    matched[k] = true;
    f.delays.push_back(at - sent[k].at_ms);
  }
  f.keys = sent.size();
  f.lost = static_cast<std::size_t>(std::count(matched.begin(), matched.end(), false));
  // A key that went to another box, or none, shows in the texts too.
  const std::vector<std::string> expected = typing::expected_texts(rounds);
  std::size_t wrong = 0;
  for (std::size_t b = 0; b < expected.size() && b < typed["texts"].size(); ++b)
    if (typed["texts"][b].get<std::string>() != expected[b]) ++wrong;
  if (wrong > 0 && f.lost == 0) f.failure = std::to_string(wrong) + " segments differ from what was typed";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40, cores = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cores") == 0) cores = std::max(1, std::atoi(argv[i + 1]));
  }
  // This process, and so Xvfb, the window, its web process and the build, on the first cores.
  cpu_set_t mine, some;
  CPU_ZERO(&mine);
  CPU_ZERO(&some);
  sched_getaffinity(0, sizeof mine, &mine);
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < cores; ++c)
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &some);
      ++kept;
    }
  if (sched_setaffinity(0, sizeof some, &some) != 0) std::perror("sched_setaffinity");
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("typing_bench: %d rounds of %d keys 20 ms apart on %d cores; load average %.2f\n", rounds,
              typing::keys_per_round, kept, load[0]);
  std::printf("%-34s %-7s %6s %6s %8s %8s %8s %8s\n", "job", "build", "keys", "lost", "p50 ms", "p95 ms",
              "p99 ms", "max ms");
  const Mode modes[] = {
      {"before: 4 threads, window's nice", true, true, false},
      {"4 threads, lowered", true, false, false},
      {"automatic count, lowered", false, false, false},
      {"before: 4 threads, window's nice", true, true, true},
      {"4 threads, lowered", true, false, true},
      {"automatic count, lowered", false, false, true},
  };
  for (const Mode& m : modes) {
    const Figures f = run(m, rounds, kept);
    if (!f.failure.empty() && f.keys == 0) {
      std::printf("%-34s %-7s failed: %s\n", m.name, m.build_beside ? "beside" : "none", f.failure.c_str());
      continue;
    }
    std::printf("%-34s %-7s %6zu %6zu %8.1f %8.1f %8.1f %8.1f%s%s\n", m.name,
                m.build_beside ? "beside" : "none", f.keys, f.lost, percentile(f.delays, 50),
                percentile(f.delays, 95), percentile(f.delays, 99), percentile(f.delays, 100),
                f.while_running < f.keys - f.lost ? " (the queue ended early)" : "",
                f.failure.empty() ? "" : ("; " + f.failure).c_str());
    std::fflush(stdout);
  }
  return 0;
}
