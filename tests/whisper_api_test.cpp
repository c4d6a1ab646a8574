// whisper.cpp's C API as the program uses it, on the generated test models (which always transcribe
// "Hello world.") and, when LEXARO_TEST_MODEL names one, on a real model.

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_util.h"

namespace {

using lexaro::testing::lower;
using lexaro::testing::real_model;

namespace fs = std::filesystem;

// whisper_full() takes bare samples with no rate beside them, so each sample count here is worked
// out from this constant: five seconds are 5 * 16000 = 80000 floats.
constexpr int sample_rate = WHISPER_SAMPLE_RATE;
// Compared only after trim(), so white space around a segment's text does not matter.
constexpr const char* fixed_text = "Hello world.";

// ggml reads GGML_VK_VISIBLE_DEVICES once, when its backend registry first initialises, and only
// with it does it offer Mesa's software device (lavapipe). Setting it before main() keeps a run of
// the whole binary in one process working too; a value the caller chose is kept.
const bool vulkan_environment = [] {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);
  const fs::path cache = fs::path(LEXARO_TEST_MODEL_DIR) / ".." / "mesa-shader-cache";
  // The error code keeps a failed create_directories() from throwing: an exception during static
  // initialisation would end the whole binary before main().
  std::error_code ignored;
  fs::create_directories(cache, ignored);
  setenv("MESA_SHADER_CACHE_DIR", cache.c_str(), 0);
  // The value itself says nothing. It lets the lambda initialise a namespace-scope constant, which
  // is what makes it run ahead of the tests.
  return true;
}();

// whisper.cpp and ggml log into this instead of the terminal; tests may look at it.
std::string& whisper_log() {
  // Built on first use, so it is ready whenever the first message comes. Nothing clears it: text
  // logged by earlier tests in the same process stays in it.
  static std::string log;
  return log;
}

void collect_log(ggml_log_level /*level*/, const char* text, void* /*user_data*/) { whisper_log() += text; }

// Has to come before the first model load or device query of a test, or their messages would miss
// whisper_log() and the assertions that print it.
void silence_whisper() { whisper_log_set(collect_log, nullptr); }

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

// A model that cannot be loaded gives a null Context, not an exception, so callers check for null
// before they use it. The deleter is not run on null.
Context load(const std::string& path, bool use_gpu) {
  silence_whisper();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.gpu_device = 0;
  return Context(whisper_init_from_file_with_params(path.c_str(), params), whisper_free);
}

std::string test_model(const char* name) { return (fs::path(LEXARO_TEST_MODEL_DIR) / name).string(); }

// Each byte passes through unsigned char first: where char is signed, a byte of 0xFF would
// otherwise widen to 0xFFFFFFFF and overwrite the higher bytes. The bytes 10 02 00 00 give 0x210 =
// 528.
uint32_t le32(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

// The bytes 80 3E give 0x3E80 = 16000. A caller that needs a signed sample casts the result to
// int16_t.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

// 16-bit PCM mono WAV at 16 kHz, as samples in [-1, 1).
std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length test comes first, so both tags can be compared within bounds. The RIFF size between
  // them is not looked at; the chunk walk goes by the real file length.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error(path.string() + " is not a RIFF/WAVE file");

  bool have_format = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const std::string_view id(bytes.data() + pos, 4);
    const size_t size = le32(bytes.data() + pos + 4);
    const size_t body = pos + 8;
    // The loop condition ensures that body is at most bytes.size(), so this subtraction cannot
    // wrap, whereas a sum of body and a size read from the file might pass the end unnoticed on a
    // 32-bit size_t.
    if (size > bytes.size() - body) throw std::runtime_error(path.string() + ": truncated chunk");
    if (id == "fmt ") {
      if (size < 16) throw std::runtime_error(path.string() + ": short fmt chunk");
      const uint16_t format = le16(bytes.data() + body);
      const uint16_t channels = le16(bytes.data() + body + 2);
      const uint32_t rate = le32(bytes.data() + body + 4);
      const uint16_t bits = le16(bytes.data() + body + 14);
      if ((format != 1 && format != 0xfffe) || channels != 1 || rate != sample_rate || bits != 16)
        throw std::runtime_error(path.string() + ": not 16-bit PCM mono at 16 kHz");
      have_format = true;
    } else if (id == "data") {
      if (!have_format) throw std::runtime_error(path.string() + ": data before fmt");
      // An odd last byte is dropped by the division. The cast to int16_t below restores the sign:
      // 0x8000 becomes -32768 and so -1.0, while 0x7FFF gives 32767 / 32768, just under 1.
      std::vector<float> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i)) / 32768.0f;
      return samples;
    }
    pos = body + size + (size & 1);  // chunks are padded to even length
  }
  throw std::runtime_error(path.string() + ": no data chunk");
}

