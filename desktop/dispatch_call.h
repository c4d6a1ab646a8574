#pragma once
// One call of the front end's named commands and its answer, and what a command reaches: the
// shared state, the shell and the task pool.
//
//   Call call{"list_files", json::Value::object(), false, false, [](Answer a) { send(a); }};
//   Answer::value("null"), Answer::failure("not found"), Answer::in_pieces(writer)

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace lexaro::audio {
class AppAudio;
}
namespace lexaro::core {
struct OllamaState;
}
namespace lexaro::transcribe {
class Library;
class LiveTakeSlot;
}  // namespace lexaro::transcribe

namespace lexaro::desktop {

class Shell;
class TaskPool;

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

// What a command reaches besides its arguments; a pool of none runs every command on the caller's
// thread.
struct DispatchContext {
  std::shared_ptr<Shell> shell;
  AppState* state = nullptr;
  TaskPool* pool = nullptr;
};

}  // namespace lexaro::desktop
