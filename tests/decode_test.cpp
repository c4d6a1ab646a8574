/*
 * Drives the decoding of media files to 16 kHz mono floats and compares the roads a file can take:
 * the built-in FFmpeg one, LibVLC, and the reader for GSM dictations. Expected values come from
 * the fixtures, from tones and noise that ffmpeg or sox generate during the run, and from WAV
 * bytes assembled by the helpers here. The length and RMS level of speech-16k.wav are the
 * yardstick for formats that do not return exact samples. Further tests cover bad samples, absurd
 * rates and lengths, FIFOs, cancelling and channel mixing. The command-line tools must be
 * installed for the tests that call them.
 */
#include "audio/decode.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/dictation.h"
#include "audio/media_formats.h"
#include "audio/peaks.h"
#include "audio/resample.h"
#include "tests/fifo_util.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::Cancel;
using lexaro::audio::decode_builtin_mono;
using lexaro::audio::decode_for_transcription;
using lexaro::audio::decode_for_transcription_no_cancel;
using lexaro::audio::DecodeError;
using lexaro::audio::media_formats;
using lexaro::audio::MediaFormat;
using lexaro::audio::mix_to_mono;
using lexaro::testing::TempDir;

namespace {

const fs::path fixtures = LEXARO_FIXTURES_DIR;

// Sums in double, since a float total would lose small squares in a long signal. An empty list
// gives 0 instead of a division by zero.
double rms(const std::vector<float>& s) {
  double sum = 0;
  for (const float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Collects the buffers that decode_builtin_mono hands to its sink: mono samples at the file's own
// rate, not yet resampled. A failure is recorded and the samples received so far are still
// returned; `rate` is written only on success.
std::vector<float> builtin_samples(const fs::path& path, std::optional<std::uint32_t>* rate = nullptr) {
  std::vector<float> all;
  auto r = decode_builtin_mono(path, nullptr,
                               [&](std::span<const float> m) { all.insert(all.end(), m.begin(), m.end()); });
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
  if (r.ok() && rate) *rate = r.value();
  return all;
}

// The speech fixture at 16 kHz, decoded without resampling: the length and level every road should give.
const std::vector<float>& speech_16k() {
  // Decoded on the first call and kept, so later tests compare with the same list without decoding
  // again.
  static const std::vector<float> samples = builtin_samples(fixtures / "speech-16k.wav");
  return samples;
}

// Low byte first, as RIFF requires: 0x1234 is written as 34 12.
void put_u16(std::string& s, std::uint16_t v) {
  s.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)});
}
// The low half goes first, which keeps all four bytes in little-endian order.
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(s, static_cast<std::uint16_t>(v >> 16));
}

// A 16-bit PCM WAV of the interleaved samples, with `extra` bytes of a partial frame at the end.
void write_wav16(const fs::path& path, std::uint32_t rate, std::uint16_t channels,
                 const std::vector<std::int16_t>& samples, std::size_t extra = 0) {
  // Two bytes a sample plus the partial frame: 10000 samples with `extra` at 2 give 20002.
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2 + extra);
  std::string b = "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes for WAVE, 24 for the fmt chunk with
  // its header and 8 for the data header make 36, and the samples come on top.
  put_u32(b, 36 + data_size);
  b += "WAVEfmt ";
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, channels);
  put_u32(b, rate);
  // Bytes per second, followed by bytes per frame: 16000 Hz in stereo gives 64000 and 4.
  put_u32(b, rate * channels * 2);
  put_u16(b, static_cast<std::uint16_t>(channels * 2));
  put_u16(b, 16);
  b += "data";
  put_u32(b, data_size);
  for (const std::int16_t v : samples) put_u16(b, static_cast<std::uint16_t>(v));
  // These bytes are included in the declared data size, so the reader meets a data chunk that does
  // not end on a frame boundary.
  b.append(extra, '\x11');
  lexaro::testing::write_text(path, b);
}

// A WAV of `bits`-bit float samples (format tag 3), interleaved.
void write_float_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                     const std::vector<double>& samples) {
  // Callers must pass 32 or 64. The loop below writes 8 bytes for 64 and 4 for other values, so
  // the header would disagree with the data for a different width.
  const auto width = static_cast<std::uint16_t>(bits / 8);
  const auto data_size = static_cast<std::uint32_t>(samples.size() * width);
  std::string b = "RIFF";
  put_u32(b, 36 + data_size);
  b += "WAVEfmt ";
  put_u32(b, 16);
  put_u16(b, 3);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * channels * width);
  put_u16(b, static_cast<std::uint16_t>(channels * width));
  put_u16(b, bits);
  b += "data";
  put_u32(b, data_size);
  for (const double v : samples) {
    if (bits == 64) {
      // The bytes are copied as they lie in memory, so the file comes out right on a little-endian
      // machine.
      b.append(reinterpret_cast<const char*>(&v), 8);
    } else {
      const auto f = static_cast<float>(v);
      b.append(reinterpret_cast<const char*>(&f), 4);
    }
  }
  lexaro::testing::write_text(path, b);
}

// Judges each file by its number of samples and its RMS level, because a lossy codec does not give
// back the samples that went in.
TEST(Decode, EveryFormatGivesSixteenKilohertzMono) {
  struct Case {
    const char* file;
    std::size_t tolerance;  // lossless sources differ only by the rounding of the chunk lengths
  };
  // A tolerance of 1600 is 0.1 s at 16 kHz, room for what codecs add or drop at the ends.
  // speech-16k.wav is the reference itself and gets 0.
  const Case cases[] = {
      {"speech.wav", 2},      {"speech-16k.wav", 0},    {"speech-stereo-44k.wav", 2}, {"speech-f32.wav", 2},
      {"speech-ulaw.wav", 2}, {"speech-adpcm.wav", 30}, {"speech-gsm.wav", 200},      {"speech.flac", 2},
      {"speech.ogg", 2},      {"speech.mp3", 1600},     {"speech.mp2", 1600},         {"speech.m4a", 1600},
      {"speech.opus", 1600},  {"speech.webm", 1600},    {"video.mp4", 1600},          {"video.webm", 1600},
      {"speech.aiff", 2},
  };
  const double reference_rms = rms(speech_16k());
  // With a silent reference, a decoder that returned nothing but zeros would pass the level check
  // below.
  ASSERT_GT(reference_rms, 0.05);
  for (const Case& c : cases) {
    const auto out = decode_for_transcription_no_cancel(fixtures / c.file);
    ASSERT_TRUE(out.ok()) << c.file << ": " << out.error().message();
    const auto& s = out.value();
    EXPECT_NEAR(static_cast<double>(s.size()), static_cast<double>(speech_16k().size()),
                static_cast<double>(c.tolerance))
        << c.file;
    // 15 percent is roughly 1.2 dB up or 1.4 dB down, so a channel lost in the mix or a doubled
    // gain shows.
    EXPECT_NEAR(rms(s), reference_rms, 0.15 * reference_rms) << c.file << ": the level changed";
  }
}

