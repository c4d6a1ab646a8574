// Whisper runs on the generated test model (always "Hello world.", one segment per 30 s window)
// and, when LEXARO_TEST_MODEL names one, on a real model.

#include "transcribe/whisper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/cores.h"
#include "common/log.h"
#include "common/text.h"
#include "tests/task_priority.h"
#include "tests/test_util.h"
#include "transcribe/library.h"

namespace lexaro::transcribe {
namespace {

namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::lower;
using lexaro::testing::real_model;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;

// Samples in one second of audio. A duration in seconds times this gives a sample count, so 45 s
// of input are 720,000 floats.
constexpr int sample_rate = 16000;

std::string test_model() { return (fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin").string(); }

// A path of `bytes` bytes under a folder that does not exist: "/nonexistent/aaa…/aaa…".
std::string long_missing_path(std::size_t bytes) {
  // The prefix has 12 bytes and a full round adds 201, with path components of 200 bytes that stay
  // below the usual 255-byte limit for a file name.
  std::string p = "/nonexistent";
  while (p.size() < bytes) p += "/" + std::string(std::min<std::size_t>(200, bytes - p.size()), 'a');
  // The slash makes the last round overshoot by one byte. For 1100, five rounds give 1017 bytes,
  // the sixth adds 84 and reaches 1101, and this cut brings the path to exactly 1100.
  return p.substr(0, bytes);
}

// whisper.cpp's logger once reused a spent va_list for lines of 1024 bytes and more: these texts
// reach it in an unknown language's or a model path's line.
const std::string long_language(1100, 'x');
// The error quotes 32 characters of the code and then an ellipsis, so the 1100-byte language above
// must not come back whole.
const std::string long_language_error =
    "whisper error: Unknown language code: " + std::string(32, 'x') + "\u2026";

// A fraction of a sample is dropped by the cast. Zero seconds would give an empty vector, which
// the runs refuse as an empty buffer.
std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * sample_rate), 0.0f);
}

// With `set` the token is triggered before the caller gets it, which stands for a stop that came
// before the run.
lexaro::Cancel new_token(bool set = false) {
  lexaro::Cancel c = lexaro::make_cancel();
  if (set) c->trigger();
  return c;
}

// One call of the segment sink. The times are in hundredths of a second, unlike the seconds of a
// Segment: 30.0 s there is 3000 here.
struct SinkCall {
  std::string text;
  int64_t t0, t1;
};

// Every run reads `cpuThreads`, so each test gets a configuration folder of its own. One thread
// keeps runs light on small CI machines and visible to ThreadSanitizer (ggml's OpenMP workers
// are not instrumented, so their barriers would read as races).
class WhisperRun : public ::testing::Test {
 protected:
  // GoogleTest calls this after the members are built, so the environment variable already names
  // the folder when the file is written.
  void SetUp() override { lexaro::testing::write_text(config_ / "settings.json", R"({"cpuThreads": 1})"); }

  // Must stay above `config_env_`, whose initializer reads this folder's path. Members are also
  // destroyed in reverse, so the variable is dealt with before the folder goes.
  TempDir config_;
  EnvVar config_env_{"LEXARO_CONFIG_DIR", config_.path().string()};

  // Filled by the sinks on whichever thread runs whisper and guarded by no lock, so tests read
  // them only after the run has returned. They keep growing over several runs in one test unless
  // cleared.
  std::vector<int> progress_;
  std::vector<SinkCall> segments_;

  // The sink holds `this`, so it must not be called after the fixture is gone.
  ProgressSink progress_sink() {
    return [this](int p) { progress_.push_back(p); };
  }
  SegmentSink segment_sink() {
    return [this](std::string_view text, int64_t t0, int64_t t1) {
      // The view is copied into a string here because the record outlives the callback.
      segments_.push_back({std::string(text), t0, t1});
    };
  }

