// Play to the first position change in the real window (lexaro-e2e under a private Xvfb), on a
// private PulseAudio daemon's null sink and with no sound server at all: a new element's first
// Play, the same element's second Play, a loaded idle element, Play from 0 after seeks to the end
// (what the window test does), and Web Audio (the same sink, no media server). Beside each: the
// media server's answers that came in while the page waited (arrival to last byte).
//
//   playback_bench [--rounds N] [--app build/bin/lexaro-e2e]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/json.h"
#include "tests/clean_env.h"
#include "tests/pulse_fixture.h"
#include "tests/test_util.h"
#include "tests/xvfb.h"

namespace fs = std::filesystem;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;

namespace {

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Answer {
  double arrived = 0;  // seconds of the epoch
  double last_byte_ms = 0;
  std::string line;
};

// The media server's "GET {range} at {epoch}: {status}, ... last byte {ms} ms" log lines.
std::vector<Answer> answers_of(const std::string& log) {
  std::vector<Answer> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = log.substr(from, nl - from);
    if (line.find("lexaro_desktop::asset_server] GET") == std::string::npos) continue;
    const std::size_t at = line.find(" at "), last = line.find("last byte ");
    if (at == std::string::npos || last == std::string::npos) continue;
    out.push_back({std::atof(line.c_str() + at + 4), std::atof(line.c_str() + last + 10),
                   line.substr(line.find("GET"))});
  }
  return out;
}

struct Measured {
  std::string step;
  int to_playing = 0, to_first_move = 0;
  int answers = 0;
  double slowest_answer_ms = 0;
};

// One start of the window that runs `steps`; what the page reported, or none when it failed.
std::optional<std::vector<Measured>> run_window(const std::string& app, const std::string& display,
                                                const std::string& pulse_server, const std::string& steps) {
  TempDir dir;
  const fs::path report = dir / "report.jsonl";
  const fs::path driver_file = dir / "driver.js";
  const std::vector<std::string> env = lexaro::testing::clean_env(
      dir.path(), display,
      {"LEXARO_LOG=1", "PULSE_SERVER=" + pulse_server, "LEXARO_E2E_DRIVER=" + driver_file.string(),
       "LEXARO_E2E_REPORT=" + report.string()});
  fs::create_directories(dir / "config/recordings");
  const fs::path tone = dir / "config/recordings/tone.wav";
  if (lexaro::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth",
                                    "30", "sine", "440", "vol", "0.1"}) != 0) {
    std::fprintf(stderr, "sox cannot make the tone\n");
    return std::nullopt;
  }
  std::string driver = read_text(LEXARO_BENCH_DRIVER);
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"@FILE@", tone.string()}, {"@STEPS@", steps}})
    for (std::size_t p; (p = driver.find(key)) != std::string::npos;) driver.replace(p, key.size(), value);
  if (FILE* f = std::fopen(driver_file.c_str(), "w")) {
    std::fwrite(driver.data(), 1, driver.size(), f);
    std::fclose(f);
  }
  const int err = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const pid_t pid = lexaro::testing::spawn_program({app}, -1, err, env);
  if (err >= 0) close(err);
  if (pid < 0) return std::nullopt;

  std::vector<lexaro::json::Value> lines;
  bool finished = false;
  lexaro::testing::wait_until(
      [&] {
        lines.clear();
        const std::string text = read_text(report);
        std::size_t from = 0;
        for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
          auto parsed = lexaro::json::parse(text.substr(from, nl - from));
          if (parsed && parsed->is_array())
            for (const auto& r : *parsed) lines.push_back(r);
        }
        for (const auto& r : lines)
          if (r.value("event", "") == "done" || r.value("event", "") == "failed") finished = true;
        return finished;
      },
      std::chrono::seconds(420));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  const std::vector<Answer> answers = answers_of(read_text(dir / "stderr.txt"));
  std::vector<Measured> out;
  for (const auto& r : lines) {
    if (r.value("event", "") == "failed") {
      std::fprintf(stderr, "the page failed: %s\n", r.value("why", "").c_str());
      return std::nullopt;
    }
    if (r.value("event", "") != "measured") continue;
    Measured m{r.value("step", ""), r.value("toPlaying", 0), r.value("toFirstMove", 0)};
    const double from = r.value("playAt", 0.0),
                 to = from + (m.to_first_move < 0 ? 45 : m.to_first_move / 1000.0);
    for (const Answer& a : answers)
      if (a.arrived >= from && a.arrived <= to) {
        ++m.answers;
        m.slowest_answer_ms = std::max(m.slowest_answer_ms, a.last_byte_ms);
      }
    out.push_back(m);
  }
  if (!finished) {
    std::fprintf(stderr, "the page did not finish within 7 minutes\n");
    return std::nullopt;
  }
  // Every answer of the run, for the record: arrival to last byte.
  double slowest = 0;
  for (const Answer& a : answers) slowest = std::max(slowest, a.last_byte_ms);
  std::printf("  media server: %zu answers, the slowest took %.1f ms from arrival to last byte\n",
              answers.size(), slowest);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string app = LEXARO_BENCH_E2E_APP;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--app")
      app = argv[i + 1];
  }
  lexaro::testing::Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "no Xvfb: nothing measured\n");
    return 1;
  }
  std::printf("load average %.1f at the start\n", load_average());
  // (sink, step) -> figures of every round
  std::map<std::pair<std::string, std::string>, std::vector<Measured>> all;
  for (int round = 0; round < rounds; ++round) {
    // Web Audio first in every other round: the sink's first start is then its own.
    const std::string steps =
        round % 2 == 0 ? "first,again,seeks,idle,webaudio" : "webaudio,first,again,seeks,idle";
    for (const bool null_sink : {true, false}) {
      const std::string sink = null_sink ? "null sink" : "no sound server";
      std::optional<lexaro::testing::PulseDaemon> pulse;
      std::string server = "unix:/nonexistent/lexaro-bench";
      if (null_sink) {
        pulse.emplace();
        pulse->load_module({"module-null-sink", "sink_name=speakers"});
        server = std::getenv("PULSE_SERVER");
      }
      std::printf("round %d, %s (load %.1f):\n", round + 1, sink.c_str(), load_average());
      const std::optional<std::vector<Measured>> run = run_window(app, xvfb.display(), server, steps);
      if (!run) return 1;
      for (const Measured& m : *run) {
        const std::string moved = m.to_first_move < 0
                                      ? std::string("did not move within 45 s")
                                      : "moved after " + std::to_string(m.to_first_move) + " ms";
        std::printf(
            "  %-36s playing after %5d ms, position %s; media server answers meanwhile: %d (slowest %.1f "
            "ms)\n",
            m.step.c_str(), m.to_playing, moved.c_str(), m.answers, m.slowest_answer_ms);
        all[{sink, m.step}].push_back(m);
      }
      std::fflush(stdout);
    }
  }
  std::printf("median over %d rounds, Play to the first position change (45000: none within 45 s):\n",
              rounds);
  for (const auto& [key, runs] : all) {
    std::vector<double> move, playing;
    for (const Measured& m : runs) {
      move.push_back(m.to_first_move < 0 ? 45000 : m.to_first_move);
      playing.push_back(m.to_playing);
    }
    std::printf("  %-16s %-36s %6.0f ms (pipeline playing after %4.0f ms)\n", key.first.c_str(),
                key.second.c_str(), lexaro::bench::median(move), lexaro::bench::median(playing));
  }
  std::printf("load average %.1f at the end\n", load_average());
  return 0;
}
