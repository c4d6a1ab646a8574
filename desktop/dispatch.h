#pragma once
// The command dispatcher: one table of the front end's named calls with the rules of each (which
// thread answers it, whether the server refuses it, the arguments it takes by key and kind, which of
// them are confined paths), the reader that takes them for the wrappers, and the router that
// applies the rules.
//
//   DispatchContext ctx{shell, &state, &pool};
//   Call call{"list_files", json::Value::object(), false, [](Answer a) { send(a); }};
//   route_call(ctx, std::move(call), Route{});            // answers exactly once, on its thread
//   // a wrapper gets what its row lists, read and checked:
//   const std::string& id = args.text("fileId");

#include <any>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include <variant>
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
  // that waits for something without holding the caller's thread. A failure handed to the
  // continuation is answered in place of the value.
  std::function<void(std::function<void(Status)>)> when_ready;

  static Answer value(std::string json_text) { return {true, std::move(json_text), {}, {}, {}}; }
  static Answer failure(std::string text) { return {false, {}, std::move(text), {}, {}}; }
  static Answer in_pieces(std::shared_ptr<AnswerPieces> p) { return {true, {}, {}, std::move(p), {}}; }
};

// The whole text of the pieces: "[1," "2]" -> "[1,2]".
std::string join_pieces(AnswerPieces& pieces);

// One call from the page. `reply` is called exactly once, from any thread.
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 14 flags any struct with a json::Value member.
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

// What a command takes, each in the place its row lists it: an argument of the call's JSON object
// (read and checked before the wrapper runs; the opt_ ones may be absent or null) or a part of the
// shared state. The first that fails is the call's answer.
enum class Take : std::uint8_t {
  none,  // the end of a row's list
  text,
  opt_text,
  texts,
  segments,
  value,  // any JSON value, null included
  index,
  opt_count,
  opt_flag,
  record,  // read by the parameter's reader
  // The shared state: "state not managed …" when it is missing.
  library,
  audio,
  live,
  ollama,
  // lexaro-server's transcription queue: "{name} is only answered by lexaro-server" without one.
  queue,
};

// Whether an argument of this kind must be present (and not null where it is not a value).
constexpr bool required_take(Take t) {
  return t == Take::text || t == Take::texts || t == Take::segments || t == Take::value || t == Take::index ||
         t == Take::record;
}
constexpr bool is_argument(Take t) { return t != Take::none && t < Take::library; }

// One entry of a row's list.
struct Param {
  std::string_view key;  // the argument's key; empty for state
  Take take = Take::none;
  // A path (a text or a list of texts) that a remote caller may only point inside the recordings or
  // models folders.
  bool confined = false;
  // Read only where the pages share one library (lexaro-server); absent in the window.
  bool shared_pages = false;
  // Reads a Take::record argument.
  Result<std::any> (*read)(const json::Value&) = nullptr;
};

// The entries of a row's list: arg::text("fileId"), arg::confined(arg::texts("paths")),
// arg::record<T, reader>("payload"), arg::state(Take::library).
namespace arg {
constexpr Param text(std::string_view key) { return {key, Take::text}; }
constexpr Param opt_text(std::string_view key) { return {key, Take::opt_text}; }
constexpr Param texts(std::string_view key) { return {key, Take::texts}; }
constexpr Param segments(std::string_view key) { return {key, Take::segments}; }
constexpr Param value(std::string_view key) { return {key, Take::value}; }
constexpr Param index(std::string_view key) { return {key, Take::index}; }
constexpr Param opt_count(std::string_view key) { return {key, Take::opt_count}; }
constexpr Param opt_flag(std::string_view key) { return {key, Take::opt_flag}; }
template <class T, Result<T> (*Read)(const json::Value&)>
Result<std::any> read_record(const json::Value& v) {
  Result<T> r = Read(v);
  if (!r) return std::move(r).take_error();
  return std::any(std::move(*r));
}
template <class T, Result<T> (*Read)(const json::Value&)>
constexpr Param record(std::string_view key) {
  return {key, Take::record, false, false, read_record<T, Read>};
}
constexpr Param confined(Param p) {
  p.confined = true;
  return p;
}
constexpr Param shared_pages(Param p) {
  p.shared_pages = true;
  return p;
}
constexpr Param state(Take t) { return {{}, t}; }
}  // namespace arg

// The most entries a row lists.
inline constexpr std::size_t max_params = 8;

// The rules of one command of the table.
struct CommandRules {
  std::string_view name;
  Runs runs = Runs::serial;
  // lexaro-server answers "{name} is not available over the network" to every caller.
  bool server_refuses = false;
  // What the command takes, in order, ending at the first Take::none.
  std::array<Param, max_params> params{};

