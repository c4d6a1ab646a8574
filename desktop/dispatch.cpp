#include "desktop/dispatch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "desktop/commands.h"
#include "desktop/dispatch_pool.h"
#include "desktop/shell.h"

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

Err invalid(const Call& call, std::string_view key, const std::string& cause) {
  return fail("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + cause);
}

Err state_not_managed(std::string_view command) {
  return fail("state not managed for field `state` on command `" + std::string(command) +
              "`. You must call `.manage()` before using this command");
}

// The value under `key`, or null when an optional key is absent.
Result<const json::Value*> lookup(const Call& call, std::string_view key, bool required) {
  if (call.bytes_body)
    return invalid(call, key,
                   "command " + call.name + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
  const json::Value& args = call.args;
  if (args.is_object()) {
    const auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  if (required)
    return invalid(call, key, "command " + call.name + " missing required key " + std::string(key));
  return static_cast<const json::Value*>(nullptr);
}

template <class T>
Result<T> stored(const Call& call, std::string_view key, Result<T> r) {
  if (!r) return invalid(call, key, r.error());
  return r;
}

// One argument read by its kind; an absent optional one is left empty.
template <class Slot>
Status read_argument(const Call& call, const Param& p, Slot& slot) {
  const auto put = [&slot]<class T>(Result<T> r) -> Status {
    if (!r) return std::move(r).take_error();
    slot.template emplace<T>(std::move(*r));
    return {};
  };
  auto found = lookup(call, p.key, required_take(p.take));
  if (!found) return std::move(found).take_error();
  const json::Value* v = *found;
  switch (p.take) {
    case Take::text:
      return put(stored(call, p.key, json::read_string(*v)));
    case Take::opt_text:
      if (v == nullptr) return put(Result<std::optional<std::string>>(std::nullopt));
      return put(stored(call, p.key, json::read_opt_string(*v)));
    case Take::texts:
      return put(stored(call, p.key, json::read_seq<std::string>(*v, json::read_string)));
    case Take::segments:
      return put(stored(call, p.key, transcribe::deserialize_segments(*v)));
    case Take::value:
      return put(Result<json::Value>(json::Value(*v)));
    case Take::index:
      return put(stored(call, p.key, read_usize(*v)));
    case Take::opt_count: {
      if (v == nullptr || v->is_null()) return put(Result<std::optional<std::size_t>>(std::nullopt));
      auto n = read_usize(*v);
      if (!n) return invalid(call, p.key, n.error());
      return put(Result<std::optional<std::size_t>>(*n));
    }
    case Take::opt_flag:
      if (v == nullptr || v->is_null()) return put(Result<std::optional<bool>>(std::nullopt));
      if (!v->is_boolean()) return invalid(call, p.key, json::invalid_type(*v, "a boolean"));
      return put(Result<std::optional<bool>>(v->get<bool>()));
    case Take::record:
      return put(stored(call, p.key, p.read(*v)));
    default:
      return fail("internal error: " + std::string(p.key) + " is not an argument");
  }
}

template <class T>
Status take_state(std::shared_ptr<T>& into_ptr, const DispatchContext& ctx,
                  std::shared_ptr<T> AppState::*field, std::string_view command) {
  if (ctx.state == nullptr || !(ctx.state->*field)) return state_not_managed(command);
  into_ptr = ctx.state->*field;
  return {};
}

}  // namespace

Result<Args> Args::take(const DispatchContext& ctx, const CommandRules& rules, const Call& call) {
  Args a(rules, call);
  const std::span<const Param> params = rules.takes();
  const bool shared_pages = ctx.shell != nullptr && ctx.shell->library_feed() != nullptr;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    Status s;
    switch (p.take) {
      case Take::library:
        s = take_state(a.library_, ctx, &AppState::library, call.name);
        break;
      case Take::audio:
        s = take_state(a.audio_, ctx, &AppState::audio, call.name);
        break;
      case Take::live:
        s = take_state(a.live_, ctx, &AppState::live, call.name);
        break;
      case Take::ollama:
        s = take_state(a.ollama_, ctx, &AppState::ollama, call.name);
        break;
      case Take::queue:
        a.queue_ = ctx.shell != nullptr ? ctx.shell->transcribe_queue() : nullptr;
        if (a.queue_ == nullptr) s = fail(call.name + " is only answered by lexaro-server");
        break;
      default:
        if (p.shared_pages && !shared_pages) {
          // The window names no page: the argument reads as absent.
          a.slots_[i] = p.take == Take::opt_text    ? Slot(std::optional<std::string>())
                        : p.take == Take::opt_count ? Slot(std::optional<std::size_t>())
                                                    : Slot(std::optional<bool>());
          break;
        }
        s = read_argument(call, p, a.slots_[i]);
    }
    if (!s) return std::move(s).take_error();
  }
  return a;
}

std::size_t Args::slot_of(std::string_view key, Take take) const {
  const std::span<const Param> params = rules_->takes();
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].key == key && params[i].take == take) return i;
  throw std::logic_error(std::string(call_->name) + " reads `" + std::string(key) +
                         "`, which its row does not declare with that kind");
}

