/*
 * Runs transcriptions of library entries for the pages, either at once or through the queue, and
 * lists the jobs under way. A run picks a model, passes progress and segment events to the shell,
 * grants access to the finished entry's files and announces the end if the library stored
 * something. The revision number links these steps: zero means that nothing was stored.
 */
#include "transcribe/transcribe.h"

#include "common/json.h"
#include "core/models.h"
#include "desktop/commands.h"
#include "desktop/library_feed.h"
#include "desktop/transcribe_queue.h"

namespace lexaro::desktop {

namespace {

// lexaro-server: tells every page that the entry is being transcribed once the job's first
// progress comes (its status is set by then), and passes the events on.
class StartTeller final : public transcribe::ApplicationHandle {
 public:
  StartTeller(std::shared_ptr<Shell> shell, transcribe::Library& library)
      : shell_(std::move(shell)), library_(library) {}
  void emit(std::string_view event, const transcribe::TranscribeProgress& payload) override {
    // The exchange lets only the first progress event announce the entry, even if events come from
    // several threads; the announcement goes out before that event itself.
    if (!told_.exchange(true)) announce_entry(*shell_, library_, payload.file_id);
    shell_->emit(event, payload);
  }
  void emit(std::string_view event, const transcribe::TranscribeSegment& payload) override {
    shell_->emit(event, payload);
  }

 private:
  std::shared_ptr<Shell> shell_;
  // Held by reference, so the library must outlive this handle.
  transcribe::Library& library_;
  std::atomic<bool> told_{false};
};

void write_segment(json::Writer& w, const transcribe::SegmentDto& s) {
  w.begin_object();
  w.key("startS").f64(s.start_s);
  w.key("endS").f64(s.end_s);
  w.key("text").string(s.text);
  w.key("speaker").opt_string(s.speaker);
  w.end_object();
}

}  // namespace

// Returns when the run has ended, with the entry or the error. If `revision` is not null it
// receives the stored revision, also on failure, and zero when nothing was stored.
Result<transcribe::FileEntry> transcribe_library_file(const std::shared_ptr<Shell>& shell,
                                                      transcribe::Library& library, const std::string& id,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<std::string>& model_path,
                                                      const std::optional<std::string>& initial_prompt,
                                                      std::uint64_t* revision) {
  std::uint64_t stored = 0;
  // Wrapped in a lambda so that a missing model and a finished job both continue with the
  // announcement and the revision below.
  Result<transcribe::FileEntry> done = [&]() -> Result<transcribe::FileEntry> {
    Result<std::string> model = core::choose_model_path(model_path);
    if (!model) {
      // The row says why, also after a reload.
      stored = transcribe::fail_unstarted_job(library, id, model.error());
      return std::move(model).take_error();
    }
    // Two contexts, because only the progress one may get the StartTeller; segment events keep
    // going straight to the shell.
    transcribe::EventContext progress{shell, id};
    transcribe::EventContext segments{shell, id};
    // Without a library feed the progress context keeps the plain shell and no start is announced.
    if (shell->library_feed() != nullptr) progress.app = std::make_shared<StartTeller>(shell, library);
    return transcribe::run_transcription_job(library, id, language, initial_prompt, *model,
                                             std::move(progress), std::move(segments), &stored);
  }();
  if (done) {
    // The page can load the media only from granted paths, so both are granted before the end is
    // announced.
    static_cast<void>(shell->assets().allow_file(done->path));
    if (done->playback_path) static_cast<void>(shell->assets().allow_file(*done->playback_path));
  }
  // Done, failed or cancelled: the entry's new state goes to every page, once; a run that was
  // refused (another one runs, the entry is gone) stored nothing and tells nothing.
  if (stored != 0) announce_run_end(*shell, library, id);
  if (revision) *revision = stored;
  return done;
}

// Argument wrappers of the table.

Answer cmd_default_model_path(const DispatchContext&, Args&) {
  // Having no default model is not an error here: the answer is null.
  const std::optional<std::string> path = core::pick_default_model();
  return Answer::value(path ? string_json(*path) : "null");
}

Answer cmd_transcribe_file(const DispatchContext& ctx, Args& a) {
  std::uint64_t revision = 0;
  Result<transcribe::FileEntry> done =
      transcribe_library_file(ctx.shell, *a.library(), a.text("id"), a.opt_text("language"),
                              a.opt_text("modelPath"), a.opt_text("initialPrompt"), &revision);
  return entry_or_error(done, revision);
}

// Answers whether the ids were queued, not the transcribed entries; one language, model and prompt
// goes with all the ids.
Answer cmd_queue_transcriptions(const DispatchContext&, Args& a) {
  return null_or_error(a.queue().add(
      a.texts("ids"), {a.opt_text("language"), a.opt_text("modelPath"), a.opt_text("initialPrompt")}));
}

// Running jobs come first, with the segments they have so far, then the waiting ones. With f1 at
// 40 percent and f2 waiting, the array holds f1 with its stage and segments, then f2 with percent
// 0, a null stage and "queued" true.
Answer cmd_list_jobs(const DispatchContext& ctx, Args& a) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const transcribe::JobRegistry::Progress& j : a.library()->jobs().progress()) {
    w.begin_object();
    w.key("fileId").string(j.file_id);
    w.key("percent").int64(j.percent);
    w.key("stage").opt_string(j.stage);
    w.key("segments").begin_array();
    for (const transcribe::SegmentDto& s : j.segments) write_segment(w, s);
    w.end_array();
    w.end_object();
  }
  // lexaro-server: the entries waiting in the pages' queue follow, in their order.
  if (TranscribeQueue* queue = ctx.shell->transcribe_queue()) {
    for (const std::string& id : queue->waiting()) {
      w.begin_object();
      w.key("fileId").string(id);
      w.key("percent").int64(0);
      w.key("stage").null();
      // Only waiting entries carry this key, and they have no "segments"; a reader must allow for
      // either being absent.
      w.key("queued").boolean(true);
      w.end_object();
    }
  }
  w.end_array();
  return Answer::value(std::move(out));
}

}  // namespace lexaro::desktop
