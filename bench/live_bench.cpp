// Live transcription of a take on the tiny-shaped test model, 10 s windows of 48 kHz stereo as the
// capture thread cuts them.
//
// Lag: from a window's cut (its send on the channel) to its last live segment's event, each window
// sent once the previous one is done, at each thread count (the live model's `cpuThreads`).
//
// Queue: a 10-minute take fed at real-time pace on a simulated clock. Take time runs with the wall
// clock while the transcriber works and jumps to the next cut while it waits for a window, so every
// window meets the backlog it would meet in real time. Depth counts windows sent and not yet taken
// by the transcriber.
//
// usage: live_bench [threads...] [--minutes N] [--lag-windows N]   (default 2 8, 10, 8)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "transcribe/live.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lexaro::audio::LiveWindow;
using namespace lexaro::transcribe;

namespace {

constexpr std::uint32_t sample_rate = 48000;
constexpr std::uint32_t channel_count = 2;
constexpr double window_s = 10.0;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "live_bench: %s\n", what.c_str());
  std::exit(1);
}

LiveWindow make_window(double start) {
  const auto frames = static_cast<std::size_t>(window_s * sample_rate);
  LiveWindow w{std::vector<float>(frames * channel_count), channel_count, sample_rate, start};
  for (std::size_t i = 0; i < frames; ++i) {
    const float v =
        0.1f * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 220 / sample_rate));
    w.samples[2 * i] = v;
    w.samples[2 * i + 1] = 0.5f * v;
  }
  return w;
}

std::size_t window_bytes() {
  return static_cast<std::size_t>(window_s * sample_rate) * channel_count * sizeof(float);
}

// The events of one take: how many windows are done and when each was.
class Events {
 public:
  lexaro::EventEmitter emitter() {
    return lexaro::EventEmitter([this](std::string_view, const lexaro::json::Value&) {
      {
        std::lock_guard lock(m_);
        done_.push_back(Clock::now());
      }
      cv_.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return done_.size();
  }
  // Waits until `n` windows are done (each window gives one segment on the test model).
  Clock::time_point wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [&] { return done_.size() >= n; }))
      die("no segment for window " + std::to_string(n));
    return done_[n - 1];
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(m_);
    return done_;
  }
  // Waits at most `d` for a change of the count.
  void wait_change(std::size_t seen, std::chrono::microseconds d) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, d, [&] { return done_.size() != seen; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> done_;
};

struct Take {
  lexaro::Sender<LiveWindow> tx;
  LiveJob job;
};

Take start_take(const std::string& model, Events& events) {
  auto [tx, rx] = lexaro::make_channel<LiveWindow>();
  auto job = spawn_live_transcriber(std::move(rx), model, "en", std::nullopt, events.emitter());
  if (!job) die(job.error());
  return Take{std::move(tx), std::move(*job)};
}

void lag(const std::string& model, int threads, int windows) {
  Events events;
  Take take = start_take(model, events);
  const LiveWindow w = make_window(0);
  std::vector<double> lags;
  double cold = 0;
  for (int i = 0; i <= windows; ++i) {
    LiveWindow copy = w;
    copy.start = window_s * i;
    const auto cut = Clock::now();
    if (!take.tx.send(std::move(copy))) die("the transcriber let go of its windows");
    const double s = seconds_between(cut, events.wait_for(static_cast<std::size_t>(i) + 1));
    if (i == 0)
      cold = s;
    else
      lags.push_back(s);
  }
  take.tx.reset();
  auto segments = join_live_with_timeout(std::move(take.job), std::chrono::minutes(5));
  if (!segments || segments->size() != static_cast<std::size_t>(windows) + 1) die("segments missing");
  std::printf(
      "lag  threads %d: first window (model load included) %.3f s; next %d windows: median %.3f s, "
      "min %.3f s, max %.3f s\n",
      threads, cold, windows, lexaro::bench::median(lags), *std::min_element(lags.begin(), lags.end()),
      *std::max_element(lags.begin(), lags.end()));
}

