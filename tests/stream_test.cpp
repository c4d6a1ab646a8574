/*
 * Runs the stream receiver at three levels: its LibVLC callbacks called by hand, whole playbacks
 * from a local HTTP server or a media file, and the small helpers that pass samples and problems
 * on. Playback tests hand a Recorder's two callables to a receiver, start it, and poll the
 * Recorder until enough has arrived, since audio comes in while the test thread waits. The
 * Recorder's mutex covers all it collects. Log lines are checked by sending descriptor 2 to a file
 * for a while. Tests that need media build it with the ffmpeg program, which must be on the path.
 */
#include "audio/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/local_server.h"
#include "tests/test_util.h"

namespace audio = lexaro::audio;
namespace fs = std::filesystem;
using audio::StreamProblem;
using lexaro::testing::LocalServer;
using lexaro::testing::read_head;
using lexaro::testing::read_text;
using lexaro::testing::send_all;
using lexaro::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Test timings: a poll every 100 ms and "no audio" after 700 ms.
constexpr audio::StreamTimings quick{100ms, 700ms};

// What a receiver handed over: sample lists, their format, and the problems reported.
struct Recorder {
  // Held for every access to the three lists, since a test reads them while a running receiver may
  // still be appending.
  std::mutex mu;
  std::vector<std::vector<float>> blocks;
  std::vector<std::pair<uint32_t, uint32_t>> formats;
  std::vector<StreamProblem> problems;

  // The returned callable keeps a pointer to this Recorder, so the Recorder has to outlive the
  // receiver. The tests get this by declaring it first: locals are destroyed in reverse order.
  audio::StreamSink sink() {
    return [this](std::vector<float> s, uint32_t ch, uint32_t rate) {
      std::lock_guard lock(mu);
      blocks.push_back(std::move(s));
      // Pushed under the same lock as the block, so formats[i] describes blocks[i] whenever the
      // lock is free.
      formats.emplace_back(ch, rate);
    };
  }
  audio::StreamProblemHandler on_problem() {
    return [this](StreamProblem p) {
      std::lock_guard lock(mu);
      problems.push_back(p);
    };
  }
  std::size_t block_count() {
    std::lock_guard lock(mu);
    return blocks.size();
  }
  // The largest magnitude of the samples after the first `skip` blocks.
  float peak(std::size_t skip = 0) {
    // Gives 0 when nothing has arrived or `skip` reaches past the last block, so a test for a tone
    // fails on missing audio just as it does on silence.
    std::lock_guard lock(mu);
    float m = 0;
    for (std::size_t i = skip; i < blocks.size(); ++i)
      for (const float v : blocks[i]) m = std::max(m, std::fabs(v));
    return m;
  }
  // Seconds of stereo audio at 48 kHz handed over.
  double seconds() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& b : blocks) n += b.size();
    // Divides by two channels, then by the rate: 96000 samples make 1.0 second. The figure is
    // right only for receivers that deliver stereo at 48 kHz.
    return static_cast<double>(n) / 2 / 48000;
  }
  // Returns a copy, so the caller can compare it or loop over it without holding the lock.
  std::vector<StreamProblem> problems_seen() {
    std::lock_guard lock(mu);
    return problems;
  }
};