void Args::undeclared(Take take) const {
  throw std::logic_error(std::string(call_->name) + " uses state " + std::to_string(static_cast<int>(take)) +
                         " that its row does not list");
}

TranscribeQueue& Args::queue() const {
  if (queue_ == nullptr) undeclared(Take::queue);
  return *queue_;
}

std::vector<std::string_view> CommandRules::confined_paths() const {
  std::vector<std::string_view> keys;
  for (const Param& p : takes())
    if (p.confined) keys.push_back(p.key);
  return keys;
}

Answer null_or_error(const Status& s) { return s ? Answer::value("null") : Answer::failure(s.error()); }

Answer entry_or_error(const Result<FileEntry>& r) {
  return r ? Answer::value(transcribe::file_entry_json(*r)) : Answer::failure(r.error());
}

Answer entry_or_error(const Result<FileEntry>& r, std::uint64_t revision) {
  if (!r) return Answer::failure(r.error());
  return Answer::value(
      transcribe::file_entry_json(*r, revision != 0 ? std::optional<std::uint64_t>(revision) : std::nullopt));
}

std::string string_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

namespace {

struct Command {
  CommandRules rules;
  // None for a name the server refuses that this build has no body for.
  Handler run;
};

constexpr Runs serial = Runs::serial;
constexpr Runs task = Runs::task;
constexpr Runs long_work = Runs::long_work;
constexpr bool refused = true;
constexpr bool allowed = false;

using arg::confined;
using arg::index;
using arg::opt_count;
using arg::opt_flag;
using arg::opt_text;
using arg::record;
using arg::segments;
using arg::text;
using arg::texts;
using arg::value;
constexpr Param uses_library = arg::state(Take::library);
constexpr Param uses_audio = arg::state(Take::audio);
constexpr Param uses_live = arg::state(Take::live);
constexpr Param uses_ollama = arg::state(Take::ollama);
constexpr Param uses_queue = arg::state(Take::queue);
// lexaro-server: the page an edit comes from and the revision it started from.
constexpr Param origin = arg::shared_pages(opt_text("origin"));
constexpr Param revision = arg::shared_pages(opt_count("revision"));

// Every command of the front end with its rules and what it takes, in the order it is taken (the
// first failure is the answer): an argument by key and kind, or a part of the state. Adding a
// command takes a row here, its wrapper cmd_{name} declared in desktop/commands.h and written beside
// its body in desktop/commands/, a writer in desktop/records.h when it answers a new record, and its
// operation and answer type in the front end's web/src/lib/backend (commands.ts, types.ts), which
// the command_contract test checks against these rows.
constexpr Command commands[] = {
    {{"open_url", serial, refused, {text("url")}}, cmd_open_url},
    {{"app_version", serial, allowed, {}}, cmd_app_version},
    {{"show_main_window", serial, refused, {}}, cmd_show_main_window},
    {{"load_settings", serial, allowed, {}}, cmd_load_settings},
    {{"save_settings", serial, allowed, {value("settings")}}, cmd_save_settings},
    {{"default_model_path", serial, allowed, {}}, cmd_default_model_path},
    {{"models_dir_path", serial, allowed, {}}, cmd_models_dir_path},
    {{"list_available_models", serial, allowed, {}}, cmd_list_available_models},
    {{"list_models_catalog", serial, allowed, {}}, cmd_list_models_catalog},
    {{"delete_model", serial, allowed, {text("id")}}, cmd_delete_model},
    {{"cancel_model_download", serial, allowed, {text("id")}}, cmd_cancel_model_download},
    {{"download_model", long_work, allowed, {text("id")}}, cmd_download_model},
    {{"import_recorded_take", task, allowed, {uses_library, confined(text("path")), segments("segments")}},
     cmd_import_recorded_take},
    {{"list_files", task, allowed, {uses_library}}, cmd_list_files},
    {{"load_failures", serial, allowed, {uses_library}}, cmd_load_failures},
    {{"import_files", task, allowed, {uses_library, confined(texts("paths")), opt_flag("withAdded")}},
     cmd_import_files},
    // A delete waits for a save of its entry being written and syncs the folder; a rename syncs its
    // record and waits for its save: neither holds the window's thread.
    {{"delete_file", task, allowed, {uses_library, text("id"), origin, revision}}, cmd_delete_file},
    {{"rename_file", task, allowed, {uses_library, text("id"), text("newName"), origin, revision}},
     cmd_rename_file},
    {{"set_file_summary", serial, allowed, {uses_library, text("fileId"), text("summary"), origin, revision}},
     cmd_set_file_summary},
    {{"set_segment_speaker",
      serial,
      allowed,
      {uses_library, text("fileId"), index("segmentIndex"), opt_text("speaker"), opt_flag("renameAll"),
       origin, revision}},
     cmd_set_segment_speaker},
    {{"update_segment_text",
      serial,
      allowed,
      {uses_library, text("fileId"), index("segmentIndex"), text("text"), origin, revision}},
     cmd_update_segment_text},
    {{"transcribe_file",
      long_work,
      allowed,
      {uses_library, text("id"), opt_text("language"), confined(opt_text("modelPath")),
       opt_text("initialPrompt")}},
     cmd_transcribe_file},
    {{"cancel_job", serial, allowed, {uses_library, text("fileId")}}, cmd_cancel_job},
    {{"queue_transcriptions",
      task,
      allowed,
      {uses_queue, texts("ids"), opt_text("language"), confined(opt_text("modelPath")),
       opt_text("initialPrompt")}},
     cmd_queue_transcriptions},
    {{"list_jobs", serial, allowed, {uses_library}}, cmd_list_jobs},
    {{"get_waveform_peaks", task, allowed, {uses_library, text("fileId"), opt_count("numBuckets")}},
     cmd_get_waveform_peaks},
    {{"export_transcript", serial, refused, {text("path"), text("content")}}, cmd_export_transcript},
    // The updater opens what it downloads: never on behalf of a browser.
    {{"check_update", task, refused, {}}, cmd_check_update},
    {{"run_update", long_work, refused, {text("url"), text("sha256")}}, cmd_run_update},
    {{"probe_url", task, allowed, {text("url")}}, cmd_probe_url},
    // A summary waits up to two minutes for the model, a mail for the mail server.
    {{"summarize_transcript", long_work, allowed, {text("text"), text("locale"), uses_ollama}},
     cmd_summarize_transcript},
    {{"ollama_status", task, allowed, {uses_ollama}}, cmd_ollama_status},
    {{"ollama_set_config", task, allowed, {text("host"), text("model"), uses_ollama}}, cmd_ollama_set_config},
    {{"send_feedback",
      long_work,
      allowed,
      {record<core::FeedbackPayload, deserialize_feedback_payload>("payload")}},
     cmd_send_feedback},
    {{"probe_stream", task, allowed, {text("url")}}, cmd_probe_stream},
    // The recording runs on the machine the program runs on, whoever drives it.
    {{"list_audio_input_devices", serial, allowed, {}}, cmd_list_audio_input_devices},
    {{"list_saved_recordings", serial, allowed, {}}, cmd_list_saved_recordings},
    {{"start_recording", task, allowed, {uses_audio, opt_text("deviceId")}}, cmd_start_recording},
    {{"begin_take",
      serial,
      allowed,
      {uses_audio, uses_live, confined(opt_text("modelPath")), opt_text("language"),
       opt_text("initialPrompt")}},
     cmd_begin_take},
    {{"pause_take", serial, allowed, {uses_audio}}, cmd_pause_take},
    {{"resume_take", serial, allowed, {uses_audio}}, cmd_resume_take},
    // Both wait up to 30 s for the take's uses_live transcriber.
    {{"end_take", long_work, allowed, {uses_audio, uses_live}}, cmd_end_take},
    {{"stop_recording", long_work, allowed, {uses_audio, uses_live}}, cmd_stop_recording},
};

// Whether a reader is set. Under GCC's -fsanitize=null a function may lie at address 0, so a set
// pointer does not compare with nullptr in a constant expression; a null one always does.
constexpr bool has_reader(const Param& p) {
  return !__builtin_constant_p(p.read == nullptr) || p.read != nullptr;
}

// What every row must hold for the reader: distinct names, a key for each argument and none for
// state, each key once, confinement only on texts, a reader for each record (and for nothing else).
constexpr bool sound(const CommandRules& r) {
  const std::span<const Param> ps = r.takes();
  for (std::size_t i = ps.size(); i < r.params.size(); ++i)
    if (r.params[i].take != Take::none) return false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Param& p = ps[i];
    if (is_argument(p.take) == p.key.empty()) return false;
    if (p.confined && p.take != Take::text && p.take != Take::opt_text && p.take != Take::texts) return false;
    if (p.shared_pages && p.take != Take::opt_text && p.take != Take::opt_count && p.take != Take::opt_flag)
      return false;
    if ((p.take == Take::record) != has_reader(p)) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (ps[j].take == p.take && ps[j].key == p.key) return false;
  }
  return true;
}
constexpr bool table_sound() {
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    if (!sound(commands[i].rules)) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (commands[j].rules.name == commands[i].rules.name) return false;
  }
  return true;
}
static_assert(table_sound(), "a row of the command table is malformed");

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
  try {
    Result<Args> args = Args::take(ctx, command.rules, call);
    if (!args) return Answer::failure(args.error());
    return command.run(ctx, *args);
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
    when_ready([later = std::move(later), a = std::move(a)](Status ready) mutable {
      answer(later, ready ? std::move(a) : Answer::failure(ready.error()));
    });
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
  for (const std::string_view key : rules.confined_paths()) {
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
