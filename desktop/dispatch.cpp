#include "desktop/dispatch.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "desktop/commands.h"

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
  long_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  // No new long worker starts once stopping_ is set, so the list is final here.
  for (std::thread& t : long_threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::post_long(std::function<void()> task) {
  std::unique_lock lock(mu_);
  long_queue_.push_back(std::move(task));
  // Every queued long task beyond the idle workers gets a worker of its own.
  if (long_queue_.size() <= idle_long_ || stopping_) {
    lock.unlock();
    long_cv_.notify_one();
    return;
  }
  try {
    long_threads_.emplace_back([this] { run_long(); });
  } catch (const std::system_error& e) {
    // Without a thread of its own the work queues with the tasks rather than wait for nobody.
    queue_.push_back(std::move(long_queue_.back()));
    long_queue_.pop_back();
    lock.unlock();
    cv_.notify_one();
    log::error("lexaro_desktop::dispatch", std::string("cannot start a long worker: ") + e.what());
  }
}

void TaskPool::run_long() {
  set_current_thread_name("command-long");
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_long_;
    long_cv_.wait(lock, [this] { return stopping_ || !long_queue_.empty(); });
    --idle_long_;
    if (long_queue_.empty()) return;
    std::function<void()> task = std::move(long_queue_.front());
    long_queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

Result<std::string> Args::text(std::string_view key) {
  auto v = lookup(key, true);
  if (!v) return std::move(v).take_error();
  return wrap(key, json::read_string(**v));
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) {
  auto v = lookup(key, false);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr) return std::optional<std::string>();
  return wrap(key, json::read_opt_string(**v));
}

Result<std::vector<std::string>> Args::texts(std::string_view key) {
  auto v = lookup(key, true);
  if (!v) return std::move(v).take_error();
  return wrap(key, json::read_seq<std::string>(**v, json::read_string));
}

Result<std::vector<transcribe::SegmentDto>> Args::segments(std::string_view key) {
  auto v = lookup(key, true);
  if (!v) return std::move(v).take_error();
  return wrap(key, transcribe::deserialize_segments(**v));
}

Result<json::Value> Args::any(std::string_view key) {
  auto v = lookup(key, true);
  if (!v) return std::move(v).take_error();
  return json::Value(**v);
}

namespace {

Result<std::size_t> read_usize(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return fail(json::invalid_value(v, "usize"));
    return static_cast<std::size_t>(n);
  }
  return fail(json::invalid_type(v, "usize"));
}

}  // namespace

Result<std::size_t> Args::index(std::string_view key) {
  auto v = lookup(key, true);
  if (!v) return std::move(v).take_error();
  return wrap(key, read_usize(**v));
}

Result<std::optional<std::size_t>> Args::opt_count(std::string_view key) {
  auto v = lookup(key, false);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::size_t>();
  auto n = read_usize(**v);
  if (!n) return invalid(key, n.error());
  return std::optional<std::size_t>(*n);
}

Result<std::optional<bool>> Args::opt_flag(std::string_view key) {
  auto v = lookup(key, false);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr || (*v)->is_null()) return std::optional<bool>();
  if (!(*v)->is_boolean()) return invalid(key, json::invalid_type(**v, "a boolean"));
  return std::optional<bool>((*v)->get<bool>());
}

Err Args::invalid(std::string_view key, const std::string& cause) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + cause);
}

