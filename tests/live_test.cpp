// Live transcription of takes on the generated test model (always "Hello world.", one segment per
// 30 s of audio, ending where whisper's 30 s window ends).

#include "transcribe/live.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/decode.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "tests/test_util.h"

namespace lexaro::transcribe {
namespace {

namespace fs = std::filesystem;
using audio::LiveWindow;
using lexaro::testing::EnvVar;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;

std::string test_model() { return (fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin").string(); }

// `seconds` of a quiet tone, `channels` interleaved, at `rate`.
LiveWindow window(double seconds, std::uint32_t channels, std::uint32_t rate, double start) {
  // A frame is one sample per channel, so 2 s of 48 kHz stereo are 96000 frames and 192000
  // samples. A length of 0 gives a window with no samples, which one test uses on purpose.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  LiveWindow w{std::vector<float>(frames * channels), channels, rate, start};
  for (std::size_t i = 0; i < w.samples.size(); ++i) {
    const std::size_t frame = i / channels;  // the channels of a frame carry the same sample
    w.samples[i] = 0.01f * static_cast<float>(std::sin(static_cast<double>(frame) * 0.05));
  }
  return w;
}

// The thread name is taken inside the callback, so a test can tell whether an event came from the
// loop's caller or from the transcriber's own thread.
struct Event {
  std::string name;
  json::Value payload;
  std::string thread;
};

// Owns copies of the texts, because the sink is handed views that need not outlive the call.
struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

// One configuration folder (one whisper.cpp thread), and the events and log records of a take.
class LiveTest : public ::testing::Test {
 protected:
  // The settings must be on disk before a transcriber starts. The sink can be called from the
  // transcriber's thread while the test reads the records, so both sides take the same mutex.
  void SetUp() override {
    lexaro::testing::write_text(config_ / "settings.json", R"({"cpuThreads": 1})");
    log::install_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(m_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
  }
  // The sink points into this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { log::install_sink({}); }

  EventEmitter emitter() {
    return EventEmitter([this](std::string_view name, json::Value payload) {
      std::lock_guard lock(m_);
      events_.push_back({std::string(name), std::move(payload), current_thread_name()});
    });
  }

  // Returns a copy made under the lock, so the test can go through it while the transcriber goes
  // on adding events.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }

  // The messages of this Part's records at `level`.
  std::vector<std::string> messages(log::Level level) {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const Record& r : records_)
      if (r.level == level && r.target == "lexaro_transcribe::transcribe") out.push_back(r.message);
    return out;
  }

  // Runs the loop on this thread over `windows`, with the channel closed after them.
  std::vector<Segment> run_loop(std::vector<LiveWindow> windows, const std::string& model = test_model(),
                                const std::optional<std::string>& language = "en") {
    // The windows are queued first and the sender is dropped before the loop starts. The loop runs
    // on this same thread, so with the sender still alive it would wait for a next window that
    // nobody can send.
    auto [tx, rx] = make_channel<LiveWindow>();
    for (LiveWindow& w : windows) EXPECT_TRUE(tx.send(std::move(w)));
    tx.reset();
    std::optional<std::vector<Segment>> segments =
        live_transcribe_loop(std::move(rx), model, language, std::nullopt, emitter(), lexaro::make_cancel());
    // No value means the live text was given up, which is different from an empty list. The list
    // is returned empty in that case so the caller's own checks can still run.
    EXPECT_TRUE(segments.has_value()) << "the live text was given up";
    return segments.value_or(std::vector<Segment>{});
  }

  // The folder is declared before the variable that holds its path, as members are initialized in
  // that order.
  TempDir config_;
  EnvVar config_env_{"LEXARO_CONFIG_DIR", config_.path().string()};
  std::mutex m_;
  std::vector<Event> events_;
  std::vector<Record> records_;
};

// Compares the loop with a reference made by hand: each window is mixed, resampled and transcribed
// directly, and its segments must match the loop's in text, in shifted times and in the events
// sent.
TEST_F(LiveTest, WindowsBecomeSegmentsInTakeTime) {
  // The test model gives one segment per 30 s of audio, so the count shows what reached the run:
  // 20 s of 48 kHz stereo would be 120 s unmixed and 60 s not resampled.
  struct Case {
    double seconds;
    std::uint32_t channels, rate;
    double start;
    std::size_t segments;
  };
  // Each length is chosen so that a skipped step changes the count. Three channels of 25 s, left
  // unmixed, would pass for 75 s and give three segments instead of one, while 40 s rightly gives
  // two.
  const std::vector<Case> cases = {{2.0, 1, 16000, 20.5, 1},
                                   {20.0, 2, 48000, 0.0, 1},
                                   {40.0, 1, 44100, 7.25, 2},
                                   {25.0, 3, 16000, 40.0, 1}};
  std::vector<LiveWindow> windows;
  for (const Case& c : cases) windows.push_back(window(c.seconds, c.channels, c.rate, c.start));

  // Passes a copy, because the same windows are transcribed again below as the reference.
  const std::vector<Segment> collected = run_loop(windows);
  EXPECT_TRUE(messages(log::Level::error).empty()) << messages(log::Level::error).front();
  const std::vector<Event> emitted = events();
  ASSERT_EQ(emitted.size(), collected.size());

  auto model = load_live_model(test_model(), std::nullopt);
  ASSERT_TRUE(model.ok()) << model.error();
  // Runs on across the windows: the loop returns one flat list, and the position in it is also the
  // position of the matching event.
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::vector<float> mono = audio::mix_to_mono(windows[i].samples, c.channels);
    if (c.rate != 16000) mono = audio::resample_to_16k(mono, c.rate).value();
    auto direct = transcribe_window(*model, mono, "en", lexaro::make_cancel());
    ASSERT_TRUE(direct.ok()) << direct.error();
    ASSERT_EQ(direct->size(), c.segments);
    // Checked before the list is indexed, so that a loop returning too few segments fails the test
    // instead of reading past the end.
    ASSERT_GE(collected.size(), next + c.segments);
    for (const Segment& d : *direct) {
      const Segment& s = collected[next];
      EXPECT_EQ(s.text, d.text);
      EXPECT_FALSE(s.speaker.has_value());
      // The model counts from the start of its window and the loop adds where that window lies in
      // the take. A segment at 0 s in the window that starts at 20.5 s is therefore told as 20.5
      // s.
      EXPECT_DOUBLE_EQ(s.start, c.start + d.start);
      EXPECT_DOUBLE_EQ(s.end, c.start + d.end);
      EXPECT_EQ(emitted[next].name, "transcribe-live-segment");
      EXPECT_EQ(emitted[next].payload, live_segment_payload(s));
      EXPECT_EQ(emitted[next].thread, current_thread_name()) << "emitted from the loop's own thread";
      ++next;
    }
  }
  EXPECT_EQ(next, collected.size());
  // Pins the payload's exact form: the keys in alphabetical order, quotes escaped, and no speaker
  // key.
  EXPECT_EQ(json::dump(live_segment_payload({"Hi \"you\"", std::nullopt, 21.7, 23.9})),
            R"({"endS":23.9,"startS":21.7,"text":"Hi \"you\""})");
}

// A 48 kHz stereo take's windows wait as 16 kHz mono, mixed and resampled when they are cut, and
// give the segments that the windows as recorded give.
TEST_F(LiveTest, TakeWindowsWaitAs16kMonoAndGiveTheSameSegments) {
  constexpr std::uint32_t rate = 48000, channels = 2;
  // Loud stretches and quiet ones, the two sides out of step: cuts at a quiet second and at ten.
  std::vector<float> recorded;
  for (const auto& [seconds, level] :
       std::vector<std::pair<double, float>>{{3.0, 0.3f}, {1.5, 0.001f}, {12.0, 0.3f}, {2.5, 0.2f}}) {
    // Counts the frames already recorded, so the time runs on from one stretch to the next and the
    // tones do not jump back to their start at each change of level.
    const auto start = recorded.size() / channels;
    for (std::size_t f = 0; f < static_cast<std::size_t>(seconds * rate); ++f) {
      const double t = static_cast<double>(start + f) / rate;
      // The sides carry different tones, and the second starts out of step. Taking one side alone,
      // or swapping how the two are mixed into one, could then not pass for the real mix.
      recorded.push_back(level * static_cast<float>(std::sin(t * 2 * M_PI * 440)));
      recorded.push_back(level * static_cast<float>(std::sin(t * 2 * M_PI * 310 + 1.0)));
    }
  }
  TempDir dir;
  audio::TakeState state;
  state.folder = dir.path();
  state.channels = channels;
  state.sample_rate = rate;
  state.limit = recorded.size() * 2;
  auto [tx, rx] = make_channel<LiveWindow>();
  // The take now owns the sender. The windows come out of the receiver as the take cuts them.
  ASSERT_TRUE(audio::begin_take(state, std::move(tx)));
  constexpr std::size_t buffer = 960 * channels;  // 20 ms, as the input delivers them
  for (std::size_t at = 0; at < recorded.size(); at += buffer)
    audio::feed_take(state, std::vector<float>(recorded.begin() + static_cast<std::ptrdiff_t>(at),
                                               recorded.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      at + buffer, recorded.size()))));
  // Ending the take hands over what remains after the last cut. Without this call the final
  // stretch of the recording would not be among the windows.
  ASSERT_TRUE(audio::end_take(state));
  // All windows are in the channel by now, so it is emptied without waiting.
  std::vector<LiveWindow> held;
  while (auto w = rx.try_recv()) held.push_back(std::move(*w));
  // Three is the least that shows both kinds of cut, at a quiet second and at the length limit,
  // plus the rest.
  ASSERT_GE(held.size(), 3u);

