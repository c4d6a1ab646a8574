#pragma once
// The command dispatcher: one table of the front end's named calls with the rules of each (which
// thread answers it, whether the server refuses it, the arguments it takes by key and kind, which of
// them are confined paths), and the router that applies the rules. A call and its answer are in
// dispatch_call.h, the reader of a row's arguments in dispatch_args.h, the threads in dispatch_pool.h.
//
//   DispatchContext ctx{shell, &state, &pool};
//   Call call{"list_files", json::Value::object(), false, false, [](Answer a) { send(a); }};
//   route_call(ctx, std::move(call), Route{});            // answers exactly once, on its thread

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/dispatch_args.h"
#include "desktop/dispatch_call.h"

namespace lexaro::desktop {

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

}  // namespace lexaro::desktop
