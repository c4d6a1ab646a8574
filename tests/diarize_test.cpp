// Speaker separation: features of signals with known content, the clustering, and recordings of
// two different voices (real readers and synthetic voices made by make-fixtures.sh).

#include "transcribe/diarize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_util.h"
#include "transcribe/library.h"

namespace lexaro::transcribe {

// Sits outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent lookup
// in the namespace of SpeakerFeatures, and that lookup does not follow into a nested unnamed
// namespace. Inside it, a failed comparison would no longer use this function.
void PrintTo(const SpeakerFeatures& f, std::ostream* os) {
  *os << "{" << f.bands[0] << ", " << f.bands[1] << ", " << f.bands[2] << ", " << f.bands[3] << ", pitch "
      << f.pitch << ", voiced " << f.voiced << ", centroid " << f.centroid << ", zcr " << f.zcr << "}";
}

namespace {

namespace fs = std::filesystem;

// A double, so that expressions such as 511 / sample_rate give fractional seconds instead of an
// integer quotient of 0.
constexpr double sample_rate = 16000;

// The sine starts at phase zero, and the sample count is truncated to a whole number. tone(200, 1)
// gives 16000 samples with a period of 80, which is the lag the pitch checks expect.
std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f) {
  std::vector<float> s(static_cast<std::size_t>(seconds * sample_rate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude *
           static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / sample_rate));
  return s;
}

// A fixed seed keeps the signal repeatable from run to run. Uniform noise of amplitude A has a
// mean square of about A²/3, so 0.2 gives about 0.013, well above the 0.0001 floor.
std::vector<float> noise(double seconds, float amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> s(static_cast<std::size_t>(seconds * sample_rate));
  for (float& x : s) x = d(gen);
  return s;
}

// Declared early because a feature test below needs clips before the definition appears.
std::vector<std::vector<float>> voice_clips(const std::string& voice);

// The two results a segment without usable frames can have. default_features stands for fewer than
// 512 samples, or an end at or before the start. no_frame stands for a segment that is long enough
// but in which no frame was analysed: the sums stay zero and the pitch keeps its neutral 0.5.
const SpeakerFeatures default_features{{0.25f, 0.25f, 0.25f, 0.25f}, 0.5f, 0.0f, 0.5f, 0.1f};
const SpeakerFeatures no_frame{{0, 0, 0, 0}, 0.5f, 0, 0, 0};

TEST(SpeakerFeatures, ShortQuietAndOutOfRangeSegments) {
  const std::vector<float> loud = tone(200, 2);
  const std::vector<float> quiet = noise(2, 0.01f, 1);  // mean square ~3e-5, under the floor
  struct Case {
    const char* name;
    const std::vector<float>& samples;
    double start, end;
    SpeakerFeatures expected;
  };
  // The number of frames is (length - 512) / 256 in whole numbers. Lengths 512 and 767 therefore
  // give 0 frames and 768 gives 1, which is checked after the loop. A start beyond the samples
  // ends up after the clamped end and yields the defaults.
  const Case cases[] = {
      {"511 samples", loud, 0, 511 / sample_rate, default_features},
      {"end before start", loud, 1.0, 0.5, default_features},
      {"beyond the samples", loud, 3.0, 4.0, default_features},
      {"exactly 512 samples: no frame", loud, 0, 512 / sample_rate, no_frame},
      {"767 samples: still no frame", loud, 0, 767 / sample_rate, no_frame},
      {"near silence", quiet, 0, 2, no_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speaker_features(c.samples, c.start, c.end), c.expected);
  }
  EXPECT_NE(speaker_features(loud, 0, 768 / sample_rate), no_frame) << "768 samples hold one frame";
  EXPECT_EQ(speaker_features(loud, -5, 99), speaker_features(loud, 0, 2))
      << "times are clamped to the samples";
  EXPECT_EQ(speaker_distance(no_frame, no_frame), 0.0f);
}

TEST(SpeakerFeatures, PureTonesGiveTheirPitchAndBand) {
  struct Case {
    double hz;
    int band;         // where nearly all magnitude lies
    float pitch;      // position of the best lag, or -1 when the tone has no pitch in range
    float tolerance;  // frames whose phase favours a neighbouring lag pull the mean a little
  };
  // Places a lag on a logarithmic scale where 70 Hz is 0 and 400 Hz is 1, since 1.7429693 is
  // ln(400 / 70). Lag 80 is 200 Hz: ln(200 / 70) = 1.0498, divided by 1.7430 is 0.6023.
  const auto position = [](float lag) {
    return std::clamp(std::log(16000.0f / lag / 70.0f) / 1.7429693f, 0.0f, 1.0f);
  };
  const Case cases[] = {
      {200, 0, position(80), 1e-6f},    // ≈ 0.6023, every frame at lag 80
      {100, 0, position(160), 0.006f},  // ≈ 0.2046
      {1000, 1, -1, 0},
      {2500, 2, -1, 0},
      {6000, 3, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const std::vector<float> s = tone(c.hz, 1);
    const SpeakerFeatures f = speaker_features(s, 0, 1);
    EXPECT_GT(f.bands[c.band], 0.9f);
    EXPECT_NEAR(f.bands[0] + f.bands[1] + f.bands[2] + f.bands[3], 1.0f, 1e-5f);
    // Two crossings per period over 511 sample pairs.
    EXPECT_NEAR(f.zcr, 2 * c.hz / sample_rate, 0.004);
    // The highest bin is 63 × 125 = 7875 Hz, so a centroid cannot lie above that; the cap keeps
    // the expectation within reach of the bins. For 6000 Hz the expected value is 0.75.
    EXPECT_NEAR(f.centroid, std::min(c.hz, 7875.0) / 8000, 0.03);
    // Higher tones are not checked for pitch or voicing. A 1000 Hz tone repeats every 16 samples,
    // so multiples such as lag 48 still fall within the searched range.
    if (c.pitch >= 0) {
      EXPECT_EQ(f.voiced, 1.0f);
      EXPECT_NEAR(f.pitch, c.pitch, c.tolerance);
    }
  }
  EXPECT_NEAR(position(80), 0.6023f, 1e-4f);
}

TEST(SpeakerFeatures, SameResultsFromManyThreadsAtOnce) {
  const std::vector<float> s = tone(220, 1.5);
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element, and the results are read after all joins, so no lock is needed.
  std::vector<SpeakerFeatures> got(4);
  std::vector<std::thread> threads;
  for (SpeakerFeatures& g : got) threads.emplace_back([&s, &g] { g = speaker_features(s, 0, 1.5); });
  for (std::thread& t : threads) t.join();
  for (const SpeakerFeatures& f : got) EXPECT_EQ(f, got[0]);
}

// The features as defined, summed term by term in plain loops from the 63 x 512 tables.
SpeakerFeatures plain_features(std::span<const float> samples, double start, double end) {
  // Narrows to float before multiplying, then truncates, because a different rounding could move a
  // boundary by one sample and break the exact comparison. Negative times become index 0.
  const auto index = [](double t) -> std::uint64_t {
    const float x = static_cast<float>(t) * 16000.0f;
    return x > 0.0f ? static_cast<std::uint64_t>(x) : 0;
  };
  // The end is capped at the sample count but the start is not, so e <= s has to be tested before
  // the unsigned subtraction, which would otherwise wrap to a huge length.
  const std::uint64_t s = index(start), e = std::min<std::uint64_t>(index(end), samples.size());
  if (e <= s || e - s < 512) return default_features;
  // The tables have 64 rows so that k can index them directly; row 0 stays unused because the bins
  // run from 1 to 63.
  std::vector<float> window(512), cos_t(64 * 512), sin_t(64 * 512);
  // A periodic Hann window: 0.001953125 is 1 / 512, so the weight is 0 at n = 0 and 1 at n = 256.
  for (int n = 0; n < 512; ++n)
    window[n] = 0.5f * (1.0f - std::cos(static_cast<float>(n) * 6.2831855f * 0.001953125f));
  for (int k = 1; k <= 63; ++k)
    for (int j = 0; j < 512; ++j) {
      // Bin k lies at k × 125 Hz, so k = 8 is 1000 Hz. The grouping fixes the order of the float
      // operations; a mathematically equal form may round differently and change the last bits of
      // the result.
      const float theta =
          ((((static_cast<float>(k) * 0.015625f) * 8000.0f) * 6.2831855f) / 16000.0f) * static_cast<float>(j);
      cos_t[k * 512 + j] = std::cos(theta);
      sin_t[k * 512 + j] = std::sin(theta);
    }
  std::size_t analysed = 0;
  float ratios[4] = {}, centroid = 0, zcr = 0;
  std::vector<float> pitches;
  // Frames of 512 samples start 256 apart, so neighbours overlap by half.
  for (std::uint64_t j = 0; j < (e - s - 512) / 256; ++j) {
    const float* x = samples.data() + s + 256 * j;
    float energy = 0;
    for (int l = 0; l < 512; ++l) energy += x[l] * x[l];
    // A frame with a mean square under 0.0001, an RMS level of 0.01, is left out altogether. It
    // adds nothing to the sums and is not counted in analysed, so pauses do not dilute the
    // averages.
    if (energy / 512.0f < 0.0001f) continue;
    int crossings = 0;
    // Zero counts as non-negative, so a step from 0 to a positive sample is no crossing, while one
    // from a negative sample to 0 is.
    for (int i = 0; i < 511; ++i) crossings += (x[i] < 0.0f) != (x[i + 1] < 0.0f);
    zcr += static_cast<float>(crossings) / 511.0f;
    float band[4] = {}, total = 0, weighted = 0;
    for (int k = 1; k <= 63; ++k) {
      float re = 0, im = 0;
      for (int l = 0; l < 512; ++l) re += x[l] * window[l] * cos_t[k * 512 + l];
      for (int l = 0; l < 512; ++l) im += x[l] * window[l] * sin_t[k * 512 + l];
      im = -im;
      const float f = static_cast<float>(k) * 0.015625f * 8000.0f;
      const float m = std::sqrt(re * re + im * im);
      // Each upper edge belongs to the next band: 500 Hz (k = 4) goes to band 1, 1500 Hz (k = 12)
      // to band 2 and 4000 Hz (k = 32) to band 3.
      band[f < 500 ? 0 : f < 1500 ? 1 : f < 4000 ? 2 : 3] += m;
      total += m;
      weighted += f * m;
    }
    const float r = ((band[1] + band[0]) + band[2]) + band[3];
    // Shares are taken per frame and averaged later, so a loud frame weighs no more than a soft
    // one. A frame with almost no magnitude in the bins counts as evenly spread.
    for (int b = 0; b < 4; ++b) ratios[b] += r > 0.0001f ? band[b] / r : 0.25f;
    centroid += std::clamp(total > 0.0001f ? weighted / total / 8000.0f : 0.5f, 0.0f, 1.0f);
    int best_lag = 0;
    float best_r = 0;
    // Lags 40 to 228 cover 400 Hz down to about 70 Hz. The divisor takes the energy of the whole
    // frame, though the sums shrink with the lag, which favours short lags. For a steady 200 Hz
    // tone, lag 80 scores about sqrt(432 / 512) = 0.92 and lag 160 about 0.83, so the octave below
    // does not win.
    for (int lag = 40; lag <= 228; ++lag) {
      float a = 0, b = 0;
      for (int l = 0; l <= 511 - lag; ++l) a += x[l + lag] * x[l + lag];
      for (int l = 0; l <= 511 - lag; ++l) b += x[l] * x[l + lag];
      const float d = std::sqrt(energy * a);
      // The strict comparison keeps the shortest lag on a tie, and starting from 0 means negative
      // correlations are never chosen. The check on d avoids dividing by almost nothing.
      if (d > 0.000001f && b / d > best_r) best_r = b / d, best_lag = lag;
    }
    // A frame is voiced when its best correlation exceeds 0.4. Unvoiced frames add no pitch but
    // still count in analysed, so they lower the voiced share without shifting the mean pitch.
    if (best_r > 0.4f)
      pitches.push_back(
          std::clamp(std::log(16000.0f / static_cast<float>(best_lag) / 70.0f) / 1.7429693f, 0.0f, 1.0f));
    ++analysed;
  }
  SpeakerFeatures f;
  // At least 1, so a segment whose frames were all too quiet divides zero sums by 1 and gives the
  // values of no_frame.
  const float a = static_cast<float>(std::max<std::size_t>(analysed, 1));
  for (int b = 0; b < 4; ++b) f.bands[b] = ratios[b] / a;
  const float sum = ((f.bands[0] + f.bands[1]) + f.bands[2]) + f.bands[3];
  // Brings the averaged shares back to a sum of 1 after rounding. With no analysed frame the sum
  // is 0 and the division is skipped, which leaves four zeros rather than NaN.
  if (sum > 0.0001f)
    for (float& v : f.bands) v /= sum;
  float pitch_sum = 0;
  for (float p : pitches) pitch_sum += p;
  f.pitch = pitches.empty() ? 0.5f : pitch_sum / static_cast<float>(pitches.size());
  f.voiced = analysed > 0 ? static_cast<float>(pitches.size()) / static_cast<float>(analysed) : 0.0f;
  f.centroid = centroid / a;
  f.zcr = zcr / a;
  return f;
}

TEST(SpeakerFeatures, EqualAPlainEvaluationValueForValue) {
  // Voiced and unvoiced stretches, onsets and silences inside frames, a sweep through every band.
  std::vector<float> sweep(static_cast<std::size_t>(2 * sample_rate));
  // The phase grows with the square of time, so the momentary frequency is 60 + 3800 t: from 60 Hz
  // at the start to 7660 Hz after two seconds.
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    sweep[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (60 + 1900 * t) * t));
  }
  // Silences 700 samples of every 2100. As 700 is no multiple of the 256-sample hop, the edges
  // fall at differing places inside the frames.
  std::vector<float> bursts = noise(1.5, 0.3f, 3);
  for (std::size_t i = 0; i < bursts.size(); ++i)
    if ((i / 700) % 3 == 0) bursts[i] = 0;
  // The quiet noise has a mean square of about 4.8e-5, under the floor, so this signal runs the
  // path where no frame is analysed.
  const std::vector<float> low = tone(90, 1.2), quiet = noise(1, 0.012f, 4);
  std::vector<std::vector<float>> signals = {sweep, bursts, low, quiet};
  for (const char* voice : {"libri", "espeak-f", "flite-awb"}) {
    auto clips = voice_clips(voice);
    ASSERT_FALSE(clips.empty()) << "fixtures missing for " << voice;
    signals.push_back(clips[0]);
  }
  for (std::size_t n = 0; n < signals.size(); ++n) {
    const std::vector<float>& s = signals[n];
    const double len = static_cast<double>(s.size()) / sample_rate;
    // Besides the whole signal, these ranges start and end inside it. 0.013 s is about sample 208,
    // so the frames do not line up with those of the first range.
    for (const auto& [start, end] :
         {std::pair{0.0, len}, std::pair{0.013, len * 0.7}, std::pair{len / 3, len}}) {
      SCOPED_TRACE("signal " + std::to_string(n) + " from " + std::to_string(start) + " to " +
                   std::to_string(end));
      EXPECT_EQ(speaker_features(s, start, end), plain_features(s, start, end));
    }
  }
}