  // Each window as recorded, from its start to the next one's.
  std::vector<LiveWindow> as_recorded;
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    // Turns a start in seconds back into an index: at 4.0 s that is frame 192000 and sample
    // 384000. Rounding matters, since a product just below a whole number would otherwise lose a
    // frame. Multiplying by the channels last keeps the index on the left side of a frame.
    const auto from = static_cast<std::size_t>(std::llround(held[i].start * rate)) * channels;
    const auto to = i + 1 < held.size()
                        ? static_cast<std::size_t>(std::llround(held[i + 1].start * rate)) * channels
                        : recorded.size();
    ASSERT_LT(from, to);
    LiveWindow raw{std::vector<float>(recorded.begin() + static_cast<std::ptrdiff_t>(from),
                                      recorded.begin() + static_cast<std::ptrdiff_t>(to)),
                   channels, rate, held[i].start};
    EXPECT_EQ(held[i].channels, 1u);
    EXPECT_EQ(held[i].sample_rate, 16000u);
    // Compares the floats for exact equality. A window cut one frame off, or samples converted
    // buffer by buffer with seams between them, would differ here.
    EXPECT_EQ(held[i].samples,
              audio::resample_to_16k(audio::mix_to_mono(raw.samples, channels), rate).value())
        << "a sixth of the samples, value for value what the transcriber made of them";
    as_recorded.push_back(std::move(raw));
  }

  const std::vector<Segment> from_held = run_loop(held);
  const std::vector<Segment> from_recorded = run_loop(as_recorded);
  EXPECT_TRUE(messages(log::Level::error).empty()) << messages(log::Level::error).front();
  // One segment for each window follows from the test model, as these windows are shorter than 30
  // s.
  ASSERT_EQ(from_held.size(), held.size());
  ASSERT_EQ(from_held.size(), from_recorded.size());
  for (std::size_t i = 0; i < from_held.size(); ++i) {
    EXPECT_EQ(from_held[i].text, from_recorded[i].text);
    EXPECT_EQ(from_held[i].start, from_recorded[i].start);
    EXPECT_EQ(from_held[i].end, from_recorded[i].end);
  }
}