// Waits until `done` holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit. It
  // runs without any lock held, which lets it call Recorder methods that lock for themselves.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Standard error into a file while the object lives.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr.txt") {
    // Text still buffered belongs to the old target and has to leave before descriptor 2 changes,
    // or it would land in the capture file.
    std::fflush(stderr);
    // Keeps the original target open under another number. A value of 0 or more also marks the
    // capture as active.
    saved_ = ::dup(2);
    // Redirecting the descriptor rather than the stdio stream also catches what libraries and
    // child processes write to it. The copy made by dup2 does not inherit close-on-exec; only this
    // first descriptor has the flag.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Runs before the members are destroyed, so standard error no longer points into the directory
  // when dir_ goes.
  ~StderrCapture() { restore(); }
  // What was written so far; the capture goes on.
  std::string text() {
    // Without the flush, text still in this process's stdio buffer would be missing from the file.
    std::fflush(stderr);
    return read_text(path_);
  }
  // Can be called more than once: after the first call saved_ is -1 and the rest is skipped. The
  // file stays until the object goes, so text() still works afterwards.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  // Must stay ahead of path_, because members are initialised in the order of declaration and
  // path_ is built from it.
  TempDir dir_;
  fs::path path_;
  int saved_ = -1;
};

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A media file made by ffmpeg in `dir`.
fs::path make_media(const TempDir& dir, const std::string& name, const std::string& args) {
  fs::path out = dir / name;
  // The command goes through the shell, which splits `args` at its spaces as the callers expect,
  // while the quotes keep the output path in one piece. With -nostdin ffmpeg leaves the test's
  // input alone.
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + out.string() + "'";
  // Throwing ends the calling test here, rather than letting it go on with a file that is missing
  // or incomplete.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  return out;
}