std::vector<float> speech() { return read_wav(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav"); }

// The predicate takes unsigned char because std::isspace is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string trim(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  // base() of the reverse iterator points just past the last character that is not a space. A
  // string of spaces only is already empty here, and the erase does nothing.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

// Times are in centiseconds, so 3000 is 30 s. Text and tokens are copies and remain valid after
// the context is used again or freed.
struct Segment {
  std::string text;
  int64_t t0;
  int64_t t1;
  std::vector<whisper_token> tokens;
};

// The print flags are off so that whisper.cpp does not mix transcripts and progress into the test
// output. Callers get their own copy and change it before the run.
whisper_full_params greedy_params() {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}

// whisper_full() leaves its result inside the context, and the next run on that context replaces
// it, so everything the tests need is copied out here. A non-zero return code becomes an
// exception, which GoogleTest reports as a failure of the running test.
std::vector<Segment> transcribe(whisper_context* ctx, const std::vector<float>& pcm,
                                const whisper_full_params& params) {
  const int rc = whisper_full(ctx, params, pcm.data(), static_cast<int>(pcm.size()));
  if (rc != 0) throw std::runtime_error("whisper_full returned " + std::to_string(rc));
  std::vector<Segment> segments;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    Segment s{whisper_full_get_segment_text(ctx, i),
              whisper_full_get_segment_t0(ctx, i),
              whisper_full_get_segment_t1(ctx, i),
              {}};
    for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j)
      s.tokens.push_back(whisper_full_get_token_id(ctx, i, j));
    segments.push_back(std::move(s));
  }
  return segments;
}

std::vector<Segment> transcribe(whisper_context* ctx, const std::vector<float>& pcm, bool timestamps = true) {
  whisper_full_params params = greedy_params();
  params.no_timestamps = !timestamps;
  return transcribe(ctx, pcm, params);
}

// The one segment the fixed model yields from audio of up to 30 s. Its text has no closing
// timestamp, so whisper.cpp ends it at the end of the 30 s window (in centiseconds), past the audio.
void expect_fixed_transcript(const std::vector<Segment>& segments) {
  // A failed ASSERT leaves only this helper, not the test that called it. It is here to guard the
  // access to segments[0].
  ASSERT_EQ(segments.size(), 1u);
  const Segment& s = segments[0];
  EXPECT_EQ(trim(s.text), fixed_text);
  EXPECT_EQ(s.t0, 0);
  EXPECT_GT(s.t1, s.t0);
  EXPECT_LE(s.t1, 3000);
}

// The filters lie row by row, n_bins values for each of the n_mel filters, so weight k of filter m
// is at m * n_bins + k.
struct ModelHeader {
  std::vector<int32_t> hparams;  // n_vocab .. ftype
  int32_t n_mel = 0;
  int32_t n_bins = 0;
  std::vector<float> filters;
};

