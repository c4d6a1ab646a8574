#pragma once
// The capture thread "audio-record": owns one input from start to stop, sends "rec-chunk" events,
// feeds the takes and answers the recorder's commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/take.h"
#include "common/channel.h"
#include "common/event_emitter.h"
#include "common/json.h"
#include "common/result.h"

namespace lexaro::audio {

// The answer to Stop: the take it closed (else an uncollected one) and the input's format.
struct StopOutcome {
  std::optional<std::string> finished_take_path;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Whether a command still counts once the capture thread gets to it: the capture thread claims it
// before acting on it and a caller that stops waiting withdraws it, and only the first of the two
// succeeds. So a command is either carried out and its answer awaited, or never carried out. An
// empty one (made without make) is always claimed.
class CommandClaim {
 public:
  static CommandClaim make();
  bool claim();
  bool withdraw();

 private:
  std::shared_ptr<std::atomic<int>> state_;
};

struct StopCommand {
  ReplySender<Result<StopOutcome>> reply;
};
struct BeginTake {
  ReplySender<Status> reply;
  std::optional<Sender<LiveWindow>> live;
  CommandClaim claim = {};
};
struct PauseTake {
  ReplySender<Status> reply;
  CommandClaim claim = {};
};
struct ResumeTake {
  ReplySender<Status> reply;
  CommandClaim claim = {};
};
struct EndTake {
  ReplySender<Result<std::string>> reply;
};

using AudioCommand = std::variant<StopCommand, BeginTake, PauseTake, ResumeTake, EndTake>;

// Frames per "rec-chunk" event.
inline constexpr std::size_t rec_chunk_frames = 4096;

// Most samples one take may receive: seconds x rate x channels, at most 1073741812 (4 GiB of data).
std::uint64_t take_sample_limit(std::uint64_t max_take_secs, std::uint32_t sample_rate,
                                std::uint16_t channels);

// {"channels":2,"sampleRate":48000,"samples":[...]}, the samples widened to doubles; a sample that
// is not finite is null.
std::string rec_chunk_json(std::span<const float> samples, std::uint32_t channels, std::uint32_t sample_rate);

// Whether a device id names a network stream: trimmed, it begins with http, https, rtsp, rtmp, rtp,
// udp, mms or srt and "://", in any letter case. " RTSP://cam/1" and "srt://" do, "pulse:mic" not.
bool is_stream_input(std::string_view device_id);

// Body of the thread "audio-record". Opens the input named by `device_id` (a network stream, played
// at 48000 Hz stereo; else a device id or name; absent or blank: the default input device), answers
// `start_reply` with success or the failure's text, then serves `commands` until Stop or until
// every command sender is gone.
void capture_thread(Receiver<AudioCommand> commands, ReplySender<Status> start_reply,
                    const std::optional<std::string>& device_id, std::optional<EventEmitter> emitter,
                    std::uint64_t max_take_secs);

}  // namespace lexaro::audio
