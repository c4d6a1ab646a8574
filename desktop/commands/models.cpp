#include "core/models.h"

#include "core/config.h"
#include "core/folders.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Result<std::string> download_model_with_progress(const std::shared_ptr<Shell>& shell, std::string_view id) {
  const EventEmitter emitter = make_event_emitter(shell);
  // A second call for an id whose download still runs is refused by the downloader, so two
  // downloads never share one ".part" file.
  return core::download_model_file(&emitter, id, core::config_folders().models);
}

// Argument wrappers of the table.

Answer cmd_models_dir_path(const DispatchContext&, Args&) {
  return Answer::value(string_json(core::models_dir_string()));
}

Answer cmd_list_available_models(const DispatchContext&, Args&) {
  return Answer::value(list_json(core::list_model_files(), serialize_model_file));
}

Answer cmd_list_models_catalog(const DispatchContext&, Args&) {
  const auto dirs = core::model_dirs();
  return Answer::value(list_json(core::model_catalog_status(dirs), core::serialize_model_catalog_entry));
}

Answer cmd_delete_model(const DispatchContext&, Args& a) {
  const auto dirs = core::model_dirs();
  return null_or_error(core::delete_model_file(a.text("id"), dirs));
}

Answer cmd_cancel_model_download(const DispatchContext&, Args& a) {
  return Answer::value(core::cancel_download(a.text("id")) ? "true" : "false");
}

Answer cmd_download_model(const DispatchContext& ctx, Args& a) {
  Result<std::string> path = download_model_with_progress(ctx.shell, a.text("id"));
  return path ? Answer::value(string_json(*path)) : Answer::failure(path.error());
}

}  // namespace lexaro::desktop
