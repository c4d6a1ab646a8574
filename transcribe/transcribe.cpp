/*
 * Turns an entry's media into text segments with speaker labels and stores the outcome in the
 * library. A job registers itself under its file id, decodes the audio, runs the recogniser on the
 * transcription thread and labels the speakers, and finally hands a finished, failed or cancelled
 * outcome to the library. Progress and segments travel as events through a wrapper that also notes
 * them with the running job. One cancel flag, shared with the job registry, is passed to decoding
 * and recognition and decides at the end whether a failure counts as a cancel.
 */
#include "transcribe/transcribe.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "audio/decode.h"
#include "common/json.h"
#include "common/text.h"
#include "transcribe/diarize.h"

namespace lexaro::transcribe {

namespace {

constexpr double sample_rate = 16000.0;

// stat follows links, so a link to a file passes, while a folder or a missing path does not.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Events are best effort: without an app nothing is sent, and an exception from a listener is
// swallowed here, so it can neither end the job nor escape through the recogniser's callbacks.
template <class Payload>
void emit_to(const EventContext& pair, std::string_view event, const Payload& payload) noexcept {
  if (!pair.app) return;
  try {
    pair.app->emit(event, payload);
  } catch (...) {
  }
}

// whisper.cpp ends a segment without a closing timestamp at its 30 s window's end, past the audio.
void clamp_to_audio(std::vector<Segment>& segments, double audio_s) {
  // With 12.4 s of audio, a segment from 10 to 30 becomes 10 to 12.4. One that lies wholly past
  // the end shrinks to zero length but stays in the list.
  for (Segment& s : segments) {
    s.start = std::min(s.start, audio_s);
    s.end = std::min(s.end, audio_s);
  }
}

// Passes the job's events on and notes its progress and segments in the library, for a page loaded
// mid-job.
class NotingHandle final : public ApplicationHandle {
 public:
  // The library is held by reference and must outlive each handle; next may be null, and then
  // events are only noted.
  NotingHandle(Library& library, std::shared_ptr<ApplicationHandle> next)
      : library_(library), next_(std::move(next)) {}
  void emit(std::string_view event, const TranscribeProgress& payload) override {
    // Noted before it is passed on, so the library has the progress even if the next handle
    // throws.
    library_.jobs().note_progress(payload.file_id, payload.percent, payload.stage);
    if (next_) next_->emit(event, payload);
  }
  void emit(std::string_view event, const TranscribeSegment& payload) override {
    library_.jobs().note_segment(payload.file_id,
                                 {payload.start_s, payload.end_s, payload.text, payload.speaker});
    if (next_) next_->emit(event, payload);
  }