// The fixtures script writes the phrase in a file of each extension, formats/speech.EXT: every
// extension the dialogs offer is read, and no fixture format is left out of the list.
TEST(MediaFormats, EveryOfferedExtensionDecodesTheSpeech) {
  std::set<std::string> listed;
  for (const MediaFormat& f : media_formats) listed.emplace(f.extension);
  std::set<std::string> made;
  // extension() keeps its dot, so the first character is cut: ".mp3" becomes "mp3", the form used
  // in the list.
  for (const auto& e : fs::directory_iterator(fixtures / "formats"))
    made.insert(e.path().extension().string().substr(1));
  EXPECT_EQ(made, listed) << "fixtures/formats and media_formats.h name different extensions";

  TempDir tmp;
  const double reference_rms = rms(speech_16k());
  for (const MediaFormat& f : media_formats) {
    const std::string ext(f.extension);
    std::string upper = ext;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The same file under an upper-case name (a camera's "CLIP.MP4") takes the same road.
    const fs::path shouted = tmp / ("SPEECH." + upper);
    fs::copy_file(fixtures / "formats" / ("speech." + ext), shouted);
    for (const fs::path& path : {fixtures / "formats" / ("speech." + ext), shouted}) {
      const auto out = decode_for_transcription_no_cancel(path);
      ASSERT_TRUE(out.ok()) << path << ": " << out.error().message();
      // 3200 samples are 0.2 s at 16 kHz, a single allowance for all the formats instead of one
      // for each.
      EXPECT_NEAR(static_cast<double>(out.value().size()), static_cast<double>(speech_16k().size()), 3200.0)
          << path;
      EXPECT_NEAR(rms(out.value()), reference_rms, 0.2 * reference_rms) << path << ": the level changed";
    }
  }
}

// The page's dialogs and upload check read the list from web/src/generated/formats.ts, which the
// page's build writes from media_formats.h.
TEST(MediaFormats, ThePageOffersTheListAsItIs) {
  const std::string module =
      lexaro::testing::read_text(fs::path(LEXARO_SOURCE_DIR) / "web/src/generated/formats.ts");
  const std::string start = "export const MEDIA_EXTENSIONS: string[] = ";
  // The array is cut out of the module text: it starts after the declaration and ends at the first
  // semicolon that is followed by a line break.
  const auto at = module.find(start);
  ASSERT_NE(at, std::string::npos) << module;
  const auto end = module.find(";\n", at);
  ASSERT_NE(end, std::string::npos) << module;
  // The literal is parsed as JSON, so the generated file needs double quotes and no trailing
  // comma, stricter than TypeScript itself asks.
  const auto offered = nlohmann::json::parse(module.substr(at + start.size(), end - at - start.size()));
  // A vector and not a set: the order of the extensions has to agree as well.
  std::vector<std::string> listed;
  for (const MediaFormat& f : media_formats) listed.emplace_back(f.extension);
  EXPECT_EQ(offered.get<std::vector<std::string>>(), listed);
}

TEST(Decode, TheBuiltInRoadEqualsResamplingTheWholeSignal) {
  // The road resamples buffer by buffer; the result must be that of the whole list at once.
  for (const char* file : {"speech.wav", "speech-stereo-44k.wav", "speech.opus", "speech.mp3"}) {
    std::optional<std::uint32_t> rate;
    const auto mono = builtin_samples(fixtures / file, &rate);
    // At 16000 Hz nothing would be resampled and the comparison would prove nothing.
    ASSERT_TRUE(rate && *rate != 16000) << file;
    // A file that fits into one chunk would leave the joins between chunks untested.
    ASSERT_GT(mono.size(), 65536u) << file << " should span more than one chunk";
    const auto whole = lexaro::audio::resample_to_16k(mono, *rate);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const auto road = decode_for_transcription_no_cancel(fixtures / file);
    ASSERT_TRUE(road.ok()) << file << ": " << road.error().message();
    // Exact equality, with no tolerance: the state carried from buffer to buffer must leave no
    // trace at the joins.
    EXPECT_EQ(road.value(), whole.value()) << file;
  }
}

// The level of a sine in dB against a full-scale sine, over the output between its first and
// last half second (the filters' and codecs' edges).
double sine_level_db(const std::vector<float>& s) {
  // Up to one second leaves no middle once 8000 samples are cut from each end. The 0 dB returned
  // then fails both the check for -6 dB and the one for less than -90 dB.
  if (s.size() <= 16000) return 0;
  const std::vector<float> middle(s.begin() + 8000, s.end() - 8000);
  // A sine's RMS is its amplitude divided by the square root of 2, so the factor restores the
  // amplitude: 0.5 gives 20 * log10(0.5) = -6.02 dB. The 1e-20 keeps silence finite, at -400 dB.
  return 20 * std::log10(rms(middle) * std::sqrt(2.0) + 1e-20);
}

TEST(Decode, ResamplingRoadsNeitherAliasNorChangeTheLevel) {
  // A sine of amplitude 0.5 (-6 dB) for 4 s. Above 8 kHz nothing may fold back under 8 kHz: a
  // 12 kHz tone at 48 kHz would land on 4 kHz, a 10 kHz one at 44.1 kHz on 6 kHz.
  TempDir tmp;
  // Tones that are tested on two roads are generated twice under the same name, which -y permits
  // by overwriting. A failed command is recorded, but the path is returned all the same.
  const auto make = [&](const std::string& name, int rate, int freq, const std::string& codec) {
    fs::path out = tmp / name;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=0.5*sin(" +
                            std::to_string(freq) + "*2*PI*t):s=" + std::to_string(rate) + ":d=4' " + codec +
                            " '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  };
  using Road = std::function<std::string(const fs::path&, std::vector<float>&)>;
  // The two roads have different error types. Both wrappers put the samples into `out` and return
  // an empty string on success or the error's text, so the loop can treat them alike.
  const Road built_in = [](const fs::path& p, std::vector<float>& out) {
    auto r = decode_for_transcription_no_cancel(p);
    if (!r) return r.error().message();
    out = std::move(r).value();
    return std::string();
  };
  const Road libvlc = [](const fs::path& p, std::vector<float>& out) {
    auto r = lexaro::audio::vlc_decode_to_16k_mono(p);
    if (!r) return r.error();
    out = std::move(r).value();
    return std::string();
  };
  struct Case {
    const char* name;  // .mp4 takes the LibVLC road first, the others the built-in one
    int rate;
    const char* codec;
    const Road* road;
  };
  const Case cases[] = {
      {"tone.wav", 48000, "-c:a pcm_f32le", &built_in},
      {"tone.wav", 48000, "-c:a pcm_f32le", &libvlc},
      {"tone.m4a", 48000, "-c:a aac -b:a 192k", &built_in},
      {"tone.mp4", 48000, "-c:a aac -b:a 192k", &built_in},
      {"tone.mp3", 44100, "-c:a libmp3lame -b:a 192k", &built_in},
      {"tone.mp3", 44100, "-c:a libmp3lame -b:a 192k", &libvlc},
  };
  for (const Case& c : cases) {
    const char* road = c.road == &libvlc ? "LibVLC" : "decode_for_transcription";
    // The first tone lies above 8 kHz, the highest frequency 16 kHz output can hold, and must
    // vanish. The 1000 Hz tone lies well inside and must keep its level.
    for (const int freq : {c.rate == 48000 ? 12000 : 10000, 1000}) {
      // The frequency goes in front of the name, so the extension survives; the choice of road
      // depends on it.
      const fs::path file = make(std::to_string(freq) + "-" + c.name, c.rate, freq, c.codec);
      std::vector<float> out;
      const std::string err = (*c.road)(file, out);
      ASSERT_EQ(err, "") << c.name << " through " << road;
      // 4 s at 16 kHz are 64000 samples; 2000 leaves 125 ms for the padding of the codecs.
      EXPECT_NEAR(static_cast<double>(out.size()), 64000, 2000) << c.name << " through " << road;
      const double level = sine_level_db(out);
      if (freq == 1000)
        EXPECT_NEAR(level, -6.02, 0.5) << freq << " Hz in " << c.name << " through " << road;
      else
        EXPECT_LT(level, -90) << freq << " Hz in " << c.name << " through " << road << " folds back";
    }
  }
}

// The level in dB against a full-scale sine of the component at `freq` in 16 kHz samples (Hann
// window over the middle, so a strong tone elsewhere does not leak into it).
double component_level_db(const std::vector<float>& s, double freq) {
  // Without a middle part the result is 0 dB, which fails an upper limit but passes a lower one
  // such as -12. The caller therefore checks the length too.
  if (s.size() <= 16000) return 0;
  const std::size_t n = s.size() - 16000;
  double re = 0, im = 0, weight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The weight is 0 at both ends of the stretch and rises to 1 in its middle.
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    // Correlating with a cosine and a sine at `freq` gives one component of a Fourier transform.
    // Both are needed so that the tone's phase has no influence on the result.
    const double phase = 2 * M_PI * freq * static_cast<double>(i) / 16000.0;
    re += w * s[8000 + i] * std::cos(phase);
    im -= w * s[8000 + i] * std::sin(phase);
    weight += w;
  }
  // A sine of amplitude A correlates to A / 2 times the sum of the weights, hence the factor 2 and
  // the division: an amplitude of 0.5 reads about -6 dB.
  return 20 * std::log10(2 * std::sqrt(re * re + im * im) / weight + 1e-20);
}

TEST(Decode, TheDictationRoadLeavesNoImageAboveItsBand) {
  // An 8 kHz GSM dictation of a 3 kHz sine: doubling the rate must not leave its image at 5 kHz.
  TempDir tmp;
  const fs::path file = tmp / "tone-gsm.wav";
  const std::string cmd =
      "sox -n -r 8000 -c 1 -e gsm-full-rate '" + file.string() + "' synth 4 sine 3000 vol 0.5";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto out = decode_for_transcription_no_cancel(file);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NEAR(static_cast<double>(out.value().size()), 64000, 2000);
  // The tone goes in at half scale, about -6 dB, so the codec may cost it half its amplitude.
  // Without this check a silent output would satisfy the next one.
  EXPECT_GT(component_level_db(out.value(), 3000), -12) << "the tone itself went missing";
  // Going from 8 to 16 kHz mirrors the spectrum around 4 kHz unless a filter removes the copy, so
  // 3000 Hz would reappear at 8000 - 3000 = 5000 Hz.
  EXPECT_LT(component_level_db(out.value(), 5000), -90) << "the 3 kHz tone left an image at 5 kHz";
}

TEST(Decode, SixteenKilohertzStereoIsAveragedAndNotResampled) {
  TempDir tmp;
  std::vector<std::int16_t> interleaved;
  for (int i = 0; i < 5000; ++i) {
    // The left channel climbs by 37 a frame and wraps within -10000 to 9999. The right one jumps
    // between the two extremes of 16 bits, so a sum that wrapped around would show.
    interleaved.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
    interleaved.push_back(static_cast<std::int16_t>(i % 2 ? 32767 : -32768));
  }
  // The 2 extra bytes are half of a four-byte stereo frame.
  write_wav16(tmp / "stereo.wav", 16000, 2, interleaved, 2);
  const auto out = decode_for_transcription_no_cancel(tmp / "stereo.wav");
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out.value().size(), 5000u) << "the partial frame at the end is dropped";
  for (std::size_t i = 0; i < 5000; ++i) {
    // Each step is exact in float: the divisions are by powers of two, and the sum of two 16-bit
    // values needs far fewer than 24 bits. That is what allows ASSERT_EQ.
    const float expected = (interleaved[2 * i] / 32768.0f + interleaved[2 * i + 1] / 32768.0f) / 2.0f;
    ASSERT_EQ(out.value()[i], expected) << "frame " << i;
  }
}

TEST(Decode, PlanarFramesAreAveragedExactlyAsInterleavedOnes) {
  // Decoders that hand over one plane per channel (MP3, AAC, Vorbis) are mixed straight from the
  // planes: sample for sample the left-to-right sum divided by the count, as for interleaved input.
  TempDir tmp;
  struct Case {
    const char* name;
    int channels;
    const char* codec;
  };
  const Case cases[] = {
      {"stereo.mp3", 2, "-c:a libmp3lame -b:a 64k"},
      {"three.ogg", 3, "-c:a libvorbis"},
      {"five.m4a", 5, "-c:a aac"},
  };
  for (const Case& c : cases) {
    const fs::path file = tmp / c.name;
    // One noise source per channel, each with its own seed, so that a channel left out or counted
    // twice changes the average. They run at 16000 Hz, which keeps the resampler out of the
    // comparison.
    std::string inputs, labels;
    for (int ch = 0; ch < c.channels; ++ch) {
      inputs += " -f lavfi -i 'anoisesrc=color=pink:sample_rate=16000:amplitude=0.4:seed=" +
                std::to_string(ch + 1) + ":duration=2'";
      labels += "[" + std::to_string(ch) + ":a]";
    }
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y" + inputs +
                             " -filter_complex '" + labels + "amerge=inputs=" + std::to_string(c.channels) +
                             "' " + c.codec + " '" + file.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const fs::path raw = tmp / (std::string(c.name) + ".f32");
    // The reference is ffmpeg's decode of the encoded file, not the noise that went in, so the
    // loss of the codec is the same on both sides.
    const std::string dump = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + file.string() +
                             "' -f f32le -c:a pcm_f32le '" + raw.string() + "'";
    ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
    const std::string bytes = lexaro::testing::read_text(raw);
    std::vector<float> interleaved(bytes.size() / sizeof(float));
    // Copied and not cast, because the bytes of a string need not be aligned for floats.
    std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * sizeof(float));

    const auto out = decode_for_transcription_no_cancel(file);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(c.channels);
    ASSERT_EQ(out.value().size(), frames) << c.name;
    for (std::size_t f = 0; f < frames; ++f) {
      // Starts at 0 and adds from the first channel to the last. Float addition depends on the
      // order, so another one could differ in the last bit with three or five channels.
      float sum = 0;
      for (int ch = 0; ch < c.channels; ++ch)
        sum += interleaved[f * static_cast<std::size_t>(c.channels) + ch];
      ASSERT_EQ(out.value()[f], sum / static_cast<float>(c.channels)) << c.name << " frame " << f;
    }
  }
}

