// The file transcription job end to end: real decoding of the fixtures, the generated test model
// (always "Hello world.", one segment per 30 s window), project files in a temporary folder.

#include "transcribe/transcribe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "audio/decode.h"
#include "common/log.h"
#include "tests/fifo_util.h"
#include "tests/test_util.h"
#include "transcribe/diarize.h"
#include "transcribe/library.h"

namespace lexaro::transcribe {
namespace {

namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::TempDir;

// LEXARO_TEST_MODEL_DIR and LEXARO_FIXTURES_DIR are macros that the build has to define as string
// literals. Without them neither helper compiles.
std::string test_model() { return (fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin").string(); }
std::string fixture(const std::string& name) { return (fs::path(LEXARO_FIXTURES_DIR) / name).string(); }

// One shape for both payload types, serialised when the event is emitted, so tests can compare the
// exact JSON text and the order across progress and segment events.
struct Event {
  std::string name;
  std::string json;
  // Kept beside the JSON so stages can be compared without parsing. A progress event with no stage
  // is stored as an empty string, just like a segment event, so code that tells the two apart has
  // to look at `name`.
  std::string stage;  // progress events only
};

// Records every event; `hook` runs after recording, outside the lock, on the emitting thread.
class RecordingHandle : public ApplicationHandle {
 public:
  // Because it runs inside emit, a test can cancel, delete or start a second run at an exactly
  // known point of the job.
  std::function<void(const Event&)> hook;
  // Tested after recording and after the hook, so an event is still in the list when its emit
  // throws.
  bool throw_on_emit = false;

  void emit(std::string_view event, const TranscribeProgress& p) override {
    record({std::string(event), transcribe_progress_json(p), p.stage.value_or("")});
  }
  void emit(std::string_view event, const TranscribeSegment& s) override {
    record({std::string(event), transcribe_segment_json(s), ""});
  }

  // Returns a copy taken under the lock, so callers can loop over it while the job is still
  // emitting.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (e.name == "transcribe-progress") out.push_back(e.stage);
    return out;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const Event& e : events()) n += e.name == name;
    return n;
  }

 private:
  // The inner block ends the lock before the hook is called. std::mutex is not recursive, so a
  // hook that called events(), stages() or count() under the lock would deadlock.
  void record(const Event& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    if (hook) hook(e);
    if (throw_on_emit) throw std::runtime_error("window closed");
  }

  std::mutex mu_;
  std::vector<Event> events_;
};

// A 16 kHz mono 16-bit WAV of silence.
void write_silent_wav(const fs::path& p, double seconds) {
  // Number of samples, with any fraction of a sample dropped: 1.25 s gives 20000.
  const auto n = static_cast<std::uint32_t>(seconds * 16000);
  std::string b;
  // Copies the bytes in host order, which matches the little-endian WAV format on a little-endian
  // machine.
  auto u32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  b += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the fmt chunk and 8
  // for the data header make 36, plus two bytes per sample. For 1.5 s that is 24000 samples, 48000
  // data bytes and a size of 48036.
  u32(36 + n * 2);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 2 bytes. It has to agree with the block size of 2 and the
  // 16 bits written next.
  u32(32000);
  u16(2);
  u16(16);
  b += "data";
  u32(n * 2);
  b.append(std::size_t{n} * 2, '\0');
  lexaro::testing::write_text(p, b);
}

// A 16 kHz mono WAV of 32-bit float samples (format tag 3).
void write_float_wav(const fs::path& p, const std::vector<float>& samples) {
  // Four bytes per sample, so 24000 samples make 96000 bytes, and the rate field below becomes
  // 16000 * 4 = 64000.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  std::string b;
  auto u32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  b += "RIFF";
  u32(36 + bytes);
  b += "WAVEfmt ";
  u32(16);
  u16(3);
  u16(1);
  u32(16000);
  u32(64000);
  u16(4);
  u16(32);
  b += "data";
  u32(bytes);
  // The raw bit patterns are copied without conversion, so NaN and infinities reach the decoder
  // unchanged.
  b.append(reinterpret_cast<const char*>(samples.data()), bytes);
  lexaro::testing::write_text(p, b);
}

// Every field a run may touch holds a recognisable old value, so a test can tell what was
// replaced, cleared or kept. The id has to stay "f1", because the fixture's helpers look the entry
// up by it.
FileEntry old_entry(const std::string& path) {
  FileEntry e;
  e.id = "f1";
  e.name = "old name";
  e.path = path;
  e.status = FileStatus::error;
  e.error = "old error";
  e.segments = {SegmentDto{1.0, 2.0, "old text", "Speaker 9"}};
  e.summary = "old summary";
  // Far below any current stamp, so a run that stores anything visibly changes it.
  e.updated_at = "100";
  return e;
}

// As a number the stamp can bound `updated_at` between a reading taken before the run and one
// taken after it.
std::int64_t now_secs() { return std::stoll(now_stamp()); }

// One thread keeps runs light on CI; each test has its own configuration and projects folders.
class Job : public ::testing::Test {
 protected:
  void SetUp() override { lexaro::testing::write_text(config_ / "settings.json", R"({"cpuThreads": 1})"); }