 private:
  Library& library_;
  std::shared_ptr<ApplicationHandle> next_;
};

}  // namespace

std::string transcribe_progress_json(const TranscribeProgress& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("fileId").string(payload.file_id);
  w.key("percent").int64(payload.percent);
  w.key("stage").opt_string(payload.stage);
  w.end_object();
  return out;
}

std::string transcribe_segment_json(const TranscribeSegment& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("fileId").string(payload.file_id);
  w.key("startS").f64(payload.start_s);
  w.key("endS").f64(payload.end_s);
  w.key("text").string(payload.text);
  w.key("speaker").opt_string(payload.speaker);
  w.end_object();
  return out;
}

void emit_progress(const EventContext& pair, std::int32_t percent, std::optional<std::string> stage) {
  emit_to(pair, "transcribe-progress", TranscribeProgress{pair.file_id, percent, std::move(stage)});
}

void ProgressReporter::emit(std::int32_t percent, std::optional<std::string> stage) {
  std::lock_guard lock(mu_);
  emit_progress(pair_, percent, std::move(stage));
}

void on_transcribe_progress(ProgressReporter& reporter, int p) {
  // Maps the recogniser's 0 to 100 onto 10 to 95, between the loading stage at 10 and diarizing at
  // 96. Multiplying first matters in integer arithmetic: 50 gives 4250 / 100 = 42, plus 10 is 52,
  // whereas 50 / 100 would already be 0.
  const std::int32_t percent = static_cast<std::int32_t>(p) * 85 / 100 + 10;
  reporter.emit(percent, "transcribing");
}

void on_transcribe_segment(const EventContext& pair, std::string_view text, std::int64_t t0, std::int64_t t1,
                           double audio_s) {
  // Times arrive in hundredths of a second, so 250 becomes 2.5 s. The cap keeps live segments
  // within the audio, as clamp_to_audio does for the final ones.
  const double start = std::min(static_cast<double>(t0) / 100.0, audio_s);
  const double end = std::min(static_cast<double>(t1) / 100.0, audio_s);
  emit_to(pair, "transcribe-segment",
          TranscribeSegment{pair.file_id, start, end, std::string(trim(text)), {}});
}

Result<std::vector<Segment>> transcribe_and_diarize(const std::string& model_path,
                                                    std::span<const float> samples,
                                                    const std::optional<std::string>& language,
                                                    const std::optional<std::string>& initial_prompt,
                                                    const Cancel& cancel, EventContext progress,
                                                    EventContext segments) {
  ProgressReporter reporter(std::move(progress));
  const double audio_s = static_cast<double>(samples.size()) / sample_rate;
  // Each segment's speaker features are measured while the recogniser goes on with the next ones.
  SpeakerAnalysis speakers(samples);
  // The callbacks use the reporter, the speaker analysis and the samples by reference, so this
  // call must not return before the recognition has ended.
  auto ran = run_on_transcription_thread([&]() {
    return whisper_transcribe(
        model_path, samples, language, initial_prompt, [&](int p) { on_transcribe_progress(reporter, p); },
        [&](std::string_view text, std::int64_t t0, std::int64_t t1) {
          on_transcribe_segment(segments, text, t0, t1, audio_s);
          // Uses the same seconds and cap as the event above, so the features are measured over
          // the span that the page was shown.
          speakers.add({std::min(static_cast<double>(t0) / 100.0, audio_s),
                        std::min(static_cast<double>(t1) / 100.0, audio_s)});
        },
        cancel);
  });
  if (!ran) return std::move(ran).take_error();
  // A run can return normally although the flag was set meanwhile; its segments are then dropped
  // and no speakers are labelled.
  if (is_triggered(cancel)) return TranscribeError::cancelled();

  std::vector<Segment> result = std::move(ran).value();
  clamp_to_audio(result, audio_s);
  reporter.emit(96, "diarizing");
  diarize(speakers, result);
  reporter.emit(100, "done");
  return result;
}

// Stores a failure for a job that never got to run and returns the revision of that change. The
// answer is 0 when a job already holds the entry, which is then left untouched, or when storing
// fails.
std::uint64_t fail_unstarted_job(Library& library, const std::string& file_id, const std::string& error) {
  // Held as a job while it is stored, so that a run starting meanwhile is not overwritten.
  const Cancel cancel = make_cancel();
  if (!library.jobs().start(file_id, cancel)) return 0;
  Library::JobOutcome outcome;
  outcome.kind = Library::JobOutcome::Kind::failed;
  outcome.error = error;
  std::uint64_t revision = 0;
  const Result<FileEntry> stored = library.finish_job(file_id, std::move(outcome), &revision);
  library.jobs().end(file_id, cancel);
  return stored ? revision : 0;
}

Result<FileEntry> run_transcription_job(Library& library, const std::string& file_id,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& initial_prompt,
                                        const std::string& model_path, EventContext progress,
                                        EventContext segments, std::uint64_t* revision) {
  // Tested before anything is registered or decoded, so a missing model costs no work. The failure
  // is still stored with the entry, not just returned.
  if (!is_regular_file(model_path)) {
    std::string missing = "Whisper model not found: " + lossy_utf8(model_path);
    const std::uint64_t stored = fail_unstarted_job(library, file_id, missing);
    if (revision) *revision = stored;
    return fail(std::move(missing));
  }

  const std::optional<Library::MediaPaths> source = library.media_paths(file_id);
  if (!source) return fail("unknown file id: " + file_id);

  // One job per entry: a second one would share the entry and could drop the first one's flag.
  const Cancel cancel = make_cancel();
  if (!library.jobs().start(file_id, cancel))
    return fail("a transcription of " + file_id + " is already running");

  // Wrapped only once the job is registered, so a refused second run cannot note anything over the
  // first one's progress. Both contexts need it, since progress and segments are sent separately.
  progress.app = std::make_shared<NotingHandle>(library, std::move(progress.app));
  segments.app = std::make_shared<NotingHandle>(library, std::move(segments.app));
  // Keeps what set_status reports from before the change; finish_job receives it if the run fails
  // or is cancelled.
  const std::optional<Library::Prior> prior = library.set_status(file_id, FileStatus::transcribing);
  emit_progress(progress, 2, "extracting");

  // The playback file is preferred, but it may have gone since it was recorded in the entry, and
  // then the original media is read.
  const std::string& media =
      source->playback_path && exists(*source->playback_path) ? *source->playback_path : source->path;

  std::optional<std::string> failure;
  std::vector<Segment> result;
  {
    auto decoded = audio::decode_for_transcription(media, cancel);
    if (!decoded) {
      failure = decoded.error().message();
    } else if (cancel->triggered()) {
      // Stops here so that a cancel during decoding does not first load the model.
      failure = "transcription cancelled";
    } else {
      // The samples stay only for the recognition and the speaker labels.
      const std::vector<float> samples = std::move(decoded).value();
      emit_progress(progress, 10, "loading_model");
      auto ran = transcribe_and_diarize(model_path, samples, language, initial_prompt, cancel,
                                        std::move(progress), std::move(segments));
      if (ran)
        result = std::move(ran).value();
      else
        failure = ran.error();
    }
  }

  library.jobs().end(file_id, cancel);
  // Cancelled is decided by our own flag: every cancelled decode or run has seen it set, while an
  // unrelated failure text may name "cancelled" (a path, a language code) and stays an error.
  const bool cancelled = failure && cancel->triggered();

  Library::JobOutcome outcome;
  if (!failure) {
    // On success the outcome's kind keeps its default; only the other branch sets one.
    outcome.segments.reserve(result.size());
    for (const Segment& s : result) outcome.segments.push_back(to_segment_dto(s));
  } else {
    outcome.kind = cancelled ? Library::JobOutcome::Kind::cancelled : Library::JobOutcome::Kind::failed;
    outcome.error = *failure;
    if (prior) outcome.prior = *prior;
  }
  Result<FileEntry> stored = library.finish_job(file_id, std::move(outcome), revision);
  // An error in storing comes first: the caller then gets that error in place of the cancel or the
  // run's own failure.
  if (!stored) return stored;
  if (cancelled) return TranscribeError::cancelled();
  if (failure) return fail(*failure);
  return stored;
}

// Adds speakers to a take's live segments by decoding its file again. Segments come back unchanged
// if there are none, if even one already has a speaker, or if the file is missing or cannot be
// decoded, so the text is kept in any case.
std::vector<SegmentDto> label_take_speakers(std::string_view path, std::vector<SegmentDto> segments) {
  const bool labelled =
      std::any_of(segments.begin(), segments.end(), [](const SegmentDto& s) { return s.speaker; });
  if (!segments.empty() && !labelled && is_regular_file(std::string(path))) {
    auto samples = audio::decode_for_transcription_no_cancel(std::string(path));
    if (samples) diarize(samples.value(), segments);
  }
  return segments;
}

}  // namespace lexaro::transcribe
