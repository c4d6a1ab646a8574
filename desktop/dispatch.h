#pragma once
// The command dispatcher: the front end's named calls, their arguments and their answers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "desktop/shell.h"
#include "transcribe/library.h"

namespace lexaro::desktop {

// The shared state that commands reach; each part lives until the process ends.
struct AppState {
  std::shared_ptr<transcribe::Library> library;
};

// One call's answer: the value's JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string value_json;
  std::string error;

  static Answer value(std::string json_text) { return {true, std::move(json_text), {}}; }
  static Answer failure(std::string text) { return {false, {}, std::move(text)}; }
};

// One call from the page. `reply` is called exactly once, from any thread.
struct Call {
  std::string name;
  json::Value args;
  // A raw byte body in place of the JSON object.
  bool bytes_body = false;
  std::function<void(Answer)> reply;
};

// A fixed set of worker threads for task commands. Never fewer than 4.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers = 4);
  ~TaskPool();  // runs what was posted, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct DispatchContext {
  std::shared_ptr<Shell> shell;
  AppState* state = nullptr;
  TaskPool* pool = nullptr;
};

// Whether `name` is a command of the table (exact, case-sensitive).
bool is_command(std::string_view name);
// Whether the command runs inside the dispatch (window thread) rather than as a task.
bool is_window_command(std::string_view name);

// Runs a window command before it returns, or posts a task command and returns at once.
// Answers false, without calling `reply`, for a name that is not in the table: the caller then
// answers "Command {name} not found".
bool invoke_handler(const DispatchContext& ctx, Call call);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

}  // namespace lexaro::desktop
