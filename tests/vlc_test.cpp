#include "audio/vlc.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vlc/vlc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "audio/decode.h"
#include "common/fs.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using namespace lexaro::audio;
using lexaro::audio::decode_for_transcription_no_cancel;
using namespace std::chrono_literals;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

namespace {

const fs::path fixtures_dir = LEXARO_FIXTURES_DIR;
// espeak-ng's phrase in the fixtures lasts 3.67 s.
constexpr double speech_seconds = 3.67;

uint32_t read32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t read16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

struct WavInfo {
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::size_t data_bytes = 0;
};

// Reads the fmt and data chunks of a WAV; fails the test when either is missing.
WavInfo wav_info(const fs::path& p) {
  const std::string b = read_text(p);
  WavInfo w;
  EXPECT_GE(b.size(), 44u) << p;
  if (b.size() < 12) return w;
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 4), "WAVE");
  bool data = false;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = read32(b, pos + 4);
    if (b.compare(pos, 4, "fmt ") == 0) {
      w.tag = read16(b, pos + 8);
      w.channels = read16(b, pos + 10);
      w.rate = read32(b, pos + 12);
      w.bits = read16(b, pos + 22);
    } else if (b.compare(pos, 4, "data") == 0) {
      w.data_bytes = std::min<std::size_t>(size, b.size() - pos - 8);
      data = true;
      break;
    }
    pos += 8 + size;
  }
  EXPECT_TRUE(data) << p;
  return w;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Nine hours of silence as a sparse 16 kHz WAV (18 at 8 kHz): it costs no disk, and LibVLC needs
// seconds to get through it, so a transcode of it is still running whenever the test looks.
fs::path long_silence(const fs::path& dir, uint32_t rate = 16000) {
  fs::path p = dir / "long-silence.wav";
  const uint32_t n = 1u << 30;
  const auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  write_text(p, "RIFF" + le(n + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                    le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(n, 4));
  fs::resize_file(p, 44 + static_cast<std::uintmax_t>(n));
  return p;
}

// Triggers `flag` once `written` says LibVLC's output has grown past a WAV header (or after a
// generous bound, so a LibVLC that never writes still gets cancelled); tells whether it had.
class CancelWhenWriting {
 public:
  CancelWhenWriting(const lexaro::Cancel& flag, std::function<bool()> written)
      : thread_([this, flag, written = std::move(written)] {
          for (int i = 0; i < 2000 && !saw_output_; ++i) {
            saw_output_ = written();
            std::this_thread::sleep_for(10ms);
          }
          flag->trigger();
        }) {}
  ~CancelWhenWriting() {
    if (thread_.joinable()) thread_.join();
  }
  bool saw_output() {
    if (thread_.joinable()) thread_.join();
    return saw_output_;
  }

 private:
  bool saw_output_ = false;
  std::thread thread_;
};

// Whether a thread of this process carries the name.
bool thread_running(const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm = read_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

bool larger_than(const fs::path& p, std::uintmax_t bytes) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  return !ec && size > bytes;
}

// The level in dB against a full-scale sine of the component at `freq` in mono samples at `rate`,
// over all but the first and last tenth (Hann window, so a strong tone elsewhere does not leak in).
double tone_level_db(const std::vector<float>& s, double freq, double rate) {
  const std::size_t edge = s.size() / 10, n = s.size() - 2 * edge;
  if (n < 2) return 0;
  double re = 0, im = 0, weight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    const double phase = 2 * M_PI * freq * static_cast<double>(edge + i) / rate;
    re += w * s[edge + i] * std::cos(phase);
    im -= w * s[edge + i] * std::sin(phase);
    weight += w;
  }
  return 20 * std::log10(2 * std::sqrt(re * re + im * im) / weight + 1e-20);
}

// The 16-bit samples of a WAV's data chunk, interleaved channels averaged.
std::vector<float> wav_mono(const fs::path& p) {
  const WavInfo w = wav_info(p);
  const std::string b = read_text(p);
  const std::size_t start = b.find("data") + 8;
  std::vector<float> out;
  if (w.channels == 0) return out;
  for (std::size_t at = start; at + 2u * w.channels <= start + w.data_bytes; at += 2u * w.channels) {
    float sum = 0;
    for (std::size_t c = 0; c < w.channels; ++c)
      sum += static_cast<float>(static_cast<int16_t>(read16(b, at + 2 * c))) / 32768.0f;
    out.push_back(sum / static_cast<float>(w.channels));
  }
  return out;
}

}  // namespace

