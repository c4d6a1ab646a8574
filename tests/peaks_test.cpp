/*
 * Tests how audio becomes a short row of loudness levels for a waveform, and how WaveformCache
 * keeps those rows. Samples are gathered into blocks of 1024, blocks are spread over the wanted
 * number of buckets, and the levels are scaled so that the loudest becomes 0.95. The first tests
 * check this arithmetic on made-up signals, the next ones compare whole files with peak_blocks run
 * on the same samples. The cache tests write small WAV files with chosen lengths and write times
 * to steer when an answer is reused, recomputed or dropped.
 */
#include "audio/peaks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/dictation.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::audio::bucket_level;
using lexaro::audio::peak_blocks;
using lexaro::audio::PeakBlock;
using lexaro::audio::WaveformCache;
using lexaro::testing::TempDir;

namespace {

const fs::path fixtures = LEXARO_FIXTURES_DIR;

std::vector<float> repeat(std::size_t n, float v) { return std::vector<float>(n, v); }

// Takes the first vector by value, so appending to it leaves the caller's own untouched.
std::vector<float> join(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A mono 16-bit PCM WAV.
void write_wav(const fs::path& path, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  std::string b;
  // WAV numbers are little-endian, so the low byte goes first whatever the host's byte order.
  const auto u16 = [&](std::uint32_t v) {
    b.append({static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)});
  };
  // Low half first, for the same reason: 44100 is 0xAC44 and comes out as 44 AC 00 00.
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  b += "RIFF";
  // The RIFF size counts everything after itself: 4 bytes for "WAVE", 24 for the fmt chunk with
  // its header and 8 for the data header make 36, plus the samples.
  u32(36 + data);
  b += "WAVEfmt ";
  // In order: fmt chunk size 16, format 1 for PCM, one channel, sample rate, bytes per second, 2
  // bytes per frame, 16 bits per sample. The byte rate is twice the sample rate because a mono
  // frame has 2 bytes.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  b += "data";
  u32(data);
  // The cast keeps the two's complement bits, so -1 is written as FF FF.
  for (const std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
  lexaro::testing::write_text(path, b);
}

// A sawtooth from -15000 up to at most 14999. With step 7, sample 4285 is 14995 and sample 4286
// wraps to -14998. Different steps give different content of the same length.
std::vector<std::int16_t> ramp(std::size_t n, int step) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>((static_cast<int>(i) * step) % 30000 - 15000);
  return s;
}

// Sets access and write time to a whole second, so two writes can be given exactly the same time.
// The ASSERT leaves only this helper when it fails; the calling test goes on.
void set_mtime(const fs::path& p, std::time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Peaks, LevelsOfKnownSignals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::size_t buckets;
    std::vector<float> levels;
  };
  // A raw level is twice the rms times 0.3 plus the peak times 0.7. A steady 0.5 gives 0.3 + 0.35
  // = 0.65, and 0.25 gives 0.325. Each is divided by the loudest and multiplied by 0.95, so the
  // quieter block ends at 0.325 / 0.65 * 0.95 = 0.475. Silence is lifted to 0.02, and the very
  // quiet case is divided by 0.001 instead: 0.00065 / 0.001 * 0.95 = 0.6175.
  const Case cases[] = {
      {"one partial block shared by every bucket", repeat(1000, 0.5f), 4, {0.95f, 0.95f, 0.95f, 0.95f}},
      {"zero buckets give one level", repeat(1000, 0.5f), 0, {0.95f}},
      {"a loud and a silent block", join(repeat(1024, 0.5f), repeat(1024, 0.0f)), 2, {0.95f, 0.02f}},
      // raw levels 0.65 and 0.325 (rms term 0.15 + peak term 0.175)
      {"a loud and a quieter block", join(repeat(1024, -0.5f), repeat(1024, 0.25f)), 2, {0.95f, 0.475f}},
      {"silence", repeat(1024, 0.0f), 3, {0.02f, 0.02f, 0.02f}},
      // raw 0.00065 is below the floor of 0.001 for the loudest level
      {"very quiet", repeat(1024, 0.0005f), 1, {0.6175f}},
      {"no samples", {}, 3, {0.0f, 0.0f, 0.0f}},
      {"no samples, no buckets", {}, 0, {0.0f}},
      {"a NaN sample neither wins the peak nor breaks the level",
       join({nan}, repeat(1023, 0.5f)),
       1,
       {0.95f}},
  };
  for (const Case& c : cases) {
    const auto levels = peak_blocks(c.samples, c.buckets);
    ASSERT_EQ(levels.size(), c.levels.size()) << c.what;
    for (std::size_t i = 0; i < levels.size(); ++i)
      EXPECT_NEAR(levels[i], c.levels[i], 1e-6) << c.what << ", bucket " << i;
  }
}