// A RIFF WAVE file of the chunks given, each padded to an even length.
std::string riff(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string body = "WAVE";
  for (const auto& [id, data] : chunks) {
    body += id;
    // The size field holds the length without the padding: "odd" is written with size 3 and
    // followed by one zero byte.
    put_u32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    if (data.size() % 2) body += '\0';
  }
  std::string b = "RIFF";
  // `body` begins with WAVE, so this size covers those four letters, the chunk headers, the data
  // and the padding.
  put_u32(b, static_cast<std::uint32_t>(body.size()));
  return b + body;
}

TEST(Decode, PlainSixteenKilohertzWavesGiveFfmpegsSamples) {
  // The plain ones are read without FFmpeg, the others go to it: either way its samples come out.
  TempDir tmp;
  // The fmt fields in order: PCM tag 1, one channel, 16000 Hz, 32000 bytes a second, 2 bytes a
  // frame, 16 bits a sample.
  std::string fmt;
  for (const std::uint16_t v : {1, 1}) put_u16(fmt, v);
  put_u32(fmt, 16000);
  put_u32(fmt, 32000);
  for (const std::uint16_t v : {2, 16}) put_u16(fmt, v);
  // The 18-byte form of the chunk, whose last field announces an extension of zero bytes.
  const std::string fmt18 = fmt + std::string(2, '\0');
  std::string pcm;
  // Each third sample, from the first on, is 0x8000, the lowest 16-bit value. The others are the
  // low 16 bits of a product, which spreads them over the range.
  for (int i = 0; i < 40000; ++i)
    put_u16(pcm, static_cast<std::uint16_t>(i % 3 ? (i * 7919) & 0xffff : 0x8000));
  pcm += "\x01\x7f\xff\x7f";  // 32513, 32767
  // The INAM entry has size 7, the six letters of "speech" and their closing zero; the second zero
  // pads the odd length.
  std::string info;
  put_u32(info, 7);
  const std::string list = "INFOINAM" + info + "speech" + std::string(2, '\0');

  // Overwrites four bytes at `at` with a little-endian number, working on a copy because the
  // string is passed by value. The 8-bit case uses it for the bytes per second at offset 8 of the
  // fmt data.
  const auto with_size = [](std::string wav, std::size_t at, std::uint32_t size) {
    std::string v;
    put_u32(v, size);
    return wav.replace(at, 4, v);
  };
  const std::string plain = riff({{"fmt ", fmt}, {"data", pcm}});
  // The size field follows directly after the chunk's four letters, which occur nowhere earlier in
  // `plain`.
  const std::size_t data_size_at = plain.find("data") + 4;
  // Three cases alter the declared data size of the plain file: to 0, to the largest 32-bit value,
  // and to 1000 bytes more than are there. Others change the order, number or padding of the
  // chunks.
  const std::pair<const char*, std::string> cases[] = {
      {"plain.wav", plain},
      {"chunks-around.wav",
       riff({{"LIST", list}, {"fmt ", fmt18}, {"junk", "odd"}, {"data", pcm}, {"LIST", list}})},
      {"odd-data.wav", riff({{"fmt ", fmt}, {"data", pcm + "\x05"}, {"id3 ", "x"}})},
      {"open-ended.wav", with_size(plain, data_size_at, 0)},
      {"max-size.wav", with_size(plain, data_size_at, 0xFFFFFFFFu)},
      {"truncated.wav", with_size(plain, data_size_at, static_cast<std::uint32_t>(pcm.size() + 1000))},
      {"two-data.wav", riff({{"fmt ", fmt}, {"data", pcm.substr(0, 2000)}, {"data", pcm}})},
      {"data-first.wav", riff({{"data", pcm}, {"fmt ", fmt}})},
      {"8-bit.wav", riff({{"fmt ", with_size(fmt, 8, 16000).replace(12, 4, std::string("\x01\0\x08\0", 4))},
                          {"data", pcm}})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    lexaro::testing::write_text(tmp / name, bytes);
    const auto ours = decode_for_transcription_no_cancel(tmp / name);
    // builtin_samples goes through FFmpeg and does not resample. In the 16 kHz mono cases that
    // makes the two lists comparable sample for sample.
    const std::vector<float> ffmpeg = builtin_samples(tmp / name);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    ASSERT_EQ(ours.value().size(), ffmpeg.size());
    EXPECT_TRUE(ours.value() == ffmpeg) << "samples differ";
  }
  const auto plain_out = decode_for_transcription_no_cancel(tmp / "plain.wav");
  // 40000 generated samples plus the two in the four appended bytes. The lowest value scales to
  // exactly -1, while 32767 stays just below 1.
  ASSERT_EQ(plain_out.value().size(), 40002u);
  EXPECT_EQ(plain_out.value()[0], -1.0f);
  EXPECT_EQ(plain_out.value()[40001], 32767 / 32768.0f);

  const auto fixture = decode_for_transcription_no_cancel(fixtures / "speech-16k.wav");
  ASSERT_TRUE(fixture.ok()) << fixture.error().message();
  EXPECT_TRUE(fixture.value() == speech_16k());
}

TEST(Decode, TheFirstOfTwoAudioTracksIsTaken) {
  // Track one: 2 s of a 1 kHz tone at 16 kHz; track two: the speech at 22050 Hz.
  const auto out = decode_for_transcription_no_cancel(fixtures / "two-tracks.mka");
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& s = out.value();
  ASSERT_EQ(s.size(), 32000u);
  // A tone changes sign twice in each period, so 1000 Hz over 2 s gives 2 * 1000 * 2 = 4000
  // crossings.
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  EXPECT_NEAR(crossings, 4000, 4);
  // The tone's amplitude is 0.125, which makes an RMS of about 0.088.
  EXPECT_NEAR(rms(s), 0.125 / std::sqrt(2.0), 0.005);
}

TEST(Decode, NonFiniteSamplesBecomeZeroOnEveryRoad) {
  // 1.5 s of a 440 Hz sine in which every seventh frame is NaN or an infinity (a 64-bit 1e300 is
  // one as a float): every road gives what it gives for the same file with those frames at 0.
  TempDir tmp;
  using Road = std::function<std::vector<float>(const fs::path&)>;
  const Road transcription = [](const fs::path& p) {
    auto r = decode_for_transcription_no_cancel(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : std::vector<float>{};
  };
  const Road libvlc = [](const fs::path& p) {
    auto r = lexaro::audio::vlc_decode_to_16k_mono(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : std::vector<float>{};
  };
  const Road waveform = [](const fs::path& p) {
    auto r = lexaro::audio::waveform_peaks(p.string(), 50);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : std::vector<float>{};
  };
  const std::pair<const char*, const Road*> roads[] = {
      {"transcription", &transcription}, {"LibVLC", &libvlc}, {"waveform", &waveform}};
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels, bits;
  };
  const Case cases[] = {
      {"f32-16k-mono", 16000, 1, 32},
      {"f32-48k-stereo", 48000, 2, 32},
      {"f64-22k-mono", 22050, 1, 64},
  };
  // The first three are not finite in either width. The last two are valid 64-bit numbers that
  // overflow once narrowed to float, so the 32-bit cases leave them out.
  const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 1e300, -1e300};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1.5 s of frames: 33075 at 22050 Hz.
    const std::size_t frames = c.rate * 3 / 2;
    std::vector<double> bad, clean;
    for (std::size_t f = 0; f < frames; ++f) {
      const double x = 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(f) / c.rate);
      const bool replaced = f % 7 == 3;
      // f / 7 counts the groups of seven, so the bad frames take the values in turn: frame 3 gets
      // NaN, frame 10 infinity, frame 17 minus infinity.
      const double v = bad_values[(f / 7) % (c.bits == 64 ? 5 : 3)];
      // All channels of a frame get the same value, so a replaced stereo frame is expected to mix
      // to 0 and not to half of a good sample.
      for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
        bad.push_back(replaced ? v : x);
        clean.push_back(replaced ? 0.0 : x);
      }
    }
    const fs::path bad_file = tmp / (std::string(c.name) + "-bad.wav");
    const fs::path clean_file = tmp / (std::string(c.name) + "-clean.wav");
    write_float_wav(bad_file, c.rate, c.channels, c.bits, bad);
    write_float_wav(clean_file, c.rate, c.channels, c.bits, clean);
    for (const auto& [road_name, road] : roads) {
      const std::vector<float> out = (*road)(bad_file);
      const std::vector<float> expected = (*road)(clean_file);
      ASSERT_GT(expected.size(), 0u) << road_name;
      // A single NaN that reached a resampling filter would spread to the outputs around it, so
      // the zeros have to be in place before that step. The exact comparison with the clean file
      // confirms it.
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) << road_name;
      EXPECT_TRUE(out == expected) << road_name << ": " << out.size() << " values against "
                                   << expected.size();
    }
  }
}

