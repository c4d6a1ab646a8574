#include "transcribe/transcribe.h"

#include "common/json.h"
#include "core/models.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Result<transcribe::FileEntry> transcribe_library_file(const std::shared_ptr<Shell>& shell,
                                                      transcribe::Library& library, const std::string& id,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<std::string>& model_path,
                                                      const std::optional<std::string>& initial_prompt) {
  Result<std::string> model = core::choose_model_path(model_path);
  if (!model) return std::move(model).take_error();
  transcribe::EventContext progress{shell, id};
  transcribe::EventContext segments{shell, id};
  Result<transcribe::FileEntry> done = transcribe::run_transcription_job(
      library, id, language, initial_prompt, *model, std::move(progress), std::move(segments));
  if (done) {
    static_cast<void>(shell->assets().allow_file(done->path));
    if (done->playback_path) static_cast<void>(shell->assets().allow_file(*done->playback_path));
  }
  return done;
}

// Argument wrappers of the table.

Answer cmd_default_model_path(const DispatchContext&, Args&) {
  const std::optional<std::string> path = core::pick_default_model();
  return Answer::value(path ? string_json(*path) : "null");
}

Answer cmd_transcribe_file(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(id, a.text("id"));
  LEXARO_TAKE(language, a.opt_text("language"));
  LEXARO_TAKE(model_path, a.opt_text("modelPath"));
  LEXARO_TAKE(initial_prompt, a.opt_text("initialPrompt"));
  return entry_or_error(
      transcribe_library_file(ctx.shell, *library, id, language, model_path, initial_prompt));
}

Answer cmd_list_jobs(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const transcribe::JobRegistry::Progress& j : library->jobs().progress()) {
    w.begin_object();
    w.key("fileId").string(j.file_id);
    w.key("percent").int64(j.percent);
    w.key("stage").opt_string(j.stage);
    w.end_object();
  }
  w.end_array();
  return Answer::value(std::move(out));
}

}  // namespace lexaro::desktop