// Differs only in zcr, so that the distance is sqrt(0.4 dz^2).
SpeakerFeatures with_zcr(float z) {
  SpeakerFeatures f = no_frame;
  f.zcr = z;
  return f;
}

TEST(SpeakerClustering, MergesAtTheThresholdAndNotAbove) {
  // The smallest zcr whose distance from 0 reaches the threshold, and the next float above it.
  float z = speaker_merge_threshold / std::sqrt(0.4f);
  while (speaker_distance(with_zcr(0), with_zcr(z)) > speaker_merge_threshold) z = std::nextafter(z, 0.0f);
  while (speaker_distance(with_zcr(0), with_zcr(z)) < speaker_merge_threshold) z = std::nextafter(z, 1.0f);
  // Guards the test itself: without a float that gives exactly the threshold, the comparisons
  // below would not examine the boundary.
  ASSERT_EQ(speaker_distance(with_zcr(0), with_zcr(z)), speaker_merge_threshold);
  // Several neighbouring floats can round to the same distance, so the walk goes on until the
  // distance itself changes.
  float above = z;
  while (speaker_distance(with_zcr(0), with_zcr(above)) == speaker_merge_threshold)
    above = std::nextafter(above, 1.0f);

  const SpeakerFeatures at[] = {with_zcr(0), with_zcr(z)};
  const SpeakerFeatures past[] = {with_zcr(0), with_zcr(above)};
  EXPECT_EQ(cluster_speakers(at), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(cluster_speakers(past), (std::vector<std::size_t>{1, 2}))
      << "distance " << speaker_distance(past[0], past[1]);
}

TEST(SpeakerClustering, NumbersSpeakersByFirstAppearance) {
  // The distance from a to c is about 0.006 and from a to b about 0.51, so a and c join while b
  // stays apart. In the second case b comes first and gets number 1, which shows that the numbers
  // follow position and not feature values.
  const SpeakerFeatures a = with_zcr(0.10f), c = with_zcr(0.11f), b = with_zcr(0.90f);
  struct Case {
    std::vector<SpeakerFeatures> in;
    std::vector<std::size_t> out;
  };
  const Case cases[] = {
      {{a, b, c}, {1, 2, 1}},
      {{b, a, c}, {1, 2, 2}},
      {{a, a, b, b, c}, {1, 1, 2, 2, 1}},
      {{}, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(cluster_speakers(k.in), k.out);
}

// The clustering as first defined: compare all pairs of live clusters after every merge.
std::vector<std::size_t> all_pairs_clustering(std::vector<SpeakerFeatures> feat, float threshold) {
  const std::size_t n = feat.size();
  // label[i] holds the index that represents the cluster of segment i. As the later representative
  // is always folded into the earlier one, it is also the lowest index in the cluster. Entries of
  // size and feat are current only at representatives.
  std::vector<std::size_t> label(n), size(n, 1);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  // Each pass merges one pair and so removes one representative, which bounds the loop at n - 1
  // merges.
  for (;;) {
    std::vector<std::size_t> live = label;
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    if (live.size() < 2) break;
    // Starts from the first pair and replaces it only by a strictly smaller distance, so the
    // earliest pair in index order wins a tie. If that first distance is NaN, no later one
    // compares as smaller and best stays NaN.
    std::size_t ba = live[0], bb = live[1];
    float best = speaker_distance(feat[ba], feat[bb]);
    for (std::size_t i = 0; i < live.size(); ++i)
      for (std::size_t j = i + 1; j < live.size(); ++j) {
        const float d = speaker_distance(feat[live[i]], feat[live[j]]);
        if (d < best) best = d, ba = live[i], bb = live[j];
      }
    // Written as a negated <= so that a NaN distance ends the clustering; best > threshold would
    // be false for NaN and let the merge go ahead.
    if (!(best <= threshold)) break;
    // The merged features are the mean weighted by segment counts. Three segments at 0.2 joined by
    // one at 0.6 give (0.6 + 0.6) / 4 = 0.3. The sizes are read before size[ba] grows below.
    const float sa = static_cast<float>(size[ba]), sb = static_cast<float>(size[bb]);
    const float st = static_cast<float>(size[ba] + size[bb]);
    SpeakerFeatures& fa = feat[ba];
    const SpeakerFeatures& fb = feat[bb];
    for (int k = 0; k < 4; ++k) fa.bands[k] = (fa.bands[k] * sa + fb.bands[k] * sb) / st;
    fa.pitch = (fa.pitch * sa + fb.pitch * sb) / st;
    fa.voiced = (fa.voiced * sa + fb.voiced * sb) / st;
    fa.centroid = (fa.centroid * sa + fb.centroid * sb) / st;
    fa.zcr = (fa.zcr * sa + fb.zcr * sb) / st;
    size[ba] += size[bb];
    for (std::size_t& l : label)
      if (l == bb) l = ba;
  }
  // Zero marks a cluster that has no number yet; numbers start at 1 and are given out in input
  // order.
  std::vector<std::size_t> number(n, 0), out(n);
  std::size_t next = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (number[label[i]] == 0) number[label[i]] = next++;
    out[i] = number[label[i]];
  }
  return out;
}

TEST(SpeakerClustering, MatchesComparingAllPairsAfterEveryMerge) {
  std::mt19937 gen(7);
  // Two values per feature make many equal distances, so the tie rules are exercised too.
  std::uniform_int_distribution<int> level(0, 1);
  const auto value = [&] { return static_cast<float>(level(gen)) * 0.5f; };
  for (int round = 0; round < 1000; ++round) {
    // Gives 2 to 41 segments per round, and the thresholds below run from 0.2 to 0.9, so rounds
    // differ in how far they merge.
    const std::size_t n = 2 + round % 40;
    std::vector<SpeakerFeatures> f(n);
    for (SpeakerFeatures& x : f) {
      for (float& b : x.bands) b = value();
      x.pitch = value(), x.voiced = value(), x.centroid = value(), x.zcr = value();
    }
    // Every tenth round holds one NaN at a changing position, to check that both versions order
    // and stop alike when distances cannot be compared.
    if (round % 10 == 0) f[round % n].zcr = std::numeric_limits<float>::quiet_NaN();
    const float threshold = 0.2f + 0.1f * static_cast<float>(round % 8);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(cluster_speakers(f, threshold), all_pairs_clustering(f, threshold));
  }
}

TEST(Diarize, LabelsSegmentsOfBothRecordTypes) {
  // A 200 Hz voice, a 3 kHz one, the first again: A B A, then B A A.
  std::vector<float> samples = tone(200, 1);
  const std::vector<float> high = tone(3000, 1);
  samples.insert(samples.end(), high.begin(), high.end());
  const std::vector<float> again = tone(200, 1);
  samples.insert(samples.end(), again.begin(), again.end());

  // The existing name must be overwritten, while the text stays as it was.
  std::vector<Segment> segments = {{"a", "old name", 0, 1}, {"b", {}, 1, 2}, {"c", {}, 2, 3}};
  diarize(samples, segments);
  EXPECT_EQ(segments[0].speaker, "Speaker 1");
  EXPECT_EQ(segments[1].speaker, "Speaker 2");
  EXPECT_EQ(segments[2].speaker, "Speaker 1");
  EXPECT_EQ(segments[0].text, "a");

  // Listed out of time order on purpose: the 3 kHz segment comes first in the list and becomes
  // Speaker 1 although it starts later. "Anna" is replaced too.
  std::vector<SegmentDto> dtos = {{1, 2, "b", {}}, {0, 1, "a", "Anna"}, {2, 3, "c", {}}};
  diarize(samples, dtos);
  EXPECT_EQ(dtos[0].speaker, "Speaker 1");
  EXPECT_EQ(dtos[1].speaker, "Speaker 2");
  EXPECT_EQ(dtos[2].speaker, "Speaker 2");
  EXPECT_EQ(dtos[0].start_s, 1.0);
}

TEST(Diarize, NoneOrOneSegment) {
  std::vector<Segment> none;
  diarize({}, none);
  EXPECT_TRUE(none.empty());
  // The end lies before the start and there are no samples, yet a lone segment still gets a label.
  std::vector<Segment> one = {{"x", "Bob", 5, 1}};
  diarize({}, one);
  EXPECT_EQ(one[0].speaker, "Speaker 1");
  EXPECT_EQ(speaker_labels({}, {}), std::vector<std::string>{});
}

// One voice's clips, as made by make-fixtures.sh ("voice-flite-slt-1.f32", ...).
std::vector<std::vector<float>> voice_clips(const std::string& voice) {
  // Clip numbers start at 1 and reading stops at the first gap. Missing fixtures therefore give an
  // empty list and no error, which is why callers check the count.
  std::vector<std::vector<float>> clips;
  for (int i = 1;
       fs::exists(fs::path(LEXARO_FIXTURES_DIR) / ("voice-" + voice + "-" + std::to_string(i) + ".f32")); ++i)
    clips.push_back(lexaro::testing::read_f32(fs::path(LEXARO_FIXTURES_DIR) /
                                              ("voice-" + voice + "-" + std::to_string(i) + ".f32")));
  return clips;
}

struct Take {
  std::vector<float> samples;
  std::vector<SegmentTimes> segments;
};

// The clips one after the other, one segment per clip.
Take concatenate(const std::vector<const std::vector<float>*>& clips) {
  Take t;
  for (const auto* clip : clips) {
    // Times are derived from the running sample count instead of adding up durations, so one
    // segment's end equals the next one's start exactly and rounding does not build up.
    const double start = static_cast<double>(t.samples.size()) / sample_rate;
    t.samples.insert(t.samples.end(), clip->begin(), clip->end());
    t.segments.push_back({start, static_cast<double>(t.samples.size()) / sample_rate});
  }
  return t;
}

struct VoicePair {
  const char* a;
  const char* b;
};

void PrintTo(const VoicePair& p, std::ostream* os) { *os << p.a << " / " << p.b; }

class TwoVoices : public ::testing::TestWithParam<VoicePair> {};

TEST_P(TwoVoices, SplitsTwoVoicesAndKeepsEachTogether) {
  const auto a = voice_clips(GetParam().a), b = voice_clips(GetParam().b);
  ASSERT_GE(a.size(), 3u) << "fixtures missing for " << GetParam().a;
  ASSERT_GE(b.size(), 3u) << "fixtures missing for " << GetParam().b;

  std::vector<SpeakerFeatures> fa, fb;
  for (const auto& c : a) fa.push_back(speaker_features(c, 0, static_cast<double>(c.size()) / sample_rate));
  for (const auto& c : b) fb.push_back(speaker_features(c, 0, static_cast<double>(c.size()) / sample_rate));
  // The distances are printed and not asserted; they show how much room the merge threshold has
  // for this pair. Infinity lets the first distance between the voices replace the start value.
  float within = 0, between = std::numeric_limits<float>::infinity();
  for (const auto* side : {&fa, &fb})
    for (std::size_t i = 0; i < side->size(); ++i)
      for (std::size_t j = i + 1; j < side->size(); ++j)
        within = std::max(within, speaker_distance((*side)[i], (*side)[j]));
  for (const auto& x : fa)
    for (const auto& y : fb) between = std::min(between, speaker_distance(x, y));
  std::cout << GetParam().a << " / " << GetParam().b << ": largest distance within one voice " << within
            << ", smallest between the voices " << between << "\n";

  // Interleaved: a1 b1 a2 b2 ...
  std::vector<const std::vector<float>*> order;
  // The first clip is from voice a, so a is Speaker 1 throughout. Clips beyond the shorter list
  // are left out here but used in the check of each voice alone.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    order.push_back(&a[i]), expected.emplace_back("Speaker 1");
    order.push_back(&b[i]), expected.emplace_back("Speaker 2");
  }
  const Take both = concatenate(order);
  EXPECT_EQ(speaker_labels(both.samples, both.segments), expected);

  for (const auto* voice : {&a, &b}) {
    std::vector<const std::vector<float>*> clips;
    for (const auto& c : *voice) clips.push_back(&c);
    const Take one = concatenate(clips);
    EXPECT_EQ(speaker_labels(one.samples, one.segments), std::vector<std::string>(clips.size(), "Speaker 1"));
  }
}

// Two voices' clips interleaved, one segment per clip: a1 b1 a2 b2 ...
Take two_voices(const char* first, const char* second) {
  // These lists end with the function, but concatenate copies the samples, so the returned Take
  // does not refer to them.
  const auto a = voice_clips(first), b = voice_clips(second);
  std::vector<const std::vector<float>*> order;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    order.push_back(&a[i]), order.push_back(&b[i]);
  return concatenate(order);
}

TEST(SpeakerAnalysis, LabelsAsSpeakerLabelsWhateverWasAddedAhead) {
  const Take t = two_voices("espeak-m", "espeak-f");
  ASSERT_GE(t.segments.size(), 6u) << "fixtures missing";
  const std::vector<SegmentTimes>& all = t.segments;
  const std::vector<std::string> expected = speaker_labels(t.samples, all);
  std::vector<SegmentTimes> moved = all;
  moved[2].end -= 0.3;  // the finished list differs from what was added here
  const std::vector<SegmentTimes> shorter(all.begin(), all.end() - 2);
  // finished is a reference, so the lists it names must outlive the table; added is a copy.
  struct Case {
    const char* name;
    std::vector<SegmentTimes> added;
    const std::vector<SegmentTimes>& finished;
  };
  const Case cases[] = {
      {"all added", all, all},
      {"none added", {}, all},
      {"the last ones missing", shorter, all},
      {"more added than finished", all, shorter},
      {"one added with other times", moved, all},
      {"one finished with other times", all, moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new analysis per case, so that segments added by one case cannot affect the next.
    SpeakerAnalysis analysis(t.samples);
    for (const SegmentTimes& s : c.added) analysis.add(s);
    EXPECT_EQ(analysis.labels(c.finished), speaker_labels(t.samples, c.finished));
  }
  // With a single speaker throughout, equal labels would prove little, so the recording must
  // really split in two.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 2u);

  // Added from another thread while the analysis runs, then labelled as Segment records.
  SpeakerAnalysis analysis(t.samples);
  std::thread adder([&] {
    for (const SegmentTimes& s : all) analysis.add(s);
  });
  // Joined before labels are asked for, so all segments have been added by then and no add
  // overlaps the labelling.
  adder.join();
  std::vector<Segment> segments;
  for (const SegmentTimes& s : all) segments.push_back({"x", "old", s.start, s.end});
  diarize(analysis, segments);
  for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].speaker, expected[i]) << i;
}