TEST(Vlc, TellsVideoFilesByExtension) {
  const struct {
    const char* path;
    bool video;
  } cases[] = {
      {"/m/a.MP4", true},       {"a.m2ts", true}, {"clip.WebM", true},    {"x.ts", true},
      {"dir.mp4/a.mpeg", true}, {"a.m4a", false}, {"noextension", false}, {"/m/.mp4", false},
      {"a.mp4.bak", false},     {"a.", false},    {"a.\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_video_path(c.path), c.video) << c.path;
}

TEST(Vlc, InstanceArguments) {
  // An argument with a NUL is dropped; the others still make an instance.
  lexaro::Result<libvlc_instance_t*> made =
      vlc_instance({std::string("--no-such\0option", 16), "--verbose=0"});
  ASSERT_TRUE(made.ok()) << made.error();
  libvlc_release(*made);

  // No "plugins" folder lies beside the test binary.
  EXPECT_FALSE(vlc_plugin_dir().has_value());
  const lexaro::Result<libvlc_instance_t*> refused = vlc_instance({"--definitely-not-a-vlc-option"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("failed to create LibVLC instance: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" (plugin path: None)")) << refused.error();
}

TEST(Vlc, TranscodesToWav) {
  TempDir dir;
  const struct {
    const char* input;
    uint32_t rate, channels;
  } cases[] = {
      {"speech.mp3", 16000, 1},
      {"speech.ogg", 8000, 1},
      {"video.mp4", 44100, 2},
      {"video.webm", 22050, 2},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / (std::string(c.input) + ".wav");
    const lexaro::Status r = vlc_transcode_to_wav(fixtures_dir / c.input, out, c.rate, c.channels);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    const WavInfo w = wav_info(out);
    EXPECT_EQ(w.tag, 1) << c.input;
    EXPECT_EQ(w.bits, 16) << c.input;
    EXPECT_EQ(w.channels, c.channels) << c.input;
    EXPECT_EQ(w.rate, c.rate) << c.input;
    const double seconds = static_cast<double>(w.data_bytes) / (2.0 * c.channels * c.rate);
    EXPECT_NEAR(seconds, speech_seconds, 0.2) << c.input;
  }
}

TEST(Vlc, TranscodeFailures) {
  TempDir dir;
  const fs::path out = dir / "out.wav";
  // Inputs without audio "end" normally in LibVLC and leave a header-only file, which must not pass.
  for (const char* input : {"not-media.mp3", "video-noaudio.mp4"}) {
    const lexaro::Status r = vlc_transcode_to_wav(fixtures_dir / input, out, 16000, 1);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), "transcoded WAV file holds no audio: " + out.string()) << input;
    EXPECT_FALSE(fs::exists(out)) << input;
  }
  const lexaro::Status missing = vlc_transcode_to_wav(dir / "missing.mp3", out, 16000, 1);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(out));

  // Quotes and backslashes would end or escape the quoted destination of the sout option.
  for (const char* name : {"a\"b.wav", "a\\b.wav", "x\"}:std{access=file,dst=/tmp/evil.wav"}) {
    const fs::path bad = dir / name;
    const lexaro::Status r = vlc_transcode_to_wav(fixtures_dir / "speech.mp3", bad, 16000, 1);
    EXPECT_EQ(
        r.error(),
        "transcode output path holds a quote or backslash, which LibVLC's option syntax cannot carry: " +
            bad.string());
  }
  EXPECT_EQ(entries(dir.path()), 0u);

  EXPECT_EQ(vlc_transcode_to_wav(std::string("/tmp\0x", 6), out, 16000, 1).error(),
            "nul byte found in provided data at position: 4");
  const std::string before_dst =
      ":sout=#transcode{acodec=s16l,channels=1,samplerate=16000}:std{access=file,mux=wav,dst=\"";
  const std::string nul_out = dir.path().string() + std::string("/a\0b.wav", 8);
  EXPECT_EQ(vlc_transcode_to_wav(fixtures_dir / "speech.mp3", nul_out, 16000, 1).error(),
            "nul byte found in provided data at position: " +
                std::to_string(before_dst.size() + dir.path().string().size() + 2));
}

TEST(Vlc, CancellationStopsTheTranscodeAndDeletesItsOutput) {
  TempDir dir;
  const fs::path out = dir / "out.wav";

  auto already = lexaro::make_cancel();
  already->trigger();
  EXPECT_EQ(vlc_transcode_to_wav(fixtures_dir / "speech.mp3", out, 16000, 1, already).error(),
            "transcription cancelled");
  EXPECT_FALSE(fs::exists(out));

  auto flag = lexaro::make_cancel();
  CancelWhenWriting canceller(flag, [&] { return larger_than(out, 1000); });
  const lexaro::Status r = vlc_transcode_to_wav(long_silence(dir.path()), out, 8000, 1, flag);
  EXPECT_TRUE(canceller.saw_output()) << "cancelled before LibVLC wrote anything";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcription cancelled");
  EXPECT_FALSE(fs::exists(out));
}

TEST(Vlc, DecodesTo16kMonoInMemory) {
  TempDir tmp;
  EnvVar env("TMPDIR", tmp.path().string());

  const lexaro::Result<std::vector<float>> r = vlc_decode_to_16k_mono(fixtures_dir / "video.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(static_cast<double>(r->size()) / 16000.0, speech_seconds, 0.2);
  double energy = 0;
  float peak = 0;
  for (const float s : *r) {
    energy += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(std::sqrt(energy / static_cast<double>(r->size())), 0.01)
      << "speech should not decode as silence";
  EXPECT_LE(peak, 1.0f);

  const fs::path no_audio = fixtures_dir / "video-noaudio.mp4";
  const lexaro::Result<std::vector<float>> none = vlc_decode_to_16k_mono(no_audio);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "LibVLC found no audio samples in: " + no_audio.string());
  EXPECT_EQ(entries(tmp.path()), 0u) << "the decode left a file behind";

  const auto already = lexaro::make_cancel();
  already->trigger();
  EXPECT_EQ(vlc_decode_to_16k_mono(fixtures_dir / "video.mp4", already).error(), "transcription cancelled");
  EXPECT_EQ(vlc_decode_to_16k_mono(std::string("/tmp\0x", 6)).error(),
            "nul byte found in provided data at position: 4");
}

TEST(Vlc, DecodeOfAnOpenFileReadsFromItsStart) {
  // The video's index lies at its end, so LibVLC seeks through the file; the descriptor's own
  // offset, wherever an earlier reader left it, plays no part.
  const fs::path video = fixtures_dir / "video.mp4";
  const lexaro::Result<std::vector<float>> by_path = vlc_decode_to_16k_mono(video);
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  lexaro::Result<lexaro::UniqueFd> fd = lexaro::open_regular_file(video);
  ASSERT_TRUE(fd.ok()) << fd.error();
  for (const int whence : {SEEK_END, SEEK_CUR}) {
    ASSERT_GE(::lseek(fd->get(), whence == SEEK_END ? 0 : -1000, whence), 0);
    const lexaro::Result<std::vector<float>> by_fd = vlc_decode_to_16k_mono(fd->get(), video);
    ASSERT_TRUE(by_fd.ok()) << by_fd.error();
    EXPECT_EQ(*by_fd, *by_path);
  }
}

TEST(Vlc, DecodeGivesTheBuiltInRoadsSamples) {
  // LibVLC hands over the samples at their own rate; mixing and resampling are the built-in road's.
  // Its PCM demuxers drop a partial last block, which changes only the last outputs.
  for (const char* file : {"speech.wav", "speech-stereo-44k.wav", "speech-16k.wav"}) {
    const lexaro::Result<std::vector<float>> vlc = vlc_decode_to_16k_mono(fixtures_dir / file);
    ASSERT_TRUE(vlc.ok()) << file << ": " << vlc.error();
    const auto builtin = decode_for_transcription_no_cancel(fixtures_dir / file);
    ASSERT_TRUE(builtin.ok()) << file << ": " << builtin.error().message();
    ASSERT_LE(vlc->size(), builtin.value().size()) << file;
    ASSERT_GE(vlc->size() + 1600, builtin.value().size()) << file;
    const std::size_t compared = vlc->size() - 128;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < compared; ++i) differ += (*vlc)[i] != builtin.value()[i];
    EXPECT_EQ(differ, 0u) << file << ": of " << compared << " samples";
  }
}

TEST(Vlc, SixtyFourBitFloatSourcesAreDecodedSafely) {
  // Asked for 32-bit floats, LibVLC's raw decoder wrote past its buffer on these and broke the heap.
  TempDir dir;
  for (const char* name : {"f64.wav", "f64.aiff"}) {
    const fs::path file = dir / name;
    const std::string codec = fs::path(name).extension() == ".wav" ? "pcm_f64le" : "pcm_f64be";
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                             (fixtures_dir / "speech.wav").string() + "' -c:a " + codec + " '" +
                             file.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const lexaro::Result<std::vector<float>> r = vlc_decode_to_16k_mono(file);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_NEAR(static_cast<double>(r->size()) / 16000.0, speech_seconds, 0.2) << name;
    const fs::path out = dir / (std::string(name) + ".out.wav");
    const lexaro::Status copied = vlc_transcode_to_wav(file, out, 16000, 1);
    ASSERT_TRUE(copied.ok()) << name << ": " << copied.error();
    EXPECT_NEAR(static_cast<double>(wav_info(out).data_bytes) / 32000.0, speech_seconds, 0.2) << name;
  }
}

TEST(Vlc, DecodeCancelledMidway) {
  TempDir dir;
  const fs::path input = long_silence(dir.path(), 8000);
  auto flag = lexaro::make_cancel();

  // The resampler's thread starts with the first samples LibVLC hands over.
  CancelWhenWriting canceller(flag, [] { return thread_running("audio-resample"); });
  const lexaro::Result<std::vector<float>> r = vlc_decode_to_16k_mono(input, flag);
  EXPECT_TRUE(canceller.saw_output()) << "cancelled before LibVLC handed over any samples";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcription cancelled");
  EXPECT_FALSE(thread_running("audio-resample")) << "the resampler's thread outlived the decode";
}

TEST(Vlc, OnlyTheFirstOfTwoAudioTracksIsTaken) {
  // A video whose first audio track is 1 s of 1000 Hz at 44.1 kHz and whose second, marked as the
  // default one, is 1 s of 300 Hz at 48 kHz. Both together would give twice the length, the
  // second tone at the first track's rate (276 Hz) or at its own.
  TempDir dir;
  EnvVar env("LEXARO_CONFIG_DIR", (dir / "config").string());
  const fs::path video = dir / "two-tracks.mkv";
  const std::string make =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
      "-f lavfi -i 'aevalsrc=0.5*sin(1000*2*PI*t):s=44100:d=1' "
      "-f lavfi -i 'aevalsrc=0.5*sin(300*2*PI*t):s=48000:d=1' -map 0:v -map 1:a -map 2:a "
      "-c:v mpeg4 -c:a flac -disposition:a:0 0 -disposition:a:1 default '" +
      video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  const auto expect_first_track = [](const std::vector<float>& s, double rate, const char* what) {
    EXPECT_NEAR(static_cast<double>(s.size()), rate, rate / 100) << what;
    EXPECT_NEAR(tone_level_db(s, 1000, rate), -6.02, 1.0) << what << ": the first track's tone";
    for (const double other : {300.0, 300.0 * 44100 / 48000})
      EXPECT_LT(tone_level_db(s, other, rate), -40) << what << ": " << other << " Hz of the second track";
  };
  const lexaro::Result<std::vector<float>> vlc = vlc_decode_to_16k_mono(video);
  ASSERT_TRUE(vlc.ok()) << vlc.error();
  expect_first_track(*vlc, 16000, "LibVLC decode");
  // A video goes to LibVLC first; the built-in road takes the same track.
  const auto road = decode_for_transcription_no_cancel(video);
  ASSERT_TRUE(road.ok()) << road.error().message();
  expect_first_track(road.value(), 16000, "decode for transcription");
  const lexaro::Result<std::string> copy = vlc_playback_cache(video, "f5");
  ASSERT_TRUE(copy.ok()) << copy.error();
  expect_first_track(wav_mono(*copy), 44100, "playback copy");
}

TEST(Vlc, PlaybackCopyOfAVideo) {
  TempDir config;
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  const fs::path cache = config.path() / "playback_cache";
  const fs::path copy = cache / "f3.wav";

  const lexaro::Result<std::string> made = vlc_playback_cache(fixtures_dir / "video.mp4", "f3");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, copy.string());
  const WavInfo w = wav_info(copy);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(entries(cache), 1u) << "a temporary file stayed in the cache";

  // A sound copy is reused as it is.
  const auto stamp = fs::last_write_time(copy);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(vlc_playback_cache(fixtures_dir / "video.mp4", "f3").ok());
  EXPECT_EQ(fs::last_write_time(copy), stamp);

  // Anything that is not a WAV with samples is made again, whatever its size.
  const std::string header_only =
      read_text(copy).substr(0, 36) + "data" + std::string(4, '\0') + std::string(2000, '\0');
  for (const std::string& broken : {std::string(5000, 'x'), header_only, std::string(1024, '\0')}) {
    write_text(copy, broken);
    ASSERT_TRUE(vlc_playback_cache(fixtures_dir / "video.mp4", "f3").ok());
    EXPECT_GT(wav_info(copy).data_bytes, 100000u)
        << "broken copy of " << broken.size() << " bytes was reused";
  }
}

TEST(Vlc, PlaybackCopyFailures) {
  TempDir config;
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  const fs::path cache = config.path() / "playback_cache";

  // The failed transcode's partial file goes; no copy appears.
  const lexaro::Result<std::string> none = vlc_playback_cache(fixtures_dir / "video-noaudio.mp4", "f4");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("transcoded WAV file holds no audio: " + cache.string() + "/.f4.wav."))
      << none.error();
  EXPECT_EQ(entries(cache), 0u);

  EXPECT_EQ(vlc_playback_cache(fixtures_dir / "video.mp4", "a/../../f4").error(),
            "invalid file id: a/../../f4");

  fs::remove(cache);
  write_text(cache, "in the way");
  EXPECT_EQ(vlc_playback_cache(fixtures_dir / "video.mp4", "f4").error(),
            "create cache dir: File exists (os error 17)");
}
