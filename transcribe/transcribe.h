#pragma once
// The file transcription job: decode a library entry, recognise it, label speakers, store the result.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "transcribe/library.h"
#include "transcribe/whisper.h"

namespace lexaro::transcribe {

// Payload of "transcribe-progress"; JSON keys fileId, percent, stage (null when absent).
struct TranscribeProgress {
  std::string file_id;
  std::int32_t percent = 0;
  std::optional<std::string> stage;
};

// Payload of "transcribe-segment"; JSON keys fileId, startS, endS, text, speaker.
struct TranscribeSegment {
  std::string file_id;
  double start_s = 0;
  double end_s = 0;
  std::string text;
  std::optional<std::string> speaker;
};

// Compact JSON in field order: {"fileId":"f1","percent":2,"stage":"extracting"}.
std::string transcribe_progress_json(const TranscribeProgress& payload);
std::string transcribe_segment_json(const TranscribeSegment& payload);

// What the job uses of the desktop framework's application handle: a named event with a payload
// record, serialised and sent to every listener. May be called from several threads; an emit
// that throws is ignored.
class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;
  virtual void emit(std::string_view event, const TranscribeProgress& payload) = 0;
  virtual void emit(std::string_view event, const TranscribeSegment& payload) = 0;
};

// The application handle paired with the file id its events carry.
struct EventContext {
  std::shared_ptr<ApplicationHandle> app;
  std::string file_id;
};

// The progress pair behind its lock, so that events from the job's and the recogniser's threads
// never overlap.
class ProgressReporter {
 public:
  explicit ProgressReporter(EventContext pair) : pair_(std::move(pair)) {}
  void emit(std::int32_t percent, std::optional<std::string> stage);

 private:
  std::mutex mu_;
  EventContext pair_;
};

// Emits "transcribe-progress" with the pair's file id; a failed emit is ignored.
void emit_progress(const EventContext& pair, std::int32_t percent, std::optional<std::string> stage);

// whisper.cpp's progress p (0-100) as stage "transcribing" at p * 85 / 100 + 10: 0 -> 10, 50 -> 52.
void on_transcribe_progress(ProgressReporter& reporter, int p);

// One recognised segment as "transcribe-segment": t0 = 1234, t1 = 1500 -> 12.34, 15.0; text
// trimmed, no speaker. Both times are cut to `audio_s`, the length of the audio in seconds.
void on_transcribe_segment(const EventContext& pair, std::string_view text, std::int64_t t0, std::int64_t t1,
                           double audio_s = std::numeric_limits<double>::infinity());

// Recognises the samples on the transcription thread, then labels speakers ("diarizing" 96 and
// "done" 100 around it) unless the run was cancelled. Segment times end at the audio's end.
Result<std::vector<Segment>> transcribe_and_diarize(const std::string& model_path,
                                                    std::span<const float> samples,
                                                    const std::optional<std::string>& language,
                                                    const std::optional<std::string>& initial_prompt,
                                                    const Cancel& cancel, EventContext progress,
                                                    EventContext segments);

// The whole job for one entry, on the caller's thread: answers the updated entry, "transcription
// cancelled" or the failure text. Every end of a run is stored in the entry and its project file:
// "done", the status and error it had before for a cancelled run, else "error" with the text (a
// model file that is not there included). An entry that already has a running job is refused and
// left alone, as is an unknown id. `revision`, when given, receives the revision of the state the
// run stored; it stays 0 when the run stored nothing.
Result<FileEntry> run_transcription_job(Library& library, const std::string& file_id,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& initial_prompt,
                                        const std::string& model_path, EventContext progress,
                                        EventContext segments, std::uint64_t* revision = nullptr);

// A run that cannot start ("no Whisper model installed — …"): stored in the entry as status
// "error" with the text, unless the entry is gone or a job of it runs. Answers the revision of the
// stored state, 0 when nothing was stored.
std::uint64_t fail_unstarted_job(Library& library, const std::string& file_id, const std::string& error);

// A finished take's segments with speakers: when none has a speaker, they are labelled from the
// take's audio ("Speaker 1", ...); as given when one has, when there are none, or when the audio
// does not decode.
std::vector<SegmentDto> label_take_speakers(std::string_view path, std::vector<SegmentDto> segments);

}  // namespace lexaro::transcribe