  constexpr std::span<const Param> takes() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].take != Take::none) ++n;
    return {params.data(), n};
  }
  // The keys of the confined arguments.
  std::vector<std::string_view> confined_paths() const;
};

// The row of `name` (exact, case-sensitive), also for the few names the server refuses that this
// build has no body for; none otherwise.
const CommandRules* command_rules(std::string_view name);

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

class TranscribeQueue;

// What a command takes, as its row lists it, read and checked before its wrapper runs. A wrapper
// reads each by its key (or the state by its name) with the kind its row declares; any other read
// is a fault of the program and throws std::logic_error.
class Args {
 public:
  // The row's list taken in order: the first failure is the error text of the call.
  static Result<Args> take(const DispatchContext& ctx, const CommandRules& rules, const Call& call);

  std::string_view command() const { return call_->name; }
  bool takes_pieces() const { return call_->takes_pieces; }

  std::string& text(std::string_view key) { return get<std::string>(key, Take::text); }
  std::optional<std::string>& opt_text(std::string_view key) {
    return get<std::optional<std::string>>(key, Take::opt_text);
  }
  std::vector<std::string>& texts(std::string_view key) {
    return get<std::vector<std::string>>(key, Take::texts);
  }
  std::vector<transcribe::SegmentDto>& segments(std::string_view key) {
    return get<std::vector<transcribe::SegmentDto>>(key, Take::segments);
  }
  json::Value& value(std::string_view key) { return get<json::Value>(key, Take::value); }
  std::size_t index(std::string_view key) { return get<std::size_t>(key, Take::index); }
  std::optional<std::size_t> opt_count(std::string_view key) {
    return get<std::optional<std::size_t>>(key, Take::opt_count);
  }
  std::optional<bool> opt_flag(std::string_view key) { return get<std::optional<bool>>(key, Take::opt_flag); }
  template <class T>
  T& record(std::string_view key) {
    return std::any_cast<T&>(get<std::any>(key, Take::record));
  }

  const std::shared_ptr<transcribe::Library>& library() const { return held(library_, Take::library); }
  const std::shared_ptr<audio::AppAudio>& audio() const { return held(audio_, Take::audio); }
  const std::shared_ptr<transcribe::LiveTakeSlot>& live() const { return held(live_, Take::live); }
  const std::shared_ptr<core::OllamaState>& ollama() const { return held(ollama_, Take::ollama); }
  TranscribeQueue& queue() const;

 private:
  using Slot = std::variant<std::monostate, std::string, std::optional<std::string>, std::vector<std::string>,
                            std::vector<transcribe::SegmentDto>, json::Value, std::size_t,
                            std::optional<std::size_t>, std::optional<bool>, std::any>;

  Args(const CommandRules& rules, const Call& call) : rules_(&rules), call_(&call) {}
  std::size_t slot_of(std::string_view key, Take take) const;
  template <class T>
  T& get(std::string_view key, Take take) {
    return std::get<T>(slots_[slot_of(key, take)]);
  }
  template <class P>
  const P& held(const P& p, Take take) const {
    if (!p) undeclared(take);
    return p;
  }
  [[noreturn]] void undeclared(Take take) const;

  const CommandRules* rules_;
  const Call* call_;
  std::array<Slot, max_params> slots_{};
  std::shared_ptr<transcribe::Library> library_;
  std::shared_ptr<audio::AppAudio> audio_;
  std::shared_ptr<transcribe::LiveTakeSlot> live_;
  std::shared_ptr<core::OllamaState> ollama_;
  TranscribeQueue* queue_ = nullptr;
};

// A command wrapper: reads the arguments, calls the body, converts the answer.
using Handler = Answer (*)(const DispatchContext&, Args&);

// Answers of the wrappers.
Answer null_or_error(const Status& s);
Answer entry_or_error(const Result<transcribe::FileEntry>& r);
// The entry with its revision (left out when 0).
Answer entry_or_error(const Result<transcribe::FileEntry>& r, std::uint64_t revision);
std::string string_json(std::string_view s);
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
// NOLINTBEGIN(bugprone-macro-parentheses): `var` is the declared name and cannot be parenthesised.
#define LEXARO_TAKE(var, expr)                                                      \
  auto var##_taken = (expr);                                                        \
  if (!var##_taken) return ::lexaro::desktop::Answer::failure(var##_taken.error()); \
  auto var = std::move(var##_taken).value()
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace lexaro::desktop