TEST(Decode, HugeFiniteSamplesAreBoundedOnEveryRoad) {
  // 1.5 s alternating +-3e38 (finite, but their squares overflow) gives what the same file at
  // +-max_sample_magnitude gives; a sine at full scale stays as it is.
  TempDir tmp;
  const float bound = lexaro::audio::max_sample_magnitude;
  std::vector<double> huge, bounded, sine;
  for (std::size_t f = 0; f < 24000; ++f) {
    const double sign = f % 2 == 0 ? 1.0 : -1.0;
    huge.push_back(sign * 3e38);
    bounded.push_back(sign * bound);
    sine.push_back(std::sin(2 * M_PI * 440 * static_cast<double>(f) / 16000));
  }
  write_float_wav(tmp / "huge.wav", 16000, 1, 32, huge);
  write_float_wav(tmp / "bounded.wav", 16000, 1, 32, bounded);
  write_float_wav(tmp / "sine.wav", 16000, 1, 32, sine);
  const auto out = decode_for_transcription_no_cancel(tmp / "huge.wav");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out.value() == decode_for_transcription_no_cancel(tmp / "bounded.wav").value());
  // The file is already 16 kHz mono, so no filter changes the values and the bound itself must
  // come out, with the sign kept.
  EXPECT_EQ(out.value()[0], bound);
  EXPECT_EQ(out.value()[1], -bound);
  // LibVLC and the waveform are held to twice the bound and not to exact values.
  auto vlc = lexaro::audio::vlc_decode_to_16k_mono(tmp / "huge.wav");
  ASSERT_TRUE(vlc.ok()) << vlc.error();
  EXPECT_TRUE(
      std::all_of(vlc.value().begin(), vlc.value().end(), [&](float x) { return std::abs(x) <= 2 * bound; }));
  const auto peaks = lexaro::audio::waveform_peaks((tmp / "huge.wav").string(), 50);
  ASSERT_TRUE(peaks.ok()) << peaks.error();
  EXPECT_TRUE(std::all_of(peaks.value().begin(), peaks.value().end(),
                          [&](float x) { return std::abs(x) <= 2 * bound; }));
  // Shows that the bounding leaves ordinary audio alone: a sine between -1 and 1 must come back
  // bit for bit.
  const auto plain = decode_for_transcription_no_cancel(tmp / "sine.wav");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(plain.value().size(), sine.size());
  for (std::size_t i = 0; i < sine.size(); ++i) ASSERT_EQ(plain.value()[i], static_cast<float>(sine[i])) << i;
}

