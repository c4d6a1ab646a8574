#include "core/models.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"
#include "core/folders.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

namespace fs = std::filesystem;

std::vector<ModelFile> list_model_files(std::span<const fs::path> dirs) {
  std::vector<ModelFile> out;
  std::set<std::string, std::less<>> seen;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string raw_name = it->path().filename().native();
      if (file_extension(raw_name) != "bin") continue;
      std::string name = lossy_utf8(raw_name);
      if (seen.contains(name)) continue;
      // The listing's own size: a folder counts with what stat reports for it.
      struct stat st;
      const std::uint64_t size =
          ::stat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      seen.insert(name);
      out.push_back(ModelFile{std::move(name), path_text(it->path()), size});
    }
  }
  std::sort(out.begin(), out.end(), [](const ModelFile& a, const ModelFile& b) { return a.name < b.name; });
  return out;
}

std::vector<ModelFile> list_model_files() {
  const std::vector<fs::path> dirs = core::model_dirs();
  return list_model_files(dirs);
}

std::string models_dir_string() { return path_text(core::config_folders().models); }

Result<std::string> download_model_with_progress(const std::shared_ptr<Shell>& shell, std::string_view id) {
  const EventEmitter emitter = make_event_emitter(shell);
  // A second call for an id whose download still runs is refused by the downloader, so two
  // downloads never share one ".part" file.
  return core::download_model_file(&emitter, id, core::config_folders().models);
}

// Argument wrappers of the table.

Answer cmd_models_dir_path(const DispatchContext&, Args&) {
  return Answer::value(string_json(models_dir_string()));
}

Answer cmd_list_available_models(const DispatchContext&, Args&) {
  return Answer::value(list_json(list_model_files(), serialize_model_file));
}

Answer cmd_list_models_catalog(const DispatchContext&, Args&) {
  const auto dirs = core::model_dirs();
  return Answer::value(list_json(core::model_catalog_status(dirs), core::write_model_catalog_entry));
}

Answer cmd_delete_model(const DispatchContext&, Args& a) {
  LEXARO_TAKE(id, a.text("id"));
  const auto dirs = core::model_dirs();
  return null_or_error(core::delete_model_file(id, dirs));
}

Answer cmd_cancel_model_download(const DispatchContext&, Args& a) {
  LEXARO_TAKE(id, a.text("id"));
  return Answer::value(core::cancel_download(id) ? "true" : "false");
}

Answer cmd_download_model(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(id, a.text("id"));
  Result<std::string> path = download_model_with_progress(ctx.shell, id);
  return path ? Answer::value(string_json(*path)) : Answer::failure(path.error());
}

}  // namespace lexaro::desktop