  // Runs on the calling thread with both recording sinks attached. The defaults are English, no
  // prompt, an empty cancel handle and the generated model, so a test names only what it varies.
  Result<std::vector<Segment>> run(std::span<const float> samples,
                                   const std::optional<std::string>& language = "en",
                                   const std::optional<std::string>& prompt = std::nullopt,
                                   const lexaro::Cancel& cancel = {},
                                   const std::string& model = test_model()) {
    return whisper_transcribe(model, samples, language, prompt, progress_sink(), segment_sink(), cancel);
  }
};

TEST_F(WhisperRun, GivesTrimmedSegmentsWithTimesAndFeedsBothSinks) {
  // 45 s are two 30 s windows; the test model's segments never close, so each ends at its window's end.
  const std::vector<float> samples = silence(45);
  auto result = run(samples);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].text, "Hello world.");
  EXPECT_EQ((*result)[0].start, 0.0);
  EXPECT_EQ((*result)[0].end, 30.0);
  EXPECT_EQ((*result)[1].text, "Hello world.");
  // Only the start of the second segment is pinned. Its end is merely compared with the DTO below,
  // as the audio stops at 45 s inside a window of 30 s.
  EXPECT_EQ((*result)[1].start, 30.0);
  EXPECT_FALSE((*result)[0].speaker.has_value());
  // The conversion has to carry times, text and an absent speaker over unchanged. The second
  // segment is used because its start is not zero.
  const SegmentDto dto = to_segment_dto((*result)[1]);
  EXPECT_EQ(dto.start_s, 30.0);
  EXPECT_EQ(dto.end_s, (*result)[1].end);
  EXPECT_EQ(dto.text, "Hello world.");
  EXPECT_FALSE(dto.speaker.has_value());

  ASSERT_EQ(segments_.size(), 2u);
  EXPECT_EQ(segments_[0].text, "Hello world.");
  EXPECT_EQ(segments_[0].t0, 0);
  // 30.0 s in the result is 3000 in the sink: both report the same boundary in different units.
  EXPECT_EQ(segments_[0].t1, 3000);
  EXPECT_EQ(segments_[1].t0, 3000);

  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front(), 0);
  EXPECT_EQ(progress_.back(), 100)
      << "whisper.cpp counts past the audio's end; the sink never sees more than 100";
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
}

// No language and the word "auto" must both lead to detection instead of an unknown language
// error. The prompt has spaces at both ends, so trimming is on this path too.
TEST_F(WhisperRun, DetectsTheLanguageWhenNoneIsGiven) {
  const std::vector<float> samples = silence(3);
  for (const std::optional<std::string>& language :
       {std::optional<std::string>{}, std::optional<std::string>{"auto"}}) {
    SCOPED_TRACE(language.value_or("(none)"));
    auto result = run(samples, language, "  Hello  ");
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].text, "Hello world.");
  }
}

// Two limits act together here: one on an unbroken run of letters or of spaces, and one on the
// whole prompt. Both keep the end of the text, and neither may leave part of a UTF-8 character
// behind.
TEST(WhisperPrompt, KeepsTheEndWithRunsCutInWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string words;
  // Counting from 1000 keeps all numbers at four digits, so each word takes 6 bytes with its space
  // and the text has 6000.
  for (int i = 0; i < 1000; ++i) words += "w" + std::to_string(1000 + i) + " ";
  // The prompt is trimmed before its tail is taken, so the expected tail is counted from the text
  // without its last space.
  const std::string trimmed_words = words.substr(0, words.size() - 1);
  struct Case {
    const char* name;
    std::string prompt;
    std::string bounded;
  };
  // A run keeps at most 256 bytes: 255 times 'a' and the 'b', or 85 euro signs, which are 255
  // bytes, since one more byte would split a sign. In the last case 9999 bytes remain after
  // trimming. A tail of 1024 would start at byte 8975, the third byte of a sign, so it moves on to
  // 8976 and has 1023.
  const std::vector<Case> cases = {
      {"short, trimmed", "\u3000 Hello  world \t", "Hello  world"},
      {"only space", " \t\n", ""},
      {"a long word keeps its end", "start " + std::string(1000, 'a') + "b end",
       "start " + std::string(255, 'a') + "b end"},
      {"one word of 100,000 bytes", std::string(100000, 'x'), std::string(prompt_run_bytes, 'x')},
      {"a cut never splits a character", "x" + times(euro, 100), times(euro, 85)},
      {"a long run of spaces", "a" + std::string(1000, ' ') + "b", "a" + std::string(256, ' ') + "b"},
      {"the last bytes of many words", words, trimmed_words.substr(trimmed_words.size() - prompt_max_bytes)},
      {"the tail starts at a character", times(euro + euro + euro + " ", 1000),
       times(euro + euro + euro + " ", 1000).substr(9999 - 1023, 1023)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bounded = bound_initial_prompt(c.prompt);
    EXPECT_EQ(bounded, c.bounded);
    // Checked for all cases, as the exact texts alone would not show that the limit itself holds.
    EXPECT_LE(bounded.size(), prompt_max_bytes);
    EXPECT_TRUE(is_valid_utf8(bounded));
  }
}

TEST_F(WhisperRun, ALongPromptIsBoundedOnFileAndWindowRuns) {
  // One word of 100,000 bytes overflowed the stack in whisper.cpp's tokenizer; 10,000 took 23 s.
  const std::string word(100000, 'x');
  const std::vector<float> samples = silence(2);
  // The file run bounds its prompt inside the call, after "Hello " has made the long word the
  // second one.
  auto file = run_on_transcription_thread([&] { return run(samples, "en", "Hello " + word); });
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->size(), 1u);

  auto model = load_live_model(test_model(), word + " " + word);
  ASSERT_TRUE(model.ok()) << model.error();
  // Two words and a space are 200,001 bytes. The model hands back the full text, so the bounding
  // has to happen when a window is transcribed.
  EXPECT_EQ(model->initial_prompt()->size(), 2 * word.size() + 1) << "the take keeps its prompt as given";
  auto window = transcribe_window(*model, samples, "en", new_token());
  ASSERT_TRUE(window.ok()) << window.error();
  EXPECT_EQ(window->size(), 1u);
}

