#pragma once
// Live transcription of a recording take: windows in, segments out, on a "live-transcribe" thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/take.h"
#include "common/cancel.h"
#include "common/channel.h"
#include "common/event_emitter.h"
#include "common/json.h"
#include "common/result.h"
#include "transcribe/project_file.h"
#include "transcribe/whisper.h"

namespace lexaro::transcribe {

// How long the end of a take waits for its live transcriber.
inline constexpr std::chrono::milliseconds live_finish_limit = std::chrono::seconds(30);

// How much audio a take's windows may hold while they wait for its live transcriber (five minutes:
// as the take cuts them, 16 kHz mono, 19.2 MB). Past it the live text of the take is given up, so
// that the take is transcribed whole once it ends.
inline constexpr std::chrono::milliseconds live_backlog_limit = std::chrono::minutes(5);

// The event that tells the page a take's live text was given up: {"reason": "behind"}.
inline constexpr std::string_view live_given_up_event = "transcribe-live-given-up";

// What the thread hands back: its segments (none when it ended abnormally or gave its live text
// up), then it triggers `ended`.
struct LiveOutcome {
  std::optional<std::vector<Segment>> segments;
  CancelToken ended;
};

// A running live transcriber. Releasing one (destroying or overwriting it) detaches its thread,
// which owns everything it uses and ends by itself.
struct LiveJob {
  Cancel stop;
  std::thread thread;
  std::shared_ptr<LiveOutcome> outcome;

  LiveJob() = default;
  LiveJob(LiveJob&&) noexcept = default;
  LiveJob& operator=(LiveJob&& other) noexcept;
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;
  ~LiveJob();

  // Whether the thread has ended (or never ran); never blocks.
  bool ended() const;
};

// The live transcriber of the current take, if any, and the token of the recording it belongs to.
// The lock is held only to put one in, take it out or change the recording.
class LiveTakeSlot {
 public:
  // Replaces (releases) what was there, without stopping it.
  void put(LiveJob job);
  // Takes the job out, leaving the slot empty.
  std::optional<LiveJob> take();
  // The current recording's token: transcribers made under it stop when the recording ends.
  Cancel recording();
  // Triggers the recording's token (stopping, without waiting, every transcriber made under it),
  // empties the slot and starts a new token for the next recording.
  void end_recording();

 private:
  std::mutex m_;
  std::optional<LiveJob> job_;
  Cancel recording_ = make_cancel();
};

// Starts the "live-transcribe" thread on `windows`, its stop token made under `parent` (if any);
// "failed to spawn live-transcribe thread" when it cannot start. `backlog_limit` as in
// live_transcribe_loop.
Result<LiveJob> spawn_live_transcriber(Receiver<audio::LiveWindow> windows, std::string model_path,
                                       std::optional<std::string> language,
                                       std::optional<std::string> initial_prompt, EventEmitter emitter,
                                       const Cancel& parent = nullptr,
                                       std::chrono::milliseconds backlog_limit = live_backlog_limit);

// Triggers the stop token and releases the job; the thread ends at its next window or when the
// channel closes.
void stop_live_without_waiting(LiveJob job);

// The thread's body: loads the model once, then transcribes window after window until the channel
// closes or `stop` is triggered, emitting "transcribe-live-segment" for each segment (take times).
// A "live-intake" thread takes the windows off the channel as they come; once more than
// `backlog_limit` of audio waits, the live text is given up: the waiting
// windows are dropped, the channel is let go (the take drops its next windows), the run in hand is
// stopped, live_given_up_event is emitted once, and the answer is none.
std::optional<std::vector<Segment>> live_transcribe_loop(
    Receiver<audio::LiveWindow> windows, const std::string& model_path,
    const std::optional<std::string>& language, const std::optional<std::string>& initial_prompt,
    EventEmitter emitter, Cancel stop, std::chrono::milliseconds backlog_limit = live_backlog_limit);

// {"startS": 21.7, "endS": 23.9, "text": "Hello"} (a JSON value: keys in byte order).
json::Value live_segment_payload(const Segment& s);

// The thread's segments once it ends; past `limit` it is told to stop, waited for, and its
// segments are given up (none, with a warning).
std::optional<std::vector<Segment>> join_live_with_timeout(LiveJob job, std::chrono::milliseconds limit);

// The live segments of the take that just ended: none without a transcriber or when they were
// given up (after live_finish_limit, or past the backlog limit during the take).
std::optional<std::vector<SegmentDto>> finish_live_take(LiveTakeSlot& slot);

// A duration in short form: 30 s -> "30s", 1500 ms -> "1.5s", 200 ms -> "200ms".
std::string short_duration(std::chrono::milliseconds d);

}  // namespace lexaro::transcribe
