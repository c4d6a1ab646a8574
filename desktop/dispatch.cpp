#include "desktop/dispatch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "audio/recordings.h"
#include "common/thread_name.h"
#include "core/models.h"
#include "desktop/commands.h"
#include "desktop/records.h"

namespace lexaro::desktop {

using transcribe::FileEntry;
using transcribe::Library;

TaskPool::TaskPool(std::size_t workers) {
  const std::size_t n = std::max<std::size_t>(workers, 4);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      set_current_thread_name("command-worker");
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
          if (queue_.empty()) return;
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

namespace {

// Takes a command's JSON arguments by key, with the framework's failure texts.
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  std::string_view command() const { return call_.name; }

  Result<std::string> text(std::string_view key) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return wrap(key, json::read_string(**v));
  }

  Result<std::optional<std::string>> opt_text(std::string_view key) {
    auto v = lookup(key, false);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr) return std::optional<std::string>();
    return wrap(key, json::read_opt_string(**v));
  }

  Result<std::vector<std::string>> texts(std::string_view key) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return wrap(key, json::read_seq<std::string>(**v, json::read_string));
  }

  Result<std::vector<transcribe::SegmentDto>> segments(std::string_view key) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return wrap(key, transcribe::deserialize_segments(**v));
  }

  Result<json::Value> any(std::string_view key) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return json::Value(**v);
  }

  Result<std::size_t> index(std::string_view key) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return wrap(key, read_usize(**v));
  }

  Result<std::optional<std::size_t>> opt_count(std::string_view key) {
    auto v = lookup(key, false);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::size_t>();
    auto n = read_usize(**v);
    if (!n) return invalid(key, n.error());
    return std::optional<std::size_t>(*n);
  }

  Result<std::optional<bool>> opt_flag(std::string_view key) {
    auto v = lookup(key, false);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_boolean()) return invalid(key, json::invalid_type(**v, "a boolean"));
    return std::optional<bool>((*v)->get<bool>());
  }

 private:
  static Result<std::size_t> read_usize(const json::Value& v) {
    if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < 0) return fail(json::invalid_value(v, "usize"));
      return static_cast<std::size_t>(n);
    }
    return fail(json::invalid_type(v, "usize"));
  }

  Err invalid(std::string_view key, const std::string& cause) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + cause);
  }

  template <class T>
  Result<T> wrap(std::string_view key, Result<T> r) const {
    if (!r) return invalid(key, r.error());
    return r;
  }

  // The value under `key`, or null when an optional key is absent.
  Result<const json::Value*> lookup(std::string_view key, bool required) const {
    if (call_.bytes_body)
      return invalid(key, "command " + call_.name + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload");
    const json::Value& args = call_.args;
    if (args.is_object()) {
      const auto it = args.find(std::string(key));
      if (it != args.end()) return &*it;
    }
    if (required) return invalid(key, "command " + call_.name + " missing required key " + std::string(key));
    return static_cast<const json::Value*>(nullptr);
  }

  const Call& call_;
};

Answer value(std::string json_text) { return Answer::value(std::move(json_text)); }

Answer error(std::string text) { return Answer::failure(std::move(text)); }

std::string string_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

Answer null_or_error(const Status& s) { return s ? value("null") : error(s.error()); }

Answer entry_or_error(const Result<FileEntry>& r) {
  return r ? value(transcribe::file_entry_json(*r)) : error(r.error());
}

template <class T, class F>
std::string list_json(const std::vector<T>& items, F&& write_item) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const T& item : items) write_item(w, item);
  w.end_array();
  return out;
}

std::string entries_json(const std::vector<FileEntry>& entries) {
  return list_json(entries, transcribe::serialize_file_entry);
}

Result<std::shared_ptr<Library>> library_state(const DispatchContext& ctx, std::string_view command) {
  if (ctx.state == nullptr || !ctx.state->library)
    return fail("state not managed for field `state` on command `" + std::string(command) +
                "`. You must call `.manage()` before using this command");
  return ctx.state->library;
}