// All of these inputs must fail before whisper.cpp produces anything, and the message has to tell
// them apart. The model, language and prompt are each varied while the others stay valid.
TEST_F(WhisperRun, FailuresNameTheCause) {
  TempDir dir;
  const std::string corrupt = (dir / "corrupt.bin").string();
  lexaro::testing::write_text(corrupt, "lmgg this is not a model");
  const std::string missing = (dir / "missing.bin").string();
  const std::vector<float> samples = silence(2);
  // The spans in the table only point at `samples` and `none`, so both vectors have to live as
  // long as the cases do.
  const std::vector<float> none;

  struct Case {
    const char* name;
    std::string model;
    std::span<const float> samples;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::string error;
  };
  // Strings with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. The reported index is counted in the text as given: in " a\0b" it is 2, with the leading
  // space included, so the check comes before the trimming.
  const std::vector<Case> cases = {
      {"missing model", missing, samples, "en", {}, "whisper error: Failed to create a new whisper context."},
      {"corrupt model", corrupt, samples, "en", {}, "whisper error: Failed to create a new whisper context."},
      {"model folder",
       dir.path().string(),
       samples,
       "en",
       {},
       "whisper error: Failed to create a new whisper context."},
      {"NUL in model path",
       test_model() + std::string("\0x", 2),
       samples,
       "en",
       {},
       "whisper error: A null byte was detected in a user-provided string. Index: " +
           std::to_string(test_model().size())},
      {"no samples", test_model(), none, "en", {}, "whisper error: Input sample buffer was empty."},
      {"unknown language", test_model(), samples, "xx", {}, "whisper error: Unknown language code: xx"},
      {"kilobyte language", test_model(), samples, long_language, {}, long_language_error},
      {"kilobyte missing model",
       long_missing_path(1100),
       samples,
       "en",
       {},
       "whisper error: Failed to create a new whisper context."},
      {"NUL in language",
       test_model(),
       samples,
       std::string("en\0", 3),
       {},
       "whisper error: A null byte was detected in a user-provided string. Index: 2"},
      {"NUL in prompt", test_model(), samples, "en", std::string(" a\0b", 4),
       "whisper error: A null byte was detected in a user-provided string. Index: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders belong to the fixture and not to the case, so anything left from an earlier
    // case would make the check for silence fail.
    progress_.clear();
    segments_.clear();
    auto result = run(c.samples, c.language, c.prompt, {}, c.model);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(progress_.empty() && segments_.empty()) << "whisper.cpp ran";
  }
}

TEST_F(WhisperRun, TheCancelTokenStopsTheRun) {
  // 45 s need two windows, which leaves one still to be stopped after the first segment has
  // arrived.
  const std::vector<float> samples = silence(45);

  // Set before the start: the encoder of the first window stops.
  auto before = run(samples, "en", {}, new_token(true));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "transcription cancelled");
  EXPECT_TRUE(segments_.empty());

  // Set by the first segment: the second window never runs.
  segments_.clear();
  // The same token goes to the run and into the segment sink, so the run is cancelled from inside
  // its own callback.
  const auto flag = new_token();
  auto during = whisper_transcribe(
      test_model(), samples, "en", {}, {},
      [&](std::string_view text, int64_t t0, int64_t t1) {
        segments_.push_back({std::string(text), t0, t1});
        flag->trigger();
      },
      flag);
  ASSERT_FALSE(during.ok());
  // The first segment had already reached the sink, yet the result is an error and not a partial
  // list.
  EXPECT_EQ(during.error(), "transcription cancelled");
  EXPECT_EQ(segments_.size(), 1u);

  // A token never triggered changes nothing.
  EXPECT_TRUE(run(silence(2), "en", {}, new_token(false)).ok());
}

// Frees whatever the file runs' cache keeps, so that counts start from an empty cache.
void empty_model_cache() {
  ModelCache& cache = file_model_cache();
  // With no idle time allowed, a model that is kept but unused becomes due for release at once.
  cache.set_idle_release(std::chrono::milliseconds(0));
  const std::uint64_t loads = cache.counts().loads;
  // The release happens elsewhere and must be waited for. Equal totals mean that all models loaded
  // so far have been freed; `loads` can be read once because no run is under way.
  ASSERT_TRUE(wait_until([&] { return cache.counts().frees == loads; }));
  // A long delay keeps the idle release from changing the counts in the middle of a test.
  cache.set_idle_release(std::chrono::hours(1));
}

