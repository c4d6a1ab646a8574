// The capture thread on a network stream: LibVLC plays a stream served on 127.0.0.1 into takes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "tests/local_server.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace lexaro::audio;
using namespace std::chrono_literals;
using lexaro::EventEmitter;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::LocalServer;
using lexaro::testing::read_head;
using lexaro::testing::read_text;
using lexaro::testing::send_all;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;

struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Value>> list;
  EventEmitter emitter() {
    return EventEmitter([this](std::string_view name, Value payload) {
      std::lock_guard lock(m);
      // The chunks' samples are checked in the takes; only their format is kept here.
      if (name == "rec-chunk") payload["samples"] = payload["samples"].size();
      list.emplace_back(std::string(name), std::move(payload));
    });
  }
  std::vector<Value> named(const std::string& name) {
    std::lock_guard lock(m);
    std::vector<Value> out;
    for (const auto& [n, v] : list)
      if (n == name) out.push_back(v);
    return out;
  }
  std::size_t count(const std::string& name) { return named(name).size(); }
  bool wait_for(const std::string& name, std::size_t n, std::chrono::seconds limit = 20s) {
    return wait_until([&] { return count(name) >= n; }, limit);
  }
};

// A recording's environment: its own configuration folder and no sound server, which a stream
// does not need.
struct StreamCapture {
  TempDir config;
  EnvVar config_dir{"LEXARO_CONFIG_DIR", config.path().string()};
  EnvVar no_pulse{"PULSE_SERVER", "unix:" + (config / "no-pulse").string()};
  Events events;
  AppAudio audio;
};

// One second of a 440 Hz tone (amplitude 1/8) at 44.1 kHz mono as MP3.
std::string tone_mp3() {
  TempDir dir;
  const fs::path out = dir / "tone.mp3";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=1 -ac 1 -c:a libmp3lame -b:a 64k '" +
      out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  return read_text(out);
}

const std::string audio_head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";

// The request heads a server received and the connections still open.
struct Requests {
  std::mutex m;
  std::vector<std::string> heads;
  std::atomic<int> open{0};
  std::string read(int fd) {
    std::string head = read_head(fd);
    std::lock_guard lock(m);
    heads.push_back(head);
    return head;
  }
  std::size_t starting_with(const std::string& prefix) {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (const auto& h : heads) n += h.rfind(prefix, 0) == 0;
    return n;
  }
};

// Sends `mp3` again and again as one endless stream until the client or the server goes.
void serve_endless(const LocalServer& server, Requests& requests, int fd, const std::string& mp3) {
  ++requests.open;
  if (send_all(fd, audio_head))
    while (!server.stopping() && send_all(fd, mp3)) {
    }
  --requests.open;
}

struct Wav {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;
};

Wav read_wav(const std::string& path) {
  const std::string file = read_text(path);
  Wav w;
  if (file.size() < 44) return w;
  std::memcpy(&w.channels, file.data() + 22, 2);
  std::memcpy(&w.sample_rate, file.data() + 24, 4);
  w.samples.resize((file.size() - 44) / 4);
  if (!w.samples.empty()) std::memcpy(w.samples.data(), file.data() + 44, w.samples.size() * 4);
  return w;
}