void queue(const std::string& model, int threads, double minutes) {
  Events events;
  Take take = start_take(model, events);
  const LiveWindow w = make_window(0);
  const int windows = static_cast<int>(std::lround(minutes * 60 / window_s));

  // Take time = wall time since the start plus the waits skipped.
  const auto t0 = Clock::now();
  double skipped = 0;
  const auto take_time = [&] { return seconds_between(t0, Clock::now()) + skipped; };
  const auto depth = [&](std::size_t sent) {
    const std::size_t done = events.count();
    return sent > done ? sent - done - 1 : 0;  // one of the undone is in the transcriber's hands
  };

  std::size_t max_depth = 0;
  std::vector<double> cut_at;
  std::vector<Clock::time_point> sent_at;
  for (int i = 0; i < windows; ++i) {
    const double cut = window_s * (i + 1);
    for (;;) {
      const std::size_t done = events.count();
      if (done == cut_at.size()) {  // idle: jump to the cut
        skipped += std::max(0.0, cut - take_time());
        break;
      }
      const double now = take_time();
      if (now >= cut) break;
      events.wait_change(done, std::chrono::microseconds(static_cast<long>((cut - now) * 1e6) + 1));
    }
    LiveWindow copy = w;
    copy.start = window_s * i;
    cut_at.push_back(take_time());
    sent_at.push_back(Clock::now());
    if (!take.tx.send(std::move(copy))) die("the transcriber let go of its windows");
    max_depth = std::max(max_depth, depth(cut_at.size()));
  }
  const double end_of_take = take_time();
  const std::size_t final_depth = depth(cut_at.size());
  take.tx.reset();
  auto segments = join_live_with_timeout(std::move(take.job), std::chrono::minutes(30));
  if (!segments || segments->size() != cut_at.size()) die("segments missing");

  const double drain = take_time() - end_of_take;
  // No wait is skipped while a window is in the transcriber's hands, so its lag is wall time.
  const std::vector<Clock::time_point> finished = events.times();
  std::vector<double> lags;
  for (std::size_t i = 0; i < sent_at.size(); ++i) lags.push_back(seconds_between(sent_at[i], finished[i]));
  const double mib = static_cast<double>(window_bytes()) / (1024.0 * 1024.0);
  std::printf(
      "queue threads %d: %.0f min take, %d windows of %.0f s: max depth %zu (%.1f MiB), final depth %zu "
      "(%.1f MiB), live segments done %.2f s after the take's end, %.0f s of waiting skipped; lag median "
      "%.3f s, max %.3f s\n",
      threads, minutes, windows, window_s, max_depth, static_cast<double>(max_depth) * mib, final_depth,
      static_cast<double>(final_depth) * mib, drain, skipped, lexaro::bench::median(lags),
      *std::max_element(lags.begin(), lags.end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> threads;
  double minutes = 10;
  int lag_windows = 8;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
      minutes = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--lag-windows") == 0 && i + 1 < argc)
      lag_windows = std::max(1, std::atoi(argv[++i]));
    else
      threads.push_back(std::max(1, std::atoi(argv[i])));
  }
  if (threads.empty()) threads = {2, 8};

  // The live model reads `cpuThreads` from the settings once per take.
  std::string tmpl = (fs::temp_directory_path() / "live-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  setenv("LEXARO_CONFIG_DIR", tmpl.c_str(), 1);
  const std::string model = LEXARO_BENCH_MODEL;
  if (!fs::exists(model)) die("no model at " + model);
  std::printf("model %s; windows %.0f s of %u Hz, %u channels (%.2f MiB each)\n", model.c_str(), window_s,
              sample_rate, channel_count, static_cast<double>(window_bytes()) / (1024.0 * 1024.0));
  for (const int n : threads) {
    std::ofstream(fs::path(tmpl) / "settings.json", std::ios::trunc) << "{\"cpuThreads\": " << n << "}";
    lag(model, n, lag_windows);
    queue(model, n, minutes);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
