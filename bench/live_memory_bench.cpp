// The memory of a live take whose transcriber is slower than real time: a take of 48 kHz stereo fed
// in 20 ms buffers through the capture thread's take code (windows cut and made 16 kHz mono there),
// a live transcriber on the tiny-shaped test model, and take time running `speed` times faster than
// the wall clock, so that the transcriber falls behind. The take's samples are not written to disk.
//
// For the backlog limit (default five minutes) and for none (the limit out of reach, as an unbounded
// channel was), prints the process's resident memory after the first minute of take time, its
// highest level later, when the live text was given up, and the level at the take's end.
//
// usage: live_memory_bench [--minutes N] [--speed N] [--threads N]   (default 30, 10, 1)

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/take.h"
#include "transcribe/live.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lexaro;

namespace {

constexpr std::uint32_t sample_rate = 48000;
constexpr std::uint16_t channel_count = 2;
constexpr std::size_t buffer_frames = 960;  // 20 ms

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "live_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Run {
  double at_first_minute = 0;
  double highest_after = 0;
  double at_end = 0;
  double given_up_at = -1;  // take seconds
  std::size_t segments = 0;
  bool answered_segments = false;
};

Run take(const std::string& model, double minutes, double speed, std::chrono::milliseconds limit,
         const fs::path& folder) {
  std::atomic<std::size_t> segments{0};
  std::atomic<double> take_s{0};
  std::atomic<double> given_up_at{-1};
  EventEmitter emitter([&](std::string_view name, const json::Value&) {
    if (name == transcribe::live_given_up_event)
      given_up_at = take_s.load();
    else
      ++segments;
  });

  audio::TakeState state;
  state.folder = folder;
  state.channels = channel_count;
  state.sample_rate = sample_rate;
  state.limit = ~std::uint64_t{0};
  state.writer_body = [](UniqueFd, Receiver<std::vector<float>> samples,
                         std::size_t) -> std::optional<std::string> {
    while (samples.recv()) {
    }
    return std::nullopt;
  };
  auto [tx, rx] = make_channel<audio::LiveWindow>();
  if (Status begun = audio::begin_take(state, std::move(tx)); !begun) die(begun.error());
  auto job =
      transcribe::spawn_live_transcriber(std::move(rx), model, "en", std::nullopt, emitter, nullptr, limit);
  if (!job) die(job.error());

  // A 220 Hz tone: windows are cut at ten seconds.
  std::vector<float> buffer(buffer_frames * channel_count);
  const auto buffers = static_cast<std::size_t>(minutes * 60 * sample_rate / buffer_frames);
  const auto t0 = Clock::now();
  Run run;
  for (std::size_t b = 0; b < buffers; ++b) {
    for (std::size_t f = 0; f < buffer_frames; ++f) {
      const double t = static_cast<double>(b * buffer_frames + f) / sample_rate;
      const float v = 0.1f * static_cast<float>(std::sin(t * 2 * M_PI * 220));
      buffer[2 * f] = v;
      buffer[2 * f + 1] = 0.5f * v;
    }
    const double now_s = static_cast<double>((b + 1) * buffer_frames) / sample_rate;
    take_s = now_s;
    audio::feed_take(state, buffer);
    std::this_thread::sleep_until(
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now_s / speed)));
    // Looked at once a take second.
    if ((b + 1) % (sample_rate / buffer_frames) != 0) continue;
    const double rss = rss_mib();
    if (now_s <= 60.0 + 1e-9)
      run.at_first_minute = rss;
    else
      run.highest_after = std::max(run.highest_after, rss);
  }
  if (Result<std::string> ended = audio::end_take(state); !ended) die(ended.error());
  auto live = transcribe::join_live_with_timeout(std::move(*job), transcribe::live_finish_limit);
  run.answered_segments = live.has_value();
  run.at_end = rss_mib();
  run.given_up_at = given_up_at;
  run.segments = segments;
  return run;
}

void report(const char* what, const Run& r) {
  std::printf(
      "%s: resident %.1f MiB after the first minute, highest later %.1f MiB (+%.1f MiB), %.1f MiB at the "
      "end; %zu live segments told; ",
      what, r.at_first_minute, r.highest_after, r.highest_after - r.at_first_minute, r.at_end, r.segments);
  if (r.given_up_at >= 0)
    std::printf("live text given up at %.0f s of take time (the take's end answered %s)\n", r.given_up_at,
                r.answered_segments ? "segments" : "none: the take is transcribed whole");
  else
    std::printf("live text kept (the take's end answered %s)\n", r.answered_segments ? "segments" : "none");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = 30, speed = 10;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0)
      minutes = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--speed") == 0)
      speed = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--threads") == 0)
      threads = std::max(1, std::atoi(argv[i + 1]));
    else
      die(std::string("unknown option ") + argv[i]);
  }
  if (minutes <= 1 || speed <= 0) die("--minutes above 1 and --speed above 0");
  std::string tmpl = (fs::temp_directory_path() / "live-memory-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  setenv("LEXARO_CONFIG_DIR", tmpl.c_str(), 1);
  std::ofstream(fs::path(tmpl) / "settings.json") << "{\"cpuThreads\": " << threads << "}";
  const std::string model = LEXARO_BENCH_MODEL;
  if (!fs::exists(model)) die("no model at " + model);
  std::printf("%.0f min take of %u Hz, %u channels at %.0fx real time, %d whisper thread(s), model %s\n",
              minutes, sample_rate, channel_count, speed, threads, model.c_str());

  // Each run in a process of its own, so that neither starts from the other's heap.
  const std::pair<const char*, std::chrono::milliseconds> runs[] = {
      {"limit 5 min", transcribe::live_backlog_limit}, {"no limit   ", std::chrono::hours(100)}};
  for (const auto& [what, limit] : runs) {
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
      report(what, take(model, minutes, speed, limit, tmpl));
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a run failed");
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