// Reads the start of the model strictly in file order: magic, eleven hyperparameters, the two
// filter dimensions, then the filter weights. What follows is left unread. A short or implausible
// header throws.
ModelHeader read_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  auto i32 = [&] {
    char b[4];
    if (!in.read(b, 4)) throw std::runtime_error(path + ": truncated header");
    return static_cast<int32_t>(le32(b));
  };
  if (static_cast<uint32_t>(i32()) != 0x67676d6cu) throw std::runtime_error(path + ": bad magic");
  ModelHeader h;
  for (int i = 0; i < 11; ++i) h.hparams.push_back(i32());
  h.n_mel = i32();
  h.n_bins = i32();
  // Checked before the product below is formed: at most 512 * 4096 = 2097152 values, which fits an
  // int and bounds the reading when the header is damaged.
  if (h.n_mel <= 0 || h.n_bins <= 0 || h.n_mel > 512 || h.n_bins > 4096)
    throw std::runtime_error("bad filter size");
  // The integer's bits are taken over as a float, not its numeric value: 0x3F800000 becomes 1.0,
  // not 1065353216.
  for (int i = 0; i < h.n_mel * h.n_bins; ++i)
    h.filters.push_back(std::bit_cast<float>(static_cast<uint32_t>(i32())));
  return h;
}

TEST(WhisperTestModelFile, HeadersDescribeEnglishOnlyF16Models) {
  struct Case {
    const char* file;
    int width;
    int heads;
  };
  // Both models have 64 values of state per head: 64 / 1 and 384 / 6.
  for (const Case& c : {Case{"ggml-test-small.bin", 64, 1}, Case{"ggml-test-tiny.bin", 384, 6}}) {
    SCOPED_TRACE(c.file);
    const ModelHeader h = read_header(test_model(c.file));
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
    // n_text_head, n_text_layer, n_mels, ftype (1 = f16)
    const std::vector<int32_t> expected = {51864, 1500, c.width, c.heads, 4, 448, c.width, c.heads, 4, 80, 1};
    EXPECT_EQ(h.hparams, expected);
  }
}

// librosa.filters.mel(sr=16000, n_fft=400, n_mels=80), the filterbank the real models carry.
TEST(WhisperTestModelFile, CarriesSlaneyMelFilterbank) {
  const ModelHeader h = read_header(test_model("ggml-test-small.bin"));
  ASSERT_EQ(h.n_mel, 80);
  // A 400-point transform of real input has 400 / 2 + 1 = 201 bins, and at 16 kHz they are 16000 /
  // 400 = 40 Hz apart.
  ASSERT_EQ(h.n_bins, 201);
  auto at = [&](int m, int k) { return h.filters[static_cast<size_t>(m) * h.n_bins + k]; };

  // Filter 0 spans 0..74.5 Hz, so only the 40 Hz bin is inside it (a value OpenAI's mel_filters.npz has too).
  EXPECT_FLOAT_EQ(at(0, 1), 0.02486259f);
  // Bins 0 and 2 are 0 Hz and 80 Hz: the first is the triangle's lower corner, the second lies
  // beyond its upper one.
  EXPECT_EQ(at(0, 0), 0.0f);
  EXPECT_EQ(at(0, 2), 0.0f);

  // Every filter is one non-empty triangle, and the centres rise with the mel index.
  int previous_peak = -1;
  for (int m = 0; m < h.n_mel; ++m) {
    SCOPED_TRACE("mel " + std::to_string(m));
    // first stays -1 until a positive weight turns up, which is how an empty filter is caught
    // below. The strict comparison for peak keeps the lowest bin when two are equal.
    int first = -1, last = -1, peak = 0;
    for (int k = 0; k < h.n_bins; ++k) {
      ASSERT_GE(at(m, k), 0.0f);
      if (at(m, k) > 0.0f) {
        if (first < 0) first = k;
        last = k;
      }
      if (at(m, k) > at(m, peak)) peak = k;
    }
    ASSERT_GE(first, 0);
    for (int k = first; k <= last; ++k) EXPECT_GT(at(m, k), 0.0f) << "gap at bin " << k;
    // Equal peaks are allowed: the lowest centres are about 37 Hz apart, closer than the 40 Hz
    // bins, so neighbouring filters can peak in the same bin.
    EXPECT_GE(peak, previous_peak);
    previous_peak = peak;
    // Slaney normalisation gives each triangle unit area in Hz; the bins are 40 Hz apart.
    double area = 0;
    for (int k = 0; k < h.n_bins; ++k) area += at(m, k) * 40.0;
    // The sum only approximates the area, hence the tolerance. Filter 0 has a single bin inside it
    // and gives 0.02486259 * 40 = 0.9945.
    EXPECT_NEAR(area, 1.0, 0.1);
  }
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the model generator as a separate program in a scratch directory that is new for each test.
// The process id in its name keeps test processes running side by side apart, and SetUp() first
// removes whatever an earlier process with the same id left there.
class WhisperTestModelGenerator : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lexaro-make-test-model-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string err;
  };

  // Goes through the shell, so args is split into words at its spaces. The error output is caught
  // in a file beside dir_, not inside it, because files() must list only what the generator left.
  Run generate(const std::string& args) const {
    const fs::path err = dir_.parent_path() / (dir_.filename().string() + ".err");
    const std::string command = "'" LEXARO_MAKE_TEST_MODEL "' " + args + " 2>'" + err.string() + "'";
    const int rc = std::system(command.c_str());
    // std::system() returns a wait status, not the exit code, so it has to be unpacked. A command
    // that did not exit normally is reported as -1, which matches no status the tests expect.
    Run run{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(err)};
    fs::remove(err);
    return run;
  }

  // Lists bare names from all levels, directories included. They are sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// b.bin exists beforehand to show that an old file is replaced completely. The inner braces close