// Loads and frees are followed through a sequence of runs, so the steps depend on their order:
// each expected total includes all that came before.
TEST_F(WhisperRun, KeepsTheModelUntilItsFileChangesAnotherIsUsedOrItIdles) {
  TempDir dir;
  const fs::path a = dir / "a.bin", b = dir / "b.bin";
  fs::copy_file(test_model(), a);
  fs::copy_file(test_model(), b);
  empty_model_cache();
  ModelCache& cache = file_model_cache();
  // The counters belong to the process and already hold the work of other tests, so only
  // differences from this point are compared.
  const ModelCache::Counts start = cache.counts();
  // `loads` and `frees` are totals since `start`, not the change made by this one call. That is
  // why three runs on the same file all expect 1 and 0.
  auto runs_with = [&](const fs::path& model, std::uint64_t loads, std::uint64_t frees) {
    SCOPED_TRACE(model.filename().string() + " after " + std::to_string(cache.counts().loads - start.loads) +
                 " loads");
    auto r = run(silence(2), "en", {}, {}, model.string());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].text, "Hello world.");
    const ModelCache::Counts now = cache.counts();
    EXPECT_EQ(now.loads - start.loads, loads);
    EXPECT_EQ(now.frees - start.frees, frees);
    EXPECT_TRUE(now.holds);
  };
  runs_with(a, 1, 0);
  runs_with(a, 1, 0);
  runs_with(a, 1, 0);

  // The same bytes written anew: another modification time, so the file is loaded again.
  fs::copy_file(test_model(), a, fs::copy_options::overwrite_existing);
  // A copy made soon after the first might get the same timestamp on a coarse file system, so the
  // time is moved 2 s ahead to make the change certain.
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(2));
  runs_with(a, 2, 1);
  // Another model frees the kept one before it loads.
  runs_with(b, 3, 2);
  runs_with(b, 3, 2);
  // A failed load keeps nothing and changes nothing kept.
  EXPECT_FALSE(run(silence(2), "en", {}, {}, (dir / "missing.bin").string()).ok());
  // Still the two frees from before: the failed run did not push out model b. It does not count as
  // a load either, as the run after the idle release expects the fourth.
  EXPECT_EQ(cache.counts().frees - start.frees, 2u);

  // The new delay has to apply to a model that is already being kept, with no further run to set
  // it off.
  cache.set_idle_release(std::chrono::milliseconds(50));
  EXPECT_TRUE(wait_until([&] { return cache.counts().frees - start.frees == 3; }))
      << "an idle model is freed";
  EXPECT_FALSE(cache.counts().holds);
  // Restored before the next run, since after 50 ms the model could be gone again before `holds`
  // is checked.
  cache.set_idle_release(std::chrono::hours(1));
  runs_with(b, 4, 3);
  cache.set_idle_release(std::chrono::minutes(1));
}

TEST_F(WhisperRun, RunsAtTheSameTimeShareOneLoadEachWithItsOwnState) {
  TempDir dir;
  const fs::path model = dir / "m.bin";
  fs::copy_file(test_model(), model);
  empty_model_cache();
  const std::uint64_t loads = file_model_cache().counts().loads;
  // Sized up front because the threads hold references to the elements, which a growing vector
  // would move. The initial failure shows up if a thread does not store its result.
  std::vector<Result<std::vector<Segment>>> results(3, fail("not run"));
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r, &model] {
      // The call returns only when its run is done, so three runs at once need three calling
      // threads. 31 s reach into a second window, hence two segments from each.
      r = run_on_transcription_thread(
          [&] { return whisper_transcribe(model.string(), silence(31), "en", {}, {}, {}, {}); });
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 2u);
  }
  // The cache was emptied first, so exactly one load shows that the two other runs waited for it
  // or found the model ready.
  EXPECT_EQ(file_model_cache().counts().loads - loads, 1u);
}