// A window that cannot be transcribed costs its own text and a log record, not the take. Windows
// after it are still transcribed.
TEST_F(LiveTest, FailedWindowsAreRecordedAndTheTakeGoesOn) {
  // The message is taken from the resampler itself, so rewording it there does not break this
  // test.
  const std::string bad_rate = audio::resample_to_16k(std::vector<float>(100), 0).error().message();
  // A rate of 0, no samples, 1 s of stereo, half a stereo frame (dropped, leaving none).
  const std::vector<Segment> collected =
      run_loop({LiveWindow{std::vector<float>(1000, 0.1f), 1, 0, 0.0}, window(0.0, 1, 16000, 1.0),
                window(1.0, 2, 16000, 2.0), LiveWindow{{0.5f}, 2, 16000, 3.0}});
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].start, 2.0);
  EXPECT_EQ(events().size(), 1u);
  const std::string empty_run =
      "[audio] live-transcribe: window transcription failed: whisper error: Input sample buffer was empty.";
  EXPECT_EQ(messages(log::Level::error),
            (std::vector<std::string>{"[audio] live-transcribe: resample failed: " + bad_rate, empty_run,
                                      empty_run}));

  // An unknown language shows up when a window is run, not when the model is loaded. The records
  // of the first run are still there, so the new one is looked for at the end.
  EXPECT_TRUE(run_loop({window(1.0, 1, 16000, 0.0)}, test_model(), "zz").empty());
  EXPECT_EQ(messages(log::Level::error).back(),
            "[audio] live-transcribe: window transcription failed: whisper error: Unknown language code: zz");
}

