// Speaker separation of one hour of speech-like sound in 1-second segments. Prints the features on
// one thread, against the earlier evaluation of the same sums (a direct loop over samples and
// bins, kept here), in pairs run in turn; then the clustering, speaker_labels over several
// threads, and what is left after the recogniser when the file job measured the segments ahead.
// Usage: diarize_bench [minutes] [rounds]   (default 60, 3)

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "transcribe/diarize.h"

namespace {

using lexaro::transcribe::SegmentTimes;
using lexaro::transcribe::SpeakerFeatures;
// The code in `before` has this rate written out as 16000, so the two must change together or
// segment times would point at the wrong samples.
constexpr int sample_rate = 16000;

// Two talkers taking turns every 20 s: harmonics of a 110 Hz or 210 Hz voice with a little
// vibrato, syllables at about 4 per second, short pauses and a noise floor.
std::vector<float> conversation(int seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds) * sample_rate);
  // The fixed seed gives the same noise on each run of one build, so figures from separate runs
  // describe the same input.
  std::mt19937 gen(42);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    // The parity of the 20-second turn picks the talker: t = 25 is turn 1, the second voice; t =
    // 45 is turn 2, the first again.
    const bool second = static_cast<long>(t / 20) % 2 == 1;
    const double f0 = (second ? 210.0 : 110.0) * (1 + 0.03 * std::sin(2 * std::numbers::pi * 5 * t));
    // Adding up the phase keeps the wave continuous while f0 moves with the vibrato and jumps at a
    // change of talker; a sine of f0 times t would click there.
    phase += 2 * std::numbers::pi * f0 / sample_rate;
    double v = 0;
    // Harmonics fall off as 1/h, and the second voice's are 1.6 times stronger above the fourth,
    // so the talkers differ in spectrum as well as in pitch.
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h * (second && h > 4 ? 1.6 : 1.0);
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
    // The last 0.6 s of each 7 s holds noise alone. Its mean energy is near 0.003 squared,
    // 0.000009, far under the 0.0001 at which `features` skips a frame.
    const bool pause = std::fmod(t, 7.0) > 6.4;
    s[i] = static_cast<float>(pause ? 0.0 : 0.15 * v * syllable) + hiss(gen);
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The features as they were computed before: for each sample, all 64 bins' and all lags' sums
// updated in memory.
namespace before {

struct Tables {
  // The sine and cosine tables hold one row of 64 bins per sample, at [sample * 64 + bin], so the
  // inner loop over bins reads neighbouring values.
  std::array<float, 512> window;
  std::vector<float> cos_t, sin_t;
};

const Tables& tables() {
  // A static local is built once, at the first call, and shared by the later ones.
  static const Tables t = [] {
    Tables x;
    for (std::size_t n = 0; n < 512; ++n)
      x.window[n] = 0.5f * (1.0f - std::cos(static_cast<float>(n) * 6.2831855f * 0.001953125f));
    // Bin 0 keeps these zeros, as the loop below starts at 1; the magnitudes are read from bin 1
    // on too.
    x.cos_t.assign(512 * 64, 0.0f);
    x.sin_t.assign(512 * 64, 0.0f);
    for (int k = 1; k <= 63; ++k) {
      // Bin k stands for k * 125 Hz: k = 8 is 1000 Hz, a step of about 0.393 radians per sample.
      const float step = (((static_cast<float>(k) * 0.015625f) * 8000.0f) * 6.2831855f) / 16000.0f;
      for (std::size_t j = 0; j < 512; ++j) {
        x.cos_t[j * 64 + k] = std::cos(step * static_cast<float>(j));
        x.sin_t[j * 64 + k] = std::sin(step * static_cast<float>(j));
      }
    }
    return x;
  }();
  return t;
}

// Averages measurements over half-overlapping frames of 512 samples, leaving out quiet ones. main
// compares the result with speaker_features by ==, so even regrouping a float sum here can turn
// its answer to NO.
SpeakerFeatures features(std::span<const float> samples, double start, double end) {
  const auto index = [](double t) -> std::uint64_t {
    // Times at or below zero give sample 0. The product is a float, so beyond 2^24 samples (about
    // 1049 s) not each index can be represented.
    const float x = static_cast<float>(t) * 16000.0f;
    return x > 0.0f ? static_cast<std::uint64_t>(x) : 0;
  };
  const std::uint64_t s = index(start), e = std::min<std::uint64_t>(index(end), samples.size());
  // Under 512 samples (32 ms) there is no frame to measure, and neutral values are returned. The
  // test e <= s must come first, because the unsigned e - s would wrap around.
  if (e <= s || e - s < 512) return {{0.25f, 0.25f, 0.25f, 0.25f}, 0.5f, 0.0f, 0.5f, 0.1f};
  const Tables& t = tables();
  std::size_t analysed = 0;
  std::array<float, 4> ratios{};
  float centroid = 0, zcr = 0;
  std::vector<float> pitches;
  // A 1-second segment gives (16000 - 512) / 256 = 60 frames, the last covering samples 15104 to
  // 15615. From 512 to 767 samples the count is 0 and the averages below run over nothing.
  for (std::uint64_t j = 0; j < (e - s - 512) / 256; ++j) {
    const float* x = samples.data() + s + 256 * j;
    float energy = 0;
    for (std::size_t l = 0; l < 512; ++l) energy += x[l] * x[l];
    // A skipped frame is not counted in `analysed`, so pauses do not pull the averages down.
    if (energy / 512.0f < 0.0001f) continue;
    int crossings = 0;
    for (std::size_t i = 0; i + 1 < 512; ++i) crossings += (x[i] < 0.0f) != (x[i + 1] < 0.0f);
    zcr += static_cast<float>(crossings) / 511.0f;
    std::array<float, 64> re{}, im{};
    for (std::size_t l = 0; l < 512; ++l) {
      const float y = x[l] * t.window[l];
      const float* c = &t.cos_t[l * 64];
      const float* sn = &t.sin_t[l * 64];
      for (int k = 0; k < 64; ++k) {
        re[k] += y * c[k];
        im[k] += y * sn[k];
      }
    }
    std::array<float, 4> band{};
    float total = 0, weighted = 0;
    for (int k = 1; k <= 63; ++k) {
      const float f = (static_cast<float>(k) * 0.015625f) * 8000.0f;
      const float imag = -im[k];
      const float m = std::sqrt(re[k] * re[k] + imag * imag);
      // The edges belong to the upper band: bins 1-3 are below 500 Hz, 4-11 below 1500 Hz, 12-31
      // below 4000 Hz and 32-63 the rest.
      band[f < 500.0f ? 0 : f < 1500.0f ? 1 : f < 4000.0f ? 2 : 3] += m;
      total += m;
      weighted += f * m;
    }
    const float r = ((band[1] + band[0]) + band[2]) + band[3];
    // A frame with almost no magnitude counts as an even split, so the four shares it adds still
    // come to 1.
    for (int b = 0; b < 4; ++b) ratios[b] += r > 0.0001f ? band[b] / r : 0.25f;
    centroid += std::clamp(total > 0.0001f ? weighted / total / 8000.0f : 0.5f, 0.0f, 1.0f);
    std::array<float, 229> a{}, bsum{};
    for (int l = 0; l + 40 < 512; ++l) {
      // The limit keeps x[l + lag] inside the frame: l = 471 reaches lag 40 alone, while l up to
      // 283 reaches the full 228. Lags 40 to 228 are pitches from 400 down to about 70 Hz.
      const int last = std::min(228, 511 - l);
      const float xl = x[l];
      for (int lag = 40; lag <= last; ++lag) {
        const float xs = x[l + lag];
        a[lag] += xs * xs;
        bsum[lag] += xl * xs;
      }
    }
    int best_lag = 0;
    float best_r = 0.0f;
    for (int lag = 40; lag <= 228; ++lag) {
      // Dividing by both energies makes the correlation independent of loudness. On a tie the
      // strict comparison keeps the shorter lag.
      const float d = std::sqrt(energy * a[lag]);
      if (d > 0.000001f && bsum[lag] / d > best_r) best_r = bsum[lag] / d, best_lag = lag;
    }
    // A value above 0.4 means a lag was found, so best_lag is not 0 in the division. The log scale
    // puts 70 Hz at 0 and 400 Hz at 1; lag 145, about 110 Hz, gives 0.26.
    if (best_r > 0.4f)
      pitches.push_back(
          std::clamp(std::log(16000.0f / static_cast<float>(best_lag) / 70.0f) / 1.7429693f, 0.0f, 1.0f));
    ++analysed;
  }
  SpeakerFeatures f;
  // With no frame analysed the sums are 0, and dividing by 1 leaves them 0 rather than NaN.
  const float a = static_cast<float>(std::max<std::size_t>(analysed, 1));
  for (int b = 0; b < 4; ++b) f.bands[b] = ratios[b] / a;
  const float sum = ((f.bands[0] + f.bands[1]) + f.bands[2]) + f.bands[3];
  if (sum > 0.0001f)
    for (float& v : f.bands) v /= sum;
  float p = 0;
  for (float v : pitches) p += v;
  // Pitch is averaged over voiced frames only, with 0.5 standing in when there are none; `voiced`
  // is their share of the analysed frames.
  f.pitch = pitches.empty() ? 0.5f : p / static_cast<float>(pitches.size());
  f.voiced = analysed > 0 ? static_cast<float>(pitches.size()) / static_cast<float>(analysed) : 0.0f;
  f.centroid = centroid / a;
  f.zcr = zcr / a;
  return f;
}

}  // namespace before

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max turns into 1.
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int seconds = minutes * 60;
  const std::vector<float> samples = conversation(seconds);
  std::vector<SegmentTimes> segments;
  for (int i = 0; i < seconds; ++i) segments.push_back({static_cast<double>(i), i + 1.0});

  std::printf("diarize: %d min of audio, %d segments of 1 s, %u cores\n", minutes, seconds,
              std::thread::hardware_concurrency());
  std::vector<double> ratios, old_times, new_times;
  std::vector<SpeakerFeatures> features(segments.size()), old_features(segments.size());
  for (int round = 0; round < rounds; ++round) {
    double load[1] = {0};
    getloadavg(load, 1);
    double t_old = 0, t_new = 0;
    for (int pass = 0; pass < 2; ++pass) {
      // Even rounds run the old code first and odd rounds the new, so neither side always gets the
      // warmer or quieter machine.
      const bool old_pass = (pass == 0) == (round % 2 == 0);
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (old_pass)
          old_features[i] = before::features(samples, segments[i].start, segments[i].end);
        else
          features[i] = lexaro::transcribe::speaker_features(samples, segments[i].start, segments[i].end);
      }
      (old_pass ? t_old : t_new) = seconds_since(start);
    }
    old_times.push_back(t_old);
    new_times.push_back(t_new);
    // The ratio is taken within a round, where both passes met similar load; the median of these
    // is less disturbed than a ratio of separate medians.
    ratios.push_back(t_new / t_old);
    std::printf("  round %d: features on one thread, before %.3f s, now %.3f s: ratio %.3f (load %.1f)\n",
                round + 1, t_old, t_new, ratios.back(), load[0]);
  }
  std::printf("  features now / before: median %.3f; %.1f us per segment now (before %.1f)\n",
              lexaro::bench::median(ratios), lexaro::bench::median(new_times) * 1e6 / seconds,
              lexaro::bench::median(old_times) * 1e6 / seconds);
  // Both vectors hold the last round's results, compared segment by segment.
  std::printf("  the same features as before: %s\n", features == old_features ? "yes" : "NO");

  auto start = std::chrono::steady_clock::now();
  const std::vector<std::size_t> speakers = lexaro::transcribe::cluster_speakers(features);
  const double cluster_time = seconds_since(start);
  const std::set<std::size_t> distinct(speakers.begin(), speakers.end());
  std::printf("  clustering:               %8.3f s  (%zu speakers)\n", cluster_time, distinct.size());

  start = std::chrono::steady_clock::now();
  // This starts from the samples again, so its time includes measuring the features as well as
  // clustering them.
  const std::vector<std::string> labels = lexaro::transcribe::speaker_labels(samples, segments);
  std::printf("  speaker_labels, threads:  %8.3f s\n", seconds_since(start));

  // The file job adds each segment as the recogniser finishes it; afterwards only the lookup
  // and the clustering remain.
  lexaro::transcribe::SpeakerAnalysis ahead(samples);
  for (const SegmentTimes& s : segments) ahead.add(s);
  // Time enough for the analysis thread, as the recogniser takes far longer.
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * lexaro::bench::median(new_times) + 0.2));
  // The clock starts after the sleep, so the measuring done ahead stays out of this figure.
  start = std::chrono::steady_clock::now();
  const std::vector<std::string> after = ahead.labels(segments);
  std::printf("  left after recognition:   %8.3f s  (segments measured ahead; same labels: %s)\n",
              seconds_since(start), after == labels ? "yes" : "NO");
  return 0;
}