Result<const json::Value*> Args::lookup(std::string_view key, bool required) const {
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

Answer null_or_error(const Status& s) { return s ? Answer::value("null") : Answer::failure(s.error()); }

Answer entry_or_error(const Result<FileEntry>& r) {
  return r ? Answer::value(transcribe::file_entry_json(*r)) : Answer::failure(r.error());
}

std::string string_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

Err state_not_managed(std::string_view command) {
  return fail("state not managed for field `state` on command `" + std::string(command) +
              "`. You must call `.manage()` before using this command");
}

namespace {

struct Command {
  CommandRules rules;
  // None for a name the server refuses that this build has no body for.
  Handler run;
};

constexpr std::string_view paths_arg[] = {"paths"};
constexpr std::string_view path_arg[] = {"path"};
constexpr std::string_view model_path_arg[] = {"modelPath"};

constexpr Runs serial = Runs::serial;
constexpr Runs task = Runs::task;
constexpr Runs long_work = Runs::long_work;
constexpr bool refused = true;
constexpr bool allowed = false;

// Every command of the front end with its rules. Adding a command takes a row here, its wrapper
// cmd_{name} declared in desktop/commands.h and written beside its body in desktop/commands/, a
// writer in desktop/records.h when it answers a new record, and its operation and answer type in
// the front end's web/src/lib/backend (commands.ts, types.ts).
const Command commands[] = {
    {{"open_url", serial, refused, {}}, cmd_open_url},
    {{"app_version", serial, allowed, {}}, cmd_app_version},
    {{"show_main_window", serial, refused, {}}, cmd_show_main_window},
    {{"load_settings", serial, allowed, {}}, cmd_load_settings},
    {{"save_settings", serial, allowed, {}}, cmd_save_settings},
    {{"default_model_path", serial, allowed, {}}, cmd_default_model_path},
    {{"models_dir_path", serial, allowed, {}}, cmd_models_dir_path},
    {{"list_available_models", serial, allowed, {}}, cmd_list_available_models},
    {{"list_models_catalog", serial, allowed, {}}, cmd_list_models_catalog},
    {{"delete_model", serial, allowed, {}}, cmd_delete_model},
    {{"cancel_model_download", serial, allowed, {}}, cmd_cancel_model_download},
    {{"download_model", long_work, allowed, {}}, cmd_download_model},
    {{"import_recorded_take", task, allowed, path_arg}, cmd_import_recorded_take},
    {{"list_files", task, allowed, {}}, cmd_list_files},
    {{"load_failures", serial, allowed, {}}, cmd_load_failures},
    {{"import_files", task, allowed, paths_arg}, cmd_import_files},
    // A delete waits for a save of its entry being written and syncs the folder; a rename syncs its
    // record and waits for its save: neither holds the window's thread.
    {{"delete_file", task, allowed, {}}, cmd_delete_file},
    {{"rename_file", task, allowed, {}}, cmd_rename_file},
    {{"set_file_summary", serial, allowed, {}}, cmd_set_file_summary},
    {{"set_segment_speaker", serial, allowed, {}}, cmd_set_segment_speaker},
    {{"update_segment_text", serial, allowed, {}}, cmd_update_segment_text},
    {{"transcribe_file", long_work, allowed, model_path_arg}, cmd_transcribe_file},
    {{"cancel_job", serial, allowed, {}}, cmd_cancel_job},
    {{"queue_transcriptions", task, allowed, model_path_arg}, cmd_queue_transcriptions},
    {{"list_jobs", serial, allowed, {}}, cmd_list_jobs},
    {{"get_waveform_peaks", task, allowed, {}}, cmd_get_waveform_peaks},
    {{"export_transcript", serial, refused, {}}, cmd_export_transcript},
    // The updater opens what it downloads: never on behalf of a browser.
    {{"check_update", task, refused, {}}, cmd_check_update},
    {{"run_update", long_work, refused, {}}, cmd_run_update},
    {{"probe_url", task, allowed, {}}, cmd_probe_url},
    // A summary waits up to two minutes for the model, a mail for the mail server.
    {{"summarize_transcript", long_work, allowed, {}}, cmd_summarize_transcript},
    {{"ollama_status", task, allowed, {}}, cmd_ollama_status},
    {{"ollama_set_config", task, allowed, {}}, cmd_ollama_set_config},
    {{"send_feedback", long_work, allowed, {}}, cmd_send_feedback},
    {{"probe_stream", task, allowed, {}}, cmd_probe_stream},
    // The recording runs on the machine the program runs on, whoever drives it.
    {{"list_audio_input_devices", serial, allowed, {}}, cmd_list_audio_input_devices},
    {{"list_saved_recordings", serial, allowed, {}}, cmd_list_saved_recordings},
    {{"start_recording", task, allowed, {}}, cmd_start_recording},
    {{"begin_take", serial, allowed, model_path_arg}, cmd_begin_take},
    {{"pause_take", serial, allowed, {}}, cmd_pause_take},
    {{"resume_take", serial, allowed, {}}, cmd_resume_take},
    // Both wait up to 30 s for the take's live transcriber.
    {{"end_take", long_work, allowed, {}}, cmd_end_take},
    {{"stop_recording", long_work, allowed, {}}, cmd_stop_recording},
};

// Exact, case-sensitive match; the length test rules out almost every row before a comparison.
const Command* find_row(std::string_view name) {
  for (const Command& c : commands)
    if (c.rules.name.size() == name.size() && c.rules.name == name) return &c;
  return nullptr;
}

const Command* find_command(std::string_view name) {
  const Command* c = find_row(name);
  return c != nullptr && c->run != nullptr ? c : nullptr;
}

Answer run_command(const DispatchContext& ctx, const Command& command, const Call& call) {
  Args args(call);
  try {
    return command.run(ctx, args);
  } catch (const std::exception& e) {
    // Bodies report failures as values; this keeps a stray exception from leaving the call unanswered.
    return Answer::failure(std::string("internal error: ") + e.what());
  }
}

void answer(const Call& call, Answer a) {
  if (a.when_ready) {
    const auto when_ready = std::exchange(a.when_ready, nullptr);
    Call later;
    later.takes_pieces = call.takes_pieces;
    later.reply = call.reply;
    when_ready([later = std::move(later), a = std::move(a)]() mutable { answer(later, std::move(a)); });
    return;
  }
  if (a.pieces && !call.takes_pieces) {
    a.value_json = join_pieces(*a.pieces);
    a.pieces.reset();
  }
  if (call.reply) call.reply(std::move(a));
}

Result<std::string> confine(const std::string& path, std::span<const std::filesystem::path> roots) {
  for (const auto& root : roots) {
    Result<std::optional<std::string>> inside = resolved_inside(path, root);
    if (!inside) break;
    if (*inside) return std::move(**inside);
  }
  return fail(path +
              ": over the network only files inside the program's recordings or models folders can be used");
}

}  // namespace

std::string join_pieces(AnswerPieces& pieces) {
  std::string out;
  for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) out += piece;
  return out;
}