TEST_F(LiveTest, NonFiniteSamplesAreHeardAsSilence) {
  // A device that hands over NaN and infinities: the window is transcribed as silence of its length.
  LiveWindow bad = window(2.0, 1, 16000, 5.0);
  // Copied from the other window so that length, rate and start are the same and the samples are
  // the one difference.
  LiveWindow silent = bad;
  const float cycle[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i < bad.samples.size(); ++i) {
    bad.samples[i] = cycle[i % 3];
    silent.samples[i] = 0.0f;
  }
  const std::vector<Segment> heard = run_loop({std::move(silent)});
  const std::vector<Segment> got = run_loop({std::move(bad)});
  // Without this check, two runs that both gave nothing would compare as equal and the test would
  // pass for no reason.
  ASSERT_FALSE(heard.empty());
  ASSERT_EQ(got.size(), heard.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, heard[i].text);
    EXPECT_EQ(got[i].start, heard[i].start);
    EXPECT_EQ(got[i].end, heard[i].end);
  }
}

// Starting the transcriber succeeds even though the model is missing, because the load happens on
// its own thread. The failure appears afterwards, as a log record and an empty list.
TEST_F(LiveTest, AnUnloadableModelEndsTheTranscriberWithNoSegments) {
  const std::string missing = (config_ / "none.bin").string();
  auto [tx, rx] = make_channel<LiveWindow>();
  auto job = spawn_live_transcriber(std::move(rx), missing, "en", std::nullopt, emitter());
  ASSERT_TRUE(job.ok()) << job.error();
  // The outcome is shared with the thread. A copy is kept here because the job is about to be
  // moved into the slot.
  auto outcome = job->outcome;
  LiveTakeSlot slot;
  slot.put(std::move(*job));
  ASSERT_TRUE(wait_until([&] { return outcome->ended.triggered(); }));
  // The thread let go of its receiver when it ended, so a recorder that still holds the sender
  // finds out at its next send and does not pile up windows.
  EXPECT_TRUE(tx.is_disconnected()) << "the windows of the take are let go unread";
  EXPECT_FALSE(tx.send(window(1.0, 1, 16000, 0.0)));

  const auto finished = finish_live_take(slot);
  ASSERT_TRUE(finished.has_value()) << "a transcriber that ran gives a list, even an empty one";
  EXPECT_TRUE(finished->empty());
  EXPECT_EQ(messages(log::Level::error),
            (std::vector<std::string>{"[audio] live-transcribe: failed to load model " + missing +
                                      ": whisper error: Failed to create a new whisper context."}));
  // Finishing takes the job out of the slot, so a second call finds none and answers no value, not
  // an empty list.
  EXPECT_FALSE(finish_live_take(slot).has_value()) << "the slot was emptied";
  EXPECT_TRUE(events().empty());
}

// The regular path of a take: start, send windows, close the channel, finish. The windows differ
// in rate and channels, and their segments must come out in the order sent.
TEST_F(LiveTest, FinishingATakeHandsOverItsSegments) {
  auto [tx, rx] = make_channel<LiveWindow>();
  auto job = spawn_live_transcriber(std::move(rx), test_model(), "en", std::nullopt, emitter());
  ASSERT_TRUE(job.ok()) << job.error();
  LiveTakeSlot slot;
  slot.put(std::move(*job));
  ASSERT_TRUE(tx.send(window(2.0, 2, 48000, 5.0)));
  ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 7.0)));
  // Finishing waits for the thread to end, and the thread ends when its channel is closed. Left
  // open, the join would have to run into its time limit.
  tx.reset();

  const auto segments = finish_live_take(slot);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].start_s, 5.0);
  EXPECT_EQ((*segments)[0].end_s, 35.0) << "the test model's segment ends with whisper's 30 s window";
  EXPECT_EQ((*segments)[1].start_s, 7.0);
  for (const SegmentDto& s : *segments) {
    EXPECT_EQ(s.text, "Hello world.");
    EXPECT_FALSE(s.speaker.has_value());
  }
  const std::vector<Event> emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  // The events come from the transcriber's thread and not from the one that finishes the take, so
  // whoever handles them must allow for that.
  EXPECT_EQ(emitted[0].thread, "live-transcribe");
  EXPECT_EQ(emitted[1].payload["startS"], 7.0);
  // A warning would mean that the join had given up at its limit instead of seeing the thread end.
  EXPECT_TRUE(messages(log::Level::warn).empty());
  LiveTakeSlot empty;
  EXPECT_FALSE(finish_live_take(empty).has_value()) << "no transcriber, no list";
}

