#include "transcribe/diarize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/cores.h"
#include "transcribe/library.h"

// Every sum below runs in the order the features are defined with; loops are interchanged only
// where each accumulator still adds its terms in that order, so results match a plain evaluation.

namespace lexaro::transcribe {

namespace {

constexpr std::size_t frame_size = 512;
constexpr std::size_t hop_size = 256;
constexpr int bins = 63;  // 125 Hz to 7875 Hz
constexpr int min_lag = 40;
constexpr int max_lag = 228;
constexpr float sample_rate = 16000.0f;
constexpr float silence_floor = 0.0001f;
constexpr float voiced_correlation = 0.4f;
// Below this many frames (a few milliseconds of work) a further thread costs more than it saves.
constexpr std::uint64_t frames_per_thread = 2048;
constexpr std::uint64_t max_label_threads = 8;

const SpeakerFeatures default_features{{0.25f, 0.25f, 0.25f, 0.25f}, 0.5f, 0.0f, 0.5f, 0.1f};

struct SpectralTables {
  std::array<float, frame_size> window;
  // Stored sample-major, [l][k] with k = 0 unused, so one sample feeds all 63 sums at once.
  std::vector<float> cos_t, sin_t;
};

SpectralTables build_spectral_tables() {
  SpectralTables t;
  for (std::size_t n = 0; n < frame_size; ++n)
    t.window[n] = 0.5f * (1.0f - std::cos(static_cast<float>(n) * 6.2831855f * 0.001953125f));
  t.cos_t.assign(frame_size * 64, 0.0f);
  t.sin_t.assign(frame_size * 64, 0.0f);
  for (int k = 1; k <= bins; ++k) {
    const float step = (((static_cast<float>(k) * 0.015625f) * 8000.0f) * 6.2831855f) / 16000.0f;
    for (std::size_t j = 0; j < frame_size; ++j) {
      const float theta = step * static_cast<float>(j);
      t.cos_t[j * 64 + k] = std::cos(theta);
      t.sin_t[j * 64 + k] = std::sin(theta);
    }
  }
  return t;
}

const SpectralTables& spectral_tables() {
  static const SpectralTables tables = build_spectral_tables();
  return tables;
}

// Seconds to a sample index: negative and NaN give 0, values past the 64-bit range the largest.
std::uint64_t sample_index(double seconds) {
  const float x = static_cast<float>(seconds) * sample_rate;
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

struct FrameSums {
  std::size_t analysed = 0;
  std::array<float, 4> ratios{};
  float centroid = 0;
  float zcr = 0;
  std::vector<float> pitches;
};

// Eight lanes of floats; each lane is one sum of its own, so the width never changes a result.
typedef float Lanes __attribute__((vector_size(32)));

constexpr int lag_block = 32;  // lags summed together, in four Lanes held in registers
constexpr int lag_blocks = (max_lag - min_lag + lag_block) / lag_block;
constexpr int lag_end = min_lag + lag_blocks * lag_block;  // one past the last lag summed

// The spectrum's 63 sums and the 189 lags' sums of one frame, each added in the order of its
// definition (ascending sample index). The sums are kept in registers; terms past the frame's end
// read zero padding, and adding x * 0 leaves a sum as it is. Built for AVX2 where the processor
// has it, with the same results either way (no fused multiply-add). The sanitizer builds keep one
// version: the resolver that picks a clone runs in the dynamic loader, before ThreadSanitizer's
// runtime exists, and dies there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LEXARO_CLONES
#else
#define LEXARO_CLONES __attribute__((target_clones("avx2", "default")))
#endif
LEXARO_CLONES void frame_sums(const float* x, const float* window, const float* cos_t, const float* sin_t,
                              float* re, float* im, float* energy_at, float* cross) {
  // re and im: 64 sums each, in two halves of four Lanes.
  alignas(32) float y[frame_size];
  for (std::size_t l = 0; l < frame_size; ++l) y[l] = x[l] * window[l];
  for (const float* table : {cos_t, sin_t}) {
    float* out = table == cos_t ? re : im;
    for (int half = 0; half < 2; ++half) {
      Lanes s0{}, s1{}, s2{}, s3{};
      const float* col = table + half * 32;
      for (std::size_t l = 0; l < frame_size; ++l) {
        const Lanes v = Lanes{} + y[l];
        Lanes c0, c1, c2, c3;
        std::memcpy(&c0, col + l * 64, sizeof c0);
        std::memcpy(&c1, col + l * 64 + 8, sizeof c1);
        std::memcpy(&c2, col + l * 64 + 16, sizeof c2);
        std::memcpy(&c3, col + l * 64 + 24, sizeof c3);
        s0 += v * c0;
        s1 += v * c1;
        s2 += v * c2;
        s3 += v * c3;
      }
      std::memcpy(out + half * 32, &s0, sizeof s0);
      std::memcpy(out + half * 32 + 8, &s1, sizeof s1);
      std::memcpy(out + half * 32 + 16, &s2, sizeof s2);
      std::memcpy(out + half * 32 + 24, &s3, sizeof s3);
    }
  }

  // energy_at[lag] = sum of x[l + lag]^2 and cross[lag] = sum of x[l] x[l + lag], l = 0 .. 511 - lag.
  alignas(32) float xp[frame_size + lag_block] = {};
  alignas(32) float sq[frame_size + lag_block] = {};
  for (std::size_t l = 0; l < frame_size; ++l) {
    xp[l] = x[l];
    sq[l] = x[l] * x[l];
  }
  for (int lag0 = min_lag; lag0 < lag_end; lag0 += lag_block) {
    Lanes b0{}, b1{}, b2{}, b3{}, a0{}, a1{}, a2{}, a3{};
    const int n = static_cast<int>(frame_size) - lag0;
    for (int l = 0; l < n; ++l) {
      const Lanes v = Lanes{} + xp[l];
      Lanes x0, x1, x2, x3, q0, q1, q2, q3;
      std::memcpy(&x0, xp + l + lag0, sizeof x0);
      std::memcpy(&x1, xp + l + lag0 + 8, sizeof x1);
      std::memcpy(&x2, xp + l + lag0 + 16, sizeof x2);
      std::memcpy(&x3, xp + l + lag0 + 24, sizeof x3);
      std::memcpy(&q0, sq + l + lag0, sizeof q0);
      std::memcpy(&q1, sq + l + lag0 + 8, sizeof q1);
      std::memcpy(&q2, sq + l + lag0 + 16, sizeof q2);
      std::memcpy(&q3, sq + l + lag0 + 24, sizeof q3);
      b0 += v * x0;
      b1 += v * x1;
      b2 += v * x2;
      b3 += v * x3;
      a0 += q0;
      a1 += q1;
      a2 += q2;
      a3 += q3;
    }
    std::memcpy(cross + lag0, &b0, sizeof b0);
    std::memcpy(cross + lag0 + 8, &b1, sizeof b1);
    std::memcpy(cross + lag0 + 16, &b2, sizeof b2);
    std::memcpy(cross + lag0 + 24, &b3, sizeof b3);
    std::memcpy(energy_at + lag0, &a0, sizeof a0);
    std::memcpy(energy_at + lag0 + 8, &a1, sizeof a1);
    std::memcpy(energy_at + lag0 + 16, &a2, sizeof a2);
    std::memcpy(energy_at + lag0 + 24, &a3, sizeof a3);
  }
}

void analyse_frame(const float* x, float energy, FrameSums& sums) {
  const SpectralTables& t = spectral_tables();

  int crossings = 0;
  for (std::size_t i = 0; i + 1 < frame_size; ++i) crossings += (x[i] < 0.0f) != (x[i + 1] < 0.0f);
  sums.zcr += static_cast<float>(crossings) / 511.0f;

  alignas(32) float re[64], im[64], a[lag_end], bsum[lag_end];
  frame_sums(x, t.window.data(), t.cos_t.data(), t.sin_t.data(), re, im, a, bsum);

  std::array<float, 4> band{};
  float total = 0, weighted = 0;
  for (int k = 1; k <= bins; ++k) {
    const float f = (static_cast<float>(k) * 0.015625f) * 8000.0f;
    const float imag = -im[k];
    const float m = std::sqrt(re[k] * re[k] + imag * imag);
    band[f < 500.0f ? 0 : f < 1500.0f ? 1 : f < 4000.0f ? 2 : 3] += m;
    total += m;
    weighted += f * m;
  }
  const float r = ((band[1] + band[0]) + band[2]) + band[3];
  for (int b = 0; b < 4; ++b) sums.ratios[b] += r > 0.0001f ? band[b] / r : 0.25f;

  float c = total > 0.0001f ? weighted / total / 8000.0f : 0.5f;
  sums.centroid += std::clamp(c, 0.0f, 1.0f);

  int best_lag = 0;
  float best_r = 0.0f;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    const float d = std::sqrt(energy * a[lag]);
    if (d > 0.000001f) {
      const float corr = bsum[lag] / d;
      if (corr > best_r) {
        best_r = corr;
        best_lag = lag;
      }
    }
  }
  if (best_r > voiced_correlation) {
    const float pos = std::log(sample_rate / static_cast<float>(best_lag) / 70.0f) / 1.7429693f;
    sums.pitches.push_back(std::clamp(pos, 0.0f, 1.0f));
  }
  ++sums.analysed;
}

// The closest later live cluster of one cluster.
struct Nearest {
  float distance = std::numeric_limits<float>::infinity();
  std::size_t partner = SIZE_MAX;  // none
};

}  // namespace

SpeakerFeatures speaker_features(std::span<const float> samples, double start, double end) {
  const std::uint64_t s = sample_index(start);
  const std::uint64_t e = std::min<std::uint64_t>(sample_index(end), samples.size());
  if (e <= s || e - s < frame_size) return default_features;

  const std::uint64_t len = e - s;
  const std::uint64_t frames = (len - frame_size) / hop_size;
  FrameSums sums;
  for (std::uint64_t j = 0; j < frames; ++j) {
    const float* x = samples.data() + s + hop_size * j;
    float energy = 0;
    for (std::size_t l = 0; l < frame_size; ++l) energy += x[l] * x[l];
    if (energy / 512.0f < silence_floor) continue;
    analyse_frame(x, energy, sums);
  }

  SpeakerFeatures f;
  const float a = static_cast<float>(std::max<std::size_t>(sums.analysed, 1));
  for (int b = 0; b < 4; ++b) f.bands[b] = sums.ratios[b] / a;
  const float sum = ((f.bands[0] + f.bands[1]) + f.bands[2]) + f.bands[3];
  if (sum > 0.0001f)
    for (float& v : f.bands) v /= sum;
  if (!sums.pitches.empty()) {
    float total = 0;
    for (float p : sums.pitches) total += p;
    f.pitch = total / static_cast<float>(sums.pitches.size());
  } else {
    f.pitch = 0.5f;
  }
  f.voiced =
      sums.analysed > 0 ? static_cast<float>(sums.pitches.size()) / static_cast<float>(sums.analysed) : 0.0f;
  f.centroid = sums.centroid / a;
  f.zcr = sums.zcr / a;
  return f;
}

float speaker_distance(const SpeakerFeatures& u, const SpeakerFeatures& v) {
  const float b0 = u.bands[0] - v.bands[0], b1 = u.bands[1] - v.bands[1];
  const float b2 = u.bands[2] - v.bands[2], b3 = u.bands[3] - v.bands[3];
  const float dp = u.pitch - v.pitch;
  const float p = u.voiced > 0.15f && v.voiced > 0.15f ? 2.0f * (dp * dp) : 0.0f;
  const float dc = u.centroid - v.centroid, dz = u.zcr - v.zcr;
  return std::sqrt(((((b0 * b0 + b1 * b1) + b2 * b2) + b3 * b3) * 1.4f + p + 0.8f * (dc * dc)) +
                   0.4f * (dz * dz));
}

// Same merges as comparing all pairs of live clusters after every merge (the first pair in
// (a, b) order wins a tie; a NaN first pair stops it), with the nearest later cluster of each
// live cluster kept up to date.
std::vector<std::size_t> cluster_speakers(std::span<const SpeakerFeatures> features, float threshold) {
  const std::size_t n = features.size();
  std::vector<SpeakerFeatures> feat(features.begin(), features.end());
  std::vector<std::uint64_t> size(n, 1);
  std::vector<std::size_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  std::vector<std::size_t> live = label;  // ascending
  std::vector<Nearest> nearest(n);

  // NaN distances never win; among equal ones the lowest partner does.
  const auto rescan = [&](std::size_t pos) {
    const std::size_t x = live[pos];
    Nearest best;
    for (std::size_t q = pos + 1; q < live.size(); ++q) {
      const float d = speaker_distance(feat[x], feat[live[q]]);
      if (d < best.distance || (best.partner == SIZE_MAX && d == best.distance)) best = {d, live[q]};
    }
    nearest[x] = best;
  };
  for (std::size_t pos = 0; pos < live.size(); ++pos) rescan(pos);

  while (live.size() >= 2) {
    if (std::isnan(speaker_distance(feat[live[0]], feat[live[1]]))) break;
    std::size_t a = SIZE_MAX;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t x : live) {
      if (nearest[x].partner == SIZE_MAX) continue;
      if (a == SIZE_MAX || nearest[x].distance < best) {
        a = x;
        best = nearest[x].distance;
      }
    }
    if (a == SIZE_MAX || !(best <= threshold)) break;
    const std::size_t b = nearest[a].partner;

    const float sa = static_cast<float>(size[a]), sb = static_cast<float>(size[b]);
    const float st = static_cast<float>(size[a] + size[b]);
    const auto mix = [&](float& fa, float fb) { fa = (fa * sa + fb * sb) / st; };
    for (int k = 0; k < 4; ++k) mix(feat[a].bands[k], feat[b].bands[k]);
    mix(feat[a].pitch, feat[b].pitch);
    mix(feat[a].voiced, feat[b].voiced);
    mix(feat[a].centroid, feat[b].centroid);
    mix(feat[a].zcr, feat[b].zcr);
    size[a] += size[b];
    for (std::size_t& l : label)
      if (l == b) l = a;
    live.erase(std::find(live.begin(), live.end(), b));

    for (std::size_t pos = 0; pos < live.size(); ++pos) {
      const std::size_t x = live[pos];
      if (x == a || nearest[x].partner == a || nearest[x].partner == b) {
        rescan(pos);
      } else if (x < a) {
        const float d = speaker_distance(feat[x], feat[a]);
        Nearest& nx = nearest[x];
        if (d < nx.distance || (d == nx.distance && (nx.partner == SIZE_MAX || a < nx.partner))) nx = {d, a};
      }
    }
  }

