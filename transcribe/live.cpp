#include "transcribe/live.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>

#include "audio/decode.h"
#include "audio/resample.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::transcribe";

void log_error(const std::string& message) { log::error(log_target, message); }

}  // namespace

LiveJob& LiveJob::operator=(LiveJob&& other) noexcept {
  if (this != &other) {
    if (thread.joinable()) thread.detach();
    stop = std::move(other.stop);
    thread = std::move(other.thread);
    outcome = std::move(other.outcome);
  }
  return *this;
}

LiveJob::~LiveJob() {
  if (thread.joinable()) thread.detach();
}

bool LiveJob::ended() const { return !outcome || outcome->ended.triggered(); }

void LiveTakeSlot::put(LiveJob job) {
  std::optional<LiveJob> old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(job_, std::move(job));
  }
}

std::optional<LiveJob> LiveTakeSlot::take() {
  std::lock_guard lock(m_);
  return std::exchange(job_, std::nullopt);
}

Cancel LiveTakeSlot::recording() {
  std::lock_guard lock(m_);
  return recording_;
}

void LiveTakeSlot::end_recording() {
  std::optional<LiveJob> old;
  Cancel ended;
  {
    std::lock_guard lock(m_);
    old = std::exchange(job_, std::nullopt);
    ended = std::exchange(recording_, make_cancel());
  }
  ended->trigger();
  if (old) stop_live_without_waiting(std::move(*old));
}

Result<LiveJob> spawn_live_transcriber(Receiver<audio::LiveWindow> windows, std::string model_path,
                                       std::optional<std::string> language,
                                       std::optional<std::string> initial_prompt, EventEmitter emitter,
                                       const Cancel& parent, std::chrono::milliseconds backlog_limit) {
  LiveJob job;
  job.stop = make_cancel(parent);
  job.outcome = std::make_shared<LiveOutcome>();
  try {
    job.thread = std::thread([windows = std::move(windows), model_path = std::move(model_path),
                              language = std::move(language), initial_prompt = std::move(initial_prompt),
                              emitter = std::move(emitter), stop = job.stop, outcome = job.outcome,
                              backlog_limit]() mutable {
      set_current_thread_name("live-transcribe");
      try {
        outcome->segments = live_transcribe_loop(std::move(windows), model_path, language, initial_prompt,
                                                 std::move(emitter), std::move(stop), backlog_limit);
      } catch (...) {
        outcome->segments.reset();
      }
      outcome->ended.trigger();
    });
  } catch (...) {
    return fail("failed to spawn live-transcribe thread");
  }
  return job;
}

void stop_live_without_waiting(LiveJob job) {
  if (job.stop) job.stop->trigger();
}

namespace {

// How often the intake looks whether the transcriber has ended while no window comes.
constexpr std::chrono::milliseconds intake_poll{50};

// The windows taken off the take's channel, waiting for the transcriber.
struct Backlog {
  std::mutex m;
  std::condition_variable readable;
  std::deque<audio::LiveWindow> windows;
  // The audio in `windows`, as 16 kHz mono samples.
  std::size_t samples = 0;
  // The channel closed: no window comes after those in `windows`.
  bool closed = false;
  bool given_up = false;
  // The transcriber has ended: the intake lets the channel go.
  bool done = false;
};

// A window's length in 16 kHz mono samples (its samples when its rate is none).
std::size_t audio_length(const audio::LiveWindow& w) {
  const std::size_t frames = w.samples.size() / std::max<std::uint32_t>(w.channels, 1);
  if (w.sample_rate == 0) return w.samples.size();
  return static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * 16000 / w.sample_rate);
}

// The "live-intake" thread's body: moves each window into the backlog as it comes, and gives the
// live text up when the backlog would hold more than `limit` (as 16 kHz mono samples).
void take_in(Receiver<audio::LiveWindow> windows, Backlog& backlog, std::size_t limit, const Cancel& give_up,
             const EventEmitter& emitter, std::chrono::milliseconds backlog_limit) {
  set_current_thread_name("live-intake");
  for (;;) {
    Recv status = Recv::received;
    std::optional<audio::LiveWindow> window = windows.recv_for(intake_poll, &status);
    std::deque<audio::LiveWindow> dropped;
    std::unique_lock lock(backlog.m);
    if (backlog.done) return;
    if (!window) {
      if (status == Recv::timeout) continue;
      break;
    }
    const std::size_t length = audio_length(*window);
    if (backlog.samples + length > limit) {
      backlog.given_up = true;
      dropped.swap(backlog.windows);
      backlog.samples = 0;
      give_up->trigger();
      log::warn(log_target,
                "[audio] live-transcribe: more than " + short_duration(backlog_limit) +
                    " of audio waiting \u2014 the take will be transcribed as a whole file instead");
      // Under the lock, so that no segment is told after it.
      json::Value payload = json::Value::object();
      payload["reason"] = "behind";
      emitter(live_given_up_event, std::move(payload));
      lock.unlock();
      backlog.readable.notify_all();
      // The channel goes with this thread: the take drops its next windows.
      return;
    }
    backlog.samples += length;
    backlog.windows.push_back(std::move(*window));
    lock.unlock();
    backlog.readable.notify_one();
  }
  {
    std::lock_guard lock(backlog.m);
    backlog.closed = true;
  }
  backlog.readable.notify_all();
}

}  // namespace