TEST(Peaks, BucketsSpreadOverBlocks) {
  // sum_sq 0 leaves the peak term alone: raw = peak * 0.7.
  const std::vector<PeakBlock> blocks = {{0, 0.1f, 1024}, {0, 0.9f, 1024}, {0, 0.3f, 1024}};
  // With two buckets the second covers blocks 1 and 2 and takes the larger peak, 0.9 * 0.7 = 0.63.
  // With five buckets blocks are repeated: bucket i starts at block i * 3 / 5 rounded down, giving
  // 0, 0, 1, 1, 2. These are raw levels, not yet scaled to 0.95.
  const std::vector<float> two = {0.07f, 0.63f};
  const std::vector<float> five = {0.07f, 0.07f, 0.63f, 0.63f, 0.21f};
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(bucket_level(blocks, i, 2), two[i], 1e-6) << i;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(bucket_level(blocks, i, 5), five[i], 1e-6) << i;
  // rms 0.2 over the block: 0.4 * 0.3 + 0.2 * 0.7.
  const std::vector<PeakBlock> steady = {{1024 * 0.04, 0.2f, 1024}};
  EXPECT_NEAR(bucket_level(steady, 0, 1), 0.26f, 1e-6);
}

TEST(Peaks, FileLevelsComeFromTheSamplesAtTheirOwnRate) {
  TempDir tmp;
  const auto pcm = ramp(44100, 7);
  write_wav(tmp / "a.wav", 44100, pcm);
  std::vector<float> samples(pcm.size());
  // Dividing a 16-bit value by 32768 is exact in a float, which lets the comparison below ask for
  // equal levels and not just close ones.
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  WaveformCache cache;
  const auto levels = cache.peaks((tmp / "a.wav").string(), 50);
  ASSERT_TRUE(levels.ok()) << levels.error();
  EXPECT_EQ(*levels, peak_blocks(samples, 50));
}

TEST(Peaks, DictationAndLibVlcRoads) {
  WaveformCache cache;
  // The dictation decoder's samples, unresampled.
  const std::string gsm = lexaro::testing::read_text(fixtures / "speech-gsm.wav");
  const auto decoded = lexaro::audio::decode_dictation(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(gsm.data()), gsm.size()));
  // Must hold before std::get below, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<lexaro::audio::DictationAudio>(decoded));
  std::vector<float> samples;
  for (const std::int16_t v : std::get<lexaro::audio::DictationAudio>(decoded).samples)
    samples.push_back(v / 32768.0f);
  const auto dictation = cache.peaks((fixtures / "speech-gsm.wav").string(), 100);
  ASSERT_TRUE(dictation.ok()) << dictation.error();
  EXPECT_EQ(*dictation, peak_blocks(samples, 100));

  // An audio file the built-in decoders refuse is read through LibVLC.
  const auto aac = cache.peaks((fixtures / "speech.aac").string(), 100);
  ASSERT_TRUE(aac.ok()) << aac.error();
  ASSERT_EQ(aac->size(), 100u);
  // Scaling puts the loudest level of any audio above the quiet floor at 0.95. This shows that
  // real sound arrived without tying the test to the decoder's exact samples.
  EXPECT_FLOAT_EQ(*std::max_element(aac->begin(), aac->end()), 0.95f);

  // A video is not: its built-in failure stands.
  const std::string video = (fixtures / "video-noaudio.mp4").string();
  const auto no_audio = cache.peaks(video, 100);
  ASSERT_FALSE(no_audio.ok());
  EXPECT_EQ(no_audio.error(), "decode waveform " + video + ": no decodeable audio track found");
}