// A stop does not wake a transcriber that is waiting on its channel. It takes effect when the wait
// ends, and there are two ways for that to happen, one for each round.
TEST_F(LiveTest, AStopIsSeenAtTheNextWindowOrTheChannelsEnd) {
  for (const bool next_window : {true, false}) {
    SCOPED_TRACE(next_window ? "a window comes" : "the channel closes");
    {
      std::lock_guard lock(m_);
      // Both rounds share the fixture, so the events of the first must go before those of the
      // second are counted.
      events_.clear();
    }
    auto [tx, rx] = make_channel<LiveWindow>();
    auto job = spawn_live_transcriber(std::move(rx), test_model(), "en", std::nullopt, emitter());
    ASSERT_TRUE(job.ok()) << job.error();
    ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 0.0)));
    // The first segment shows that the model is loaded and the window done. A stop set earlier
    // could be noticed during either of them, which is not the case meant here.
    ASSERT_TRUE(wait_until([&] { return events().size() == 1; }));

    // The transcriber now waits for its next window and cannot see the stop until one comes.
    const auto stop = job->stop;
    const auto outcome = job->outcome;
    stop_live_without_waiting(std::move(*job));
    EXPECT_TRUE(stop->triggered());
    // Gives the thread time to end if it could. The check after it shows that the call came back
    // while the transcriber was still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(outcome->ended.triggered());
    if (next_window)
      EXPECT_TRUE(tx.send(window(1.0, 1, 16000, 1.0)));
    else
      tx.reset();
    ASSERT_TRUE(wait_until([&] { return outcome->ended.triggered(); }));
    ASSERT_TRUE(outcome->segments.has_value());
    // The segment from before the stop is kept, and the later window adds nothing.
    EXPECT_EQ(outcome->segments->size(), 1u) << "the window that came after the stop is dropped";
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(messages(log::Level::error).empty());
  }
}

TEST_F(LiveTest, JoiningWaitsForTheEndOrGivesUpAtTheLimit) {
  // Ends after the join began, well within the limit: its segments are handed over.
  {
    auto [tx, rx] = make_channel<LiveWindow>();
    auto job = spawn_live_transcriber(std::move(rx), test_model(), "en", std::nullopt, emitter());
    ASSERT_TRUE(job.ok()) << job.error();
    ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 3.0)));
    // Closes the channel from another thread 300 ms into the join, so the join has to wait and
    // cannot find the transcriber already ended. The lambda is mutable because it resets the
    // sender it owns.
    std::thread closer([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tx.reset();
    });
    const auto segments = join_live_with_timeout(std::move(*job), std::chrono::seconds(60));
    closer.join();
    ASSERT_TRUE(segments.has_value());
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ((*segments)[0].start, 3.0);
    EXPECT_TRUE(messages(log::Level::warn).empty());
  }
  // Still busy at the limit, in the run of a long window with more queued: stopped, waited for,
  // its segments given up.
  {
    auto [tx, rx] = make_channel<LiveWindow>();
    ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 0.0)));
    // Together with the first second this queues 601 s of audio, about ten minutes. The backlog
    // limit of 20 minutes set below stays out of reach, so that the join's own limit is what ends
    // the run.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx.send(window(300.0, 1, 16000, 1.0 + 300.0 * i)));
    tx.reset();
    // Room for all of them: the limit meant here is the join's.
    auto job = spawn_live_transcriber(std::move(rx), test_model(), "en", std::nullopt, emitter(), nullptr,
                                      std::chrono::minutes(20));
    ASSERT_TRUE(job.ok()) << job.error();
    // Once the short window is told, the transcriber goes on to the first 300 s window. The join's
    // limit then falls within a run that takes much longer than 200 ms.
    ASSERT_TRUE(wait_until([&] { return events().size() == 1; }));
    const auto stop = job->stop;
    const auto outcome = job->outcome;
    // At the limit the join sets the stop flag, waits for the thread to end and answers no value.
    // The segment already told is not handed over, because a partial list would pass for the whole
    // take.
    EXPECT_FALSE(join_live_with_timeout(std::move(*job), std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(stop->triggered());
    EXPECT_TRUE(outcome->ended.triggered()) << "the thread has ended when the join answers";
    EXPECT_EQ(events().size(), 1u) << "the long window's run was cut short";
    EXPECT_EQ(
        messages(log::Level::warn),
        (std::vector<std::string>{"[audio] live-transcribe: still busy after 200ms \u2014 the take will "
                                  "be transcribed as a whole file instead"}));
    EXPECT_TRUE(messages(log::Level::error).empty()) << "a run cut short by the stop is not an error";
  }
}