TEST(Decode, TheBuiltInRoadTakesAVideosAudioStream) {
  // Both videos carry the 22050 Hz speech after their picture stream.
  const double speech = static_cast<double>(builtin_samples(fixtures / "speech.wav").size());
  for (const char* file : {"video.mp4", "video.webm"}) {
    std::optional<std::uint32_t> rate;
    const auto s = builtin_samples(fixtures / file, &rate);
    EXPECT_EQ(rate, 22050u) << file;
    // Counted at the file's own rate: 1500 samples at 22050 Hz are 68 ms.
    EXPECT_NEAR(static_cast<double>(s.size()), speech, 1500) << file;
  }
}

TEST(Decode, FailuresShowTheBuiltInRoadsText) {
  // Both roads fail on these; LibVLC's text must not reach the caller.
  const auto no_audio = decode_for_transcription_no_cancel(fixtures / "video-noaudio.mp4");
  ASSERT_FALSE(no_audio.ok());
  EXPECT_EQ(no_audio.error().message(), "no decodeable audio track found");

  const auto not_media = decode_for_transcription_no_cancel(fixtures / "not-media.mp3");
  ASSERT_FALSE(not_media.ok());
  // Runs the built-in road by itself to obtain the text that the combined decoder must pass on.
  auto builtin = decode_builtin_mono(fixtures / "not-media.mp3", nullptr, [](std::span<const float>) {});
  ASSERT_FALSE(builtin.ok());
  EXPECT_EQ(not_media.error().kind, DecodeError::Kind::UnsupportedContainer);
  EXPECT_EQ(not_media.error().message(), builtin.error().message());
  // rfind with position 0 can match at the very start and nowhere else, so this tests the prefix.
  EXPECT_EQ(not_media.error().message().rfind("unsupported container: ", 0), 0u)
      << not_media.error().message();

  const auto missing = decode_for_transcription_no_cancel(fixtures / "no-such-file.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(Decode, ContainersOutsideTheBuiltInListGoThroughLibVlc) {
  // The built-in road has to refuse this file; otherwise the success below would not show that
  // LibVLC stepped in.
  auto builtin = decode_builtin_mono(fixtures / "speech.aac", nullptr, [](std::span<const float>) {});
  ASSERT_FALSE(builtin.ok());
  EXPECT_EQ(builtin.error().message(), "unsupported container: format aac is not a supported container");
  const auto out = decode_for_transcription_no_cancel(fixtures / "speech.aac");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // ADTS carries the encoder's 1024 leading samples and pads the last frame of 1024: 1024 to 2048
  // samples at 22050 Hz more than the speech, 743 to 1486 at 16 kHz.
  EXPECT_NEAR(static_cast<double>(out.value().size()), static_cast<double>(speech_16k().size()) + 1115, 380);
  EXPECT_NEAR(rms(out.value()), rms(speech_16k()), 0.15 * rms(speech_16k()));
}

// What a shell command writes to its standard output.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // The empty string returned here makes the callers' checks on the rate or the number of frames
  // fail.
  if (!pipe) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose returns the command's status. A failure is recorded, yet the output read before it is
  // still returned.
  EXPECT_EQ(::pclose(pipe), 0) << cmd;
  return out;
}