TEST(WhisperLog, LibraryLinesGoToTheSinkAndNeverToStandardError) {
  // The same good and corrupt loads are made twice, first without a sink and then with one.
  // Standard error must stay empty both times.
  TempDir dir;
  const std::string corrupt = (dir / "corrupt.bin").string();
  lexaro::testing::write_text(corrupt, "lmgg this is not a model");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_live_model(test_model(), std::nullopt).ok());
  EXPECT_FALSE(load_live_model(corrupt, std::nullopt).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::tuple<log::Level, std::string, std::string>> records;
  log::install_sink([&](log::Level level, std::string_view target, std::string_view message) {
    records.emplace_back(level, std::string(target), std::string(message));
  });
  ::testing::internal::CaptureStderr();
  const bool loaded = load_live_model(test_model(), std::nullopt).ok();
  const bool corrupt_loaded = load_live_model(corrupt, std::nullopt).ok();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sink refers to `records`, so it is removed before that vector goes away and before it is
  // read.
  log::install_sink({});
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(corrupt_loaded);
  EXPECT_EQ(err, "");
  bool info_line = false, error_line = false;
  for (const auto& [level, target, message] : records) {
    EXPECT_EQ(target, "lexaro_transcribe::whisper") << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line per record: " << message;
    EXPECT_FALSE(message.empty());
    // One matching record is enough, so the flags gather over the loop and the exact number of
    // library lines does not matter.
    info_line |= level == log::Level::info && message.find("loading model") != std::string::npos;
    error_line |= level == log::Level::error && message.find("failed to load model") != std::string::npos;
  }
  EXPECT_TRUE(info_line) << records.size() << " records, none telling of the load";
  EXPECT_TRUE(error_line) << "no error record for the corrupt model";
}

TEST(WhisperLog, LongLinesArriveWholeAndUnknownLanguagesNeverReachTheLibrary) {
  // A real model under a path past 1,024 bytes: whisper.cpp logs the whole path when it loads.
  TempDir dir;
  // Components of 200 bytes are added until the folder alone passes 1024 bytes. A single name of
  // that length would be refused by the file system.
  fs::path deep = dir.path();
  while (deep.native().size() < 1100) deep /= std::string(200, 'm');
  fs::create_directories(deep);
  const std::string model = (deep / "model.bin").string();
  // A link gives the model the long path without copying its bytes.
  fs::create_symlink(test_model(), model);

  // Library lines may come from more than one thread, so the list is guarded.
  std::mutex mu;
  std::vector<std::string> lines;
  log::install_sink([&](log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  });
  auto live = load_live_model(model, std::nullopt);
  const auto stop = new_token();
  // If the load failed, its error is carried on as the window's result, so the sink can still be
  // removed before an assertion ends the test.
  const auto window = live.ok() ? transcribe_window(*live, silence(2), long_language, stop)
                                : Result<std::vector<Segment>>(fail(live.error()));
  const auto file = whisper_transcribe(model, silence(2), long_language, {}, {}, {}, stop);
  // A file run loads through whisper.cpp's own file reader, which names the path.
  const auto loaded = whisper_transcribe(model, silence(2), "en", {}, {}, {}, stop);
  // Removed ahead of the assertions: a failing ASSERT returns at once and would leave a sink that
  // refers to dead locals.
  log::install_sink({});

  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(window.ok() ? "ran" : window.error(), long_language_error);
  EXPECT_EQ(file.ok() ? "ran" : file.error(), long_language_error);
  // The closing quote is part of the expected ending, so a path cut short anywhere fails the
  // match.
  const std::string loading = "loading model from '" + model + "'";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with(loading);
  })) << "the line naming the model's path did not arrive whole";
  for (const std::string& l : lines)
    EXPECT_EQ(l.find("unknown language"), std::string::npos) << "whisper.cpp saw the language";
}

TEST(WhisperAbortCallback, TestsTheTokenOnly) {
  lexaro::CancelToken token;
  // A null pointer counts as not cancelled, which lets a run go on without a token.
  EXPECT_FALSE(is_cancelled(nullptr));
  EXPECT_FALSE(is_cancelled(&token));
  token.trigger();
  EXPECT_TRUE(is_cancelled(&token));
  EXPECT_TRUE(token.triggered());
}

// Both sinks throw whenever they are called. The exceptions have to be caught before they unwind
// through whisper.cpp, and the run still returns its segment as if nothing had happened.
TEST_F(WhisperRun, ThrowingSinksDoNotReachWhisper) {
  const std::vector<float> samples = silence(3);
  auto result = whisper_transcribe(
      test_model(), samples, "en", {}, [](int) { throw std::runtime_error("progress"); },
      [](std::string_view, int64_t, int64_t) { throw std::runtime_error("segment"); }, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->size(), 1u);
}

TEST_F(WhisperRun, RunsOnItsOwnThreadWithA16MiBStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  const std::vector<float> samples = silence(3);
  auto result = run_on_transcription_thread([&]() -> Result<std::vector<Segment>> {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not the defaults. If that fails, `stack`
    // stays 0 and the lower bound below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return run(samples);
  });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->size(), 1u);
  EXPECT_TRUE(other_thread);
  // The range leaves room for rounding up by less than 1 MiB but catches the usual default of 8
  // MiB.
  EXPECT_GE(stack, 16u * 1024 * 1024);
  EXPECT_LT(stack, 17u * 1024 * 1024);
  EXPECT_EQ(progress_.back(), 100) << "the sinks ran on the thread";

  // An error returned by the job passes through unchanged, while an exception is turned into a
  // fixed message that does not contain its text.
  auto failed =
      run_on_transcription_thread([]() -> Result<std::vector<Segment>> { return fail("whisper error: x"); });
  EXPECT_EQ(failed.error(), "whisper error: x");
  auto thrown =
      run_on_transcription_thread([]() -> Result<std::vector<Segment>> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error(), "whisper error: transcription thread panicked");
}