float rms(const std::vector<float>& s) {
  double sum = 0;
  for (const float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

struct TakeSpan {
  Wav wav;
  std::size_t least = 0, most = 0;  // chunks' worth of samples the take must hold
};

// A take over the next `chunks` "rec-chunk" events. Counted from outside, a lagging capture thread
// blurs where the take began and ended, but the take holds at least the chunks awaited less the one
// that was filling, and at most every chunk sent while it was open plus that one.
TakeSpan record_take(StreamCapture& c, std::size_t chunks) {
  const std::size_t before = c.events.count("rec-chunk");
  if (!c.audio.begin_take(std::nullopt)) return {};
  const std::size_t first = c.events.count("rec-chunk");
  if (!c.events.wait_for("rec-chunk", first + chunks)) return {};
  const auto path = c.audio.end_take();
  if (!path) return {};
  return {read_wav(*path), chunks - 1, c.events.count("rec-chunk") - before + 1};
}

// The stream's tone in both channels at its level: a sine of amplitude 1/8 has an RMS of 0.088.
void expect_tone(const Wav& w) {
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.sample_rate, 48000u);
  ASSERT_GE(w.samples.size(), 48000u) << "at least half a second";
  EXPECT_NEAR(rms(w.samples), 0.088f, 0.02f);
  float apart = 0;
  for (std::size_t i = 0; i + 1 < w.samples.size(); i += 2)
    apart = std::max(apart, std::fabs(w.samples[i] - w.samples[i + 1]));
  EXPECT_LT(apart, 0.01f) << "the mono stream is in both channels";
}

TEST(StreamInput, SchemeDecidesBetweenStreamAndDevice) {
  struct Case {
    const char* id;
    bool stream;
  };
  const Case cases[] = {
      {"http://radio.example/live", true},
      {"https://radio.example/live", true},
      {"rtsp://cam.example/s", true},
      {"rtmp://cam.example/app", true},
      {"rtp://@:5004", true},
      {"udp://@:1234", true},
      {"mms://radio.example/a", true},
      {"srt://", true},
      {" \tHtTpS://Radio.Example/A \n", true},
      {"\u3000SRT://h:9000\u3000", true},
      {"srt:/", false},
      {"http:/radio.example", false},
      {"http ://radio.example", false},
      {"xhttp://radio.example", false},
      {"ftp://files.example/a.mp3", false},
      {"file:///tmp/a.mp3", false},
      {"pulse:mic", false},
      {"pulse:alsa_input.usb-0d8c_0014:00.analog-stereo", false},
      {"Desk Mic", false},
      {"", false},
      {" \t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stream_input(c.id), c.stream) << '"' << c.id << '"';
}

TEST(StreamInput, LiveStreamIsRecordedIntoTakes) {
  const std::string mp3 = tone_mp3();
  Requests requests;
  LocalServer server([&](int fd, int) {
    requests.read(fd);
    serve_endless(server, requests, fd, mp3);
  });
  StreamCapture c;
  // Spaces are trimmed; the address keeps its letter case.
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/Live";
  ASSERT_TRUE(c.audio.start(c.events.emitter(), " \t" + url + " \n", 14400));
  ASSERT_TRUE(c.events.wait_for("rec-chunk", 1));
  EXPECT_EQ(requests.starting_with("GET /Live "), 1u);

  for (int round = 0; round < 2; ++round) {
    const TakeSpan take = record_take(c, 24);
    SCOPED_TRACE(round);
    expect_tone(take.wav);
    // Whatever the stream's block size, the take holds what the chunks carried.
    const double chunks = static_cast<double>(take.wav.samples.size()) / (2 * rec_chunk_frames);
    EXPECT_GE(chunks, static_cast<double>(take.least));
    EXPECT_LE(chunks, static_cast<double>(take.most));
  }
  const auto chunks = c.events.named("rec-chunk");
  Value format = Value::object();
  format["channels"] = 2;
  format["sampleRate"] = 48000;
  format["samples"] = 2 * rec_chunk_frames;
  for (const Value& chunk : chunks) ASSERT_EQ(chunk, format);

  const auto outcome = c.audio.stop();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->finished_take_path, std::nullopt);
  EXPECT_EQ(outcome->channels, 2u);
  EXPECT_EQ(outcome->sample_rate, 48000u);
  EXPECT_TRUE(wait_until([&] { return requests.open.load() == 0; }, 5s))
      << "the stream is closed with the capture";
  EXPECT_TRUE(c.events.named("stream-error").empty());
  EXPECT_TRUE(c.events.named("rec-interrupted").empty());
}

TEST(StreamInput, PlaylistIsFollowedToItsLiveStream) {
  const std::string mp3 = tone_mp3();
  Requests requests;
  LocalServer server([&](int fd, int) {
    if (requests.read(fd).rfind("GET /live ", 0) == 0) return serve_endless(server, requests, fd, mp3);
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\n#EXTINF:-1,Live\n" +
                     server.url("/live") + "\n");
  });
  StreamCapture c;
  ASSERT_TRUE(c.audio.start(c.events.emitter(), server.url("/radio.m3u"), 14400));
  ASSERT_TRUE(c.events.wait_for("rec-chunk", 1));
  expect_tone(record_take(c, 12).wav);
  ASSERT_TRUE(c.audio.stop());
  EXPECT_EQ(requests.starting_with("GET /radio.m3u "), 1u);
  EXPECT_GE(requests.starting_with("GET /live "), 1u);
}

// A server that ends the stream after each second: playback goes on over new connections and
// nothing is reported.
TEST(StreamInput, ServerThatClosesIsFollowedWithoutReport) {
  const std::string mp3 = tone_mp3();
  Requests requests;
  LocalServer server([&](int fd, int) {
    requests.read(fd);
    if (send_all(fd, audio_head)) send_all(fd, mp3);
  });
  StreamCapture c;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.audio.start(c.events.emitter(), server.url("/once"), 14400));
  // More than one connection's second of audio: 12 chunks are 1.02 s.
  const bool followed =
      c.events.wait_for("rec-chunk", 24) && wait_until([&] { return server.connections() >= 3; });
  ASSERT_TRUE(c.audio.stop());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(followed) << server.connections() << " connections\n" << err;
  EXPECT_TRUE(c.events.named("stream-error").empty());
  EXPECT_TRUE(c.events.named("rec-interrupted").empty());
  EXPECT_EQ(err.find("[audio] stream"), std::string::npos) << err;
}

