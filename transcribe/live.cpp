#include "transcribe/live.h"

#include <cstdio>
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
                                       const Cancel& parent) {
  LiveJob job;
  job.stop = make_cancel(parent);
  job.outcome = std::make_shared<LiveOutcome>();
  try {
    job.thread =
        std::thread([windows = std::move(windows), model_path = std::move(model_path),
                     language = std::move(language), initial_prompt = std::move(initial_prompt),
                     emitter = std::move(emitter), stop = job.stop, outcome = job.outcome]() mutable {
          set_current_thread_name("live-transcribe");
          try {
            outcome->segments = live_transcribe_loop(std::move(windows), model_path, language, initial_prompt,
                                                     std::move(emitter), std::move(stop));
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

// NOLINTBEGIN(performance-unnecessary-value-param): the loop owns its emitter and stop token, so
// that they end with it, before its thread tells that it has ended.
std::vector<Segment> live_transcribe_loop(Receiver<audio::LiveWindow> windows, const std::string& model_path,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& initial_prompt,
                                          EventEmitter emitter, Cancel stop) {
  // NOLINTEND(performance-unnecessary-value-param)
  std::vector<Segment> collected;
  // A take that ends while its model still loads (a slow disk) stops the load too.
  auto model = load_live_model(model_path, initial_prompt, stop);
  if (!model) {
    if (!stop->triggered())
      log_error("[audio] live-transcribe: failed to load model " + model_path + ": " + model.error());
    return collected;
  }
  while (auto window = windows.recv()) {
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
    auto segments = transcribe_window(*model, mono, language, stop);
    if (!segments) {
      if (!stop->triggered())
        log_error("[audio] live-transcribe: window transcription failed: " + segments.error());
      continue;
    }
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
  return collected;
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
