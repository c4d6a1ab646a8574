#pragma once
// The command dispatcher: one table of the front end's named calls with the rules of each (which
// thread answers it, whether the server refuses it, which arguments are confined paths), the
// argument readers of the command wrappers, and the router that applies the rules.
//
//   DispatchContext ctx{shell, &state, &pool};
//   Call call{"list_files", json::Value::object(), false, [](Answer a) { send(a); }};
//   route_call(ctx, std::move(call), Route{});            // answers exactly once, on its thread
//   // a body reads its arguments through Args:
//   Result<std::string> id = Args(call).text("fileId");   // the framework's text when it is wrong

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/recorder.h"
#include "common/json.h"
#include "common/result.h"
#include "core/ollama.h"
#include "desktop/shell.h"
#include "transcribe/library.h"
#include "transcribe/live.h"

namespace lexaro::desktop {

// The shared state that commands reach; each part lives until the process ends.
struct AppState {
  std::shared_ptr<audio::AppAudio> audio;
  std::shared_ptr<transcribe::LiveTakeSlot> live;
  std::shared_ptr<transcribe::Library> library;
  std::shared_ptr<core::OllamaState> ollama;
};

// A large value's JSON text, written a piece at a time while it is sent: each `next` answers the
// next piece (valid until the following call), an empty one at the end.
class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  virtual std::string_view next() = 0;
  // The next piece written into `buf` from its start, for a caller that keeps its own buffers: answers
  // the piece's length (0 at the end); `buf` may be left longer than that.
  virtual std::size_t next_into(std::string& buf) {
    buf.assign(next());
    return buf.size();
  }
  // Whether the piece answered last was the final one, for pieces that know it then; an empty piece
  // ends them either way.
  virtual bool ended() const { return false; }
};

// One call's answer: the value's JSON text (or, for a call that takes pieces, its pieces), or the
// error text.
struct Answer {
  bool ok = false;
  std::string value_json;
  std::string error;
  std::shared_ptr<AnswerPieces> pieces;
  // When set, the answer is sent only once this calls its continuation (from any thread): an answer
  // that waits for something without holding the caller's thread.
  std::function<void(std::function<void()>)> when_ready;

  static Answer value(std::string json_text) { return {true, std::move(json_text), {}, {}, {}}; }
  static Answer failure(std::string text) { return {false, {}, std::move(text), {}, {}}; }
  static Answer in_pieces(std::shared_ptr<AnswerPieces> p) { return {true, {}, {}, std::move(p), {}}; }
};

// The whole text of the pieces: "[1," "2]" -> "[1,2]".
std::string join_pieces(AnswerPieces& pieces);

// One call from the page. `reply` is called exactly once, from any thread.
struct Call {
  std::string name;
  json::Value args;
  // A raw byte body in place of the JSON object.
  bool bytes_body = false;
  // The caller sends a large answer as it is written (Answer::pieces); others get it whole.
  bool takes_pieces = false;
  std::function<void(Answer)> reply;
};

// Worker threads for commands: a fixed set of at least 4 for tasks, and for long work (minutes)
// one thread each, kept for the next long call once it is free.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers = 4);
  ~TaskPool();  // runs what was posted, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Never waits behind other long work: takes an idle long worker or starts one.
  void post_long(std::function<void()> task);

 private:
  void run_long();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable long_cv_;
  std::deque<std::function<void()>> long_queue_;
  std::size_t idle_long_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> long_threads_;
};

struct DispatchContext {
  std::shared_ptr<Shell> shell;
  AppState* state = nullptr;
  TaskPool* pool = nullptr;
};

// Which thread answers a command.
enum class Runs {
  // Inside the dispatch, on the caller's serial thread (the window's thread, the server's
  // serial executor): one at a time, in order.
  serial,
  // On the task pool.
  task,
  // On a long worker of the pool: work that can take minutes.
  long_work,
};

// The rules of one command of the table.
struct CommandRules {
  std::string_view name;
  Runs runs = Runs::serial;
  // lexaro-server answers "{name} is not available over the network" to every caller.
  bool server_refuses = false;
  // Arguments (a text or a list of texts) that a remote caller may only point inside the
  // recordings or models folders.
  std::span<const std::string_view> confined_paths;
};