// A run after another takes the thread the first one ran on, so that a queue's jobs reuse one
// thread's memory; runs at the same time still each have a thread.
TEST(TranscriptionThread, IsKeptForTheNextRunAndRunsAtTheSameTimeEachHaveOne) {
  pid_t first = 0, second = 0;
  ASSERT_TRUE(run_on_transcription_thread([&]() -> Result<std::vector<Segment>> {
    // The kernel's thread id is compared, taken inside the job where it belongs to the thread that
    // runs it.
    first = gettid();
    return std::vector<Segment>{};
  }));
  ASSERT_TRUE(run_on_transcription_thread([&]() -> Result<std::vector<Segment>> {
    second = gettid();
    return std::vector<Segment>{};
  }));
  EXPECT_EQ(first, second);

  // Each of two runs waits until the other one has started.
  std::atomic<int> started{0};
  // If both runs had to share one thread, the first would wait for a second that cannot start. The
  // limit of 60 s turns that deadlock into a failure.
  const auto meet = [&]() -> Result<std::vector<Segment>> {
    ++started;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started < 2 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (started < 2) return fail("the other run never started");
    return std::vector<Segment>{};
  };
  // Written on the `caller` thread and read only after the join, so it needs no lock.
  Result<std::vector<Segment>> other = fail("not run");
  std::thread caller([&] { other = run_on_transcription_thread(meet); });
  const Result<std::vector<Segment>> mine = run_on_transcription_thread(meet);
  caller.join();
  EXPECT_TRUE(mine.ok()) << mine.error();
  EXPECT_TRUE(other.ok()) << other.error();
}

TEST(WhisperCpuThreads, FollowsTheSettingsDocument) {
  struct Case {
    const char* settings;
    std::optional<int> threads;
  };
  // Only a positive JSON integer that fits an int counts: 2147483647 is the largest accepted,
  // 3000000000 is past it, and 4.0 and "4" have the wrong type. Anything else means no configured
  // count, not an error.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"cpuThreads": 0})", std::nullopt},
      {R"({"cpuThreads": -2})", std::nullopt},
      {R"({"cpuThreads": 4.0})", std::nullopt},
      {R"({"cpuThreads": "4"})", std::nullopt},
      {R"({"cpuThreads": 3000000000})", std::nullopt},
      {R"({"cpuThreads": 6})", 6},
      {R"({"cpuThreads": 2147483647})", 2147483647},
      {"not json", std::nullopt},
  };
  TempDir config;
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  EXPECT_EQ(configured_cpu_threads(), std::nullopt) << "no settings file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    lexaro::testing::write_text(config / "settings.json", c.settings);
    // The file is rewritten for each case within one process, so the setting must be read anew at
    // each call.
    EXPECT_EQ(configured_cpu_threads(), c.threads);
  }
}

// Without `cpuThreads` a run takes the cores the calling thread may run on, less one for the
// window, and at most 4.
TEST(WhisperCpuThreads, TheAutomaticCountLeavesACoreForTheWindow) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // The CPUs allowed to a process need not start at 0 or be consecutive, as in a container, so
  // their real numbers are collected first.
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  const unsigned usable = lexaro::usable_cores();
  // The count is the cores less one, kept between 1 and 4. One core gives 0, raised to 1; three
  // give 2; five give 4; six would give 5 and are held at 4.
  const std::pair<std::size_t, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {5, 4}, {6, 4}};
  for (const auto& [cores, threads] : cases) {
    // The cases are in ascending order, so once one needs more cores than there are, the rest do
    // too.
    if (cores > usable) break;
    int counted = 0;
    // The affinity is narrowed on a thread made for this case, so the limit ends with it and the
    // test thread keeps its own cores.
    std::thread t([&, cores = cores] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &some);
      // An id of 0 means the calling thread. If the call is refused, `counted` stays 0 and no case
      // matches.
      if (sched_setaffinity(0, sizeof some, &some) == 0) counted = automatic_cpu_threads();
    });
    t.join();
    EXPECT_EQ(counted, threads) << cores << " cores";
  }
}

