// The recording commands through the dispatcher and lexaro-server, the take hand-over with its live
// transcriber, and the exit's import of an open take. Every test records from a private PulseAudio
// daemon's pipe source.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "common/fs.h"
#include "desktop/app_setup.h"
#include "desktop/commands.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "desktop/events.h"
#include "tests/pulse_fixture.h"
#include "tests/server_process.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"
#include "transcribe/take_handover.h"

namespace fs = std::filesystem;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
namespace transcribe = lexaro::transcribe;
using namespace lexaro::testing;

namespace {

// Looks through the names the kernel keeps for this process's threads, each ending in a newline
// that is cut off before comparing. Linux holds at most 15 characters of a name, and
// "live-transcribe" has exactly 15, so it can be compared whole.
bool has_thread(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string n = read_text(e.path() / "comm");
    if (!n.empty() && n.back() == '\n') n.pop_back();
    if (n == name) return true;
  }
  return false;
}

// Whether the WAV header's sizes describe the whole file, as closing a take leaves them.
bool closed_wav(const fs::path& path) {
  const std::string bytes = read_text(path);
  // A file shorter than the 44-byte header cannot be a closed take, and the check keeps the reads
  // at offsets 4 and 40 inside the string.
  if (bytes.size() < 44) return false;
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  // The RIFF size leaves out the first 8 bytes and the data size the whole header. A take of
  // 16,000 float samples is 64,044 bytes long and must say 64,036 and 64,000.
  return u32(4) == bytes.size() - 8 && u32(40) == bytes.size() - 44;
}