  // The library's only entry.
  void add(FileEntry e) { library_.set_entries({std::move(e)}); }
  // Only for tests in which f1 is still in the library, since value() has nothing to return once
  // the entry is deleted.
  FileEntry stored() { return library_.find("f1").value(); }
  // Once every queued save is written.
  fs::path project_file() {
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
    // without a value and cannot be used in one that returns a path.
    EXPECT_TRUE(library_.flush());
    return projects_.path() / "f1.json";
  }
  std::size_t job_count() { return library_.jobs().running(); }
  // As the cancel command does, from inside the job's own events.
  void cancel_job() { EXPECT_TRUE(library_.jobs().cancel("f1")); }

  // Both contexts share one handle, so everything the run emits lands in a single ordered list.
  // `handle_` is read at each call, so a test that swaps it between cases starts with an empty
  // recording.
  Result<FileEntry> run(const std::optional<std::string>& language = "en",
                        const std::string& model = test_model()) {
    return run_transcription_job(library_, "f1", language, std::nullopt, model, EventContext{handle_, "f1"},
                                 EventContext{handle_, "f1"});
  }

  // The declaration order matters. The folders come first because the variables take their paths,
  // and the variables come before the library so they are set when it is constructed. Destruction
  // goes the other way, so the library is gone before its folders are.
  TempDir config_;
  TempDir projects_;
  EnvVar config_env_{"LEXARO_CONFIG_DIR", config_.path().string()};
  EnvVar projects_env_{"LEXARO_PROJECTS_DIR", projects_.path().string()};
  Library library_;
  std::shared_ptr<RecordingHandle> handle_ = std::make_shared<RecordingHandle>();
};

TEST(JobEvents, ProgressAndSegmentPayloads) {
  auto handle = std::make_shared<RecordingHandle>();
  EventContext pair{handle, "f7"};
  ProgressReporter reporter(pair);
  // The expected percents fit 10 + p * 85 / 100 in whole numbers: 0 and 1 both give 10, 50 gives
  // 52 and 100 gives 95. This keeps recognition between the 10 of loading the model and the 96 of
  // diarizing.
  for (int p : {0, 1, 50, 100}) on_transcribe_progress(reporter, p);
  // Times come in hundredths of a second, so 1234 turns into 12.34 and 1500 into 15.0. Whitespace
  // around the text is trimmed, and the next call shows that an empty text still produces an
  // event.
  on_transcribe_segment(pair, "  Hello\n", 1234, 1500);
  on_transcribe_segment(pair, "", 2900, 3000, 29.5);  // past the audio's end: cut to it
  // A missing stage has to appear as null in the JSON, not be left out.
  emit_progress(pair, 2, std::nullopt);

  std::vector<std::string> got;
  for (const Event& e : handle->events()) got.push_back(e.name + " " + e.json);
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"(transcribe-progress {"fileId":"f7","percent":10,"stage":"transcribing"})",
          R"(transcribe-progress {"fileId":"f7","percent":10,"stage":"transcribing"})",
          R"(transcribe-progress {"fileId":"f7","percent":52,"stage":"transcribing"})",
          R"(transcribe-progress {"fileId":"f7","percent":95,"stage":"transcribing"})",
          R"(transcribe-segment {"fileId":"f7","startS":12.34,"endS":15.0,"text":"Hello","speaker":null})",
          R"(transcribe-segment {"fileId":"f7","startS":29.0,"endS":29.5,"text":"","speaker":null})",
          R"(transcribe-progress {"fileId":"f7","percent":2,"stage":null})",
      }));
}