TEST(Decode, ShortFilesKeepTheirLengthToTheSample) {
  // 1.0137 s, so the last block of every container is a partial one. LibVLC's stream output
  // holds back the last block of PCM, GSM, WMA and WavPack audio and never hands it over: such
  // files decode on the built-in road. The videos' AAC and FLAC reach LibVLC's end whole.
  TempDir tmp;
  struct Case {
    const char* name;
    const char* args;  // after the tone's input
    bool libvlc;       // decoded by LibVLC directly, else by decode_for_transcription
  };
  const std::string picture = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1.0137 ";
  const Case cases[] = {
      {"tone.aiff", "-ar 44100 -ac 2 -c:a pcm_s16be", false},
      {"tone.caf", "-ar 48000 -c:a pcm_s16le", false},
      {"tone.au", "-ar 8000 -c:a pcm_mulaw", false},
      {"tone.voc", "-ar 22050 -c:a pcm_u8", false},
      {"tone.wma", "-ar 44100 -ac 2 -c:a wmav2", false},
      {"tone.gsm", "-ar 8000 -c:a libgsm", false},
      {"tone.wv", "-ar 44100 -c:a wavpack", false},
      {"tone.mp4", "-ar 44100 -c:v mpeg4 -c:a aac", true},
      {"tone.mkv", "-ar 48000 -c:v mpeg4 -c:a flac", true},
  };
  for (const Case& c : cases) {
    const fs::path file = tmp / c.name;
    // The video entries get a second input, a test picture of the same duration; for the others
    // the string stays empty.
    const std::string video = c.libvlc ? picture : "";
    const std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.5*sin(440*2*PI*t):s=44100:d=1.0137' " +
        video + c.args + " '" + file.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // FFmpeg's own decode of the file: its rate and its number of samples.
    const std::string quoted = "'" + file.string() + "'";
    // atol turns empty or unreadable output into 0, which the next check catches.
    const long rate = std::atol(
        command_output("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 " +
                       quoted)
            .c_str());
    ASSERT_GT(rate, 0) << c.name;
    // One channel of 32-bit floats takes 4 bytes a sample, so the size of the output divided by 4
    // is the number of samples.
    const std::size_t frames = command_output("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted +
                                              " -map 0:a:0 -ac 1 -f f32le -")
                                   .size() /
                               4;
    // More than half a second must have come out, so a reference decode that broke off early does
    // not set the expectation.
    ASSERT_GT(frames, static_cast<std::size_t>(rate) / 2) << c.name;
    // The resampler gives ceil(frames * 16000 / rate) samples, each one standing for input.
    const auto expected = static_cast<std::size_t>((frames * 16000 + static_cast<std::size_t>(rate) - 1) /
                                                   static_cast<std::size_t>(rate));
    std::size_t got = 0;
    if (c.libvlc) {
      const lexaro::Result<std::vector<float>> out = lexaro::audio::vlc_decode_to_16k_mono(file);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
      got = out->size();
    } else {
      const auto out = decode_for_transcription_no_cancel(file);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
      got = out.value().size();
    }
    // The expected length is rounded up by adding rate - 1 before the division: 44101 samples at
    // 44100 Hz would be 16000.36 at 16 kHz and count as 16001.
    EXPECT_EQ(got, expected) << c.name << ": " << frames << " samples at " << rate << " Hz";
  }
}

TEST(Decode, MalformedPacketsAreSkipped) {
  TempDir tmp;
  for (const char* name : {"speech.mp3", "speech.m4a", "speech.flac", "speech.mp2"}) {
    std::string bytes = lexaro::testing::read_text(fixtures / name);
    ASSERT_GT(bytes.size(), 2000u);
    // Overwrites 300 bytes from the middle on. The check for more than 2000 bytes guarantees that
    // the stretch ends inside the file.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i)
      bytes[i] = static_cast<char>((i * 37) & 0xff);
    lexaro::testing::write_text(tmp / name, bytes);
    const auto intact = builtin_samples(fixtures / name);
    const auto damaged = builtin_samples(tmp / name);
    // A decoder that gave up at the damage would return about half the samples, far outside the
    // tenth allowed here. builtin_samples also records a failed decode as an error.
    EXPECT_NEAR(static_cast<double>(damaged.size()), static_cast<double>(intact.size()), 0.1 * intact.size())
        << name;
  }
}

TEST(Decode, BrokenDictationFileFailsWithItsOwnText) {
  TempDir tmp;
  std::string b = "RIFF";
  put_u32(b, 0);
  b += "WAVEfmt ";
  // 20 bytes: the 18-byte form with its extension length, and the 2-byte extension that this
  // length announces.
  put_u32(b, 20);
  for (const std::uint16_t v : {49, 1}) put_u16(b, v);
  put_u32(b, 8000);
  put_u32(b, 1625);
  // 65 bytes a block, 0 bits a sample, an extension of 2 bytes, and in it 320 samples a block. The
  // data chunk below has 10 bytes, too few for one block.
  for (const std::uint16_t v : {65, 0, 2, 320}) put_u16(b, v);
  b += "data";
  put_u32(b, 10);
  b.append(10, '\0');
  lexaro::testing::write_text(tmp / "broken.wav", b);
  const auto out = decode_for_transcription_no_cancel(tmp / "broken.wav");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "decode error: malformed embedded RIFF/GSM container: data chunk holds less than one GSM block");
}