// Every transcriber made under a recording stops when it ends, the slot's and a stray one alike;
// one made under the ended recording never starts work, and the next recording starts clear.
TEST_F(LiveTest, EndingTheRecordingStopsEveryTranscriberMadeUnderIt) {
  // The slot owns the recording's cancel flag, and each transcriber made with that flag has a stop
  // of its own that follows it.
  LiveTakeSlot slot;
  const Cancel recording = slot.recording();
  auto [tx_a, rx_a] = make_channel<LiveWindow>();
  auto [tx_b, rx_b] = make_channel<LiveWindow>();
  auto in_slot =
      spawn_live_transcriber(std::move(rx_a), test_model(), "en", std::nullopt, emitter(), recording);
  auto stray =
      spawn_live_transcriber(std::move(rx_b), test_model(), "en", std::nullopt, emitter(), recording);
  ASSERT_TRUE(in_slot.ok() && stray.ok());
  // The flag and the outcome are kept here because ending the recording drops the slot's job, and
  // nothing else in the test could then tell how its thread ended.
  const auto slot_stop = in_slot->stop;
  const auto slot_outcome = in_slot->outcome;
  slot.put(std::move(*in_slot));
  EXPECT_FALSE(slot_stop->triggered());

  slot.end_recording();
  EXPECT_TRUE(recording->triggered());
  EXPECT_TRUE(slot_stop->triggered());
  EXPECT_TRUE(stray->stop->triggered()) << "not in the slot, but made under the recording";
  EXPECT_FALSE(slot.take().has_value()) << "the slot was emptied";
  // A new flag replaces the old one instead of the old one being cleared. A late transcriber that
  // still holds the old flag can therefore not come back to life under the next recording.
  EXPECT_NE(slot.recording(), recording);
  EXPECT_FALSE(slot.recording()->triggered()) << "the next recording starts clear";

  auto [tx_c, rx_c] = make_channel<LiveWindow>();
  auto late = spawn_live_transcriber(std::move(rx_c), test_model(), "en", std::nullopt, emitter(), recording);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->stop->triggered()) << "made under the ended recording";
  // Its channel is still open and nothing was sent, so the join can answer with a list only
  // because the stop was seen before the first wait.
  const auto late_segments = join_live_with_timeout(std::move(*late), std::chrono::seconds(60));
  ASSERT_TRUE(late_segments.has_value());
  EXPECT_TRUE(late_segments->empty());
  EXPECT_TRUE(tx_c.is_disconnected()) << "it ended without waiting for a window";

  // A stopped one drops the window that comes after the stop (or, stopped while its model
  // loaded, has let its windows go already).
  static_cast<void>(tx_a.send(window(1.0, 1, 16000, 0.0)));
  // Whether this send is accepted depends on how far the stopped thread has come, so the result is
  // dropped on purpose. The window is there to wake a thread that is waiting.
  static_cast<void>(tx_b.send(window(1.0, 1, 16000, 0.0)));
  tx_a.reset();
  const auto stray_segments = join_live_with_timeout(std::move(*stray), std::chrono::seconds(60));
  ASSERT_TRUE(stray_segments.has_value());
  EXPECT_TRUE(stray_segments->empty());
  // The slot's transcriber has no job left to join, so its end is read from the outcome kept
  // earlier.
  ASSERT_TRUE(wait_until([&] { return slot_outcome->ended.triggered(); }));
  EXPECT_TRUE(slot_outcome->segments.has_value() && slot_outcome->segments->empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(messages(log::Level::error).empty()) << "a stopped transcriber's load is not an error";
}

