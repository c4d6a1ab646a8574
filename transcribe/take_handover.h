#pragma once
// A recording take and its live transcriber: begin and end a take, stop the recording, and save an
// open take into the library when the program ends.
//
//   LiveTakeSlot slot;
//   begin_live_take(slot, audio, emitter, model_path, std::nullopt, std::nullopt);
//   Result<EndTakeResult> end = end_take_and_finish(slot, audio);   // the WAV and live segments
//   library.add_recorded_take(end->path, label_take_speakers(end->path, *end->live_segments));
//   finalize_take_on_exit(slot, audio, library);                   // at exit: nothing is lost

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "common/event_emitter.h"
#include "common/result.h"
#include "transcribe/library.h"
#include "transcribe/live.h"

namespace lexaro::transcribe {

// The end of a take: its WAV file and the live segments (none when no live transcriber ran or it
// did not finish in time; empty when it ran and found nothing).
struct EndTakeResult {
  std::string path;
  std::optional<std::vector<SegmentDto>> live_segments;
};

// The end of a recording: the input's format, the take the stop closed (or one that had ended on
// its own) and that take's live segments.
struct StopRecordingResult {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> finished_take_path;
  std::optional<std::vector<SegmentDto>> live_segments;
};

// How long the exit waits for the capture thread to close the recording.
inline constexpr std::chrono::milliseconds exit_stop_limit{2000};

// Stops the slot's old live transcriber without waiting, then begins a take; with a model path that
// is not blank the take feeds a new live transcriber (model path untrimmed) whose segments go out
// through `emitter`, and which gives the live text up once more than `backlog_limit` of audio waits
// for it. Answers the recorder's refusal ("Not recording", "Take already in progress").
Status begin_live_take(LiveTakeSlot& slot, audio::AppAudio& audio, EventEmitter emitter,
                       const std::optional<std::string>& model_path,
                       const std::optional<std::string>& language,
                       const std::optional<std::string>& initial_prompt,
                       std::chrono::milliseconds backlog_limit = live_backlog_limit);

// Ends the take and waits up to 30 s for its live segments; a refusal leaves the slot alone.
Result<EndTakeResult> end_take_and_finish(LiveTakeSlot& slot, audio::AppAudio& audio);

// Stops the recording; with a finished take waits for its live segments, else stops the live
// transcriber without waiting. A refusal leaves the slot alone.
Result<StopRecordingResult> stop_recording_and_finish(LiveTakeSlot& slot, audio::AppAudio& audio);

// At exit: stops the live transcriber without waiting, stops the recording (giving up after
// exit_stop_limit) and imports the take it finished as a queued entry. Every failure is ignored.
void finalize_take_on_exit(LiveTakeSlot& slot, audio::AppAudio& audio, Library& library);

}  // namespace lexaro::transcribe