const CommandRules* command_rules(std::string_view name) {
  const Command* c = find_row(name);
  return c != nullptr ? &c->rules : nullptr;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

bool runs_serially(std::string_view name) {
  const Command* c = find_command(name);
  return c != nullptr && c->rules.runs == Runs::serial;
}

bool invoke_handler(const DispatchContext& ctx, Call call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Without a pool (a tool or a test) every command runs on the caller's thread.
  if (command->rules.runs == Runs::serial || ctx.pool == nullptr) {
    answer(call, run_command(ctx, *command, call));
    return true;
  }
  auto work = [ctx, command, call = std::move(call)] { answer(call, run_command(ctx, *command, call)); };
  if (command->rules.runs == Runs::long_work)
    ctx.pool->post_long(std::move(work));
  else
    ctx.pool->post(std::move(work));
  return true;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string refused_by_server(std::string_view name) {
  return std::string(name) + " is not available over the network";
}

Status confine_paths(const CommandRules& rules, json::Value& args,
                     std::span<const std::filesystem::path> roots) {
  if (!args.is_object()) return {};
  for (const std::string_view key : rules.confined_paths) {
    auto it = args.find(std::string(key));
    if (it == args.end()) continue;
    if (it->is_string()) {
      // A blank text names no file: the command reads it as none (a take without live text).
      if (trim(it->get_ref<const std::string&>()).empty()) continue;
      Result<std::string> p = confine(it->get<std::string>(), roots);
      if (!p) return std::move(p).take_error();
      *it = *p;
    } else if (it->is_array()) {
      for (auto& e : *it) {
        if (!e.is_string()) continue;
        Result<std::string> p = confine(e.get<std::string>(), roots);
        if (!p) return std::move(p).take_error();
        e = *p;
      }
    }
  }
  return {};
}

void route_call(const DispatchContext& ctx, Call call, const Route& route) {
  const Command* row = find_row(call.name);
  if (row != nullptr && route.server && row->rules.server_refuses)
    return answer(call, Answer::failure(refused_by_server(call.name)));
  if (row == nullptr || row->run == nullptr)
    return answer(call, Answer::failure(command_not_found(call.name)));
  if (route.remote) {
    if (Status s = confine_paths(row->rules, call.args, route.roots); !s)
      return answer(call, Answer::failure(s.error()));
  }
  if (row->rules.runs == Runs::serial && route.serial) {
    route.serial([ctx, row, call = std::move(call)] { answer(call, run_command(ctx, *row, call)); });
    return;
  }
  invoke_handler(ctx, std::move(call));
}

}  // namespace lexaro::desktop