// The recognition thread and whisper.cpp's workers, which it starts and keeps for its next run,
// run 10 nice steps below the thread that asked for the run, whose own value stays.
TEST(TranscriptionThread, RecognisesWithItsWorkersAtALowerPriority) {
  TempDir config;
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  lexaro::testing::write_text(config / "settings.json", R"({"cpuThreads": 4})");
  const int base = lexaro::current_thread_nice();
  // 19 is the weakest priority Linux has: from 0 the thread goes to 10, from 12 it stops at 19
  // instead of 22.
  const int lowered = std::min(19, base + 10);
  // make test-tsan keeps ggml on one OpenMP thread.
  std::size_t threads = 4;
  // With this limit OpenMP may start fewer workers than configured. Text that is not a number
  // reads as 0 and is raised to 1, as the recognition thread itself is there in any case.
  if (const char* limit = std::getenv("OMP_THREAD_LIMIT"))
    threads = std::min<std::size_t>(threads, std::max(1, std::atoi(limit)));
  const std::vector<float> samples = silence(20);
  // The second round checks threads that already exist, where a priority set only at their
  // creation could have been lost.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "second run, on the kept workers");
    std::vector<lexaro::testing::TaskPriority> during;
    auto result = run_on_transcription_thread([&] {
      // The segment comes after the encoder and the decoder: the workers exist by then.
      return whisper_transcribe(
          test_model(), samples, "en", {}, [](int) {},
          [&](std::string_view, int64_t, int64_t) {
            // Only the first segment takes the snapshot, while the run is still going on. After it
            // returns the threads might be idle.
            if (during.empty()) during = lexaro::testing::task_priorities();
          },
          {});
    });
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_FALSE(during.empty());
    std::size_t recognising = 0;
    for (const auto& t : during) {
      // The workers are found by name: on Linux a new thread takes over the name of the thread
      // that creates it.
      if (t.name == recognition_thread_name) {
        ++recognising;
        EXPECT_EQ(t.nice, lowered) << "thread " << t.tid;
      }
      // The caller is blocked in the run at this moment, and its priority must not have been
      // lowered along with the others.
      if (t.tid == gettid()) {
        EXPECT_EQ(t.nice, base) << "the caller";
      }
    }
    // A lower bound, since threads kept from earlier runs may carry the same name.
    EXPECT_GE(recognising, threads);
  }
  EXPECT_EQ(lexaro::current_thread_nice(), base);
}