TEST_F(Job, DoneStoresLabelledSegmentsAndEmitsEveryStage) {
  const std::string media = fixture("speech-16k.wav");
  // The expected end time comes from an independent decode of the same file, so the test does not
  // depend on a hard-coded length of the fixture.
  auto samples = audio::decode_for_transcription_no_cancel(media);
  ASSERT_TRUE(samples.ok()) << samples.error().message();
  const double audio_s = static_cast<double>(samples.value().size()) / 16000.0;
  add(old_entry(media));
  const std::int64_t before = now_secs();

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  const FileEntry& e = r.value();
  EXPECT_EQ(e.status, FileStatus::done);
  // old_entry sets both an error and a summary. A finished run has to clear them, because they
  // belong to the transcript it replaces.
  EXPECT_FALSE(e.error.has_value());
  EXPECT_FALSE(e.summary.has_value());
  ASSERT_EQ(e.segments.size(), 1u);
  EXPECT_EQ(e.segments[0].text, "Hello world.");
  EXPECT_EQ(e.segments[0].speaker, "Speaker 1");
  EXPECT_EQ(e.segments[0].start_s, 0.0);
  // The test model's segment would end at 30 s, the window's end.
  EXPECT_EQ(e.segments[0].end_s, audio_s);
  ASSERT_TRUE(e.updated_at.has_value());
  EXPECT_GE(std::stoll(*e.updated_at), before);
  EXPECT_LE(std::stoll(*e.updated_at), now_secs());
  EXPECT_EQ(e.name, "old name");

  // The returned entry, the one in the library and the project file on disk must all agree.
  EXPECT_EQ(file_entry_json(stored()), file_entry_json(e));
  EXPECT_EQ(lexaro::testing::read_text(project_file()), project_file_text(e));
  EXPECT_EQ(job_count(), 0u);

  const auto events = handle_->events();
  // Extracting, loading, one segment, diarizing and done make five. The check is fatal because the
  // indexes below would otherwise run past the end.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0].json, R"({"fileId":"f1","percent":2,"stage":"extracting"})");
  EXPECT_EQ(events[1].json, R"({"fileId":"f1","percent":10,"stage":"loading_model"})");
  EXPECT_EQ(events[events.size() - 2].json, R"({"fileId":"f1","percent":96,"stage":"diarizing"})");
  EXPECT_EQ(events.back().json, R"({"fileId":"f1","percent":100,"stage":"done"})");
  // Starts at the percent reported for loading the model, so the first transcribing event may
  // repeat 10 but not fall below it.
  int last_percent = 10;
  std::vector<std::string> segments;
  // Skips the two leading and two trailing events checked above. Writing `i + 2 < size` avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 2; i + 2 < events.size(); ++i) {
    if (events[i].name == "transcribe-segment") {
      segments.push_back(events[i].json);
      continue;
    }
    ASSERT_EQ(events[i].stage, "transcribing") << events[i].json;
    const int percent = json::parse(events[i].json).value()["percent"].get<int>();
    EXPECT_GE(percent, last_percent) << events[i].json;
    EXPECT_LE(percent, 95) << events[i].json;
    last_percent = percent;
  }
  // Segment events go out before the diarizing stage, so the speaker is null here although the
  // stored segment already says "Speaker 1".
  std::string want_segment = R"({"fileId":"f1","startS":0.0,"endS":)";
  json::append_f64(want_segment, audio_s);
  want_segment += R"(,"text":"Hello world.","speaker":null})";
  EXPECT_EQ(segments, std::vector<std::string>{want_segment});
}