// One second of a 440 Hz tone at 44.1 kHz mono as MP3: the receiver must turn it into 48 kHz stereo.
fs::path tone_mp3(const TempDir& dir) {
  return make_media(
      dir, "tone.mp3",
      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 1 -c:a libmp3lame -b:a 64k");
}

// There is no Content-Length, so in HTTP/1.0 the body runs until the connection closes. That is
// what allows a handler to send without end, or to send nothing more.
const std::string audio_head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: /etc/passwd\r\n\r\n";

// Serves `bytes` again and again as one endless MP3 stream until the client or the server goes.
void serve_loop(const LocalServer& server, int fd, const std::string& bytes) {
  read_head(fd);
  if (!send_all(fd, audio_head)) return;
  while (!server.stopping() && send_all(fd, bytes)) {
  }
}

TEST(StreamCallbacks, FormatRequestAndConversion) {
  Recorder rec;
  audio::StreamAudioContext ctx;
  ctx.sink = rec.sink();
  ctx.sample_rate = 44100;
  ctx.channels = 2;
  void* opaque = &ctx;
  void* no_context = nullptr;
  // The code itself has four characters; the fifth byte is the terminator that std::string(format)
  // needs further down.
  char format[5] = {'f', 'l', '3', '2', '\0'};
  unsigned rate = 8000, channels = 1;
  // Each of these five calls lacks one thing: the context address, the context behind it, or one
  // of the three outputs. All must answer -1, and the check after them shows that the format text
  // was not touched on the way.
  EXPECT_EQ(audio::on_vlc_audio_format(nullptr, format, &rate, &channels), -1);
  EXPECT_EQ(audio::on_vlc_audio_format(&no_context, format, &rate, &channels), -1);
  EXPECT_EQ(audio::on_vlc_audio_format(&opaque, nullptr, &rate, &channels), -1);
  EXPECT_EQ(audio::on_vlc_audio_format(&opaque, format, nullptr, &channels), -1);
  EXPECT_EQ(audio::on_vlc_audio_format(&opaque, format, &rate, nullptr), -1);
  EXPECT_EQ(std::string(format), "fl32");
  EXPECT_EQ(audio::on_vlc_audio_format(&opaque, format, &rate, &channels), 0);
  EXPECT_EQ(std::string(format), "S16N");
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(channels, 2u);

  // 2048 values are 1024 stereo frames, the count given to the callback below, which counts frames
  // and not samples.
  std::vector<int16_t> block(2048, 0);
  block[0] = -32768;
  block[1] = 32767;
  block[2] = 16384;
  block[2047] = -1;
  // Not running: nothing is forwarded and no audio counts as seen.
  audio::on_vlc_audio(&ctx, block.data(), 1024, 0);
  EXPECT_EQ(rec.block_count(), 0u);
  EXPECT_FALSE(ctx.got_audio->load());

  ctx.running->store(true);
  // With the context running, a call with no frames, no samples or no context must still forward
  // nothing.
  audio::on_vlc_audio(&ctx, block.data(), 0, 0);
  audio::on_vlc_audio(&ctx, nullptr, 1024, 0);
  audio::on_vlc_audio(nullptr, block.data(), 1024, 0);
  EXPECT_EQ(rec.block_count(), 0u);
  audio::on_vlc_audio(&ctx, block.data(), 1024, 0);
  EXPECT_TRUE(ctx.got_audio->load());
  ASSERT_EQ(rec.block_count(), 1u);
  // Read without the mutex, which is fine here because the callback ran on this very thread and no
  // receiver exists.
  const std::vector<float>& got = rec.blocks[0];
  ASSERT_EQ(got.size(), 2048u);
  // Each sample is divided by 32768: 32767 becomes 0.999969482421875 and 16384 becomes 0.5. These
  // quotients are exact in a float, so plain equality works. Index 2047 shows that the block is
  // converted up to its last sample.
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_EQ(got[1], 0.999969482421875f);
  EXPECT_EQ(got[2], 0.5f);
  EXPECT_EQ(got[3], 0.0f);
  EXPECT_EQ(got[2047], -1.0f / 32768);
  EXPECT_EQ(rec.formats[0], (std::pair<uint32_t, uint32_t>{2, 44100}));
}

TEST(StreamCallbacks, TrackChoice) {
  using Tracks = std::vector<std::pair<int, std::optional<std::string>>>;
  struct Case {
    Tracks tracks;
    std::optional<int> want;
  };
  // The rows fix these rules: German beats an earlier English track; a lone mono track is no
  // choice; among several matches the first in the list wins, so STEREO before Deutsch gives 3; id
  // 0 is passed over even when its name says stereo; a track without a name is skipped; letter
  // case and invalid UTF-8 bytes do not prevent a match; an empty list gives nothing.
  const Case cases[] = {
      {{{1, "Track 1 - [English]"}, {2, "Track 2 - [German]"}}, 2},
      {{{-1, "Disable"}, {1, "Track 1 - [Mono]"}}, std::nullopt},
      {{{-1, "Disable"}, {3, "Track 3 - [STEREO]"}, {4, "Track 4 - [Deutsch]"}}, 3},
      {{{0, "stereo"}, {5, std::nullopt}, {6, "AAC 2.0"}}, 6},
      {{{7, "MPEG Audio layer 1/2 (mp2)"}}, 7},
      {{{8, "Sp\xff\xfeur GERMAN"}}, 8},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The failure label dereferences the first name, so the first track of any non-empty row needs
    // one.
    EXPECT_EQ(audio::choose_audio_track(c.tracks), c.want) << (c.tracks.empty() ? "" : *c.tracks[0].second);
  }
}

TEST(StreamReceiver, StartFailuresLeaveItStopped) {
  Recorder rec;
  audio::StreamReceiver never("http://127.0.0.1:1/x", rec.sink(), rec.on_problem());
  // Stopping a receiver that was never started, even twice, has to return without effect.
  never.stop();
  never.stop();

  audio::StreamReceiver empty("", rec.sink(), rec.on_problem());
  EXPECT_EQ(empty.start(0, 0).error(), "cannot start stream receiver: URL is empty");
  // The explicit length of 9 keeps the nul and what follows it. From the bare literal the string
  // would end after "http". The nul is at index 4, the position named in the error.
  audio::StreamReceiver nul(std::string("http\0://x", 9), rec.sink(), rec.on_problem());
  EXPECT_EQ(nul.start(0, 0).error(), "nul byte found in provided data at position: 4");
  nul.stop();
  // A failed start is told through its return value alone: neither callable is used.
  EXPECT_EQ(rec.block_count(), 0u);
  EXPECT_TRUE(rec.problems_seen().empty());
}

TEST(StreamReceiver, LiveHttpStreamArrivesAsStereo48k) {
  TempDir dir;
  const std::string mp3 = read_text(tone_mp3(dir));
  LocalServer server([&](int fd, int) { serve_loop(server, fd, mp3); });
  Recorder rec;
  StderrCapture err;
  audio::StreamReceiver rx(server.url("/live"), rec.sink(), rec.on_problem());
  ASSERT_TRUE(rx.start(0, 0));
  // Zeros passed to start select the defaults, 48000 Hz and two channels.
  EXPECT_EQ(rx.sample_rate(), 48000u);
  EXPECT_EQ(rx.channels(), 2u);
  ASSERT_TRUE(eventually([&] { return rec.block_count() >= 20; })) << err.text();
  {
    // Taken directly because playback is still adding blocks. The mutex is not recursive, so
    // block_count() or peak() must not be called within this scope.
    std::lock_guard lock(rec.mu);
    for (std::size_t i = 0; i < rec.blocks.size(); ++i) {
      EXPECT_EQ(rec.formats[i], (std::pair<uint32_t, uint32_t>{2, 48000})) << i;
      // An even count means that no stereo frame is split between two blocks.
      EXPECT_EQ(rec.blocks[i].size() % 2, 0u) << i;
    }
  }
  // The tone (amplitude 1/8) comes through, not silence.
  EXPECT_GT(rec.peak(), 0.1f);

  // A second start stops the first playback, then connects anew.
  const int connected = server.connections();
  ASSERT_TRUE(rx.start(48000, 2));
  // Counted once the second start has returned, so the ten further blocks have to come from the
  // new playback.
  const std::size_t before = rec.block_count();
  ASSERT_TRUE(eventually([&] { return rec.block_count() >= before + 10; }));
  EXPECT_GT(server.connections(), connected);

  rx.stop();
  // No block may be handed over after stop() has returned; the pause gives a late one time to show
  // up.
  const std::size_t at_stop = rec.block_count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.block_count(), at_stop);
  rx.stop();
  EXPECT_TRUE(rec.problems_seen().empty());
  // Restarting and stopping on request must not be logged as a timeout or as an interruption.
  const std::string printed = err.text();
  EXPECT_EQ(printed.find("stream timeout"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("interrupted"), std::string::npos) << printed;
}

TEST(StreamReceiver, HeadWithoutAudioIsReportedOnce) {
  // The connection stays open after the head, so the player gets no audio and sees no end of
  // stream either. Only the time limit can bring the report.
  LocalServer server([&](int fd, int) {
    read_head(fd);
    send_all(fd, audio_head);
    while (!server.stopping()) std::this_thread::sleep_for(20ms);
  });
  Recorder rec;
  StderrCapture err;
  const std::string url = server.url("/silent");
  audio::StreamReceiver rx(url, rec.sink(), rec.on_problem(), quick);
  ASSERT_TRUE(rx.start(0, 0));
  ASSERT_TRUE(eventually([&] { return !rec.problems_seen().empty(); }, 5s));
  // Longer than the 700 ms limit and worth about ten polls, so a report that was repeated would be
  // seen.
  std::this_thread::sleep_for(1s);
  rx.stop();
  EXPECT_EQ(rec.problems_seen(), std::vector<StreamProblem>{StreamProblem::NoAudio});
  EXPECT_EQ(rec.block_count(), 0u);
  err.restore();
  EXPECT_EQ(count_of(err.text(), "vlc: stream timeout — no audio received within 0.7s: " + url + "\n"), 1u)
      << err.text();
}

// LibVLC 3 reports a stream that cannot be opened as Ended, not Error: it is retried at every
// poll, and only the missing audio is reported.
TEST(StreamReceiver, UnreachableStreamIsRetriedAtEveryPoll) {
  const std::string url = "http://127.0.0.1:" + std::to_string(lexaro::testing::closed_port()) + "/gone";
  Recorder rec;
  StderrCapture err;
  audio::StreamReceiver rx(url, rec.sink(), rec.on_problem(), quick);
  ASSERT_TRUE(rx.start(0, 0));
  const std::string retry = "vlc: stream interrupted (Ended), retrying: " + url + "\n";
  // Ten retries at 100 ms take about a second, which is past the 700 ms limit. The missing audio
  // must therefore be reported although playback keeps restarting: a retry does not set the
  // waiting time back.
  ASSERT_TRUE(
      eventually([&] { return count_of(err.text(), retry) >= 10 && !rec.problems_seen().empty(); }, 10s))
      << err.text();
  rx.stop();
  EXPECT_EQ(rec.problems_seen(), std::vector<StreamProblem>{StreamProblem::NoAudio});
  // Stopped: no further restarts.
  const std::size_t lines = count_of(err.text(), retry);
  // Room for about three more polls, had polling gone on after the stop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_of(err.text(), retry), lines);
}

// A server that sends one second and closes: LibVLC's HTTP access connects again by itself, the
// audio goes on, and nothing is reported.
TEST(StreamReceiver, ServerThatClosesIsFollowedWithoutReport) {
  TempDir dir;
  const std::string mp3 = read_text(tone_mp3(dir));
  LocalServer server([&](int fd, int) {
    read_head(fd);
    send_all(fd, audio_head);
    send_all(fd, mp3);
  });
  Recorder rec;
  StderrCapture err;
  audio::StreamReceiver rx(server.url("/once"), rec.sink(), rec.on_problem());
  ASSERT_TRUE(rx.start(0, 0));
  // Three connections mean at least two reconnects after the server closed.
  ASSERT_TRUE(eventually([&] { return server.connections() >= 3 && rec.block_count() > 0; })) << err.text();
  // More audio than one connection's second arrives.
  ASSERT_TRUE(eventually([&] { return rec.seconds() > 1.5; }, 20s)) << rec.seconds() << err.text();
  rx.stop();
  EXPECT_TRUE(rec.problems_seen().empty());
  // Rules out the timeout line alone; an "interrupted" line would not fail this test.
  EXPECT_EQ(err.text().find("stream timeout"), std::string::npos) << err.text();
}

TEST(StreamReceiver, PlaylistPlaysItsFirstNetworkEntry) {
  TempDir dir;
  const std::string mp3 = read_text(tone_mp3(dir));
  // A real, playable tone, so opening it by mistake would produce blocks and be noticed below.
  const fs::path local = make_media(dir, "local.wav", "-f lavfi -i sine=frequency=440:duration=1");
  std::atomic<int> live_connections{0};
  LocalServer server([&](int fd, int) {
    const std::string head = read_head(fd);
    // The space after the path is part of the comparison, so only the exact path /live matches.
    if (head.rfind("GET /live ", 0) == 0) {
      ++live_connections;
      send_all(fd, audio_head);
      while (!server.stopping() && send_all(fd, mp3)) {
      }
      return;
    }
    // The entry of /list.m3u is the live stream; the one of /local.m3u a local file.
    const std::string entry = head.rfind("GET /list.m3u ", 0) == 0
                                  ? "http://127.0.0.1:" + std::to_string(server.port()) + "/live"
                                  : "file://" + local.string();
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\n#EXTINF:-1,Live\n" +
                     entry + "\n");
  });
  {
    // The inner scope ends this receiver and gives standard error back before the second capture
    // begins.
    Recorder rec;
    StderrCapture err;
    audio::StreamReceiver rx(server.url("/list.m3u"), rec.sink(), rec.on_problem());
    ASSERT_TRUE(rx.start(0, 0));
    ASSERT_TRUE(eventually([&] { return rec.block_count() >= 10; })) << err.text();
    rx.stop();
    EXPECT_GE(live_connections.load(), 1);
    EXPECT_TRUE(rec.problems_seen().empty());
    EXPECT_EQ(count_of(err.text(),
                       "vlc: stream is a playlist, playing its first entry: " + server.url("/list.m3u")),
              1u)
        << err.text();
  }
  // An entry that is a local file is never opened.
  Recorder rec;
  StderrCapture err;
  audio::StreamReceiver rx(server.url("/local.m3u"), rec.sink(), rec.on_problem(), quick);
  ASSERT_TRUE(rx.start(0, 0));
  const std::string refused =
      "vlc: the playlist's first entry is not a network stream: " + server.url("/local.m3u");
  ASSERT_TRUE(eventually([&] { return err.text().find(refused) != std::string::npos; })) << err.text();
  // Leaves time for audio from the local file to arrive, had it been opened despite the refusal.
  std::this_thread::sleep_for(300ms);
  rx.stop();
  EXPECT_EQ(rec.block_count(), 0u);
  // Whether the 700 ms limit passes before the stop depends on timing, so the list may be empty,
  // but a playback error is not accepted.
  for (const StreamProblem p : rec.problems_seen()) EXPECT_EQ(p, StreamProblem::NoAudio);
}