TEST(WhisperUtf8Carry, RepairsSegmentTextsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::vector<std::string> fixed;
  };
  // Bytes that could still begin a character are held back for the next text: E2 82 leaves "a",
  // then joins AC to make the euro sign. E0 80 cannot begin one, so both bytes are replaced at
  // once. An empty text leaves the held bytes waiting. The split literals keep the letter 'a' from
  // being read as part of the hex escape.
  const std::vector<Case> cases = {
      {"valid", {" a", " b\xC3\xA9"}, {" a", " b\xC3\xA9"}},
      {"euro cut after 2 bytes", {"a\xE2\x82", "\xAC b"}, {"a", "\xE2\x82\xAC b"}},
      {"4-byte cut after 1 byte", {"x\xF0", "\x9F\x98\x80"}, {"x", "\xF0\x9F\x98\x80"}},
      {"cut that never completes", {"a\xE2\x82", " b"}, {"a", "\xEF\xBF\xBD b"}},
      {"cut at the very end", {"a", "b\xC3"}, {"a", "b\xEF\xBF\xBD"}},
      {"stray bytes",
       {"\xFF"
        "a",
        "\x80"},
       {"\xEF\xBF\xBD"
        "a",
        "\xEF\xBF\xBD"}},
      {"not a prefix", {"a\xE0\x80", "b"}, {"a\xEF\xBF\xBD\xEF\xBF\xBD", "b"}},
      {"carried across an empty text", {"\xE2", "", "\x82\xAC"}, {"", "", "\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, because held bytes would otherwise leak into the next one.
    Utf8Carry carry;
    std::vector<std::string> fixed;
    for (std::size_t i = 0; i < c.raw.size(); ++i)
      fixed.push_back(carry.next(c.raw[i], i + 1 == c.raw.size()));
    EXPECT_EQ(fixed, c.fixed);
  }
}

// Gives each test an empty configuration folder. No settings file is written here, so a test that
// depends on the thread count writes its own.
class LiveModelTest : public ::testing::Test {
 protected:
  TempDir config_;
  EnvVar config_env_{"LEXARO_CONFIG_DIR", config_.path().string()};
};

TEST_F(LiveModelTest, OneModelServesEveryWindowOfATake) {
  lexaro::testing::write_text(config_ / "settings.json", R"({"cpuThreads": 1})");
  auto model = load_live_model(test_model(), "  words ");
  ASSERT_TRUE(model.ok()) << model.error();
  // Kept with its outer spaces, as trimming is left to the window runs.
  EXPECT_EQ(model->initial_prompt(), "  words ");
  EXPECT_EQ(model->cpu_threads(), 1);
  // The file changes after the load, and the model must go on with 1, so a take does not change
  // its thread count halfway.
  lexaro::testing::write_text(config_ / "settings.json", R"({"cpuThreads": 3})");
  EXPECT_EQ(model->cpu_threads(), 1) << "read once per take";

  const auto stop = new_token();
  for (double seconds : {2.0, 5.0}) {
    SCOPED_TRACE(seconds);
    auto window = transcribe_window(*model, silence(seconds), "en", stop);
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_EQ(window->size(), 1u);
    EXPECT_EQ((*window)[0].text, "Hello world.");
    // Times count from the start of the window passed in, not from the start of the take.
    EXPECT_EQ((*window)[0].start, 0.0);
  }
  // Three refused windows come before one that works, which shows that a failure leaves the model
  // usable.
  EXPECT_EQ(transcribe_window(*model, {}, "en", stop).error(),
            "whisper error: Input sample buffer was empty.");
  EXPECT_EQ(transcribe_window(*model, silence(2), "zz", stop).error(),
            "whisper error: Unknown language code: zz");
  EXPECT_EQ(transcribe_window(*model, silence(2), long_language, stop).error(), long_language_error);
  EXPECT_TRUE(transcribe_window(*model, silence(2), "german", stop).ok()) << "full names are known too";

  // Comes after the other uses of `stop`, since a triggered token would cancel them as well. The
  // last call therefore takes a new one.
  stop->trigger();
  EXPECT_EQ(transcribe_window(*model, silence(2), "en", stop).error(), "transcription cancelled");

  LiveModel moved = std::move(*model);
  EXPECT_TRUE(transcribe_window(moved, silence(2), "en", new_token()).ok()) << "a moved model keeps working";
}

TEST_F(LiveModelTest, AStopDuringTheTensorsFailsTheLoad) {
  // whisper.cpp announces its weight buffers just before it reads the tensors.
  const auto stop = new_token();
  // Counts the announcements. `announced++` runs only when the text matches, and the first match
  // alone triggers the stop.
  std::atomic<int> announced{0};
  log::install_sink([&](log::Level, std::string_view, std::string_view message) {
    if (message.find("total size") != std::string_view::npos && announced++ == 0) stop->trigger();
  });
  auto stopped = load_live_model(test_model(), std::nullopt, stop);
  log::install_sink({});
  // Guards the test itself: if the library worded its line differently, the stop would not be
  // triggered and the checks below would prove nothing.
  ASSERT_GT(announced.load(), 0);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "whisper error: Failed to create a new whisper context.");

  EXPECT_TRUE(load_live_model(test_model(), std::nullopt, new_token()).ok())
      << "the next load reads it whole";
  // `stop` is still triggered from the first load, so this load fails before any announcement is
  // needed.
  EXPECT_FALSE(load_live_model(test_model(), std::nullopt, stop).ok()) << "a stop before the load";
}

TEST_F(LiveModelTest, MissingModelFails) {
  // The short path lies in a folder that exists, the long one in a folder that does not. Both must
  // give the same error.
  for (const std::string& path : {(config_ / "none.bin").string(), long_missing_path(1100)}) {
    auto model = load_live_model(path, std::nullopt);
    ASSERT_FALSE(model.ok()) << path.size();
    EXPECT_EQ(model.error(), "whisper error: Failed to create a new whisper context.");
  }
}

TEST_F(WhisperRun, RealModelTranscribesSpeech) {
  // Speech needs trained weights, which the generated model lacks, so without a real one the test
  // is skipped, not failed.
  if (real_model() == nullptr) GTEST_SKIP() << "LEXARO_TEST_MODEL is not set";
  const std::vector<float> speech =
      lexaro::testing::read_f32(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.f32");
  for (const std::optional<std::string>& language :
       {std::optional<std::string>{"en"}, std::optional<std::string>{}}) {
    SCOPED_TRACE(language.value_or("(detected)"));
    auto result = run_on_transcription_thread([&] { return run(speech, language, {}, {}, real_model()); });
    ASSERT_TRUE(result.ok()) << result.error();
    std::string text;
    for (const Segment& s : *result) {
      text += s.text + " ";
      EXPECT_LE(s.start, s.end);
      // The last end time may pass the audio by up to a second, because the model's timestamps are
      // estimates and not tied to the last sample.
      EXPECT_LE(s.end, static_cast<double>(speech.size()) / sample_rate + 1.0);
    }
    // Only two words are looked for, in lower case, since the exact wording and punctuation vary
    // between models.
    EXPECT_NE(lower(text).find("hello"), std::string::npos) << text;
    EXPECT_NE(lower(text).find("test"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lexaro::transcribe