TEST(WaveformCacheTest, KeyedOnPathBucketsLengthAndWriteTime) {
  TempDir tmp;
  const fs::path p = tmp / "a.wav";
  const std::string path = p.string();
  write_wav(p, 16000, ramp(20000, 3));
  // Writing the file gives it the current time, so the chosen time has to be set after each write.
  set_mtime(p, 1700000000);
  WaveformCache cache;
  const auto first = cache.peaks(path, 40);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(cache.peaks(path, 80).ok());
  EXPECT_EQ(cache.size(), 2u) << "400 and 800 buckets are two keys";

  // Other content, same length and time: answered from the cache.
  write_wav(p, 16000, ramp(20000, 11));
  set_mtime(p, 1700000000);
  // The new ramp would give other levels, so equal ones can only come from the stored answer.
  EXPECT_EQ(*cache.peaks(path, 40), *first);
  // A new write time: computed again.
  set_mtime(p, 1700000001);
  const auto second = cache.peaks(path, 40);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*second, *first);
  // A new length with the old time: computed again.
  write_wav(p, 16000, ramp(10000, 3));
  set_mtime(p, 1700000001);
  const auto third = cache.peaks(path, 40);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE(*third, *second);
  // The 40-bucket levels were computed three times, yet there are still two entries: a fresh
  // result replaces the outdated one under the same path and bucket count.
  EXPECT_EQ(cache.size(), 2u);
}

TEST(WaveformCacheTest, FailuresAreNotStored) {
  TempDir tmp;
  const std::string path = (tmp / "later.wav").string();
  WaveformCache cache;
  const auto missing = cache.peaks(path, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "decode waveform " + path + ": io error: No such file or directory (os error 2)");
  // The same cache object is asked again, so a remembered failure would show up here as an error.
  write_wav(path, 16000, ramp(3000, 5));
  const auto present = cache.peaks(path, 10);
  ASSERT_TRUE(present.ok()) << present.error();
  EXPECT_EQ(present->size(), 10u);
}

TEST(WaveformCacheTest, MoreThan256KeysEmptyTheCache) {
  TempDir tmp;
  WaveformCache cache;
  const std::string missing = (tmp / "missing.wav").string();
  // Each bucket count makes a new key. The file does not exist, so nothing is decoded, but a
  // failed call still counts in size().
  for (std::size_t b = 1; b <= 256; ++b) (void)cache.peaks(missing, b);
  EXPECT_EQ(cache.size(), 256u);
  (void)cache.peaks(missing, 257);
  EXPECT_EQ(cache.size(), 257u) << "256 keys and a new one empty nothing";
  (void)cache.peaks(missing, 1);
  // The limit is checked before the key is looked up: 257 is over 256, so even a known key empties
  // the cache and then leaves only itself.
  EXPECT_EQ(cache.size(), 1u) << "with 257 keys any call starts afresh";
}

TEST(WaveformCacheTest, ConcurrentCallsAgree) {
  TempDir tmp;
  write_wav(tmp / "a.wav", 16000, ramp(40000, 3));
  const std::string path = (tmp / "a.wav").string();
  WaveformCache cache;
  // All eight slots exist before the threads start and each thread writes only its own, so the
  // results need no lock.
  std::vector<std::vector<float>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      auto levels = cache.peaks(path, t % 2 ? 30 : 60);
      // A failed call leaves its slot empty, and the size check after the join reports it.
      if (levels.ok()) results[t] = std::move(levels).value();
    });
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    ASSERT_EQ(results[t].size(), t % 2 ? 30u : 60u) << "thread " << t;
    // Threads 0 and 1 are the references: even threads asked for 60 buckets and odd ones for 30,
    // so t % 2 picks the one with the same count.
    EXPECT_EQ(results[t], results[t % 2]) << "thread " << t;
  }
  EXPECT_EQ(cache.size(), 2u);
}

TEST(WaveformCacheTest, HugeBucketCountsAreClamped) {
  TempDir tmp;
  write_wav(tmp / "a.wav", 16000, ramp(3000, 5));
  // Without a limit this request would ask for one float per possible size_t value, more than
  // memory can hold.
  const auto levels =
      lexaro::audio::waveform_peaks((tmp / "a.wav").string(), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(levels.ok()) << levels.error();
  EXPECT_EQ(levels->size(), lexaro::audio::max_waveform_buckets);
}

}  // namespace