// No audio: a head without a body, and rtsp, which Debian's LibVLC cannot play from an ordinary
// server (its only RTSP client is RealMedia's, which gives up after the first answer). Either way
// the recording starts, one "stream-error" says so, and a take stays empty.
TEST(StreamInput, StreamWithoutAudioIsReportedOnceAndKeepsRecording) {
  Requests requests;
  LocalServer server([&](int fd, int) {
    const std::string head = requests.read(fd);
    if (head.rfind("OPTIONS rtsp://", 0) == 0)
      send_all(fd, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
    else
      send_all(fd, audio_head);
    while (!server.stopping()) std::this_thread::sleep_for(20ms);
  });
  struct Case {
    std::string url;
    std::string request;
  };
  const Case cases[] = {
      {server.url("/silent"), "GET /silent "},
      {"rtsp://127.0.0.1:" + std::to_string(server.port()) + "/stream", "OPTIONS rtsp://127.0.0.1:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    StreamCapture c;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.audio.start(c.events.emitter(), k.url, 14400));
    ASSERT_TRUE(c.audio.begin_take(std::nullopt));
    const bool reported = c.events.wait_for("stream-error", 1, 10s);
    // Three more polls bring no second report.
    std::this_thread::sleep_for(1600ms);
    const auto outcome = c.audio.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported) << err;

    Value no_audio = Value::object();
    no_audio["kind"] = "noAudio";
    no_audio["url"] = k.url;
    EXPECT_EQ(c.events.named("stream-error"), std::vector<Value>{no_audio});
    EXPECT_EQ(err.find("[audio] stream " + k.url + ": NoAudio\n"), err.rfind("[audio] stream ")) << err;
    EXPECT_NE(err.find("[audio] stream " + k.url + ": NoAudio\n"), std::string::npos) << err;
    EXPECT_GE(requests.starting_with(k.request), 1u);
    EXPECT_TRUE(c.events.named("rec-chunk").empty());
    EXPECT_TRUE(c.events.named("rec-interrupted").empty());
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->finished_take_path) << "the take ran on";
    EXPECT_TRUE(read_wav(*outcome->finished_take_path).samples.empty());
    EXPECT_EQ(outcome->channels, 2u);
  }
}

}  // namespace