// The row of `name` (exact, case-sensitive), also for the few names the server refuses that this
// build has no body for; none otherwise.
const CommandRules* command_rules(std::string_view name);
// Whether `name` is a command this build answers.
bool is_command(std::string_view name);
// Whether the command is answered inside the dispatch on the caller's serial thread.
bool runs_serially(std::string_view name);

// Runs a serial command before it returns, or posts a task or long command and returns at once.
// Answers false, without calling `reply`, for a name that is not in the table: the caller then
// answers "Command {name} not found".
bool invoke_handler(const DispatchContext& ctx, Call call);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

// "{name} is not available over the network".
std::string refused_by_server(std::string_view name);

// For a remote caller: each confined path argument of the row must resolve inside one of `roots`
// and is replaced by its canonical form. Arguments of the wrong type are left to the command.
Status confine_paths(const CommandRules& rules, json::Value& args,
                     std::span<const std::filesystem::path> roots);

// Where a call comes from: what the transport refuses and how its serial commands run.
struct Route {
  // lexaro-server: the rows it refuses are answered with refused_by_server.
  bool server = false;
  // A caller on another machine: confined path arguments must lie inside `roots`.
  bool remote = false;
  std::span<const std::filesystem::path> roots;
  // Runs a serial command's work on the caller's serial thread; unset runs it before route_call
  // returns (the window, whose calls arrive on its own thread).
  std::function<void(std::function<void()>)> serial;
};

// Applies the table's rules to a call and dispatches it; answers every call exactly once.
void route_call(const DispatchContext& ctx, Call call, const Route& route);

// Takes a command's JSON arguments by key, with the framework's failure texts.
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  std::string_view command() const { return call_.name; }
  bool takes_pieces() const { return call_.takes_pieces; }

  Result<std::string> text(std::string_view key);
  Result<std::optional<std::string>> opt_text(std::string_view key);
  Result<std::vector<std::string>> texts(std::string_view key);
  Result<std::vector<transcribe::SegmentDto>> segments(std::string_view key);
  Result<json::Value> any(std::string_view key);
  Result<std::size_t> index(std::string_view key);
  Result<std::optional<std::size_t>> opt_count(std::string_view key);
  Result<std::optional<bool>> opt_flag(std::string_view key);
  // A record argument read by `read` (a JSON value to the record or its reader's error text).
  template <class T, class F>
  Result<T> record(std::string_view key, F&& read) {
    auto v = lookup(key, true);
    if (!v) return std::move(v).take_error();
    return wrap(key, Result<T>(read(**v)));
  }

 private:
  Err invalid(std::string_view key, const std::string& cause) const;
  template <class T>
  Result<T> wrap(std::string_view key, Result<T> r) const {
    if (!r) return invalid(key, r.error());
    return r;
  }
  // The value under `key`, or null when an optional key is absent.
  Result<const json::Value*> lookup(std::string_view key, bool required) const;

  const Call& call_;
};

// A command wrapper: reads the arguments, calls the body, converts the answer.
using Handler = Answer (*)(const DispatchContext&, Args&);

// Answers of the wrappers.
Answer null_or_error(const Status& s);
Answer entry_or_error(const Result<transcribe::FileEntry>& r);
std::string string_json(std::string_view s);
// The shared value `field` of the state, or the framework's "state not managed" failure.
Err state_not_managed(std::string_view command);
template <class T>
Result<std::shared_ptr<T>> managed_state(const DispatchContext& ctx, std::shared_ptr<T> AppState::*field,
                                         std::string_view command) {
  if (ctx.state == nullptr || !(ctx.state->*field)) return state_not_managed(command);
  return ctx.state->*field;
}
inline Result<std::shared_ptr<transcribe::Library>> library_state(const DispatchContext& ctx,
                                                                  std::string_view command) {
  return managed_state(ctx, &AppState::library, command);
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

// Binds `var` to the value of a Result, or answers its error text.
#define LEXARO_TAKE(var, expr)                                                      \
  auto var##_taken = (expr);                                                        \
  if (!var##_taken) return ::lexaro::desktop::Answer::failure(var##_taken.error()); \
  auto var = std::move(var##_taken).value()

}  // namespace lexaro::desktop
