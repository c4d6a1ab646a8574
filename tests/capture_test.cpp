/*
 * Runs the recorder from its input to the finished file: a private sound daemon serves a pipe
 * source, the test writes raw u8 bytes into its FIFO, and the capture thread turns them into
 * "rec-chunk" events and take files. A test waits for the chunk event before it sends the next
 * command, so it knows which samples came before a pause or an end. Takes are read back as floats
 * and compared sample by sample. Other tests look at the errors given while idle, at a lost
 * device, and at commands that a busy capture thread does not take in time.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "tests/pulse_fixture.h"

namespace {

using namespace lexaro::audio;
using lexaro::EventEmitter;
using lexaro::make_channel;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::feed_fifo;
using lexaro::testing::PulseDaemon;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;

// Expected in two cases below: when no server socket exists at all, and when a server takes the
// connection and then drops it during start.
constexpr const char* host_gone =
    "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
// One lost device yields this text twice: as `detail` of the "rec-interrupted" event and in the
// line written to stderr.
constexpr const char* device_gone =
    "The requested audio device is not available. It may have been disconnected.";

// Collects what a recorder emits. The emitter holds `this` and is called from the capture thread
// while the test reads, so `m` guards the list, and an Events has to be declared before the
// AppAudio that uses it in order to be destroyed after it.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Value>> list;
  EventEmitter emitter() {
    return EventEmitter([this](std::string_view name, Value payload) {
      // The name comes as a view, so the list keeps its own string of it.
      std::lock_guard lock(m);
      list.emplace_back(std::string(name), std::move(payload));
    });
  }
  std::vector<Value> named(const std::string& name) {
    std::lock_guard lock(m);
    // Hands out copies, so a test can index the result without the lock while the capture thread
    // goes on appending.
    std::vector<Value> out;
    for (const auto& [n, v] : list)
      if (n == name) out.push_back(v);
    return out;
  }
  bool wait_for(const std::string& name, std::size_t count) {
    // The count runs from the start of the recording and not from this call: after three chunks,
    // the next one is awaited with 4. The lock is taken anew for each poll, which lets the emitter
    // in between.
    return wait_until([&] { return named(name).size() >= count; }, std::chrono::seconds(20));
  }
};

// Takes the samples out of a finished WAV file: a 44-byte header, then 4-byte floats. A file of
// 16428 bytes gives (16428 - 44) / 4 = 4096 samples. The file must hold at least the header,
// because the subtraction is unsigned.
std::vector<float> data_of(const std::string& file) {
  std::vector<float> out((file.size() - 44) / 4);
  if (!out.empty()) std::memcpy(out.data(), file.data() + 44, out.size() * 4);
  return out;
}

// One chunk of u8 samples (4096 frames, mono) counting from `seed`, and what they convert to.
std::vector<unsigned char> chunk_bytes(unsigned seed) {
  std::vector<unsigned char> b(rec_chunk_frames);
  // Seed 1 gives 1, 8, 15 and so on modulo 256. Chunks of two neighbouring seeds differ at each
  // index, so a swapped or missing chunk shows up in the comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((seed + i * 7) & 0xFF);
  return b;
}

std::vector<float> as_floats(const std::vector<unsigned char>& bytes) {
  // Uses the library's own conversion, so the tests check which samples arrive and in what order,
  // not how a byte maps to a float.
  return convert_samples(SampleFormat::u8, bytes.data(), bytes.size());
}

std::vector<float> chunk_samples(const Value& payload) {
  std::vector<float> out;
  // The JSON number is the float widened to a double, and narrowing it gives back the same float,
  // which is why the tests can compare for equality.
  for (const auto& s : payload["samples"]) out.push_back(static_cast<float>(s.get<double>()));
  return out;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each directory here is one thread of this process; its `comm` file holds the thread's name and
  // a newline, which is cut off below so that names compare exactly.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string n = read_text(e.path() / "comm");
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.push_back(n);
  }
  return names;
}

// Linux keeps at most 15 characters of a thread name. "audio-record-wr" has just 15, so an exact
// comparison can find it.
bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(CaptureValues, TakeLimitAndChunkPayload) {
  // 14400 s at 48000 Hz is 691200000 samples for one channel. Two channels would need 1382400000
  // and are capped at 1073741812: at 4 bytes each plus the 44-byte header that is 4294967292
  // bytes, which still fits a 32-bit size.
  EXPECT_EQ(take_sample_limit(14400, 48000, 1), 691200000u);
  EXPECT_EQ(take_sample_limit(14400, 48000, 2), 1073741812u);
  EXPECT_EQ(take_sample_limit(~0ull, 48000, 2), 1073741812u) << "an overflowing product is capped too";
  EXPECT_EQ(take_sample_limit(1, 8000, 0), 0u);
  const float samples[3] = {0.5f, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity()};
  // JSON has no number for NaN or infinity, so such samples are written as null and the positions
  // of the others stay right.
  EXPECT_EQ(rec_chunk_json(samples, 1, 8000),
            R"({"channels":1,"sampleRate":8000,"samples":[0.5,null,null]})");
  const float stereo[4] = {0.1f, -1.0f, 1e-7f, -0.0f};
  // The digits are those of the float widened to a double, hence 0.10000000149011612 for 0.1f.
  // Negative zero keeps its sign.
  EXPECT_EQ(
      rec_chunk_json(stereo, 2, 48000),
      R"({"channels":2,"sampleRate":48000,"samples":[0.10000000149011612,-1.0,1.0000000116860974e-7,-0.0]})");
}

TEST(Recorder, EveryOperationAnswersNotRecordingWhileIdle) {
  AppAudio audio;
  EXPECT_EQ(audio.stop().error(), "Not recording");
  EXPECT_EQ(audio.pause_take().error(), "Not recording");
  EXPECT_EQ(audio.resume_take().error(), "Not recording");
  EXPECT_EQ(audio.end_take().error(), "Not recording");
  auto [tx, rx] = make_channel<LiveWindow>();
  EXPECT_EQ(audio.begin_take(std::move(tx)).error(), "Not recording");
  // Starts as `empty` so that the check can tell a dropped sender, which sets `disconnected`, from
  // one that is still alive but has sent nothing.
  lexaro::Recv status = lexaro::Recv::empty;
  rx.try_recv(&status);
  EXPECT_EQ(status, lexaro::Recv::disconnected) << "the live sender is dropped";
}

TEST(Recorder, WithoutASoundServerStartAnswersHostNotAvailable) {
  TempDir dir;
  // Points the client at a socket path that does not exist in a fresh folder, so a daemon running
  // on the machine cannot answer instead.
  EnvVar server("PULSE_SERVER", "unix:" + (dir / "none").string());
  AppAudio audio;
  EXPECT_EQ(audio.start(std::nullopt, std::nullopt, 14400).error(), host_gone);
  EXPECT_EQ(audio.stop().error(), "Not recording");
}

TEST(Recorder, AFailedStartLeavesItIdle) {
  PulseDaemon pulse;
  // A null sink brings a monitor source along, so the server has a source although no microphone
  // is there; the default must not fall back to that monitor.
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  AppAudio audio;
  // Only a monitor: no default input device.
  EXPECT_EQ(audio.start(std::nullopt, std::string(" \t"), 14400).error(), "No default input device");
  // From here on a real input exists, so the next two errors come from the requested name. Blanks
  // around a name are trimmed before the lookup, as the second message shows.
  pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  EXPECT_EQ(audio.start(std::nullopt, std::string("pulse:nope"), 14400).error(),
            "Input device not connected: pulse:nope");
  EXPECT_EQ(audio.start(std::nullopt, std::string("  Desk Mic (2) "), 14400).error(),
            "Input device not connected: Desk Mic (2)");
  EXPECT_EQ(audio.stop().error(), "Not recording");
  // The name is found by the device's description, and the ideographic space U+3000 in front
  // counts as a blank too. The failed starts before it must have left nothing behind that would
  // answer "Already recording".
  ASSERT_TRUE(audio.start(std::nullopt, std::string("\u3000Desk Mic "), 14400));
  EXPECT_EQ(audio.start(std::nullopt, std::nullopt, 14400).error(), "Already recording");
  const auto outcome = audio.stop();
  ASSERT_TRUE(outcome) << outcome.error();
  // Recording without a take yields no file, yet the outcome still reports the format of the
  // source: one channel at 8000 Hz.
  EXPECT_EQ(outcome->finished_take_path, std::nullopt);
  EXPECT_EQ(outcome->channels, 1u);
  EXPECT_EQ(outcome->sample_rate, 8000u);
  EXPECT_EQ(audio.stop().error(), "Not recording");
}

TEST(Recorder, RecordsTakesWithPauseResumeEndAndStop) {
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  Events events;
  AppAudio audio;
  ASSERT_TRUE(audio.start(events.emitter(), std::string(" pulse:mic "), 14400));
  EXPECT_TRUE(audio.pause_take()) << "pausing without a take is fine";
  // The pause just before was accepted without a take, but it leaves nothing that could be
  // resumed.
  EXPECT_EQ(audio.resume_take().error(), "No take to resume");
  EXPECT_EQ(audio.end_take().error(), "No take in progress");

  ASSERT_TRUE(audio.begin_take(std::nullopt));
  EXPECT_EQ(audio.begin_take(std::nullopt).error(), "Take already in progress");
  EXPECT_TRUE(has_thread("audio-record"));
  EXPECT_TRUE(has_thread("audio-record-wr"));

  const auto a = chunk_bytes(1), b = chunk_bytes(2), c = chunk_bytes(3), d = chunk_bytes(4);
  feed_fifo(mic.fifo, a.data(), a.size());
  // At 8000 Hz a chunk of 4096 frames lasts about half a second. Waiting for its event makes sure
  // that chunk `a` was handled before the pause; a pause sent earlier could cut into it.
  ASSERT_TRUE(events.wait_for("rec-chunk", 1));
  ASSERT_TRUE(audio.pause_take());
  feed_fifo(mic.fifo, b.data(), b.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 2));
  ASSERT_TRUE(audio.resume_take());
  feed_fifo(mic.fifo, c.data(), c.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 3));
  const auto path = audio.end_take();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), config.path() / "recordings");

  // The take holds `a` and `c` joined without a gap: pausing leaves out `b` and puts no silence in
  // its place.
  auto expected = as_floats(a);
  const auto cf = as_floats(c);
  expected.insert(expected.end(), cf.begin(), cf.end());
  EXPECT_EQ(data_of(read_text(*path)), expected) << "the paused chunk is not recorded";
  const auto chunks = events.named("rec-chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunk_samples(chunks[1]), as_floats(b)) << "meters see paused input too";
  EXPECT_EQ(chunks[0]["channels"], 1);
  EXPECT_EQ(chunks[0]["sampleRate"], 8000);

  // Stop closes the open take.
  ASSERT_TRUE(audio.begin_take(std::nullopt));
  // The event count goes on across takes, so the first chunk of the second take is the fourth of
  // the recording.
  feed_fifo(mic.fifo, d.data(), d.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 4));
  const auto outcome = audio.stop();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->finished_take_path);
  // The second take has a file of its own and does not write over the first.
  EXPECT_NE(*outcome->finished_take_path, *path);
  EXPECT_EQ(data_of(read_text(*outcome->finished_take_path)), as_floats(d));
  EXPECT_EQ(outcome->channels, 1u);
  EXPECT_EQ(outcome->sample_rate, 8000u);
  EXPECT_TRUE(events.named("rec-interrupted").empty());
}

TEST(Recorder, AnUnpluggedDeviceEndsTheTake) {
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  Events events;
  AppAudio audio;
  ASSERT_TRUE(audio.start(events.emitter(), std::nullopt, 14400));
  ASSERT_TRUE(audio.begin_take(std::nullopt));
  const auto a = chunk_bytes(9);
  feed_fifo(mic.fifo, a.data(), a.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 1));

  // Capturing has to begin before the module is unloaded, as the line is written when the input
  // fails. It ends after `stop`, so output from the shutdown is in the text as well.
  testing::internal::CaptureStderr();
  pulse.unload_module(mic.module);
  ASSERT_TRUE(events.wait_for("rec-interrupted", 1));
  // The recorder is not idle after the failure: a new take is refused with the reason, and `stop`
  // is still needed to collect the finished one.
  EXPECT_EQ(audio.begin_take(std::nullopt).error(), "The input device stopped working");
  const auto outcome = audio.stop();
  const std::string err = testing::internal::GetCapturedStderr();

  Value expected = Value::object();
  expected["reason"] = "device";
  expected["detail"] = device_gone;
  // Comparing the whole list also shows that the loss was reported once and not repeated by
  // `stop`.
  EXPECT_EQ(events.named("rec-interrupted"), std::vector<Value>{expected});
  EXPECT_NE(err.find("[audio] input failed: " + std::string(device_gone) + "\n"), std::string::npos) << err;
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->finished_take_path) << "the finished take is still handed over";
  EXPECT_EQ(data_of(read_text(*outcome->finished_take_path)), as_floats(a));
}

// The input hands its samples on in batches that end at chunk boundaries. At 1000 Hz a chunk lasts
// four seconds, so whatever follows the last boundary is still held back by the input when a take
// ends a moment later: end and stop must still find it, in order, and chunks that straddle batches
// and takes come out whole.
TEST(Recorder, SamplesHeldBackForTheNextChunkStillReachTheTake) {
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("slow", "u8", 1000, 1, "Slow Mic");
  Events events;
  AppAudio audio;
  ASSERT_TRUE(audio.start(events.emitter(), std::string("pulse:slow"), 14400));
  auto bytes_from = [](unsigned seed, std::size_t n) {
    std::vector<unsigned char> b(n);
    // Steps by 13 rather than 7, so that the pattern runs on across chunk boundaries for any
    // length `n`.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((seed + i * 13) & 0xFF);
    return b;
  };
  // The rest of a write arrives right behind its boundary: 1.5 s is ample also on a loaded machine,
  // and well short of the four seconds after which the input hands on a batch that stopped growing
  // (were it later, the take would still get every sample).
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

  ASSERT_TRUE(audio.begin_take(std::nullopt));
  // 4096 * 3 / 2 is 6144 frames: one whole chunk, which brings the event, and 2048 frames held
  // back by the input.
  const auto first = bytes_from(1, rec_chunk_frames * 3 / 2);
  feed_fifo(mic.fifo, first.data(), first.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 1));
  settle();
  const auto path = audio.end_take();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(data_of(read_text(*path)), as_floats(first)) << "the half chunk after the boundary is in";

  ASSERT_TRUE(audio.begin_take(std::nullopt));
  // 4096 * 5 / 4 is 5120 frames. The first 2048 complete the chunk that the first take left half
  // full, and 3072 are held back until `stop`.
  const auto second = bytes_from(2, rec_chunk_frames * 5 / 4);
  feed_fifo(mic.fifo, second.data(), second.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 2));
  settle();
  const auto outcome = audio.stop();
  ASSERT_TRUE(outcome && outcome->finished_take_path);
  EXPECT_EQ(data_of(read_text(*outcome->finished_take_path)), as_floats(second));

  auto stream = as_floats(first);
  const auto more = as_floats(second);
  stream.insert(stream.end(), more.begin(), more.end());
  const auto chunks = events.named("rec-chunk");
  // The two writes make 11264 frames, which is two whole chunks and 3072 frames over. The rest
  // goes into the take but brings no chunk event.
  ASSERT_EQ(chunks.size(), 2u);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(chunk_samples(chunks[i]), std::vector<float>(stream.begin() + i * rec_chunk_frames,
                                                           stream.begin() + (i + 1) * rec_chunk_frames))
        << i;
}

TEST(CaptureThread, AnswersBackToBackCommandsInOrderAndFinishesTheTakeWhenAbandoned) {
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  Events events;
  auto [commands, command_rx] = make_channel<AudioCommand>();
  auto [start_tx, start_rx] = lexaro::make_reply<lexaro::Status>();
  // Runs `capture_thread` directly, without AppAudio, so the test owns the command sender and can
  // queue commands without waiting or drop the sender.
  std::thread capture(
      [rx = std::move(command_rx), tx = std::move(start_tx), emitter = events.emitter()]() mutable {
        capture_thread(std::move(rx), std::move(tx), std::string("pulse:mic"), emitter, 14400);
      });
  // Two things are checked here: that a reply came at all, and that the status in it is a success.
  auto started = start_rx.recv();
  ASSERT_TRUE(started && *started);

  auto [begin_tx, begin_rx] = lexaro::make_reply<lexaro::Status>();
  auto [again_tx, again_rx] = lexaro::make_reply<lexaro::Status>();
  auto [pause_tx, pause_rx] = lexaro::make_reply<lexaro::Status>();
  auto [resume_tx, resume_rx] = lexaro::make_reply<lexaro::Status>();
  // All four are sent before any reply is read, so they can wait in the queue together and the
  // replies show the order in which they are carried out.
  commands.send(BeginTake{std::move(begin_tx), std::nullopt});
  commands.send(BeginTake{std::move(again_tx), std::nullopt});
  commands.send(PauseTake{std::move(pause_tx)});
  commands.send(ResumeTake{std::move(resume_tx)});
  auto begun = begin_rx.recv();
  auto again = again_rx.recv();
  auto paused = pause_rx.recv();
  auto resumed = resume_rx.recv();
  ASSERT_TRUE(begun && again && paused && resumed);
  EXPECT_TRUE(*begun);
  EXPECT_EQ(again->error(), "Take already in progress") << "the second begin comes after the first";
  EXPECT_TRUE(*paused);
  EXPECT_TRUE(*resumed) << "resume finds the take the first command began";

  const auto a = chunk_bytes(5);
  feed_fifo(mic.fifo, a.data(), a.size());
  ASSERT_TRUE(events.wait_for("rec-chunk", 1));

  // Every command sender gone without Stop: the take is closed and the thread ends.
  commands.reset();
  capture.join();
  std::vector<std::filesystem::path> takes;
  for (const auto& e : std::filesystem::directory_iterator(config.path() / "recordings"))
    takes.push_back(e.path());
  ASSERT_EQ(takes.size(), 1u);
  const std::string file = read_text(takes[0]);
  // Bytes 36 to 43 are the tag "data" and its little-endian size: 00 40 00 00 is 16384, which is
  // 4096 samples of 4 bytes. The explicit length 8 is needed because the literal contains zero
  // bytes.
  EXPECT_EQ(file.substr(36, 8), std::string("data\0\x40\0\0", 8)) << "sizes patched: closed";
  EXPECT_EQ(data_of(file), as_floats(a));
  EXPECT_TRUE(events.named("rec-interrupted").empty());
}

TEST(Recorder, ACommandGivenUpOnIsNeverCarriedOut) {
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "u8", 8000, 1, "Desk Mic");
  // An event sink that holds the capture thread inside its next "rec-chunk" until let go.
  std::mutex m;
  std::condition_variable cv;
  // `hold` is the test's wish and `held` the capture thread's answer that it now waits inside the
  // emitter. Both are guarded by `m`, like `chunks`. They are declared before `audio`, so they
  // outlive the thread that uses them.
  bool hold = false, held = false;
  std::size_t chunks = 0;
  EventEmitter emitter([&](std::string_view name, const Value&) {
    if (name != "rec-chunk") return;
    std::unique_lock lock(m);
    ++chunks;
    held = hold;
    cv.notify_all();
    // Waiting releases `m`, so the test can clear `hold`. With `hold` already false this returns
    // at once and the chunk passes straight through.
    cv.wait(lock, [&] { return !hold; });
    held = false;
  });
  auto hold_capture = [&](unsigned seed) {
    {
      std::lock_guard lock(m);
      hold = true;
    }
    const auto bytes = chunk_bytes(seed);
    // Written without holding `m`, since the emitter needs the lock to count the chunk and to
    // report `held`.
    feed_fifo(mic.fifo, bytes.data(), bytes.size());
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
  };
  auto let_go = [&] {
    {
      std::lock_guard lock(m);
      hold = false;
    }
    cv.notify_all();
  };
  auto wait_chunks = [&](std::size_t n) {
    return wait_until([&] {
      std::lock_guard lock(m);
      return chunks >= n;
    });
  };

  AppAudio audio;
  ASSERT_TRUE(audio.start(emitter, std::string("pulse:mic"), 14400));
  ASSERT_TRUE(audio.begin_take(std::nullopt));
  // A pause that the busy capture thread does not take in time is withdrawn: the take records on.
  ASSERT_TRUE(hold_capture(1));
  // The capture thread is stuck in the emitter, so the pause runs into its deadline. Carried out
  // late, it would keep chunk 2 out of the file compared below.
  EXPECT_EQ(audio.pause_take().error(), "audio thread not responding");
  let_go();
  const auto b = chunk_bytes(2);
  feed_fifo(mic.fifo, b.data(), b.size());
  ASSERT_TRUE(wait_chunks(2));
  const auto path = audio.end_take();
  ASSERT_TRUE(path) << path.error();
  auto expected = as_floats(chunk_bytes(1));
  const auto bf = as_floats(b);
  expected.insert(expected.end(), bf.begin(), bf.end());
  EXPECT_EQ(data_of(read_text(*path)), expected);

  // Nor does a withdrawn begin start a take.
  ASSERT_TRUE(hold_capture(3));
  EXPECT_EQ(audio.begin_take(std::nullopt).error(), "audio thread not responding");
  let_go();
  // This command is handled after the one withdrawn, so it would find a take if the late begin had
  // still been carried out.
  EXPECT_EQ(audio.end_take().error(), "No take in progress");
  ASSERT_TRUE(audio.stop());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config.path() / "recordings"))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Recorder, AClaimGoesToTheFirstOfCaptureAndCaller) {
  // One claim is shared by both sides, and whichever acts first decides. Claiming again after a
  // successful claim still answers true.
  CommandClaim taken = CommandClaim::make();
  EXPECT_TRUE(taken.claim());
  EXPECT_FALSE(taken.withdraw()) << "too late: the capture thread acts on it";
  EXPECT_TRUE(taken.claim());
  CommandClaim dropped = CommandClaim::make();
  EXPECT_TRUE(dropped.withdraw());
  EXPECT_FALSE(dropped.claim()) << "the capture thread drops it";
  EXPECT_TRUE(CommandClaim().claim()) << "commands sent without a deadline always count";
}

TEST(Recorder, WindowThreadCallsGiveUpWhileTheRecorderIsBusy) {
  // A server that accepts the connection and never answers keeps start waiting.
  TempDir dir;
  const auto socket_path = dir / "silent";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array is copied, and `addr` starts zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  EnvVar server("PULSE_SERVER", "unix:" + socket_path.string());

  AppAudio audio;
  auto started =
      std::async(std::launch::async, [&] { return audio.start(std::nullopt, std::nullopt, 14400); });
  // Returns once `start` has connected, so from here on it is known to be under way and the pause
  // meets a busy recorder.
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(audio.pause_take().error(), "audio thread not responding");
  // Closing the connection ends the wait inside `start`. The listener goes too, so that another
  // attempt to connect finds nobody.
  close(conn);
  close(listener);
  const auto st = started.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), host_gone);
}

}  // namespace