// A PCM WAV header of `data_size` bytes of `bits`-bit mono samples at `rate` Hz, then `payload` bytes of
// zeros.
std::string pcm_wav(std::uint32_t rate, std::uint16_t bits, std::uint32_t data_size, std::size_t payload) {
  // The declared size and the bytes written are separate arguments, so a header can announce far
  // more data than the string holds.
  std::string b = "RIFF";
  // The sum has to fit into 32 bits. The largest size used here, 0xFFFFFF00, gives 0xFFFFFF24 and
  // still does.
  put_u32(b, 36 + data_size);
  b += "WAVEfmt ";
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, 1);
  put_u32(b, rate);
  put_u32(b, rate * bits / 8);
  put_u16(b, static_cast<std::uint16_t>(bits / 8));
  put_u16(b, bits);
  b += "data";
  put_u32(b, data_size);
  b.append(payload, '\0');
  return b;
}

// A dictation file (GSM 06.10, tag 49) of `blocks` silent blocks at `rate` Hz.
std::string gsm_wav(std::uint32_t rate, std::size_t blocks) {
  std::string b = "RIFF";
  // 4 bytes for WAVE, 28 for the fmt chunk with its header and 8 for the data header make 40; each
  // block adds 65.
  put_u32(b, static_cast<std::uint32_t>(40 + blocks * 65));
  b += "WAVEfmt ";
  put_u32(b, 20);
  for (const std::uint16_t v : {49, 1}) put_u16(b, v);
  put_u32(b, rate);
  // This is the figure for 8000 Hz, 8000 / 320 * 65, and it stays the same whatever `rate` is.
  put_u32(b, 1625);
  for (const std::uint16_t v : {65, 0, 2, 320}) put_u16(b, v);
  b += "data";
  put_u32(b, static_cast<std::uint32_t>(blocks * 65));
  b.append(blocks * 65, '\0');
  return b;
}

// The part of the message the roads share; they return it bare or behind a prefix of their own.
std::string low_rate(std::uint32_t rate) {
  return "sample rate of " + std::to_string(rate) + " Hz is below the lowest supported 1000 Hz";
}

TEST(Decode, TinyFilesWithAbsurdRatesFailOnEveryRoad) {
  // Each would swell to gigabytes at 16 kHz and take minutes to resample.
  TempDir tmp;
  using Road = std::function<std::string(const fs::path&)>;
  const Road transcription = [](const fs::path& p) {
    auto r = decode_for_transcription_no_cancel(p);
    return r ? std::string("decoded") : r.error().message();
  };
  const Road libvlc = [](const fs::path& p) {
    auto r = lexaro::audio::vlc_decode_to_16k_mono(p);
    return r ? std::string("decoded") : r.error();
  };
  const Road waveform = [](const fs::path& p) {
    auto r = lexaro::audio::waveform_peaks(p.string(), 10);
    return r ? std::string("decoded") : r.error();
  };
  struct Case {
    const char* name;
    std::string bytes;
    const Road* road;
    std::string error;
  };
  // The 1 Hz file has 16000 samples in 32000 bytes, which stand for 16000 s or 256 million samples
  // at 16 kHz. 999 Hz is the nearest whole rate below the limit.
  const Case cases[] = {
      {"1hz.wav", pcm_wav(1, 16, 32000, 32000), &transcription, "decode error: " + low_rate(1)},
      {"7hz.wav", pcm_wav(7, 16, 4000000, 4000000), &transcription, "decode error: " + low_rate(7)},
      {"999hz.wav", pcm_wav(999, 16, 2000, 2000), &transcription, "decode error: " + low_rate(999)},
      {"1hz-gsm.wav", gsm_wav(1, 169), &transcription,
       "decode error: unsupported embedded audio: " + low_rate(1)},
      {"1hz.wav", pcm_wav(1, 16, 32000, 32000), &libvlc, low_rate(1)},
      {"1hz.wav", pcm_wav(1, 16, 32000, 32000), &waveform,
       "decode waveform " + (tmp / "1hz.wav").string() + ": decode error: " + low_rate(1)},
      {"1hz-gsm.wav", gsm_wav(1, 169), &waveform,
       "decode waveform " + (tmp / "1hz-gsm.wav").string() +
           ": decode error: unsupported embedded audio: " + low_rate(1)},
  };
  for (const Case& c : cases) {
    lexaro::testing::write_text(tmp / c.name, c.bytes);
    EXPECT_EQ((*c.road)(tmp / c.name), c.error) << c.name;
  }

  // The lowest rate taken: 250 samples at 1000 Hz are 4000 at 16 kHz.
  lexaro::testing::write_text(tmp / "1000hz.wav", pcm_wav(1000, 16, 500, 500));
  const auto lowest = decode_for_transcription_no_cancel(tmp / "1000hz.wav");
  ASSERT_TRUE(lowest.ok()) << lowest.error().message();
  EXPECT_NEAR(static_cast<double>(lowest.value().size()), 4000, 130);
}

TEST(Decode, ALengthPastTheOutputCapIsRefusedBeforeDecoding) {
  // A sparse 4 GiB WAV of 8-bit samples at 1000 Hz: 4294967040 s / 1000 would be 68.7 billion
  // samples at 16 kHz. The declared length refuses it before the first resampled chunk.
  TempDir tmp;
  const fs::path p = tmp / "huge.wav";
  constexpr std::uint32_t data = 0xFFFFFF00u;
  lexaro::testing::write_text(p, pcm_wav(1000, 8, data, 0));
  // Just the 44 header bytes were written. Extending the file makes its real length agree with the
  // header, and a file system with sparse files stores no data for the gap.
  fs::resize_file(p, 44 + std::uintmax_t{data});
  const std::string too_long =
      "4294967040 samples at 1000 Hz would give more than 2147483648 samples at 16 kHz";
  const auto builtin = decode_for_transcription_no_cancel(p);
  ASSERT_FALSE(builtin.ok());
  EXPECT_EQ(builtin.error().message(), "resample error: " + too_long);
  const auto vlc = lexaro::audio::vlc_decode_to_16k_mono(p);
  ASSERT_FALSE(vlc.ok());
  EXPECT_EQ(vlc.error(), too_long);

  // A 27 MB dictation at 1000 Hz: one block more than the cap allows, refused before its samples
  // are decoded.
  const fs::path gsm = tmp / "long-gsm.wav";
  // At 1000 Hz each sample becomes 16, so the cap of 2^31 allows 134217728 of them, or 419430
  // whole blocks of 320. One more makes 419431 blocks with 134217920 samples.
  constexpr std::size_t blocks = (std::size_t{1} << 31) / 16 / 320 + 1;
  lexaro::testing::write_text(gsm, gsm_wav(1000, blocks));
  const auto dictation = decode_for_transcription_no_cancel(gsm);
  ASSERT_FALSE(dictation.ok());
  EXPECT_EQ(dictation.error().message(),
            "decode error: unsupported embedded audio: " + std::to_string(blocks * 320) +
                " samples at 1000 Hz would give more than 2147483648 "
                "samples at 16 kHz");
}