// Binds `var` to the value of a Result, or answers its error text.
#define TAKE(var, expr)                                \
  auto var##_taken = (expr);                           \
  if (!var##_taken) return error(var##_taken.error()); \
  auto var = std::move(var##_taken).value()

Answer cmd_open_url(const DispatchContext&, Args& a) {
  TAKE(url, a.text("url"));
  return null_or_error(open_url(url));
}

Answer cmd_app_version(const DispatchContext&, Args&) { return value(string_json(app_version_text)); }

Answer cmd_show_main_window(const DispatchContext& ctx, Args&) {
  return null_or_error(show_main_window(*ctx.shell));
}

Answer cmd_load_settings(const DispatchContext&, Args&) { return value(json::dump(load_settings())); }

Answer cmd_save_settings(const DispatchContext&, Args& a) {
  TAKE(settings, a.any("settings"));
  return null_or_error(save_settings(settings));
}

Answer cmd_export_transcript(const DispatchContext& ctx, Args& a) {
  TAKE(path, a.text("path"));
  TAKE(content, a.text("content"));
  return null_or_error(export_transcript(*ctx.shell, path, content));
}

Answer cmd_default_model_path(const DispatchContext&, Args&) {
  const std::optional<std::string> path = pick_default_model();
  return value(path ? string_json(*path) : "null");
}

Answer cmd_models_dir_path(const DispatchContext&, Args&) { return value(string_json(models_dir_string())); }

Answer cmd_list_available_models(const DispatchContext&, Args&) {
  return value(list_json(list_model_files(), serialize_model_file));
}

Answer cmd_list_models_catalog(const DispatchContext&, Args&) {
  const auto dirs = core::model_dirs();
  return value(list_json(core::model_catalog_status(dirs), core::write_model_catalog_entry));
}

Answer cmd_delete_model(const DispatchContext&, Args& a) {
  TAKE(id, a.text("id"));
  const auto dirs = core::model_dirs();
  return null_or_error(core::delete_model_file(id, dirs));
}

Answer cmd_cancel_model_download(const DispatchContext&, Args& a) {
  TAKE(id, a.text("id"));
  return value(core::cancel_download(id) ? "true" : "false");
}

Answer cmd_download_model(const DispatchContext& ctx, Args& a) {
  TAKE(id, a.text("id"));
  Result<std::string> path = download_model_with_progress(ctx.shell, id);
  return path ? value(string_json(*path)) : error(path.error());
}

Answer cmd_list_saved_recordings(const DispatchContext&, Args&) {
  return value(
      list_json(audio::list_recordings(), [](json::Writer& w, const std::string& s) { w.string(s); }));
}

Answer cmd_import_recorded_take(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(path, a.text("path"));
  TAKE(segments, a.segments("segments"));
  return value(
      transcribe::file_entry_json(import_recorded_take(*ctx.shell, *library, path, std::move(segments))));
}

Answer cmd_list_files(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  return value(entries_json(list_files(ctx.shell, library)));
}

Answer cmd_import_files(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(paths, a.texts("paths"));
  return value(entries_json(import_files(ctx.shell, library, paths)));
}

Answer cmd_delete_file(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(id, a.text("id"));
  return null_or_error(delete_file(*library, id));
}

Answer cmd_rename_file(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(id, a.text("id"));
  TAKE(new_name, a.text("newName"));
  return entry_or_error(rename_file(*ctx.shell, *library, id, new_name));
}

Answer cmd_set_file_summary(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(file_id, a.text("fileId"));
  TAKE(summary, a.text("summary"));
  return entry_or_error(set_file_summary(*library, file_id, summary));
}

Answer cmd_set_segment_speaker(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(file_id, a.text("fileId"));
  TAKE(index, a.index("segmentIndex"));
  TAKE(speaker, a.opt_text("speaker"));
  TAKE(rename_all, a.opt_flag("renameAll"));
  return entry_or_error(set_segment_speaker(*library, file_id, index, speaker, rename_all.value_or(false)));
}

Answer cmd_update_segment_text(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(file_id, a.text("fileId"));
  TAKE(index, a.index("segmentIndex"));
  TAKE(text, a.text("text"));
  return entry_or_error(update_segment_text(*library, file_id, index, std::move(text)));
}

Answer cmd_transcribe_file(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(id, a.text("id"));
  TAKE(language, a.opt_text("language"));
  TAKE(model_path, a.opt_text("modelPath"));
  TAKE(initial_prompt, a.opt_text("initialPrompt"));
  return entry_or_error(
      transcribe_library_file(ctx.shell, *library, id, language, model_path, initial_prompt));
}

Answer cmd_cancel_job(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(file_id, a.text("fileId"));
  return value(cancel_job(*library, file_id) ? "true" : "false");
}

Answer cmd_get_waveform_peaks(const DispatchContext& ctx, Args& a) {
  TAKE(library, library_state(ctx, a.command()));
  TAKE(file_id, a.text("fileId"));
  TAKE(buckets, a.opt_count("numBuckets"));
  Result<std::vector<float>> peaks = get_waveform_peaks(*library, file_id, buckets);
  return peaks ? value(f32_list_json(*peaks)) : error(peaks.error());
}

#undef TAKE

using Handler = Answer (*)(const DispatchContext&, Args&);

struct Command {
  std::string_view name;
  bool window;
  Handler run;
};

constexpr Command commands[] = {
    {"open_url", true, cmd_open_url},
    {"app_version", true, cmd_app_version},
    {"show_main_window", true, cmd_show_main_window},
    {"load_settings", true, cmd_load_settings},
    {"save_settings", true, cmd_save_settings},
    {"default_model_path", true, cmd_default_model_path},
    {"models_dir_path", true, cmd_models_dir_path},
    {"list_available_models", true, cmd_list_available_models},
    {"list_models_catalog", true, cmd_list_models_catalog},
    {"delete_model", true, cmd_delete_model},
    {"cancel_model_download", true, cmd_cancel_model_download},
    {"download_model", false, cmd_download_model},
    {"list_saved_recordings", true, cmd_list_saved_recordings},
    {"import_recorded_take", false, cmd_import_recorded_take},
    {"list_files", false, cmd_list_files},
    {"import_files", false, cmd_import_files},
    {"delete_file", true, cmd_delete_file},
    {"rename_file", true, cmd_rename_file},
    {"set_file_summary", true, cmd_set_file_summary},
    {"set_segment_speaker", true, cmd_set_segment_speaker},
    {"update_segment_text", true, cmd_update_segment_text},
    {"transcribe_file", false, cmd_transcribe_file},
    {"cancel_job", true, cmd_cancel_job},
    {"get_waveform_peaks", false, cmd_get_waveform_peaks},
    {"export_transcript", true, cmd_export_transcript},
};

// Exact, case-sensitive match; the length test rules out almost every row before a comparison.
const Command* find_command(std::string_view name) {
  for (const Command& c : commands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

Answer run_command(const DispatchContext& ctx, const Command& command, const Call& call) {
  Args args(call);
  try {
    return command.run(ctx, args);
  } catch (const std::exception& e) {
    // Bodies report failures as values; this keeps a stray exception from leaving the call unanswered.
    return error(std::string("internal error: ") + e.what());
  }
}

void answer(const Call& call, Answer a) {
  if (call.reply) call.reply(std::move(a));
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

bool is_window_command(std::string_view name) {
  const Command* c = find_command(name);
  return c != nullptr && c->window;
}

bool invoke_handler(const DispatchContext& ctx, Call call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Without a pool (a tool or a test) a task runs on the caller's thread.
  if (command->window || ctx.pool == nullptr) {
    answer(call, run_command(ctx, *command, call));
    return true;
  }
  ctx.pool->post([ctx, command, call = std::move(call)] { answer(call, run_command(ctx, *command, call)); });
  return true;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace lexaro::desktop