// its stream, and so flush it, before the generator runs.
TEST_F(WhisperTestModelGenerator, WritesTheSameBytesEveryRun) {
  { std::ofstream(path("b.bin")) << "an older, broken model"; }
  // The two calls give the option before and after the output path, so both orders are covered.
  ASSERT_EQ(generate("--size small " + path("a.bin")).status, 0);
  ASSERT_EQ(generate(path("b.bin") + " --size small").status, 0);
  const std::string a = read_file(path("a.bin"));
  EXPECT_EQ(a.size(), fs::file_size(test_model("ggml-test-small.bin")));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary models on a mismatch.
  EXPECT_TRUE(a == read_file(path("b.bin"))) << "two runs differ";
  EXPECT_TRUE(a == read_file(test_model("ggml-test-small.bin"))) << "differs from the build's model";
  EXPECT_EQ(files(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(WhisperTestModelGenerator, RejectsBadArguments) {
  for (const std::string args : {"", "--size", "--size small", "OUT.bin", "--size huge OUT.bin",
                                 "--size small OUT.bin extra", "--sise small OUT.bin"}) {
    SCOPED_TRACE("arguments: '" + args + "'");
    std::string with_dir = args;
    // OUT.bin stands for a path in the scratch directory, so a file wrongly written would be found
    // by files() below. The 7 is the length of that placeholder; argument lists without it are
    // passed unchanged.
    if (const auto at = with_dir.find("OUT.bin"); at != std::string::npos)
      with_dir.replace(at, 7, path("OUT.bin"));
    const Run run = generate(with_dir);
    // Usage errors exit with 2, failures to write with 1 as in the next test.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: lexaro_make_test_model"), std::string::npos) << run.err;
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(WhisperTestModelGenerator, FailsCleanlyWhenItCannotWrite) {
  // A directory that is not empty cannot be replaced by renaming a file onto it, which forces the
  // failure at the last step. The other case fails at the start, as its parent directory does not
  // exist.
  fs::create_directories(dir_ / "taken" / "sub");
  struct Case {
    const char* out;
    const char* message;
  };
  for (const Case& c : {Case{"missing/model.bin", "cannot create"}, Case{"taken", "cannot rename"}}) {
    SCOPED_TRACE(c.out);
    const Run run = generate("--size small " + path(c.out));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(path(c.out)), std::string::npos) << run.err;
  }
  // Only the directories made above remain, so the failed rename left no partly written or
  // temporary file behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"sub", "taken"}));
}

TEST(WhisperCpu, LoadsTestModelAsEnglishOnlyTiny) {
  const Context ctx = load(test_model("ggml-test-small.bin"), false);
  ASSERT_NE(ctx, nullptr) << whisper_log();
  EXPECT_EQ(whisper_is_multilingual(ctx.get()), 0);
  EXPECT_EQ(whisper_model_n_vocab(ctx.get()), 51864);
  EXPECT_EQ(whisper_model_n_audio_state(ctx.get()), 64);
  // whisper.cpp names the type after the number of audio layers, and four layers mean tiny,
  // whatever the width.
  EXPECT_STREQ(whisper_model_type_readable(ctx.get()), "tiny");
  EXPECT_EQ(whisper_token_eot(ctx.get()), 50256);
  EXPECT_EQ(whisper_token_sot(ctx.get()), 50257);
  EXPECT_EQ(whisper_token_not(ctx.get()), 50362);
  // Timestamp tokens run from here to the end of the vocabulary: 51864 - 50363 = 1501 of them, one
  // for every 0.02 s from 0.00 to 30.00.
  EXPECT_EQ(whisper_token_beg(ctx.get()), 50363);
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), 256), "Hello");
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), 257), " world");
  // The character is passed as its code, 46, which is also its token id in this vocabulary.
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), '.'), ".");
}

