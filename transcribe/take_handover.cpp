#include "transcribe/take_handover.h"

#include <utility>

#include "common/channel.h"
#include "common/log.h"
#include "common/text.h"

namespace lexaro::transcribe {

namespace {

constexpr const char* log_target = "lexaro_transcribe::take";

// The slot's transcriber, told to stop and left to end by itself.
void stop_slot_without_waiting(LiveTakeSlot& slot) {
  if (std::optional<LiveJob> old = slot.take()) stop_live_without_waiting(std::move(*old));
}

}  // namespace

Status begin_live_take(LiveTakeSlot& slot, audio::AppAudio& audio, EventEmitter emitter,
                       const std::optional<std::string>& model_path,
                       const std::optional<std::string>& language,
                       const std::optional<std::string>& initial_prompt,
                       std::chrono::milliseconds backlog_limit) {
  stop_slot_without_waiting(slot);
  if (!model_path || trim(*model_path).empty()) return audio.begin_take(std::nullopt);

  // Taken before the take begins: a stop of the recording from now on stops this transcriber too.
  const Cancel recording = slot.recording();
  auto [windows_tx, windows] = make_channel<audio::LiveWindow>();
  if (Status begun = audio.begin_take(std::move(windows_tx)); !begun) return begun;
  Result<LiveJob> job = spawn_live_transcriber(std::move(windows), *model_path, language, initial_prompt,
                                               std::move(emitter), recording, backlog_limit);
  if (!job) {
    // The take runs on without live segments: its windows are dropped once the receiver is gone.
    log::error(log_target, job.error());
    return {};
  }
  // Whatever another begin put in meanwhile is released as it is: it was stopped before.
  slot.put(std::move(*job));
  return {};
}

Result<EndTakeResult> end_take_and_finish(LiveTakeSlot& slot, audio::AppAudio& audio) {
  Result<std::string> path = audio.end_take();
  if (!path) return std::move(path).take_error();
  return EndTakeResult{std::move(*path), finish_live_take(slot)};
}

Result<StopRecordingResult> stop_recording_and_finish(LiveTakeSlot& slot, audio::AppAudio& audio) {
  Result<audio::StopOutcome> outcome = audio.stop();
  if (!outcome) return std::move(outcome).take_error();
  StopRecordingResult result{outcome->channels, outcome->sample_rate, std::move(outcome->finished_take_path),
                             std::nullopt};
  if (result.finished_take_path) result.live_segments = finish_live_take(slot);
  slot.end_recording();
  return result;
}

void finalize_take_on_exit(LiveTakeSlot& slot, audio::AppAudio& audio, Library& library) {
  // Told first, so that the stop below does not wait for the transcriber.
  slot.end_recording();
  Result<audio::StopOutcome> outcome = audio.stop(exit_stop_limit);
  if (!outcome || !outcome->finished_take_path) return;
  const std::string& path = *outcome->finished_take_path;
  log::info(log_target, "shutdown: finalized the open take " + lossy_utf8(path));
  try {
    static_cast<void>(library.import_paths({path}));
  } catch (...) {
    // The program ends in any case; the take file stays in the recordings folder.
  }
}

}  // namespace lexaro::transcribe
