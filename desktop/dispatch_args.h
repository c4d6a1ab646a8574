#pragma once
// What a command takes, as a row of the command table lists it, and the reader that hands it to the
// command's wrapper read and checked; the answers the wrappers give.
//
//   {arg::state(Take::library), arg::text("fileId"), arg::opt_count("numBuckets")}  // a row's list
//   const std::string& id = args.text("fileId");                                  // its wrapper
//   LEXARO_TAKE(result, transcribe::end_take_and_finish(*a.live(), *a.audio()));  // or the error

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/dispatch_call.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {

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

// A row of the command table (desktop/dispatch.h).
struct CommandRules;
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