TEST(WhisperCpu, RejectsMissingModel) {
  const Context ctx = load(test_model("no-such-model.bin"), false);
  EXPECT_EQ(ctx, nullptr);
}

struct FixedCase {
  const char* name;
  bool silence;
  bool timestamps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class WhisperCpuFixed : public testing::TestWithParam<FixedCase> {};

// The decoder ignores the audio, in both decoding modes: each walks its own start of the chain.
TEST_P(WhisperCpuFixed, TranscribesFixedText) {
  const FixedCase& c = GetParam();
  const Context ctx = load(test_model("ggml-test-small.bin"), false);
  ASSERT_NE(ctx, nullptr) << whisper_log();
  const std::vector<float> pcm = c.silence ? std::vector<float>(5 * sample_rate, 0.0f) : speech();
  const std::vector<Segment> segments = transcribe(ctx.get(), pcm, c.timestamps);
  // Repeated in expect_fixed_transcript(), but needed here as well, since the next lines read
  // segments[0] in both modes.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(trim(segments[0].text), fixed_text);
  const auto& tokens = segments[0].tokens;
  if (c.timestamps) {
    expect_fixed_transcript(segments);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), whisper_token_beg(ctx.get())) << "segment should open with <|0.00|>";
  } else {
    // Without timestamps whisper.cpp's segment times are not meaningful (t0 comes out negative).
    EXPECT_TRUE(std::none_of(tokens.begin(), tokens.end(),
                             [&](whisper_token t) { return t >= whisper_token_beg(ctx.get()); }));
  }
}

// The last argument makes the case name part of the test name. GoogleTest accepts only letters,
// digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, WhisperCpuFixed,
                         testing::Values(FixedCase{"SpeechTimestamps", false, true},
                                         FixedCase{"SpeechNoTimestamps", false, false},
                                         FixedCase{"SilenceTimestamps", true, true},
                                         FixedCase{"SilenceNoTimestamps", true, false}),
                         [](const testing::TestParamInfo<FixedCase>& p) { return p.param.name; });

TEST(WhisperCpu, SpeechFixtureIsAFewSecondsOfSound) {
  const std::vector<float> pcm = speech();
  EXPECT_GT(pcm.size(), size_t{sample_rate});
  // Staying below 20 s keeps the fixture inside one 30 s window, which the tests expecting a
  // single segment depend on.
  EXPECT_LT(pcm.size(), size_t{20 * sample_rate});
  double energy = 0;
  for (float s : pcm) energy += double{s} * s;
  EXPECT_GT(std::sqrt(energy / pcm.size()), 0.01) << "speech fixture is (nearly) silent";
}

