#pragma once
// AppAudio: the recorder shared by the whole program. Each operation is one command to the capture
// thread and a wait for its answer; at most one capture runs at a time.
//
//   AppAudio audio;
//   audio.start(emitter, "pulse:alsa_input.usb-mic", 0);   // the capture runs; no take yet
//   audio.begin_take(std::nullopt);                        // a take is written to the recordings
//   Result<std::string> take = audio.end_take();           // its WAV file's path
//   audio.stop();                                          // the capture ends

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/take.h"
#include "common/channel.h"
#include "common/event_emitter.h"
#include "common/result.h"

namespace lexaro::audio {

class AppAudio {
 public:
  AppAudio() = default;
  AppAudio(const AppAudio&) = delete;
  AppAudio& operator=(const AppAudio&) = delete;

  // Starts the capture thread on `device_id` and waits until its input runs. "Already recording"
  // while a capture runs; the opening's failure text otherwise.
  Status start(std::optional<EventEmitter> emitter, std::optional<std::string> device_id,
               std::uint64_t max_take_secs);

  // Ends the capture, closing an open take. "Not recording" without one. With a `limit` (the exit
  // path) it gives up with "audio thread not responding" once that much time has passed.
  Result<StopOutcome> stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The take operations answer "Not recording" without a capture. The window thread calls
  // begin_take, pause_take and resume_take: when the capture thread has not taken the command
  // within five seconds, it is withdrawn (never carried out) and they answer "audio thread not
  // responding"; one it has taken is always waited for.
  Status begin_take(std::optional<Sender<LiveWindow>> live);
  Status pause_take();
  Status resume_take();
  // The finished take's path.
  Result<std::string> end_take();

 private:
  class Turn;

  // One operation at a time holds the recorder (`busy_`); only the holder touches `commands_`.
  std::mutex m_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  std::optional<Sender<AudioCommand>> commands_;
};

}  // namespace lexaro::audio