TEST(MediaOpen, AFifoAtAMediaPathFailsAtOnceOnEveryRoad) {
  TempDir tmp;
  // Keeps whatever the roads place under LEXARO_CONFIG_DIR inside the temporary folder.
  lexaro::testing::EnvVar config("LEXARO_CONFIG_DIR", (tmp / "config").string());
  using Road = std::function<std::string(const fs::path&)>;
  // A DecodeError has to be asked for its message, while the other roads carry the text itself.
  // The choice is made with if constexpr because the branch that does not fit the type would not
  // compile.
  const auto text = [](const auto& r) -> std::string {
    if (r) return "opened";
    if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, DecodeError>)
      return r.error().message();
    else
      return r.error();
  };
  const std::vector<std::pair<std::string, Road>> roads = {
      {"io error: not a regular file",
       [&](const fs::path& p) { return text(decode_for_transcription_no_cancel(p)); }},
      {"io error: not a regular file",
       [&](const fs::path& p) {
         return text(decode_builtin_mono(p, nullptr, [](std::span<const float>) {}));
       }},
      {"open {}: not a regular file",
       [&](const fs::path& p) { return text(lexaro::audio::vlc_decode_to_16k_mono(p)); }},
      {"open {}: not a regular file",
       [&](const fs::path& p) {
         return text(lexaro::audio::vlc_transcode_to_wav(p, tmp / "out.wav", 16000, 1));
       }},
      {"open {}: not a regular file",
       [&](const fs::path& p) { return text(lexaro::audio::vlc_playback_cache(p, "f1")); }},
      {"not a regular file", [&](const fs::path& p) { return text(lexaro::audio::is_dictation_file(p)); }},
      {"read {}: not a regular file",
       [&](const fs::path& p) { return text(lexaro::audio::write_dictation_playback_wav(p, "f1")); }},
      {"decode waveform {}: io error: not a regular file",
       [&](const fs::path& p) { return text(lexaro::audio::waveform_peaks(p.string(), 10)); }},
  };
  // A video's name sends the decoder to LibVLC first.
  for (const char* name : {"fifo.wav", "fifo.mp4"}) {
    const fs::path fifo = tmp / name;
    lexaro::testing::make_fifo(fifo);
    for (const auto& [expected, road] : roads) {
      std::string want = expected;
      // The expected texts carry {} where the path belongs, since it differs between the two
      // FIFOs. Texts without it stay as they are.
      if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, fifo.string());
      // Opening a FIFO for reading normally blocks until a writer appears, so a road that simply
      // opened the path would hang here.
      EXPECT_EQ(lexaro::testing::answer_within(fifo, [&, &run = road] { return run(fifo); }), want) << name;
    }
  }
}

TEST(DecodeCancel, ASetFlagFailsBeforeAnythingIsOpened) {
  const Cancel flag = lexaro::make_cancel();
  flag->trigger();
  // The missing file is the telling case: the answer must be the cancellation and not that the
  // file does not exist.
  for (const fs::path& p : {fixtures / "speech.wav", fixtures / "no-such-file.wav"}) {
    const auto out = decode_for_transcription(p, flag);
    ASSERT_FALSE(out.ok()) << p;
    EXPECT_EQ(out.error().message(), "decode error: transcription cancelled") << p;
  }
}

TEST(DecodeCancel, TheBuiltInRoadStopsAtTheNextPacket) {
  const Cancel flag = lexaro::make_cancel();
  int buffers = 0;
  // The sink raises the flag while it handles the first buffer. A count of 1 then shows that the
  // flag is looked at before a second buffer is delivered.
  const auto out = decode_builtin_mono(fixtures / "speech.wav", flag, [&](std::span<const float>) {
    ++buffers;
    flag->trigger();
  });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "decode error: transcription cancelled");
  EXPECT_EQ(buffers, 1);
}

TEST(DecodeCancel, AFlagSetDuringALongDecodeStopsIt) {
  TempDir tmp;
  const fs::path long_mp3 = tmp / "long.mp3";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "sine=frequency=440:sample_rate=8000:duration=1200 -c:a libmp3lame -b:a 8k '" +
      long_mp3.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // The flag goes up when the decoder first opens the file, long before 20 minutes are decoded.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is in place before the decode starts, and the kernel queues its events, so an open
  // that happens before the thread first polls is not lost.
  ASSERT_GE(inotify_add_watch(watch, long_mp3.c_str(), IN_OPEN), 0);
  const Cancel flag = lexaro::make_cancel();
  // Lets the watcher finish even if the file is never opened; without it the join below would wait
  // forever.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    pollfd p{watch, POLLIN, 0};
    while (!done.load()) {
      // The 50 ms limit makes the loop come back to look at `done` when no event arrives.
      if (poll(&p, 1, 50) > 0) {
        flag->trigger();
        return;
      }
    }
  });
  const auto out = decode_for_transcription(long_mp3, flag);
  done = true;
  // The thread must have ended before the descriptor it polls is closed.
  watcher.join();
  close(watch);
  ASSERT_FALSE(out.ok()) << "the whole file was decoded";
  // Searched for and not compared as a whole, because timing decides at which stage the flag is
  // noticed.
  EXPECT_NE(out.error().message().find("transcription cancelled"), std::string::npos)
      << out.error().message();
}

TEST(MixToMono, AveragesCompleteFrames) {
  struct Case {
    std::vector<float> in;
    std::uint32_t channels;
    std::vector<float> out;
  };
  // An incomplete last frame is dropped: five samples in stereo give two averages, and one sample
  // for four channels gives none. Channel counts of 0 and 1 return the input unchanged.
  const Case cases[] = {
      {{0.5f, -0.5f, 1.0f, 0.0f, 0.25f}, 2, {0.0f, 0.5f}},
      {{0.3f, 0.6f, 0.9f, 0.1f}, 3, {0.6f}},
      {{0.1f, 0.2f}, 0, {0.1f, 0.2f}},
      {{0.1f, 0.2f}, 1, {0.1f, 0.2f}},
      {{}, 2, {}},
      {{0.5f}, 4, {}},
      // The sum starts from +0, so two negative zeros average to +0.
      {{-0.0f, -0.0f, -0.0f, 0.0f, 1e-45f, 1e-45f}, 2, {0.0f, 0.0f, 1e-45f}},
  };
  for (const Case& c : cases) {
    const auto out = mix_to_mono(c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size()) << c.channels << " channels";
    for (std::size_t i = 0; i < out.size(); ++i) {
      // EXPECT_FLOAT_EQ takes -0 and +0 as equal, so the sign is compared separately in the next
      // line.
      EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
      EXPECT_EQ(std::signbit(out[i]), std::signbit(c.out[i])) << i;
    }
  }
}

}  // namespace