// Audio longer than one 30 s window is decoded window by window.
TEST(WhisperCpu, DecodesEachThirtySecondWindow) {
  const Context ctx = load(test_model("ggml-test-small.bin"), false);
  ASSERT_NE(ctx, nullptr) << whisper_log();
  // 45 s are 720000 samples: one full window and a second one only half filled.
  const std::vector<Segment> segments = transcribe(ctx.get(), std::vector<float>(45 * sample_rate, 0.0f));
  ASSERT_EQ(segments.size(), 2u);
  for (const Segment& s : segments) EXPECT_EQ(trim(s.text), fixed_text);
  EXPECT_EQ(segments[0].t0, 0);
  // With no closing timestamp the first segment ends at its window's end, 30 s or 3000
  // centiseconds, and the second starts right there.
  EXPECT_EQ(segments[0].t1, 3000);
  EXPECT_EQ(segments[1].t0, 3000);
}

TEST(WhisperVulkan, TranscribesOnLavapipe) {
  if (!LEXARO_HAVE_VULKAN) GTEST_SKIP() << "built without the Vulkan back end (LEXARO_VULKAN=OFF)";
  ASSERT_TRUE(vulkan_environment);
  // The device count below can be the call that initialises ggml's registry, so the log has to be
  // redirected first for the failure message to show what the drivers reported.
  silence_whisper();
  bool have_vulkan = false;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (std::string_view(ggml_backend_dev_name(dev)).starts_with("Vulkan") &&
        (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU))
      have_vulkan = true;
  }
  ASSERT_TRUE(have_vulkan) << "no Vulkan device (is mesa-vulkan-drivers installed?)\n" << whisper_log();

  const Context ctx = load(test_model("ggml-test-small.bin"), true);
  ASSERT_NE(ctx, nullptr) << whisper_log();
  // Loading and transcribing would also succeed on the CPU, so this log line is the evidence that
  // the Vulkan device was really chosen.
  EXPECT_NE(whisper_log().find("using Vulkan0 backend"), std::string::npos) << whisper_log();
  const std::vector<float> pcm = speech();
  expect_fixed_transcript(transcribe(ctx.get(), pcm));
}

TEST(WhisperRealModel, TranscribesSpeech) {
  if (real_model() == nullptr) GTEST_SKIP() << "LEXARO_TEST_MODEL is not set";
  const Context ctx = load(real_model(), false);
  ASSERT_NE(ctx, nullptr) << "cannot load " << real_model() << "\n" << whisper_log();
  std::string text;
  for (const Segment& s : transcribe(ctx.get(), speech())) text += s.text;
  text = lower(text);
  // Only two words are looked for, in lower case, because real models differ in punctuation,
  // capitals and exact wording.
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
  EXPECT_NE(text.find("test"), std::string::npos) << text;
}

TEST(WhisperRealModel, DetectsEnglish) {
  if (real_model() == nullptr) GTEST_SKIP() << "LEXARO_TEST_MODEL is not set";
  const Context ctx = load(real_model(), false);
  ASSERT_NE(ctx, nullptr) << "cannot load " << real_model() << "\n" << whisper_log();
  if (whisper_is_multilingual(ctx.get()) == 0) GTEST_SKIP() << "the model is English-only";
  whisper_full_params params = greedy_params();
  params.language = "auto";
  // With this set, whisper_full() returns once the language is known and produces no segments. The
  // test therefore calls it directly, not through transcribe(), and reads the language id from the
  // context.
  params.detect_language = true;
  const std::vector<float> pcm = speech();
  ASSERT_EQ(whisper_full(ctx.get(), params, pcm.data(), static_cast<int>(pcm.size())), 0) << whisper_log();
  EXPECT_STREQ(whisper_lang_str(whisper_full_lang_id(ctx.get())), "en");
}

}  // namespace