TEST(StreamReceiver, PicksTheGermanTrackOfAFile) {
  TempDir dir;
  // Track 1 (English) is silent, track 2 (German) a loud tone: only the choice makes the tone heard.
  const fs::path two =
      make_media(dir, "two.mka",
                 "-f lavfi -i anullsrc=r=48000:cl=stereo:d=4 -f lavfi -i "
                 "sine=frequency=500:sample_rate=48000:duration=4 "
                 "-map 0:a -map 1:a -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger -c:a flac");
  Recorder rec;
  StderrCapture err;
  // No "://": opened as a path.
  audio::StreamReceiver rx(two.string(), rec.sink(), rec.on_problem());
  ASSERT_TRUE(rx.start(0, 0));
  // With the silent track chosen the peak would stay near 0 until the limit runs out.
  ASSERT_TRUE(eventually([&] { return rec.peak() > 0.1f; }, 10s)) << err.text();
  rx.stop();
}

TEST(StreamReceiver, CaptureHelpersSendAndReport) {
  auto [tx, rx] = lexaro::make_channel<std::vector<float>>();
  audio::StreamSink sink = audio::stream_sink_send(std::move(tx));
  // Only the samples travel through the channel; the channel count and the rate given here are not
  // in what the receiver gets.
  sink({0.5f, -0.5f}, 2, 48000);
  const std::optional<std::vector<float>> got = rx.recv_for(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{0.5f, -0.5f}));
  { auto gone = std::move(rx); }
  sink({1.0f}, 1, 8000);  // the capture thread has gone: dropped silently

  std::mutex mu;
  std::vector<std::string> events;
  lexaro::EventEmitter emitter([&](std::string_view name, const lexaro::json::Value& payload) {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + payload.dump());
  });
  StderrCapture err;
  // The call builds a handler for one URL, and the second pair of parentheses runs it at once.
  // With an emitter it logs and sends an event; with nullopt it only logs, hence three lines but
  // two events.
  audio::report_stream_problem("http://h/x", emitter)(StreamProblem::NoAudio);
  audio::report_stream_problem("http://h/y", emitter)(StreamProblem::PlaybackError);
  audio::report_stream_problem("http://h/z", std::nullopt)(StreamProblem::NoAudio);
  err.restore();
  EXPECT_EQ(err.text(),
            "[audio] stream http://h/x: NoAudio\n[audio] stream http://h/y: PlaybackError\n"
            "[audio] stream http://h/z: NoAudio\n");
  EXPECT_EQ(events,
            (std::vector<std::string>{R"(stream-error {"kind":"noAudio","url":"http://h/x"})",
                                      R"(stream-error {"kind":"playbackError","url":"http://h/y"})"}));
}

}  // namespace