std::string test_model() { return (fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin").string(); }

// Shared by the pipe sources and the audio made for them. At one byte per sample, a byte count
// here is also a frame count, and 1.024 seconds are 8,192 of them.
constexpr unsigned rate = 8000;

// `seconds` of unsigned 8-bit mono: a 440 Hz tone, or silence.
std::vector<unsigned char> u8_audio(double seconds, bool tone) {
  std::vector<unsigned char> out(static_cast<std::size_t>(seconds * rate));
  // 128 is the middle of unsigned 8-bit audio and so stands for silence. The tone swings 90 to
  // each side, from 38 to 218, and stays inside a byte without clipping.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = tone ? static_cast<unsigned char>(128 + 90 * std::sin(2 * M_PI * 440 * double(i) / rate)) : 128;
  return out;
}

// A private configuration folder and sound server with the source "pulse:mic" (u8, 8 kHz, mono),
// the program's shared state, a pool and a recording shell.
class Recording : public ::testing::Test {
 protected:
  // The environment variables are set before state_ is built, because members are initialised in
  // the order they are declared. mic_ needs pulse_ running for the same reason.
  Recording()
      : config_env_("LEXARO_CONFIG_DIR", (root_ / "config").string()),
        projects_env_("LEXARO_PROJECTS_DIR", (root_ / "projects").string()),
        mic_(pulse_.pipe_source("mic", "u8", rate, 1, "Desk Mic")) {}

  ~Recording() override {
    // Nothing may record from the daemon once it is gone, and no transcriber told to stop may
    // still be releasing its model when the process ends.
    if (auto job = state_.live->take()) transcribe::stop_live_without_waiting(std::move(*job));
    // The result is dropped because many tests have already stopped their recording, which makes a
    // failed stop an ordinary outcome here.
    static_cast<void>(state_.audio->stop());
    // This body runs before any member is destroyed, so the wait ends while the daemon, the
    // folders and the shared state still exist.
    EXPECT_TRUE(wait_until([] { return !has_thread("live-transcribe"); }, std::chrono::seconds(60)));
  }

  desktop::Answer call(const std::string& name, const json::Value& args = json::Value::object()) {
    // An empty optional stands for a name the dispatcher does not know. It fails the test and
    // becomes a failure answer, so callers need not handle a missing one.
    std::optional<desktop::Answer> a = dispatch_and_wait({shell_, &state_, &pool_}, name, args);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(desktop::Answer::failure("not a command"));
  }
  // The value's JSON text, or "error: " and the error text.
  std::string text(const std::string& name, const json::Value& args = json::Value::object()) {
    // Success and failure share one string, so a test can compare either outcome with a single
    // literal.
    const desktop::Answer a = call(name, args);
    return a.ok ? a.value_json : "error: " + a.error;
  }
  json::Value value(const std::string& name, const json::Value& args = json::Value::object()) {
    const desktop::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    // A failed command is recorded as a test failure and answered as a null value, so there is no
    // attempt to parse its missing JSON.
    return a.ok ? *json::parse(a.value_json) : json::Value();
  }

  // Feeds audio and waits until the capture thread has passed it on as meter chunks.
  void feed(const std::vector<unsigned char>& bytes) {
    // Counted before the bytes go in, so that chunks of earlier feeds are not taken for these.
    const std::size_t before = shell_->count("rec-chunk");
    feed_fifo(mic_.fifo, bytes.data(), bytes.size());
    // One byte is one frame, so 8,192 bytes make two chunks of 4,096. The division drops a
    // remainder: frames short of a full chunk are not waited for, and whole chunks keep the file
    // sizes in the tests exact.
    const std::size_t chunks = bytes.size() / lexaro::audio::rec_chunk_frames;
    ASSERT_TRUE(
        wait_until([&] { return shell_->count("rec-chunk") >= before + chunks; }, std::chrono::seconds(20)));
  }
  // A second of tone: one live window, sent when the take ends (every window costs a Whisper run).
  void feed_tone() { feed(u8_audio(1.024, true)); }

  fs::path recordings() const { return root_ / "config" / "recordings"; }

  // The order of these members matters. The folder comes first and goes last, the variables and
  // the daemon are in place before the shared state is made, and the pool is destroyed first,
  // ahead of the state its tasks point to.
  TempDir root_;
  EnvVar config_env_;
  EnvVar projects_env_;
  PulseDaemon pulse_;
  PulseDaemon::PipeSource mic_;
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  desktop::AppState state_ = desktop::make_app_state();
  desktop::TaskPool pool_{4};
};

// Walks one recorder through its states: idle, recording without a take, in a take, paused,
// between takes and stopped. Each answer depends on the state left by the calls before it, so the
// calls cannot be reordered.
TEST_F(Recording, CommandsFollowTheRecordingState) {
  const std::string not_recording = "error: Not recording";
  for (const char* name : {"begin_take", "pause_take", "resume_take", "end_take", "stop_recording"})
    EXPECT_EQ(text(name), not_recording) << name << " before any recording";
  // Arguments of the wrong type are refused while they are read, before the recorder is asked,
  // which is why begin_take does not answer "Not recording" just below.
  EXPECT_EQ(text("start_recording", {{"deviceId", 5}}),
            "error: invalid args `deviceId` for command `start_recording`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(text("begin_take", {{"modelPath", true}}),
            "error: invalid args `modelPath` for command `begin_take`: invalid type: boolean `true`, "
            "expected a string");
  EXPECT_EQ(text("start_recording", {{"deviceId", "pulse:nope"}}),
            "error: Input device not connected: pulse:nope");
  EXPECT_EQ(text("stop_recording"), not_recording) << "a failed start leaves no recording";

  EXPECT_EQ(text("start_recording", {{"deviceId", " Desk Mic "}}), "null") << "a device name, trimmed";
  EXPECT_EQ(text("start_recording", {{"deviceId", nullptr}}), "error: Already recording");
  EXPECT_EQ(text("pause_take"), "null") << "pausing without a take";
  EXPECT_EQ(text("resume_take"), "error: No take to resume");
  EXPECT_EQ(text("end_take"), "error: No take in progress");

  EXPECT_EQ(text("begin_take", {{"modelPath", nullptr}, {"language", nullptr}}), "null");
  EXPECT_EQ(text("begin_take"), "error: Take already in progress");
  feed_tone();
  EXPECT_EQ(text("pause_take"), "null");
  // Chunks are still sent to the page during a pause, otherwise this feed would time out. Just the
  // writing to the take stops.
  feed_tone();
  EXPECT_EQ(text("resume_take"), "null");
  feed_tone();
  const json::Value ended = value("end_take");
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  const std::string take = ended["path"].get<std::string>();
  // Comparing the whole text shows that the answer has these two members and no others, and that a
  // take without a model answers null rather than an empty list.
  EXPECT_EQ(json::dump(ended), json::dump(json::Value{{"liveSegments", nullptr}, {"path", take}}));
  EXPECT_EQ(fs::path(take).parent_path(), recordings());
  // Of three feeds of 8,192 samples two are kept, at four bytes each: 44 + 65,536 = 65,580 bytes.
  EXPECT_EQ(fs::file_size(take), 44u + 2 * 8192 * 4)
      << "two chunks of 32-bit floats; the paused one left out";
  EXPECT_EQ(has_thread("live-transcribe"), false);
  // These 32 characters hold the fixed members. What follows depends on the audio and is not
  // compared.
  EXPECT_EQ(shell_->named("rec-chunk").front().json_text.substr(0, 32),
            R"({"channels":1,"sampleRate":8000,)");

  // Between takes the stop finishes none; afterwards nothing is recording.
  EXPECT_EQ(text("stop_recording"),
            R"({"channels":1,"sampleRate":8000,"finishedTakePath":null,"liveSegments":null})");
  for (const char* name : {"begin_take", "pause_take", "resume_take", "end_take", "stop_recording"})
    EXPECT_EQ(text(name), not_recording) << name << " after the stop";

  // A stop with an open take closes it and answers its path.
  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  ASSERT_EQ(text("begin_take", {{"modelPath", "   "}}), "null") << "a blank model: no live transcription";
  EXPECT_FALSE(has_thread("live-transcribe"));
  feed_tone();
  const json::Value stopped = value("stop_recording");
  ASSERT_TRUE(stopped["finishedTakePath"].is_string()) << stopped.dump();
  // The same path twice would mean that the new take had taken over the first one's file.
  EXPECT_NE(stopped["finishedTakePath"], take);
  EXPECT_EQ(stopped["liveSegments"], nullptr);
  EXPECT_EQ(fs::file_size(stopped["finishedTakePath"].get<std::string>()), 44u + 8192 * 4);
}

// A live transcriber that falls too far behind gives the take's live text up: the page is told,
// the take goes on whole, its end answers no live segments, and the take is transcribed as a file.
TEST_F(Recording, ALiveTranscriberTooFarBehindGivesItsTextUpAndTheTakeIsTranscribedWhole) {
  // A model that hands over its first bytes and then nothing: a transcriber that never catches up.
  const fs::path slow = root_ / "slow.bin";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  // Opening a fifo for writing alone fails with O_NONBLOCK when nobody reads it, so it is opened
  // for both. While this descriptor is open, a reader that runs out of bytes blocks instead of
  // seeing the end of the file.
  lexaro::UniqueFd writer(::open(slow.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const std::string model = read_text(test_model());
  // 4,096 bytes fit into an empty pipe, so the write completes before there is a reader. They are
  // the real model's beginning, so loading gets under way and then stalls.
  ASSERT_EQ(::write(writer.get(), model.data(), 4096), 4096);

  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  // Started directly instead of through begin_take, to pass three seconds as the last argument.
  // The rounds below feed 6 * 2.048 = 12.288 seconds, well beyond that.
  ASSERT_TRUE(transcribe::begin_live_take(*state_.live, *state_.audio, desktop::make_event_emitter(shell_),
                                          slow.string(), "en", std::nullopt, std::chrono::seconds(3)));
  // A second of tone and one of quiet, six times: a window is cut at each quiet second.
  constexpr int rounds = 6;
  for (int i = 0; i < rounds; ++i) {
    feed(u8_audio(1.024, true));
    feed(u8_audio(1.024, false));
  }
  ASSERT_TRUE(shell_->wait_for("transcribe-live-given-up").has_value());
  EXPECT_EQ(shell_->named("transcribe-live-given-up").front().json_text, R"({"reason":"behind"})");
  // Closing the last write end gives the stalled reader its end of file. Otherwise the thread
  // would stay in its read and the fixture's wait for it would run out.
  writer.reset();
  const json::Value ended = value("end_take");
  EXPECT_EQ(ended["liveSegments"], nullptr);
  const std::string take = ended["path"].get<std::string>();
  // Twelve feeds of 8,192 samples at four bytes make 393,216 bytes, and 393,260 with the header.
  // Giving up the text must not cost any audio.
  EXPECT_EQ(fs::file_size(take), 44u + 2 * rounds * 8192 * 4) << "every chunk is in the take";
  EXPECT_EQ(shell_->count("transcribe-live-given-up"), 1u);
  EXPECT_EQ(shell_->count("transcribe-live-segment"), 0u);

  // The finished take goes the way of any other file: import gives it an id, and transcribe_file
  // works by that id, this time with the complete model.
  const json::Value imported = value("import_files", {{"paths", {take}}});
  const std::string id = imported[0]["id"].get<std::string>();
  const json::Value done =
      value("transcribe_file", {{"id", id}, {"language", "en"}, {"modelPath", test_model()}});
  EXPECT_EQ(done["status"], "done");
  EXPECT_FALSE(done["segments"].empty());
}

TEST_F(Recording, ListsInputDevicesAndSavedTakesNewestFirst) {
  // A null sink brings a monitor source with it, so the daemon now has a source that the list must
  // leave out.
  pulse_.load_module({"module-null-sink", "sink_name=speakers"});
  EXPECT_EQ(text("list_audio_input_devices"), R"([{"id":"pulse:mic","name":"Desk Mic"}])")
      << "monitors are left out";

  EXPECT_EQ(text("list_saved_recordings"), "[]") << "no recordings folder yet";
  fs::create_directories(recordings());
  // One byte of content is enough, so the list goes by the file name and not by a WAV header. The
  // extension counts in capitals too, and the text file is passed over.
  for (const char* name : {"2026-03-07_14.05.09.wav", "2026-04-01_08.00.00.WAV", "notes.txt"})
    write_text(recordings() / name, "x");
  EXPECT_EQ(value("list_saved_recordings"),
            json::Value::array({(recordings() / "2026-04-01_08.00.00.WAV").string(),
                                (recordings() / "2026-03-07_14.05.09.wav").string()}));
}

// The stop token of the slot's live transcriber, which stays in the slot; none when it is empty.
lexaro::Cancel peek_stop(transcribe::LiveTakeSlot& slot) {
  // The slot can only be looked into by taking the job out, so it is empty for a moment. Calls
  // here come between commands, when nothing else uses the slot. The token is copied before the
  // job moves back and stays usable after the job has left the slot.
  std::optional<transcribe::LiveJob> job = slot.take();
  if (!job) return nullptr;
  auto stop = job->stop;
  slot.put(std::move(*job));
  return stop;
}

void expect_segment_list(const json::Value& segments) {
  // An empty list passes: a tone is not speech, and a small test model may find no words in it.
  // What is checked is a list instead of null, and the form of each segment in it.
  ASSERT_TRUE(segments.is_array()) << segments.dump();
  for (const json::Value& s : segments) {
    // Exactly startS, endS, text and speaker; a further member would fail here.
    EXPECT_EQ(s.size(), 4u) << s.dump();
    EXPECT_TRUE(s["startS"].is_number() && s["endS"].is_number() && s["text"].is_string()) << s.dump();
    EXPECT_EQ(s["speaker"], nullptr);
  }
}

TEST_F(Recording, LiveTakesAnswerTheSegmentsOfTheirTranscriber) {
  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  ASSERT_EQ(text("begin_take", {{"modelPath", test_model()}, {"language", "en"}, {"initialPrompt", nullptr}}),
            "null");
  EXPECT_TRUE(wait_until([] { return has_thread("live-transcribe"); }, std::chrono::seconds(20)));
  feed_tone();
  const json::Value ended = value("end_take");
  expect_segment_list(ended["liveSegments"]);
  // Compared with the number of events because the text of a tone cannot be foretold. It catches a
  // segment that was answered but not sent, or sent but not answered.
  EXPECT_EQ(ended["liveSegments"].size(), shell_->count("transcribe-live-segment"))
      << "every collected segment was emitted";
  EXPECT_EQ(peek_stop(*state_.live), nullptr) << "the slot is empty after the take";
  EXPECT_TRUE(wait_until([] { return !has_thread("live-transcribe"); }, std::chrono::seconds(20)));

  // A stop during a live take waits for its segments as well.
  ASSERT_EQ(text("begin_take", {{"modelPath", test_model()}}), "null");
  feed_tone();
  const json::Value stopped = value("stop_recording");
  EXPECT_TRUE(stopped["finishedTakePath"].is_string()) << stopped.dump();
  expect_segment_list(stopped["liveSegments"]);

  // A model that cannot be loaded costs the segments only: the list is empty, not null.
  write_text(root_ / "broken.bin", "not a model");
  // stop_recording above ended the whole recording, not just its take, so a new one is needed.
  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  ASSERT_EQ(text("begin_take", {{"modelPath", (root_ / "broken.bin").string()}}), "null");
  feed_tone();
  // An empty list says that a live transcriber was started and found nothing; null says that none
  // was there to answer. The two must stay apart.
  EXPECT_EQ(value("end_take")["liveSegments"], json::Value::array());

  // Texts past 1,024 bytes reach whisper.cpp's logger: model paths in its "loading model" line, an
  // unknown language in its own line (never reached: the language is refused first).
  fs::path deep = root_ / "models";
  while (deep.native().size() < 1100) deep /= std::string(200, 'm');
  fs::create_directories(deep);
  // A link gives the real model a path of more than 1,100 bytes. Folder names of 200 characters
  // stay below the usual limit of 255 for a single name.
  fs::create_symlink(test_model(), deep / "model.bin");
  struct Case {
    std::string model, language;
    bool segments;
  };
  const Case cases[] = {{(deep / "none.bin").string(), "en", false},
                        {(deep / "model.bin").string(), "en", true},
                        {test_model(), std::string(1100, 'x'), false}};
  // All three takes run in one recording, so each failure must also leave the recorder and the
  // slot fit for the next take.
  for (const Case& c : cases) {
    ASSERT_EQ(text("begin_take", {{"modelPath", c.model}, {"language", c.language}}), "null");
    feed_tone();
    const json::Value live = value("end_take")["liveSegments"];
    // A model that loads may or may not find words, so its list is checked for form alone. The
    // other two cases must answer an empty list.
    if (c.segments)
      expect_segment_list(live);
    else
      EXPECT_EQ(live, json::Value::array()) << c.model.size() << " " << c.language.size();
  }
}

TEST_F(Recording, ARefusedBeginStillStopsTheOpenTakesTranscriber) {
  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  ASSERT_EQ(text("begin_take", {{"modelPath", test_model()}}), "null");
  // The token is kept from before the refusal, because the job leaves the slot and could not be
  // reached afterwards.
  const auto stop = peek_stop(*state_.live);
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->triggered());

  EXPECT_EQ(text("begin_take", {{"modelPath", test_model()}}), "error: Take already in progress");
  // The order inside begin_take shows here: the old transcriber is stopped before the recorder is
  // asked, and the recorder's refusal does not bring it back.
  EXPECT_TRUE(stop->triggered()) << "told to stop";
  EXPECT_EQ(peek_stop(*state_.live), nullptr) << "and no new transcriber for the refused take";

  feed_tone();
  const json::Value ended = value("end_take");
  // With the slot empty there is no transcriber to wait for, so the take ends with null, as one
  // begun without a model does.
  EXPECT_EQ(ended["liveSegments"], nullptr) << ended.dump();
  EXPECT_EQ(fs::file_size(ended["path"].get<std::string>()), 44u + 8192 * 4) << "the take went on";
  EXPECT_TRUE(wait_until([] { return !has_thread("live-transcribe"); }, std::chrono::seconds(20)));
}

TEST_F(Recording, ExitFinishesTheOpenTakeIntoTheLibraryAsQueued) {
  // An exit with no recording must return without adding an entry, as most exits have no open
  // take.
  transcribe::finalize_take_on_exit(*state_.live, *state_.audio, *state_.library);
  EXPECT_EQ(state_.library->size(), 0u) << "nothing recording: nothing to do";

  ASSERT_EQ(text("start_recording", {{"deviceId", "pulse:mic"}}), "null");
  ASSERT_EQ(text("begin_take", {{"modelPath", test_model()}}), "null");
  feed_tone();
  const auto stop = peek_stop(*state_.live);
  ASSERT_NE(stop, nullptr);
  transcribe::finalize_take_on_exit(*state_.live, *state_.audio, *state_.library);
  // The exit tells the transcriber to stop and does not use its text, so the entry below has no
  // segments and is queued to be transcribed from its file.
  EXPECT_TRUE(stop->triggered());
  EXPECT_EQ(peek_stop(*state_.live), nullptr);
  EXPECT_EQ(text("stop_recording"), "error: Not recording");

  const std::vector<transcribe::FileEntry> entries = state_.library->list();
  ASSERT_EQ(entries.size(), 1u);
  const transcribe::FileEntry& entry = entries[0];
  EXPECT_EQ(fs::path(entry.path).parent_path(), recordings());
  EXPECT_EQ(fs::file_size(entry.path), 44u + 8192 * 4) << "the take file was closed";
  EXPECT_EQ(entry.status, transcribe::FileStatus::queued);
  EXPECT_TRUE(entry.app_recording);
  EXPECT_TRUE(entry.segments.empty());
  // Project files are written in the background. Without the flush the file read next might not
  // exist yet.
  ASSERT_TRUE(state_.library->flush());
  const auto project = json::parse(read_text(root_ / "projects" / (entry.id + ".json")));
  ASSERT_TRUE(project) << "no project file for " << entry.id;
  EXPECT_EQ((*project)["path"], entry.path);
  EXPECT_EQ((*project)["status"], "queued");
}

TEST_F(Recording, ExitImportsATakeThatEndedOnItsOwn) {
  // One-second takes: the third chunk of 4096 samples crosses the limit.
  ASSERT_TRUE(state_.audio->start(desktop::make_event_emitter(shell_), std::string("pulse:mic"), 1));
  ASSERT_EQ(text("begin_take"), "null");
  // 1.536 * 8,000 = 12,288 samples in three whole chunks, past the 8,000 that one second allows.
  feed(u8_audio(1.536, true));
  // The take must have ended by itself before the exit runs, otherwise this would repeat the case
  // of an open take.
  ASSERT_TRUE(wait_until([&] { return shell_->count("rec-interrupted") == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(shell_->named("rec-interrupted")[0].json_text, R"({"detail":null,"reason":"limit"})");

  // No take is open any more, yet the exit still finds the path of the ended one and imports it.
  transcribe::finalize_take_on_exit(*state_.live, *state_.audio, *state_.library);
  const std::vector<transcribe::FileEntry> entries = state_.library->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(fs::path(entries[0].path).parent_path(), recordings());
  EXPECT_EQ(entries[0].status, transcribe::FileStatus::queued);
}

TEST_F(Recording, ExitGivesUpOnARecorderThatDoesNotAnswer) {
  // A start that waits for a stopped sound server holds the recorder.
  pulse_.send_signal(SIGSTOP);
  // The start blocks for as long as the daemon is stopped, so it runs on a thread of its own and
  // the test goes on meanwhile.
  auto started = std::async(std::launch::async, [&] {
    return state_.audio->start(std::nullopt, std::string("pulse:mic"), desktop::max_take_secs);
  });
  // A timeout is the wanted result: the start is still waiting. If it came back, the daemon is
  // continued before the test fails, so that the fixture can clean up.
  if (started.wait_for(std::chrono::milliseconds(300)) != std::future_status::timeout) {
    pulse_.send_signal(SIGCONT);
    const auto r = started.get();
    FAIL() << "the start did not wait for the stopped sound server: "
           << (r ? std::string("it succeeded") : "it failed: " + r.error());
  }
  const auto stopped = state_.audio->stop(std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped.ok()) << "the stop did not give up on the held recorder";
  EXPECT_EQ(stopped.error(), "audio thread not responding");
  // The recorder is still held here. The exit has to return all the same, and without a take it
  // adds nothing to the library.
  transcribe::finalize_take_on_exit(*state_.live, *state_.audio, *state_.library);
  EXPECT_EQ(state_.library->size(), 0u);
  // Continuing the daemon lets the held start finish. It then succeeds, and the recording it
  // opened is stopped like any other.
  pulse_.send_signal(SIGCONT);
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(state_.audio->stop(std::chrono::seconds(20)));
}

// The commands as a browser on this machine sends them, and SIGTERM during a take.
TEST(RecordingServer, CommandsOverTheServerAndAnOpenTakeSavedAtTermination) {
  TempDir root;
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", rate, 1, "Desk Mic");
  const fs::path config = root / "config";
  fs::create_directories(config);
  lexaro::testing::ServerProcess server(config);
  // Port 0 means that the server did not come up; its error output is shown in that case.
  ASSERT_NE(server.port, 0) << server.err_text();
  const fs::path takes = config / "recordings";
  const auto speech = u8_audio(2, true);
  // Until the writer holds back no more than its buffer of the audio fed to a take other than `old`.
  const auto wait_for_speech = [&](const std::string& old) {
    return wait_until(
        [&] {
          // The folder need not exist before the first take. With an error code the loop then sees
          // no files, and the wait tries again instead of throwing.
          std::error_code ec;
          // Two seconds are 16,000 samples or 64,000 bytes, 64,044 with the header. The wait is
          // over from 55,852 bytes on, because up to 8,192 may still be in the writer's buffer.
          for (const auto& e : fs::directory_iterator(takes, ec))
            if (e.path() != old && e.file_size() + 8192 >= 44 + speech.size() * 4) return true;
          return false;
        },
        std::chrono::seconds(20));
  };

  const struct {
    std::string cmd;
    json::Value args;
    std::string answer;
  } steps[] = {
      {"list_audio_input_devices", json::Value::object(),
       R"({"ok":true,"value":[{"id":"pulse:mic","name":"Desk Mic"}]})"},
      {"begin_take", json::Value::object(), R"({"ok":false,"error":"Not recording"})"},
      {"start_recording", {{"deviceId", "pulse:mic"}}, R"({"ok":true,"value":null})"},
      {"start_recording", {{"deviceId", "pulse:mic"}}, R"({"ok":false,"error":"Already recording"})"},
      {"resume_take", json::Value::object(), R"({"ok":false,"error":"No take to resume"})"},
      {"begin_take", {{"modelPath", test_model()}}, R"({"ok":true,"value":null})"},
      {"pause_take", json::Value::object(), R"({"ok":true,"value":null})"},
      {"resume_take", json::Value::object(), R"({"ok":true,"value":null})"},
  };
  // The steps run in order on one server and leave it with a take open and resumed, which the
  // audio fed next needs.
  for (const auto& s : steps) EXPECT_EQ(server.invoke(s.cmd, s.args), s.answer) << s.cmd;

  feed_fifo(mic.fifo, speech.data(), speech.size());
  ASSERT_TRUE(wait_for_speech(""));
  const auto ended = json::parse(server.invoke("end_take", json::Value::object()));
  ASSERT_TRUE(ended && (*ended)["ok"] == true) << server.invoke("end_take", json::Value::object());
  const std::string first = (*ended)["value"]["path"].get<std::string>();
  expect_segment_list((*ended)["value"]["liveSegments"]);
  EXPECT_TRUE(closed_wav(first)) << first;

  // Terminated during the next take: the take is closed and becomes a queued entry.
  ASSERT_EQ(server.invoke("begin_take", {{"modelPath", test_model()}}), R"({"ok":true,"value":null})");
  feed_fifo(mic.fifo, speech.data(), speech.size());
  // The first take is still in the folder and long enough to end the wait at once, so it is passed
  // over by its path.
  ASSERT_TRUE(wait_for_speech(first));
  // Exit status 0 shows that SIGTERM led to an orderly end, in which the open take is closed and
  // imported.
  EXPECT_EQ(server.terminate(), 0);

  std::vector<json::Value> projects;
  for (const auto& e : fs::directory_iterator(config / "Projects"))
    if (e.path().extension() == ".json") projects.push_back(*json::parse(read_text(e.path())));
  // end_take answers a path and leaves the import to its caller. This test did not import the
  // first take, so it has no project.
  ASSERT_EQ(projects.size(), 1u) << "only the open take is imported";
  EXPECT_EQ(fs::path(projects[0]["path"].get<std::string>()).parent_path(), takes);
  EXPECT_NE(projects[0]["path"], first);
  EXPECT_EQ(projects[0]["status"], "queued");
  EXPECT_EQ(projects[0]["appRecording"], true);
  EXPECT_TRUE(closed_wav(projects[0]["path"].get<std::string>())) << "the take file was closed";
}

// Reads a take's header: {RIFF size, data size}.
std::pair<std::uint32_t, std::uint32_t> header_sizes(const fs::path& path) {
  const std::string b = read_text(path);
  // Zeros stand for a header that is not complete yet, so callers can poll a file while it is
  // being created.
  if (b.size() < 44) return {0, 0};
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, as the sizes are little-endian: the bytes 00 7D 00 00 give
    // 0x7D00, or 32,000. The cast keeps bytes from 0x80 up from turning negative.
    for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + static_cast<std::size_t>(i)]);
    return v;
  };
  return {u32(4), u32(40)};
}

// The single take in the folder, once there is one.
fs::path only_take(const fs::path& takes) {
  fs::path found;
  wait_until(
      [&] {
        std::error_code ec;
        // Keeps the last path listed, so the folder must hold a single file. When the time runs
        // out the path is empty, which a caller can check.
        for (const auto& e : fs::directory_iterator(takes, ec)) found = e.path();
        return !found.empty();
      },
      std::chrono::seconds(20));
  return found;
}

TEST(RecordingServer, ATakeCutShortByACrashIsInTheLibraryAfterTheNextStart) {
  TempDir root;
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", rate, 1, "Desk Mic");
  const fs::path config = root / "config";
  fs::create_directories(config);
  // 8,000 and 4,000 samples, which the take stores as 32,000 and 16,000 bytes of floats.
  const auto first = u8_audio(1, true), second = u8_audio(0.5, true);
  fs::path take;
  {
    lexaro::testing::ServerProcess server(config);
    ASSERT_NE(server.port, 0) << server.err_text();
    ASSERT_EQ(server.invoke("start_recording", {{"deviceId", "pulse:mic"}}), R"({"ok":true,"value":null})");
    ASSERT_EQ(server.invoke("begin_take", json::Value::object()), R"({"ok":true,"value":null})");
    take = only_take(config / "recordings");
    ASSERT_FALSE(take.empty());
    // While the take is written, its header follows the audio.
    feed_fifo(mic.fifo, first.data(), first.size());
    EXPECT_TRUE(
        wait_until([&] { return header_sizes(take).second == first.size() * 4; }, std::chrono::seconds(20)));
    // The RIFF size counts the header without its first 8 bytes, plus the audio: 36 + 32,000 =
    // 32,036.
    EXPECT_EQ(header_sizes(take).first, 36 + first.size() * 4);
    feed_fifo(mic.fifo, second.data(), second.size());
    // Waits for all 48,044 bytes to be in the file, so the kill cannot lose audio that is still in
    // the server's memory.
    ASSERT_TRUE(wait_until([&] { return fs::file_size(take) == 44 + (first.size() + second.size()) * 4; },
                           std::chrono::seconds(20)));
    // The server gets no chance to close the take or import it, so the file is all that the next
    // start has to go by.
    server.kill_hard();
  }

  // The next start, as the page starts: the library, the saved takes, the import of those it lacks.
  lexaro::testing::ServerProcess server(config);
  ASSERT_NE(server.port, 0) << server.err_text();
  // Starting does not import the take by itself; the library stays empty until import_files is
  // called with the saved path.
  EXPECT_EQ(server.invoke("list_files", json::Value::object()), R"({"ok":true,"value":[]})");
  const auto saved = json::parse(server.invoke("list_saved_recordings", json::Value::object()));
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["value"], json::Value::array({take.string()}));
  const auto imported = json::parse(server.invoke("import_files", {{"paths", (*saved)["value"]}}));
  ASSERT_TRUE(imported && (*imported)["ok"] == true);
  const json::Value& entries = (*imported)["value"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], take.string());
  EXPECT_EQ(entries[0]["status"], "queued");
  EXPECT_EQ(entries[0]["appRecording"], true);

  // Its audio reaches the kill.
  const std::size_t recorded = (first.size() + second.size()) * 4;
  // 48,036 and 48,000: after the import the header covers both feeds, although the server that
  // recorded them did not close the file.
  EXPECT_EQ(header_sizes(take), std::make_pair(std::uint32_t(36 + recorded), std::uint32_t(recorded)));
  EXPECT_EQ(fs::file_size(take), 44 + recorded);
  const auto decoded = lexaro::audio::decode_for_transcription_no_cancel(take.string());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // 12,000 samples at 8 kHz last 1.5 seconds, which is 24,000 samples at the decoder's 16 kHz.
  // Resampling may differ by 16 samples, one millisecond.
  EXPECT_NEAR(static_cast<double>(decoded.value().size()), 1.5 * 16000, 16);
}

TEST(RecordingServer, OneHugeWordAsInitialPromptIsBoundedOnTheLiveAndFileRoads) {
  TempDir root;
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", rate, 1, "Desk Mic");
  const fs::path config = root / "config";
  fs::create_directories(config);
  write_text(config / "settings.json", R"({"cpuThreads": 2})");
  lexaro::testing::ServerProcess server(config);
  ASSERT_NE(server.port, 0) << server.err_text();
  // One word of 100,000 bytes overflowed the stack in whisper.cpp's tokenizer and ended the server.
  const std::string word(100000, 'x');

  ASSERT_EQ(server.invoke("start_recording", {{"deviceId", "pulse:mic"}}), R"({"ok":true,"value":null})");
  // The live road comes first: the prompt goes to the transcriber that runs beside the take.
  ASSERT_EQ(server.invoke("begin_take", {{"modelPath", test_model()}, {"initialPrompt", word}}),
            R"({"ok":true,"value":null})");
  const auto speech = u8_audio(2, true);
  feed_fifo(mic.fifo, speech.data(), speech.size());
  const fs::path take = only_take(config / "recordings");
  // All 64,000 bytes of audio must be in the take before it ends, so both roads have the full two
  // seconds to work on.
  ASSERT_TRUE(
      wait_until([&] { return fs::file_size(take) >= 44 + speech.size() * 4; }, std::chrono::seconds(20)));
  const auto ended = json::parse(server.invoke("end_take", json::Value::object()));
  // A server that had died could not give an answer that parses, so this check also shows that it
  // lived through the live road.
  ASSERT_TRUE(ended && (*ended)["ok"] == true) << server.err_text();
  expect_segment_list((*ended)["value"]["liveSegments"]);

  const auto imported = json::parse(server.invoke("import_files", {{"paths", {take.string()}}}));
  ASSERT_TRUE(imported && (*imported)["ok"] == true);
  const std::string id = (*imported)["value"][0]["id"].get<std::string>();
  // The file road gets the same word for the same take, and a status of "done" shows that the
  // transcription ran to its end.
  const auto done = json::parse(
      server.invoke("transcribe_file",
                    {{"id", id}, {"language", "en"}, {"modelPath", test_model()}, {"initialPrompt", word}}));
  ASSERT_TRUE(done && (*done)["ok"] == true) << server.err_text();
  EXPECT_EQ((*done)["value"]["status"], "done");
}

}  // namespace