// NOLINTBEGIN(performance-unnecessary-value-param): the loop owns its emitter and stop token, so
// that they end with it, before its thread tells that it has ended.
std::optional<std::vector<Segment>> live_transcribe_loop(Receiver<audio::LiveWindow> windows,
                                                         const std::string& model_path,
                                                         const std::optional<std::string>& language,
                                                         const std::optional<std::string>& initial_prompt,
                                                         EventEmitter emitter, Cancel stop,
                                                         std::chrono::milliseconds backlog_limit) {
  // NOLINTEND(performance-unnecessary-value-param)
  std::vector<Segment> collected;
  Backlog backlog;
  // Triggered by the stop, and by the intake when it gives the live text up.
  const Cancel give_up = make_cancel(stop);
  const auto limit =
      static_cast<std::size_t>(std::max<std::chrono::milliseconds::rep>(backlog_limit.count(), 0)) * 16000 /
      1000;
  // Ends the intake however the loop ends, before the backlog goes.
  struct Intake {
    Backlog& backlog;
    std::thread thread;
    ~Intake() {
      {
        std::lock_guard lock(backlog.m);
        backlog.done = true;
      }
      if (thread.joinable()) thread.join();
    }
  } intake{backlog, std::thread(take_in, std::move(windows), std::ref(backlog), limit, std::cref(give_up),
                                std::cref(emitter), backlog_limit)};
  const auto finish = [&]() -> std::optional<std::vector<Segment>> {
    std::lock_guard lock(backlog.m);
    // From here the intake gives nothing up.
    backlog.done = true;
    if (backlog.given_up) return std::nullopt;
    return std::move(collected);
  };
  // A take that ends while its model still loads (a slow disk) stops the load too.
  auto model = load_live_model(model_path, initial_prompt, give_up);
  if (!model) {
    if (!give_up->triggered())
      log_error("[audio] live-transcribe: failed to load model " + model_path + ": " + model.error());
    return finish();
  }
  for (;;) {
    std::optional<audio::LiveWindow> window;
    {
      std::unique_lock lock(backlog.m);
      backlog.readable.wait(lock,
                            [&] { return !backlog.windows.empty() || backlog.closed || backlog.given_up; });
      if (backlog.given_up || backlog.windows.empty()) break;
      window.emplace(std::move(backlog.windows.front()));
      backlog.windows.pop_front();
      backlog.samples -= audio_length(*window);
    }
    if (stop->triggered()) break;
    std::vector<float> mono = audio::mix_to_mono(window->samples, window->channels);
    if (window->sample_rate != 16000) {
      auto resampled = audio::resample_to_16k(mono, window->sample_rate);
      if (!resampled) {
        log_error("[audio] live-transcribe: resample failed: " + resampled.error().message());
        continue;
      }
      mono = std::move(resampled).value();
    }
    audio::zero_non_finite(mono);  // NaN from a device would keep the recogniser busy for minutes
    auto segments = transcribe_window(*model, mono, language, give_up);
    if (!segments) {
      if (!give_up->triggered())
        log_error("[audio] live-transcribe: window transcription failed: " + segments.error());
      continue;
    }
    std::lock_guard lock(backlog.m);
    if (backlog.given_up) break;
    for (Segment& s : *segments) {
      s.start += window->start;
      s.end += window->start;
      json::Value payload;
      try {
        payload = live_segment_payload(s);
      } catch (...) {
        payload = nullptr;
      }
      emitter("transcribe-live-segment", std::move(payload));
      collected.push_back(std::move(s));
    }
  }
  return finish();
}

json::Value live_segment_payload(const Segment& s) {
  return json::Value{{"startS", s.start}, {"endS", s.end}, {"text", s.text}};
}

std::optional<std::vector<Segment>> join_live_with_timeout(LiveJob job, std::chrono::milliseconds limit) {
  if (!job.thread.joinable()) return std::nullopt;
  if (!job.outcome->ended.wait_for(limit)) {
    log::warn(log_target, "[audio] live-transcribe: still busy after " + short_duration(limit) +
                              " \u2014 the take will be transcribed as a whole file instead");
    job.stop->trigger();
    job.thread.join();
    return std::nullopt;
  }
  job.thread.join();
  return std::move(job.outcome->segments);
}

std::optional<std::vector<SegmentDto>> finish_live_take(LiveTakeSlot& slot) {
  std::optional<LiveJob> job = slot.take();
  if (!job) return std::nullopt;
  auto segments = join_live_with_timeout(std::move(*job), live_finish_limit);
  if (!segments) return std::nullopt;
  std::vector<SegmentDto> dtos;
  dtos.reserve(segments->size());
  for (const Segment& s : *segments) dtos.push_back(to_segment_dto(s));
  return dtos;
}

std::string short_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms <= 0) return "0ns";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000; frac != 0) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(frac));
    std::string_view f(digits);
    while (f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  return out + "s";
}

}  // namespace lexaro::transcribe