// Stopping has to reach into the model load too. The load is stalled here, so a join that waited
// for it would not come back at 300 ms.
TEST_F(LiveTest, AJoinAnswersAtTheLimitWhileTheModelStillLoads) {
  // A FIFO that hands over the model's first bytes and then nothing, as a stalled disk would.
  const fs::path slow = config_ / "slow.bin";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  // Opened for reading and writing, a FIFO on Linux does not wait for the other end. As long as
  // this handle lives, the reader waits for more bytes and does not see an end of file.
  UniqueFd writer(::open(slow.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const std::string model = lexaro::testing::read_text(test_model());
  // The bytes are a true start of a model, so the loader gets past its first reads and stalls
  // further on. 4096 bytes fit in the pipe, so the write does not need a reader.
  ASSERT_EQ(::write(writer.get(), model.data(), 4096), 4096);

  auto [tx, rx] = make_channel<LiveWindow>();
  auto job = spawn_live_transcriber(std::move(rx), slow.string(), "en", std::nullopt, emitter());
  ASSERT_TRUE(job.ok()) << job.error();
  const auto outcome = job->outcome;
  ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 0.0)));
  tx.reset();
  // The join runs on another thread so that this one can set its own bound of 10 s. Called
  // directly, a join that hangs would hang the whole test run.
  auto joined = std::async(std::launch::async, [job = std::move(*job)]() mutable {
    return join_live_with_timeout(std::move(job), std::chrono::milliseconds(300));
  });
  const bool answered = joined.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Ends a load that never looks at the stop flag, so that the test ends either way.
  writer.reset();
  EXPECT_TRUE(answered) << "the join waited for the model load";
  // Asked for after the writer is closed. If the join had been stuck on the load, the end of the
  // file frees it and the test fails without hanging.
  EXPECT_FALSE(joined.get().has_value());
  EXPECT_TRUE(outcome->ended.triggered());
  EXPECT_TRUE(messages(log::Level::error).empty()) << "a load stopped at the limit is not an error";
  EXPECT_EQ(messages(log::Level::warn).size(), 1u);
}

// Putting a second job in the slot lets go of the first but does not cancel it. The replaced
// transcriber still finishes its take.
TEST_F(LiveTest, TheSlotReplacesAJobWithoutStoppingIt) {
  auto [tx_a, rx_a] = make_channel<LiveWindow>();
  auto [tx_b, rx_b] = make_channel<LiveWindow>();
  auto a = spawn_live_transcriber(std::move(rx_a), test_model(), "en", std::nullopt, emitter());
  auto b = spawn_live_transcriber(std::move(rx_b), test_model(), "en", std::nullopt, emitter());
  ASSERT_TRUE(a.ok() && b.ok());
  // Copies taken while the jobs are at hand, since both are moved into the slot next.
  const auto a_stop = a->stop;
  const auto a_outcome = a->outcome;
  const auto b_stop = b->stop;
  LiveTakeSlot slot;
  slot.put(std::move(*a));
  slot.put(std::move(*b));
  EXPECT_FALSE(a_stop->triggered());

  // The released transcriber goes on with its take and ends when its channel closes.
  ASSERT_TRUE(tx_a.send(window(1.0, 1, 16000, 0.0)));
  tx_a.reset();
  ASSERT_TRUE(wait_until([&] { return a_outcome->ended.triggered(); }));
  ASSERT_TRUE(a_outcome->segments.has_value());
  EXPECT_EQ(a_outcome->segments->size(), 1u);

  std::optional<LiveJob> taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  // The same flag object, not just an equal state, shows that the slot gave back the second job.
  EXPECT_EQ(taken->stop, b_stop);
  EXPECT_FALSE(taken->ended());
  EXPECT_FALSE(slot.take().has_value());
  tx_b.reset();
  const auto b_segments = join_live_with_timeout(std::move(*taken), std::chrono::seconds(60));
  ASSERT_TRUE(b_segments.has_value());
  EXPECT_TRUE(b_segments->empty());
}

// A transcriber that never catches up: its model hands over the first bytes and then nothing, as
// a stalled disk would. Closing the writer ends the load.
struct StalledModel {
  // Uses EXPECT because GoogleTest's fatal assertions cannot be used in a constructor. A failed
  // setup is still reported, and the test goes on.
  explicit StalledModel(const fs::path& at) : path(at) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer = UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    const std::string model = lexaro::testing::read_text(test_model());
    EXPECT_EQ(::write(writer.get(), model.data(), 4096), 4096);
  }
  fs::path path;
  // Keeping this open is what stalls the load. Resetting it gives the reader an end of file.
  UniqueFd writer;
};

