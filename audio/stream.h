#pragma once
// The stream receiver: a network audio stream played by LibVLC into callbacks that hand
// interleaved float samples to a sink, as a sound card's input would. A watchdog thread restarts
// playback that ended or failed, picks an audio track, and reports a stream without audio or
// with a playback error.
//   StreamReceiver rx(url, stream_sink_send(tx), report_stream_problem(url, emitter));
//   if (Status s = rx.start(48000, 2); !s) ...;   // samples flow into tx until rx.stop()

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/event_emitter.h"
#include "common/result.h"

struct libvlc_instance_t;
struct libvlc_media_player_t;

namespace lexaro::audio {

namespace detail {
struct StreamWatch;
}

enum class StreamProblem { NoAudio = 0, PlaybackError = 1 };

// "NoAudio", "PlaybackError": the names of the diagnostic lines.
std::string_view stream_problem_name(StreamProblem p);
// "noAudio", "playbackError": the kinds of the "stream-error" event.
std::string_view stream_problem_kind(StreamProblem p);
// Whether `url` begins with one of the eight network schemes and "://", in any letter case.
bool is_stream_url(std::string_view url);
// LibVLC's player state by its number: 6 -> "Ended"; outside 0-7 "Unknown(9)".
std::string vlc_state_name(int state);

// Takes (interleaved samples, channels, sample rate); called on LibVLC's audio thread.
using StreamSink = std::function<void(std::vector<float>, uint32_t, uint32_t)>;
// Called on the watchdog thread.
using StreamProblemHandler = std::function<void(StreamProblem)>;

// The watchdog's clock; tests shorten it, the program uses the defaults.
struct StreamTimings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds no_audio_after{3500};
};

// What LibVLC's audio callbacks see; its address is their opaque pointer.
struct StreamAudioContext {
  StreamSink sink;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> got_audio = std::make_shared<std::atomic<bool>>(false);
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
};

// LibVLC's format set-up: asks for "S16N" at the context's rate and channels; -1 on a null pointer.
int on_vlc_audio_format(void** opaque, char* format, unsigned* rate, unsigned* channels);
// LibVLC's play callback: `count` frames of 16-bit samples to the sink as floats s / 32768,
// only while the context runs; -32768 -> -1.0, 32767 -> 0.999969482421875.
void on_vlc_audio(void* opaque, const void* samples, unsigned count, int64_t pts);

// The audio track to select once playback runs: the first with an id above 0 and a name whose
// lower-case form holds "stereo", "2.0", "mp2", "german" or "deutsch"; none otherwise.
std::optional<int> choose_audio_track(const std::vector<std::pair<int, std::optional<std::string>>>& tracks);

class StreamReceiver {
 public:
  // Stopped: nothing runs until start. `url` is used as given ("://" makes it a location, else a path).
  StreamReceiver(std::string url, StreamSink sink, StreamProblemHandler on_problem = nullptr,
                 StreamTimings timings = {});
  ~StreamReceiver();  // stop
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;

  // Stops what ran, then plays the URL at `sample_rate` and `channels` (0 selects 48000 and 2).
  Status start(uint32_t sample_rate, uint32_t channels);
  // Ends the watchdog, then stops and releases the player and the instance; any number of times.
  void stop();

  const std::string& url() const { return url_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t channels() const { return channels_; }

 private:
  std::string url_;
  StreamProblemHandler on_problem_;
  StreamTimings timings_;
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 2;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<detail::StreamWatch> watch_;  // the watchdog's flag and wake-up
  libvlc_instance_t* instance_ = nullptr;
  libvlc_media_player_t* player_ = nullptr;
  std::thread watchdog_;
  std::unique_ptr<StreamAudioContext> audio_;  // stable address for LibVLC
};

// The capture thread's sink: sends each list on `tx`; a closed channel drops it silently.
StreamSink stream_sink_send(Sender<std::vector<float>> tx);

// The capture thread's problem handler: "[audio] stream {url}: NoAudio" on standard error and,
// with an emitter, the event "stream-error" {"kind":"noAudio","url":url}.
StreamProblemHandler report_stream_problem(std::string url, std::optional<EventEmitter> emitter);

}  // namespace lexaro::audio