TEST(SpeakerAnalysis, EndsWithoutLabelsAndWithFewSegments) {
  const std::vector<float> s = tone(200, 20);
  {
    // Goes out of scope with segments added and no labels requested; the test passes only if
    // destruction returns. The samples are declared outside the block and outlive it.
    SpeakerAnalysis dropped(s);  // a cancelled job never asks for labels
    for (int i = 0; i < 20; ++i) dropped.add({static_cast<double>(i), i + 1.0});
  }
  SpeakerAnalysis none(s);
  EXPECT_EQ(none.labels({}), std::vector<std::string>{});
  SpeakerAnalysis one(s);
  one.add({0, 1});
  const SegmentTimes only[] = {{0, 1}};
  EXPECT_EQ(one.labels(only), std::vector<std::string>{"Speaker 1"});
}

TEST(SpeakerFeatures, ManySegmentsSharedOverThreadsGiveTheOrderOfOneThread) {
  // Enough frames for several threads: 240 segments of 0.8 s over two alternating voices.
  std::vector<float> s;
  // 24 parts of 8 s make 192 s, as do 240 segments of 0.8 s, so ten segments fall within each
  // part. A segment has about 48 frames.
  for (int i = 0; i < 24; ++i) {
    const std::vector<float> part = i % 2 ? tone(180, 8, 0.3f) : noise(8, 0.2f, static_cast<unsigned>(i));
    s.insert(s.end(), part.begin(), part.end());
  }
  std::vector<SegmentTimes> segments;
  std::vector<SpeakerFeatures> one_by_one;
  for (int i = 0; i < 240; ++i) {
    segments.push_back({i * 0.8, i * 0.8 + 0.8});
    one_by_one.push_back(speaker_features(s, segments.back().start, segments.back().end));
  }
  // The expected labels come from features computed one at a time on this thread. Features stored
  // under the wrong segment by shared work would show up as a different label order.
  std::vector<std::string> expected;
  for (std::size_t n : cluster_speakers(one_by_one)) expected.push_back("Speaker " + std::to_string(n));
  EXPECT_EQ(speaker_labels(s, segments), expected);
  EXPECT_GE(std::set<std::string>(expected.begin(), expected.end()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TwoVoices,
                         ::testing::Values(VoicePair{"libri", "cards"}, VoicePair{"espeak-m", "espeak-f"},
                                           VoicePair{"flite-awb", "flite-slt"},
                                           VoicePair{"flite-rms", "flite-slt"}),
                         [](const ::testing::TestParamInfo<VoicePair>& p) {
                           std::string name = std::string(p.param.a) + "_" + p.param.b;
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "espeak-m" and "espeak-f" become espeak_m_espeak_f.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace lexaro::transcribe
