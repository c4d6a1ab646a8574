/*
 * Checks the conversion of audio to 16 kHz at three levels: the one-call function, the incremental
 * MonoTo16k and the chunk-based SincResampler beneath. Expected lengths and delayed sines pin down
 * the numbers. The other paths are then compared with a reference sample for sample: pieces
 * against one whole call, inline work against the background thread, and wide vectors against
 * narrow ones. MonoTo16k is used in the order create, push repeatedly, finish, with reserve
 * allowed in between. Input is handled in chunks of 65536 samples, which is why many of the sizes
 * below sit around that number.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <span>
#include <vector>

#include "audio/decode.h"

using lexaro::audio::DecodeError;
using lexaro::audio::MonoTo16k;
using lexaro::audio::resample_to_16k;
using lexaro::audio::SincParams;
using lexaro::audio::SincResampler;

namespace {

// The phase is computed from the index each time instead of being accumulated, so rounding errors
// do not build up over long signals.
std::vector<float> sine(std::size_t n, double rate, double freq, double amp) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return s;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failure it returns an empty vector, so callers check the size before indexing.
std::vector<float> resampled(const std::vector<float>& in, std::uint32_t rate) {
  auto out = resample_to_16k(in, rate);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  return out.ok() ? std::move(out).value() : std::vector<float>{};
}

TEST(ResampleTo16k, OutputLengthFollowsTheChunks) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t expected;
  };
  // 100000 at 44100: one full chunk (ceil(65536 * 160 / 441) = 23778 frames) and a padded one cut
  // to ceil(34464 * 16000 / 44100) = 12504.
  const Case cases[] = {
      {100000, 44100, 23778 + 12504},
      {65536, 44100, 23778},
      {0, 44100, 0},
      {1, 44100, 1},
      {100000, 16000, 100000},
      {1000, 8000, 2000},
      {131072, 48000, 43691},
      {70000, 44101, 23777 + 1620},
  };
  for (const Case& c : cases) {
    const auto out = resampled(std::vector<float>(c.samples, 0.25f), c.rate);
    EXPECT_EQ(out.size(), c.expected) << c.samples << " samples at " << c.rate << " Hz";
  }
}

TEST(ResampleTo16k, ChunksAreProcessedInOrderWithoutRestarting) {
  // The first full chunk's output must not depend on what follows it.
  const auto long_in = sine(100000, 44100, 440, 0.5);
  const auto head_out = resampled(std::vector<float>(long_in.begin(), long_in.begin() + 65536), 44100);
  const auto long_out = resampled(long_in, 44100);
  ASSERT_EQ(head_out.size(), 23778u);
  ASSERT_GT(long_out.size(), head_out.size());
  // Exact equality is intended: the same chunk through the same steps has to give identical
  // floats, whatever comes after it.
  for (std::size_t i = 0; i < head_out.size(); ++i) ASSERT_EQ(head_out[i], long_out[i]) << "at " << i;
  // And the chunk border is seamless: the sine goes on through it.
  for (std::size_t k = 23700; k < 23900; ++k) {
    // Maps output k back to input time. At 44100 Hz each output step covers 2.75625 input samples,
    // and the 128 subtracted is the filter's delay.
    const double t = static_cast<double>(k) * 44100.0 / 16000.0 - 128.0;
    ASSERT_NEAR(long_out[k], 0.5 * std::sin(2 * std::numbers::pi * 440 * t / 44100), 2e-3) << "at " << k;
  }
}

TEST(ResampleTo16k, SineKeepsFrequencyAmplitudeAndDelay) {
  // Output sample k stands for input time k * rate / 16000 - 128 input samples. 44101 Hz has
  // 16000 distinct positions and exercises the interpolated table; the others a filter per phase.
  for (const std::uint32_t rate : {44100u, 48000u, 22050u, 8000u, 16000u, 44101u, 96000u}) {
    const double freq = 1000;
    // Two seconds of input, so 32000 samples are expected at each rate, give or take one for
    // rounding.
    const auto in = sine(rate * 2, rate, freq, 0.5);
    const auto out = resampled(in, rate);
    ASSERT_NEAR(static_cast<double>(out.size()), 32000, 1) << rate;
    double worst = 0;
    // Skips 2000 outputs at either end, where the filter still reaches into the silence before the
    // signal or the padding after it. At 16000 Hz the 1 kHz tone repeats every 16 samples, so a
    // delay of 128 is eight whole periods and the formula holds there with or without it.
    for (std::size_t k = 2000; k + 2000 < out.size(); ++k) {
      const double t = static_cast<double>(k) * rate / 16000.0 - 128.0;
      worst = std::max(worst, std::abs(out[k] - 0.5 * std::sin(2 * std::numbers::pi * freq * t / rate)));
    }
    EXPECT_LT(worst, 1e-5) << "largest deviation from the delayed sine at " << rate << " Hz";
  }
}

TEST(ResampleTo16k, FrequenciesAboveTheNewNyquistAreRemoved) {
  // The new Nyquist limit is 8 kHz. Left unfiltered, a 10 kHz tone would fold back to 6 kHz with
  // an RMS of about 0.35, far above the bound below.
  const auto out = resampled(sine(88200, 44100, 10000, 0.5), 44100);
  double sum = 0;
  for (std::size_t k = 1000; k + 1000 < out.size(); ++k) sum += out[k] * out[k];
  // The 2000 taken off matches the 1000 samples skipped at each end of the sum.
  const double rms = std::sqrt(sum / static_cast<double>(out.size() - 2000));
  EXPECT_LT(rms, 1e-3) << "a 10 kHz tone aliased into the 16 kHz output";
}

TEST(ResampleTo16k, RateZeroIsRefused) {
  // Empty input is tried as well, because with a valid rate it succeeds with no output; rate zero
  // has to be refused in both cases.
  for (const std::size_t n : {std::size_t{0}, std::size_t{100}}) {
    const auto out = resample_to_16k(std::vector<float>(n, 0.1f), 0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, DecodeError::Kind::Resample);
    EXPECT_EQ(out.error().message().rfind("resample error: ", 0), 0u) << out.error().message();
  }
}

TEST(ResampleTo16k, TinySourceRatesStayWithinMemory) {
  // A padded chunk at 1 Hz would stand for 65536 s of output; only the real part is made.
  const auto out = resampled(std::vector<float>(100, 0.5f), 1);
  EXPECT_EQ(out.size(), 1600000u);
  // Would need 1000000 * 16000 = 16 billion samples, above the limit of 2^31, so an error is
  // returned.
  const auto huge = resample_to_16k(std::vector<float>(1000000, 0.5f), 1);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "resample error: 1000000 samples at 1 Hz would give more than 2147483648 samples at 16 kHz");
}

TEST(MonoTo16k, PiecesGiveTheWholeSignalsResult) {
  // Pieces of every size, across chunk borders and larger than a chunk, inline and on the
  // background thread, with the room reserved on the way: the values of one whole call.
  const auto in = sine(300000, 44100, 440, 0.5);
  const auto whole = resampled(in, 44100);
  ASSERT_FALSE(whole.empty());
  for (const bool background : {false, true}) {
    auto r = MonoTo16k::create(44100, background);
    ASSERT_TRUE(r.ok()) << r.error();
    std::size_t at = 0, step = 0;
    // The sizes are cycled through until the input is used up. The 0 checks that an empty piece
    // changes nothing, and 70000 is larger than a chunk.
    const std::size_t sizes[] = {1, 1152, 0, 70000, 4096, 65536, 17};
    while (at < in.size()) {
      const std::size_t n = std::min(sizes[step++ % std::size(sizes)], in.size() - at);
      ASSERT_TRUE(r->push(std::span<const float>(in).subspan(at, n)).ok());
      at += n;
      // Comes after the third piece, with 1153 samples already pushed, so reserving midway must
      // neither lose nor change them.
      if (step == 3) r->reserve(200000);
    }
    const auto out = r->finish();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), whole) << (background ? "background" : "inline");
  }
}

TEST(MonoTo16k, RefusesAnOversizedOutputAndRateZero) {
  EXPECT_FALSE(MonoTo16k::create(0).ok());
  for (const bool background : {false, true}) {
    auto r = MonoTo16k::create(1, background);
    ASSERT_TRUE(r.ok()) << r.error();
    // Refused before anything is resampled: the first 100 samples wait for a whole chunk.
    ASSERT_TRUE(r->push(std::vector<float>(100, 0.5f)).ok());
    // The limit applies to the sum of the pushes: 100 + 200000 samples at 1 Hz would give 3.2
    // billion outputs. The message therefore names 200100, not the size of this push.
    const auto refused = r->push(std::vector<float>(200000, 0.5f));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "200100 samples at 1 Hz would give more than 2147483648 samples at 16 kHz");
  }
  // Dropped unfinished with chunks still queued: the thread stops and is joined.
  auto r = MonoTo16k::create(48000, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->push(std::vector<float>(10 * 65536, 0.25f)).ok());
}

TEST(SincResampler, RefusesBadParametersAndChunks) {
  // Each of these four calls spoils one argument: a count of 100 taps, a second parameter of 1.5,
  // an empty chunk and no channels.
  EXPECT_FALSE(SincResampler::create(44100, 16000, SincParams{100, 0.95, 256}, 1024, 1).ok());
  EXPECT_FALSE(SincResampler::create(44100, 16000, SincParams{256, 1.5, 256}, 1024, 1).ok());
  EXPECT_FALSE(SincResampler::create(44100, 16000, SincParams{}, 0, 1).ok());
  EXPECT_FALSE(SincResampler::create(44100, 16000, SincParams{}, 1024, 0).ok());

  auto r = SincResampler::create(44100, 16000, SincParams{}, 1024, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only the second channel is short, so the error must name channel 1, counted from zero.
  std::vector<float> a(1024), b(1000);
  std::vector<std::vector<float>> out(2);
  const std::span<const float> short_chunk[] = {a, b};
  const auto bad = r->process(short_chunk, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "channel 1 holds 1000 frames, expected a chunk of 1024");
  const std::span<const float> one_channel[] = {a};
  EXPECT_FALSE(r->process(one_channel, out).ok());
}

TEST(SincResampler, ChannelsAreResampledIndependently) {
  auto r = SincResampler::create(48000, 16000, SincParams{}, 4800, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto left = sine(4800, 48000, 500, 0.5);
  const std::vector<float> right(4800, 0.0f);
  std::vector<std::vector<float>> out(2);
  const std::span<const float> chunk[] = {left, right};
  const auto n = r->process(chunk, out);
  ASSERT_TRUE(n.ok()) << n.error();
  // 48000 to 16000 is exactly one output for three inputs, so 4800 frames give 1600.
  EXPECT_EQ(*n, 1600u);
  ASSERT_EQ(out[0].size(), 1600u);
  ASSERT_EQ(out[1].size(), 1600u);
  double left_energy = 0, right_energy = 0;
  for (std::size_t k = 0; k < 1600; ++k)
    left_energy += out[0][k] * out[0][k], right_energy += out[1][k] * out[1][k];
  // A sine of amplitude 0.5 has a mean square of 0.125, which over 1600 samples is about 200, less
  // a little for the delay at the start. The silent channel must be exactly zero, since the
  // slightest leak from the left would show.
  EXPECT_GT(left_energy, 100.0);
  EXPECT_EQ(right_energy, 0.0);
}

}  // namespace

namespace {

// Every output of one resampler over `chunks` chunks of random input.
std::vector<float> run_resampler(std::uint32_t from, std::uint32_t to, std::size_t taps, std::size_t chunks) {
  auto r = SincResampler::create(from, to, SincParams{taps, 0.95, 256}, 4096, 2);
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r) return {};
  // The fixed seed gives each call the same input, without which two runs could not be compared.
  std::uint32_t state = 12345;
  const auto next = [&] {
    // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. Read as
    // signed and divided by 2^31, each state becomes a sample between -1 and 1.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
  };
  std::vector<std::vector<float>> out(2);
  std::vector<float> left(4096), right(4096);
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t i = 0; i < 4096; ++i) left[i] = next(), right[i] = next();
    const std::span<const float> chunk[2] = {left, right};
    EXPECT_TRUE(r->process(chunk, out).ok());
  }
  // Appends the right channel to the left, so a single comparison covers both.
  out[0].insert(out[0].end(), out[1].begin(), out[1].end());
  return out[0];
}

}  // namespace

TEST(SincResampler, WideVectorsGiveTheSameSamplesBitForBit) {
  // Without these instructions both runs would take the narrow path and the comparison would prove
  // nothing.
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "no 512-bit vectors on this machine";
  struct Case {
    std::uint32_t from, to;
    std::size_t taps;
  };
  // One phase, a table of phases, the interpolated kernel, and tap counts that leave 8-lane tails.
  const Case cases[] = {{48000, 16000, 256}, {44100, 16000, 256}, {22050, 16000, 40},
                        {96000, 44100, 24},  {8000, 16000, 8},    {44100, 16001, 72}};
  for (const Case& c : cases) {
    // The variable has to be set before the narrow run and cleared before the wide one; each run
    // creates its own resampler, so nothing carries over from the first.
    setenv("LEXARO_NO_AVX512", "1", 1);
    const std::vector<float> narrow = run_resampler(c.from, c.to, c.taps, 6);
    unsetenv("LEXARO_NO_AVX512");
    const std::vector<float> wide = run_resampler(c.from, c.to, c.taps, 6);
    ASSERT_EQ(wide.size(), narrow.size()) << c.from << " -> " << c.to;
    ASSERT_FALSE(wide.empty());
    for (std::size_t i = 0; i < wide.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(narrow[i]))
          << c.from << " -> " << c.to << " with " << c.taps << " taps, sample " << i;
  }
}

TEST(MonoTo16k, LongOutputGrownAheadEqualsChunkByChunk) {
  // Outputs of over 8 MiB, grown by doubling (no room reserved) or into reserved room, their pages
  // made present ahead: sample for sample the chunks resampled one by one into small vectors.
  constexpr std::size_t chunk = 65536;
  // The extra 12345 samples leave a partial last chunk, so the padded path is covered too.
  const std::size_t n = 100 * chunk + 12345;
  std::vector<float> in(n);
  std::uint32_t state = 777;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    // A sine of 0.3 plus noise of up to 0.5 stays within 0.8. The noise makes a misplaced or
    // repeated block visible, which a smooth tone could hide.
    in[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.01)) +
            static_cast<float>(static_cast<std::int32_t>(state)) / 4294967296.0f;
  }
  // A table of phases, and the interpolated kernel (a .voc said to be 22.05 kHz is 22222 Hz).
  for (const std::uint32_t rate : {44100u, 22222u}) {
    auto one = SincResampler::create(rate, 16000, SincParams{256, 0.95, 256}, chunk, 1);
    ASSERT_TRUE(one.ok()) << one.error();
    std::vector<float> reference;
    std::vector<float> piece(chunk);
    for (std::size_t at = 0; at < n; at += chunk) {
      const std::size_t len = std::min(chunk, n - at);
      // copy_n returns the position after the last copied sample, and the rest is zeroed from
      // there. On the final chunk this clears what the previous one left in piece.
      std::fill(std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), len, piece.begin()), piece.end(),
                0.0f);
      // Full chunks keep all their output. The last keeps only what its real samples stand for: at
      // 44100 Hz, 12345 samples give 4478.9, so 4479 frames, and the output of the padding is
      // dropped.
      const std::size_t keep =
          len == chunk ? SIZE_MAX : static_cast<std::size_t>(std::ceil(len * (16000.0 / rate)));
      std::vector<std::vector<float>> out(1);
      const std::span<const float> channels[] = {piece};
      ASSERT_TRUE(one->process(channels, out, keep).ok());
      reference.insert(reference.end(), out[0].begin(), out[0].end());
    }
    // Guards the test's own premise: if the input were shortened, the output might no longer pass
    // 8 MiB and the growth under test would not happen.
    ASSERT_GT(reference.size() * sizeof(float), std::size_t{8} << 20);

    EXPECT_EQ(resampled(in, rate), reference) << rate << " Hz, room reserved";
    for (const bool background : {false, true}) {
      auto r = MonoTo16k::create(rate, background);
      ASSERT_TRUE(r.ok()) << r.error();
      // Pushes of 100000 do not line up with chunks of 65536, so samples have to be carried over
      // from one push to the next.
      for (std::size_t at = 0; at < n; at += 100000)
        ASSERT_TRUE(
            r->push(std::span<const float>(in).subspan(at, std::min<std::size_t>(100000, n - at))).ok());
      const auto out = r->finish();
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out.value(), reference) << rate << " Hz, grown as it goes, background " << background;
    }
  }
}