// The limit is on audio that waits to be transcribed, and with a stalled model none of it is ever
// worked off. Going over it ends the live text for good, not just for the windows that are too
// many.
TEST_F(LiveTest, PastTheBacklogLimitTheLiveTextIsGivenUpAndTheWindowsAreLetGo) {
  StalledModel slow(config_ / "slow.bin");
  // Three seconds of audio, as three windows at different rates: exactly the limit.
  auto [tx, rx] = make_channel<LiveWindow>();
  // The rates and channels differ so that the backlog must be counted in seconds. Counted in
  // samples, the stereo second would weigh six times the one at 16 kHz.
  for (const auto& [channels, rate] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 48000}, {1, 16000}, {1, 44100}})
    ASSERT_TRUE(tx.send(window(1.0, channels, rate, 0.0)));
  auto job = spawn_live_transcriber(std::move(rx), slow.path.string(), "en", std::nullopt, emitter(), nullptr,
                                    std::chrono::seconds(3));
  ASSERT_TRUE(job.ok()) << job.error();
  const auto outcome = job->outcome;
  LiveTakeSlot slot;
  slot.put(std::move(*job));
  // Time for the transcriber to give up wrongly. Exactly 3 s is still allowed, since the limit has
  // to be exceeded.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(events().empty()) << "three seconds wait within the limit";
  EXPECT_FALSE(tx.is_disconnected());

  // Half a second more is past it: given up, told once, and the take's next windows are refused.
  ASSERT_TRUE(tx.send(window(0.5, 1, 16000, 3.0)));
  // 3.5 s now wait against a limit of 3 s. The receiver is let go at once, although the thread is
  // still inside the load.
  ASSERT_TRUE(wait_until([&] { return tx.is_disconnected(); }));
  EXPECT_FALSE(tx.send(window(1.0, 1, 16000, 3.5)));
  const std::vector<Event> told = events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].name, live_given_up_event);
  EXPECT_EQ(json::dump(told[0].payload), R"({"reason":"behind"})");
  EXPECT_EQ(
      messages(log::Level::warn),
      (std::vector<std::string>{"[audio] live-transcribe: more than 3s of audio waiting \u2014 the take "
                                "will be transcribed as a whole file instead"}));

  // The end of the take answers no live segments: the take is transcribed whole.
  slow.writer.reset();
  // No value, where a failed model load gives an empty list. The caller can tell from this that
  // the take still needs a full transcription.
  EXPECT_FALSE(finish_live_take(slot).has_value());
  EXPECT_TRUE(outcome->ended.triggered());
  EXPECT_TRUE(messages(log::Level::error).empty()) << "a load given up is not an error";
  EXPECT_EQ(events().size(), 1u);
}

// The same limit, but met in the middle of the work: the run in progress is cut short and its
// segment must not be told after the event that says the live text is over.
TEST_F(LiveTest, AGivenUpTranscriberStopsItsRunAndTellsNoSegmentAfterIt) {
  auto [tx, rx] = make_channel<LiveWindow>();
  auto job = spawn_live_transcriber(std::move(rx), test_model(), "en", std::nullopt, emitter(), nullptr,
                                    std::chrono::seconds(30));
  ASSERT_TRUE(job.ok()) << job.error();
  ASSERT_TRUE(tx.send(window(1.0, 1, 16000, 0.0)));
  ASSERT_TRUE(wait_until([&] { return events().size() == 1; }));
  // Ten-second windows as fast as they can be sent, far faster than they are transcribed, while the
  // transcriber takes them.
  std::size_t sent = 0;
  while (sent < 200 && tx.send(window(10.0, 1, 16000, 1.0 + 10.0 * static_cast<double>(sent)))) ++sent;
  // Three windows make exactly 30 s, which is still within the limit, so the refusal cannot come
  // before a fourth was accepted.
  EXPECT_GE(sent, 4u) << "more than 30 s waited";
  // The loop stops at 200 windows so that it ends even if no send is refused.
  EXPECT_LT(sent, 200u) << "the windows were never let go";
  // The sender is still open here. The transcriber has to end because it gave up, not because its
  // channel was closed.
  const auto segments = join_live_with_timeout(std::move(*job), std::chrono::seconds(60));
  EXPECT_FALSE(segments.has_value());
  const std::vector<Event> told = events();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.back().name, live_given_up_event) << "no segment is told after it";
  // The last event is the give-up, checked above, so looking at the ones before it shows that it
  // was told once and that segments alone came earlier.
  for (std::size_t i = 0; i + 1 < told.size(); ++i) EXPECT_EQ(told[i].name, "transcribe-live-segment");
  EXPECT_TRUE(messages(log::Level::error).empty()) << "a run stopped by the give-up is not an error";
}

// Whole seconds carry no decimals, and zeros at the end are cut while those inside stay: 1500 ms
// reads 1.5s and 2050 ms reads 2.05s. Under a second the unit changes to ms, and zero falls
// through to the smallest unit, ns.
TEST(ShortDuration, ReadsLikeTheLimit) {
  const std::vector<std::tuple<long, std::string>> cases = {{30000, "30s"}, {1500, "1.5s"},   {2050, "2.05s"},
                                                            {200, "200ms"}, {1001, "1.001s"}, {0, "0ns"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(short_duration(std::chrono::milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace lexaro::transcribe