TEST_F(Job, SpeakerLabelsMeasuredBesideRecognitionEqualLabellingAfterIt) {
  // A low voice, a high one, the low one again: one test-model segment per 30 s window.
  TempDir media;
  const fs::path wav = media / "voices.wav";
  std::string b = "RIFF";
  const auto u32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  // 70 s fills the windows 0 to 30, 30 to 60 and 60 to 70, which is where the three segments come
  // from.
  constexpr std::uint32_t n = 70 * 16000;
  u32(36 + n * 2);
  b += "WAVEfmt ";
  u32(16);
  for (const std::uint16_t v : {1, 1}) u16(v);
  u32(16000);
  u32(32000);
  for (const std::uint16_t v : {2, 16}) u16(v);
  b += "data";
  u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The pitch changes at samples 480000 and 960000, exactly on the window borders, so each
    // segment holds a single voice.
    const double hz = i >= 30 * 16000 && i < 60 * 16000 ? 3000 : 200;
    // The value goes through int16_t first because converting a negative double straight to an
    // unsigned type is undefined. The second cast keeps the bits. The amplitude of 12000 stays
    // well inside the 16-bit range.
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / 16000.0))));
  }
  lexaro::testing::write_text(wav, b);
  add(old_entry(wav.string()));

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  // A copy, so that labelling it again below leaves the job's own labels in `r` for the
  // comparison.
  std::vector<SegmentDto> again = r->segments;
  ASSERT_EQ(again.size(), 3u);
  auto samples = audio::decode_for_transcription_no_cancel(wav);
  ASSERT_TRUE(samples.ok()) << samples.error().message();
  diarize(samples.value(), again);
  std::vector<std::optional<std::string>> job, after;
  for (std::size_t i = 0; i < again.size(); ++i)
    job.push_back(r->segments[i].speaker), after.push_back(again[i].speaker);
  EXPECT_EQ(job, after);
  // Equality alone would also hold if both ways gave one label to everything. This pins the actual
  // result: the third segment returns to the first speaker.
  EXPECT_EQ(job, (std::vector<std::optional<std::string>>{"Speaker 1", "Speaker 2", "Speaker 1"}));
}

TEST_F(Job, TheLibraryKnowsTheRunningJobsLastProgress) {
  add(old_entry(fixture("speech-16k.wav")));
  std::vector<std::string> mismatches;
  std::size_t seen = 0;
  // The hook reads the library in the middle of the emit, so the job must have noted its progress
  // before it sends the event.
  handle_->hook = [&](const Event& e) {
    if (e.name != "transcribe-progress") return;
    ++seen;
    const auto jobs = library_.jobs().progress();
    const auto want = json::parse(e.json).value();
    // The size is tested first, so `jobs[0]` is not read from an empty list.
    if (jobs.size() != 1 || jobs[0].file_id != "f1" || jobs[0].percent != want["percent"].get<int>() ||
        jobs[0].stage.value_or("") != e.stage)
      mismatches.push_back(e.json);
  };
  ASSERT_TRUE(run().ok());
  // Extracting, loading, diarizing and done alone make four. Without this check an empty list of
  // mismatches could simply mean that no event arrived.
  EXPECT_GE(seen, 4u);
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  EXPECT_TRUE(library_.jobs().progress().empty()) << "an ended job is still listed";

  // Listed in id order with 0 and no stage until the first progress; ids without a job are ignored.
  const auto flag = lexaro::make_cancel();
  // f10 is started before f2 and also sorts before it as plain text. Finding f2 first therefore
  // shows that the ids are ordered by their number.
  ASSERT_TRUE(library_.jobs().start("f10", flag));
  ASSERT_TRUE(library_.jobs().start("f2", flag));
  library_.jobs().note_progress("f2", 40, "transcribing");
  library_.jobs().note_progress("f3", 50, "transcribing");
  const auto jobs = library_.jobs().progress();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].file_id, "f2");
  EXPECT_EQ(jobs[0].percent, 40);
  EXPECT_EQ(jobs[0].stage, "transcribing");
  EXPECT_EQ(jobs[1].file_id, "f10");
  EXPECT_EQ(jobs[1].percent, 0);
  EXPECT_EQ(jobs[1].stage, std::nullopt);
  library_.jobs().end("f2", flag);
  library_.jobs().end("f10", flag);
  ASSERT_TRUE(library_.jobs().start("f2", flag));
  EXPECT_EQ(library_.jobs().progress().at(0).percent, 0) << "a new job starts without the old one's progress";
  library_.jobs().end("f2", flag);
}