  std::vector<std::size_t> number(n, 0), out(n);
  std::size_t next = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (number[label[i]] == 0) number[label[i]] = next++;
    out[i] = number[label[i]];
  }
  return out;
}

namespace {

// Frames a segment's features analyse at most, for sharing the work out.
std::uint64_t frame_count(std::span<const float> samples, const SegmentTimes& t) {
  const std::uint64_t s = sample_index(t.start);
  const std::uint64_t e = std::min<std::uint64_t>(sample_index(t.end), samples.size());
  return e <= s || e - s < frame_size ? 0 : (e - s - frame_size) / hop_size;
}

// Features of the listed segments into `out`, over several threads when there is enough work (a
// core left for the window, the helpers at the lower priority of the job's work); every segment's
// features are the same whichever thread computes them.
void features_of(std::span<const float> samples, std::span<const SegmentTimes> segments,
                 const std::vector<std::size_t>& which, std::vector<SpeakerFeatures>& out) {
  std::uint64_t frames = 0;
  for (std::size_t i : which) frames += frame_count(samples, segments[i]);
  const std::uint64_t cores = threads_beside_window(usable_cores());
  const std::uint64_t wanted =
      std::min<std::uint64_t>({frames / frames_per_thread, cores, max_label_threads});
  const std::size_t helpers = wanted > 1 ? static_cast<std::size_t>(wanted - 1) : 0;

  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k = next++; k < which.size(); k = next++) {
      const SegmentTimes& t = segments[which[k]];
      out[which[k]] = speaker_features(samples, t.start, t.end);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back([&] {
        lower_current_thread_priority();
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads: this one does the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

std::vector<std::string> labels_of(std::span<const SpeakerFeatures> features) {
  std::vector<std::string> labels;
  labels.reserve(features.size());
  for (std::size_t number : cluster_speakers(features)) labels.push_back("Speaker " + std::to_string(number));
  return labels;
}

}  // namespace

std::vector<std::string> speaker_labels(std::span<const float> samples,
                                        std::span<const SegmentTimes> segments) {
  if (segments.empty()) return {};
  if (segments.size() == 1) return {"Speaker 1"};
  std::vector<SpeakerFeatures> features(segments.size());
  std::vector<std::size_t> all(segments.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  features_of(samples, segments, all, features);
  return labels_of(features);
}

struct SpeakerAnalysis::State {
  std::span<const float> samples;
  std::mutex mu;
  std::condition_variable wake;
  std::vector<SegmentTimes> added;
  std::vector<std::optional<SpeakerFeatures>> done;  // by index into `added`
  std::size_t next = 0;                              // the next one the worker takes
  bool stop = false;
  bool broken = false;  // an add was lost: indices no longer line up
};

SpeakerAnalysis::SpeakerAnalysis(std::span<const float> samples) : state_(std::make_unique<State>()) {
  state_->samples = samples;
}

SpeakerAnalysis::~SpeakerAnalysis() { stop_worker(); }

void SpeakerAnalysis::stop_worker() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SpeakerAnalysis::add(SegmentTimes segment) noexcept {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.stop || st.broken) return;
  try {
    st.added.push_back(segment);
    st.done.emplace_back();
    if (!worker_.joinable()) {
      worker_ = std::thread([&st] {
        std::unique_lock lk(st.mu);
        for (;;) {
          st.wake.wait(lk, [&] { return st.stop || st.next < st.added.size(); });
          if (st.stop) return;
          const std::size_t i = st.next++;
          const SegmentTimes t = st.added[i];
          lk.unlock();
          const SpeakerFeatures f = speaker_features(st.samples, t.start, t.end);
          lk.lock();
          st.done[i] = f;
        }
      });
    }
  } catch (...) {
    st.broken = true;
    return;
  }
  lock.unlock();
  st.wake.notify_one();
}

std::vector<std::string> SpeakerAnalysis::labels(std::span<const SegmentTimes> segments) {
  stop_worker();
  if (segments.empty()) return {};
  if (segments.size() == 1) return {"Speaker 1"};
  const State& st = *state_;
  std::vector<SpeakerFeatures> features(segments.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool same = !st.broken && i < st.added.size() && st.done[i] &&
                      st.added[i].start == segments[i].start && st.added[i].end == segments[i].end;
    if (same)
      features[i] = *st.done[i];
    else
      missing.push_back(i);
  }
  features_of(st.samples, segments, missing, features);
  return labels_of(features);
}

void diarize(SpeakerAnalysis& analysis, std::vector<Segment>& segments) {
  std::vector<SegmentTimes> times;
  times.reserve(segments.size());
  for (const Segment& s : segments) times.push_back({s.start, s.end});
  std::vector<std::string> labels = analysis.labels(times);
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i].speaker = std::move(labels[i]);
}

void diarize(std::span<const float> samples, std::vector<Segment>& segments) {
  std::vector<SegmentTimes> times;
  times.reserve(segments.size());
  for (const Segment& s : segments) times.push_back({s.start, s.end});
  std::vector<std::string> labels = speaker_labels(samples, times);
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i].speaker = std::move(labels[i]);
}

void diarize(std::span<const float> samples, std::vector<SegmentDto>& segments) {
  std::vector<SegmentTimes> times;
  times.reserve(segments.size());
  for (const SegmentDto& s : segments) times.push_back({s.start_s, s.end_s});
  std::vector<std::string> labels = speaker_labels(samples, times);
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i].speaker = std::move(labels[i]);
}

}  // namespace lexaro::transcribe