TEST_F(Job, AnInitialPromptOfOneHugeWordIsBounded) {
  // It overflowed the stack of whisper.cpp's tokenizer on the transcription thread.
  add(old_entry(fixture("speech-16k.wav")));
  // Called directly because run() passes no prompt.
  auto r = run_transcription_job(library_, "f1", "en", std::string(100000, 'x'), test_model(),
                                 EventContext{handle_, "f1"}, EventContext{handle_, "f1"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, FileStatus::done);
  EXPECT_EQ(r->segments.size(), 1u);
}

TEST_F(Job, DecodesThePlaybackCopyWhenItExists) {
  struct Case {
    std::string path, playback;
  };
  // The first case can only succeed through the playback copy, as its original is not decodable.
  // The second names a copy that does not exist, so the run has to fall back to the original.
  for (const Case& c : {Case{fixture("not-media.mp3"), fixture("speech-16k.wav")},
                        Case{fixture("speech-16k.wav"), (projects_.path() / "gone.wav").string()}}) {
    FileEntry e = old_entry(c.path);
    e.playback_path = c.playback;
    add(e);
    auto r = run();
    ASSERT_TRUE(r.ok()) << c.path << " / " << c.playback << ": " << r.error();
    EXPECT_EQ(r->segments.size(), 1u);
    // The run leaves the stored path alone, even when the file it names is gone.
    EXPECT_EQ(r->playback_path, c.playback);
  }
}

TEST_F(Job, FailuresStoreTheErrorAndKeepTheTranscript) {
  // The word "cancelled" is in the model's path too, and the run must still end as a failure with
  // the model error.
  const fs::path garbage = projects_.path() / "cancelled" / "model.bin";
  fs::create_directories(garbage.parent_path());
  lexaro::testing::write_text(garbage, "not a model");
  const std::string not_media = fixture("not-media.mp3");
  // Taking the decoder's own message as the expected answer checks that the job passes it on
  // unchanged.
  auto decode = audio::decode_for_transcription_no_cancel(not_media);
  ASSERT_FALSE(decode.ok());
  // A library file replaced by a FIFO after its import.
  const std::string fifo = (projects_.path() / "swapped.wav").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. The
  // job has to refuse it by its file type instead of waiting, which is why the run below goes
  // through answer_within.
  lexaro::testing::make_fifo(fifo);

  struct Case {
    std::string what, media, model;
    std::optional<std::string> language;
    std::string answer;
    std::vector<std::string> stages;
  };
  // The stages show how far each run got: media errors end it at extracting, while model and
  // language errors come after loading_model. The 1100-character language is cut to 32 characters
  // and an ellipsis in the message, so a huge input does not end up in the stored entry.
  const std::vector<Case> cases = {
      {"decoding", not_media, test_model(), "en", decode.error().message(), {"extracting"}},
      {"no model context",
       fixture("speech-16k.wav"),
       garbage.string(),
       "en",
       "whisper error: Failed to create a new whisper context.",
       {"extracting", "loading_model"}},
      // "cancelled" in a failure text is not a cancellation when nobody cancelled.
      {"language",
       fixture("speech-16k.wav"),
       test_model(),
       "cancelled",
       "whisper error: Unknown language code: cancelled",
       {"extracting", "loading_model"}},
      {"kilobyte language",
       fixture("speech-16k.wav"),
       test_model(),
       std::string(1100, 'x'),
       "whisper error: Unknown language code: " + std::string(32, 'x') + "\u2026",
       {"extracting", "loading_model"}},
      {"FIFO", fifo, test_model(), "en", "io error: not a regular file", {"extracting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts f1 back to its old state. With the fresh handle on the next line, no case sees the
    // results or events of the one before.
    add(old_entry(c.media));
    handle_ = std::make_shared<RecordingHandle>();
    const std::int64_t before = now_secs();

    auto r = lexaro::testing::answer_within(c.media, [&] { return run(c.language, c.model); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.answer);
    const FileEntry e = stored();
    EXPECT_EQ(e.status, FileStatus::error);
    EXPECT_EQ(e.error, c.answer);
    // Only status, error and stamp change on a failure. The earlier transcript and summary stay,
    // in memory and on disk.
    ASSERT_EQ(e.segments.size(), 1u);
    EXPECT_EQ(e.segments[0].text, "old text");
    EXPECT_EQ(e.summary, "old summary");
    EXPECT_GE(std::stoll(e.updated_at.value()), before);
    EXPECT_EQ(lexaro::testing::read_text(project_file()), project_file_text(e));
    EXPECT_EQ(handle_->stages(), c.stages);
    EXPECT_EQ(handle_->count("transcribe-segment"), 0u);
    EXPECT_EQ(job_count(), 0u);
  }
}

// A cancelled run puts the entry back as it was before the run: its status and error too.
TEST_F(Job, CancelPutsTheEntryBackAsItWas) {
  const fs::path long_wav = projects_.path() / "long.wav";
  // 75 s is split into 30, 30 and 15, so two windows are still ahead when the first segment
  // triggers the cancel.
  write_silent_wav(long_wav, 75);  // three 30 s windows

  struct Case {
    // `cancel_on` is matched against both the event name and the stage, so one field covers
    // "extracting" as well as "transcribe-segment".
    std::string what, media, cancel_on;
    std::size_t max_segments;
  };
  const std::vector<Case> cases = {
      {"while decoding", fixture("speech-16k.wav"), "extracting", 0},
      {"right after recognition", fixture("speech-16k.wav"), "transcribe-segment", 1},
      // The abort callback stops the run before the later windows are decoded.
      {"during recognition", long_wav.string(), "transcribe-segment", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add(old_entry(c.media));
    handle_ = std::make_shared<RecordingHandle>();
    bool cancelled = false;
    handle_->hook = [&](const Event& ev) {
      // The flag makes the cancel happen once, at the first match, even if later events match as
      // well.
      if (!cancelled && (ev.name == c.cancel_on || ev.stage == c.cancel_on)) {
        cancelled = true;
        cancel_job();
      }
    };

    std::uint64_t revision = 0;
    // run() does not pass the revision, so the job is called directly here.
    auto r = run_transcription_job(library_, "f1", "en", std::nullopt, test_model(),
                                   EventContext{handle_, "f1"}, EventContext{handle_, "f1"}, &revision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "transcription cancelled");
    const FileEntry e = stored();
    // The old entry was itself in error, so getting that status and text back shows that the
    // cancel neither marks the entry nor leaves a running state behind.
    EXPECT_EQ(e.status, FileStatus::error);
    EXPECT_EQ(e.error, "old error");
    EXPECT_EQ(revision, library_.current("f1").revision) << "the state the run stored";
    EXPECT_EQ(e.segments.size(), 1u);
    EXPECT_EQ(e.segments[0].text, "old text");
    EXPECT_EQ(e.summary, "old summary");
    // The stamp is the one field that is not restored, since putting the entry back is a change
    // that is saved too.
    EXPECT_NE(e.updated_at, "100");
    EXPECT_EQ(lexaro::testing::read_text(project_file()), project_file_text(e));
    // An upper bound only, as a cancel during decoding may leave no segment at all. For the long
    // file, 1 means that the remaining windows sent nothing.
    EXPECT_LE(handle_->count("transcribe-segment"), c.max_segments);
    for (const std::string& stage : handle_->stages()) {
      EXPECT_NE(stage, "diarizing");
      EXPECT_NE(stage, "done");
    }
    EXPECT_EQ(job_count(), 0u);
  }
}

// A model file that is not there ends the run as failed, stored with its reason; a refused run
// (unknown id, another run of the entry) changes nothing.
TEST_F(Job, EarlyErrors) {
  // Stands for another run of f1. It is only registered with the library and no work goes on
  // behind it, so its flag can be examined at the end.
  const auto other_flag = lexaro::make_cancel();
  struct Case {
    std::string what, model, id;
    bool running;
    std::string answer;
    // Whether the error is written to the entry. A missing model is stored when the entry is free,
    // but not while another run owns it.
    bool stored;
  };
  const std::vector<Case> cases = {
      {"unknown id", test_model(), "f2", false, "unknown file id: f2", false},
      {"missing model", "/nonexistent/model.bin", "f1", false,
       "Whisper model not found: /nonexistent/model.bin", true},
      {"model is a folder", projects_.path().string(), "f1", false,
       "Whisper model not found: " + projects_.path().string(), true},
      {"missing model while another run goes on", "/nonexistent/model.bin", "f1", true,
       "Whisper model not found: /nonexistent/model.bin", false},
      {"already running", test_model(), "f1", true, "a transcription of f1 is already running", false},
  };
  add(old_entry(fixture("speech-16k.wav")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Registered by the first case that needs it and never ended, so cases with `running` set must
    // come after all the others, which expect no jobs.
    if (c.running && job_count() == 0) library_.jobs().start("f1", other_flag);
    // Taken anew for each case, because the cases share one entry and the stored failures change
    // it.
    const std::string before = file_entry_json(stored());
    std::uint64_t revision = 0;
    auto r = run_transcription_job(library_, c.id, "en", std::nullopt, c.model, EventContext{handle_, c.id},
                                   EventContext{handle_, c.id}, &revision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.answer);
    EXPECT_EQ(r.error().find("cancelled"), std::string::npos);
    // These checks come before the extracting stage, so a refused run sends nothing. The handle is
    // shared by all cases and has to stay empty throughout.
    EXPECT_TRUE(handle_->events().empty());
    EXPECT_EQ(job_count(), c.running ? 1u : 0u);
    if (!c.stored) {
      EXPECT_EQ(file_entry_json(stored()), before);
      // The caller's revision is left untouched when nothing was stored.
      EXPECT_EQ(revision, 0u);
      continue;
    }
    const FileEntry e = stored();
    EXPECT_EQ(e.status, FileStatus::error);
    EXPECT_EQ(e.error, c.answer);
    EXPECT_EQ(e.segments.size(), 1u) << "the transcript stays";
    EXPECT_EQ(revision, library_.current("f1").revision);
    EXPECT_EQ(lexaro::testing::read_text(project_file()), project_file_text(e)) << "on disk when answered";
  }
  // The running job's flag is neither set nor removed by the refused one.
  EXPECT_EQ(job_count(), 1u);
  EXPECT_FALSE(other_flag->triggered());
  EXPECT_TRUE(library_.jobs().cancel("f1"));
  EXPECT_TRUE(other_flag->triggered()) << "the registered flag is still the running job's";
}

TEST_F(Job, SecondJobDuringARunIsRefusedAndTheFirstStaysCancellable) {
  add(old_entry(fixture("speech-16k.wav")));
  std::optional<Result<FileEntry>> second;
  auto other = std::make_shared<RecordingHandle>();
  handle_->hook = [&](const Event& ev) {
    // Starts the nested run only once. It executes on the emitting thread inside the first job, so
    // the first one is certainly still registered.
    if (ev.stage != "loading_model" || second) return;
    second = run_transcription_job(library_, "f1", "en", std::nullopt, test_model(),
                                   EventContext{other, "f1"}, EventContext{other, "f1"});
    EXPECT_EQ(job_count(), 1u);
    cancel_job();  // finds the first job's flag
  };
  auto first = run();
  // Fatal, because `second` stays empty if the hook never reached loading_model, and reading it
  // then would be undefined.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), "a transcription of f1 is already running");
  EXPECT_TRUE(other->events().empty());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "transcription cancelled");
  EXPECT_EQ(stored().status, FileStatus::error) << "back as it was before the run";
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(Job, DeletingTheEntryStopsTheJobAndSavesNothing) {
  add(old_entry(fixture("speech-16k.wav")));
  handle_->hook = [&](const Event& ev) {
    if (ev.stage == "loading_model") {
      // The entry disappears while its job is inside an emit, so the job only finds out when it
      // goes on.
      const Status deleted = library_.delete_entry("f1");
      EXPECT_TRUE(deleted.ok()) << deleted.error();
    }
  };
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The answer names the missing entry and not a cancellation, although the delete also set the
  // cancel flag.
  EXPECT_EQ(r.error(), "unknown file id: f1");
  // The delete set the job's flag: no speaker labels for an entry that is gone.
  const auto stages = handle_->stages();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "diarizing"), 0);
  // project_file() flushes the save queue first, so a save queued late by the job would show up
  // here.
  EXPECT_FALSE(fs::exists(project_file()));
  // Deleting an entry must not remove the media file it points to.
  EXPECT_TRUE(fs::exists(fixture("speech-16k.wav")));
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(Job, FailingEmitsDoNotStopTheJob) {
  add(old_entry(fixture("speech-16k.wav")));
  // Each emit throws after recording, so the list is still complete and its last stage shows that
  // the job ran to the end.
  handle_->throw_on_emit = true;
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, FileStatus::done);
  EXPECT_EQ(handle_->stages().back(), "done");
}

TEST_F(Job, AQueueOfFilesWithOneModelLoadsItOnce) {
  TempDir media;
  const fs::path model = media / "model.bin";
  // The cache is shared by the whole process. A copy under a new path keeps a model loaded by an
  // earlier test from standing in for the one load counted here.
  fs::copy_file(test_model(), model);
  std::vector<FileEntry> entries;
  for (int i = 1; i <= 10; ++i) {
    FileEntry e;
    e.id = "f" + std::to_string(i);
    e.name = e.id + ".wav";
    e.path = (media / e.name).string();
    // Lengths run from 1.25 s to 3.5 s in quarter seconds. Those are exact in binary, so the end
    // times below can be compared for equality, and they differ, so each result is tied to its own
    // file.
    write_silent_wav(e.path, 1.0 + i * 0.25);
    entries.push_back(std::move(e));
  }
  library_.set_entries(std::move(entries));
  // The model is kept between the runs, however long a loaded machine takes from one to the next.
  file_model_cache().set_idle_release(std::chrono::hours(1));
  // The counters run on across tests, so only the difference to this reading means anything.
  const ModelCache::Counts before = file_model_cache().counts();
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "f" + std::to_string(i);
    auto r = run_transcription_job(library_, id, "en", std::nullopt, model.string(),
                                   EventContext{handle_, id}, EventContext{handle_, id});
    ASSERT_TRUE(r.ok()) << id << ": " << r.error();
    ASSERT_EQ(r->segments.size(), 1u) << id;
    EXPECT_EQ(r->segments[0].text, "Hello world.") << id;
    EXPECT_EQ(r->segments[0].end_s, 1.0 + i * 0.25) << id;
  }
  EXPECT_EQ(file_model_cache().counts().loads - before.loads, 1u);
  EXPECT_EQ(handle_->count("transcribe-segment"), 10u);
  // The setting belongs to the shared cache and not to this test, so the hour would otherwise
  // carry over to later ones.
  file_model_cache().set_idle_release(std::chrono::minutes(1));
}

TEST_F(Job, NonFiniteSamplesTranscribeAsSilence) {
  // 1.5 s of 32-bit float NaN and infinities: the recogniser would spend minutes on them.
  const fs::path bad = projects_.path() / "non-finite.wav";
  const fs::path silent = projects_.path() / "silent.wav";
  // 24000 samples at 16 kHz are 1.5 s, the same length as the silent file, so the end times can
  // match.
  std::vector<float> values(24000);
  const float cycle[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = cycle[i % 3];
  write_float_wav(bad, values);
  write_silent_wav(silent, 1.5);
  std::vector<std::vector<SegmentDto>> results;
  // Silence runs first, which makes results[0] the reference for results[1].
  for (const fs::path& p : {silent, bad}) {
    add(old_entry(p.string()));
    auto r = run();
    ASSERT_TRUE(r.ok()) << p << ": " << r.error();
    results.push_back(r->segments);
  }
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(results[1].size(), results[0].size());
  for (std::size_t i = 0; i < results[0].size(); ++i) {
    EXPECT_EQ(results[1][i].text, results[0][i].text);
    EXPECT_EQ(results[1][i].start_s, results[0][i].start_s);
    EXPECT_EQ(results[1][i].end_s, results[0][i].end_s);
  }
}

TEST(FfmpegLog, LinesGoToTheSinkAndNeverToStandardError) {
  TempDir dir;
  // An MP4 with a file type box and no movie box: the demuxer complains as it fails.
  const fs::path broken = dir / "broken.m4a";
  // The length is given because the text contains zero bytes, where a plain C string would end. It
  // is a 24-byte (0x18) ftyp box and an 8-byte free box, 32 in all. The literals are split before
  // "ftyp" and "free" because f is a hex digit and would be read as part of the escape before it.
  lexaro::testing::write_text(broken, std::string("\0\0\0\x18"
                                                  "ftypisom\0\0\x02\0isomiso2\0\0\0\x08"
                                                  "free",
                                                  32));
  auto decode = [&] { return audio::decode_builtin_mono(broken, nullptr, [](std::span<const float>) {}); };

  ::testing::internal::CaptureStderr();
  // The first pass runs with no sink installed by this test: even then the complaint must not fall
  // back to standard error.
  EXPECT_FALSE(decode().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::tuple<log::Level, std::string, std::string>> records;
  // The views are copied into strings because they need not outlive the call. The sink refers to
  // the local `records`, so it has to be replaced before that goes out of scope.
  log::install_sink([&](log::Level level, std::string_view target, std::string_view message) {
    records.emplace_back(level, std::string(target), std::string(message));
  });
  ::testing::internal::CaptureStderr();
  const bool decoded = decode().ok();
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::install_sink({});
  EXPECT_FALSE(decoded);
  EXPECT_EQ(err, "");
  bool moov = false;
  for (const auto& [level, target, message] : records) {
    EXPECT_EQ(target, "lexaro_audio::ffmpeg") << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Collected over all records, since the demuxer may log other lines too and only one has to
    // name the missing box.
    moov |= level == log::Level::error && message.find("moov atom not found") != std::string::npos;
  }
  EXPECT_TRUE(moov) << records.size() << " records, none naming the missing movie box";
}

}  // namespace
}  // namespace lexaro::transcribe
