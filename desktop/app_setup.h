#pragma once
// What the desktop program and the service server both do at start: the shared state and the
// set-up of folders, grants, the library's emitter and the library itself.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/dispatch_call.h"
#include "desktop/shell.h"

namespace lexaro::desktop {

// The shared state at start: no recording, no live transcriber, a new, empty library, then the
// Ollama host and model of settings.json.
AppState make_app_state();

// Creates "recordings" and "playback_cache" (with parents) and allows each folder's direct
// contents; installs the library's emitter, loads the library and allows every entry's media file
// and playback copy (those failures ignored). Fails with the folder's creation or grant error.
Status setup_hook(const std::shared_ptr<Shell>& shell, AppState& state);

// How long the exit waits for queued project files: far more than 20,000 saves take.
inline constexpr std::chrono::seconds exit_save_limit{60};

// The exit status when project files were still unsaved as the exit gave up on them.
inline constexpr int unsaved_exit_status = 3;

// The end of both programs, setup_hook's work undone in reverse: finishes an open take into the
// library, writes again the project files damaged meanwhile, then waits until every queued project
// file is written (the folders and grants stay as they are). When `limit` runs out first, or saves
// fail again, it writes "{program}: {n} project file saves were not made ({why})" to standard
// error and answers unsaved_exit_status; else 0. `why` is the newest failure's error, or "the disk
// took longer than {limit} s". A writer stuck in the kernel is not waited for.
int finish_app(AppState& state, std::string_view program, std::chrono::milliseconds limit = exit_save_limit);

// Ends the process with `status` once standard output and error are flushed. Jobs, downloads and
// copy threads end with it: nothing is joined or destroyed.
[[noreturn]] void leave_app(int status);

// finish_app, then leave_app with its status.
[[noreturn]] void exit_app(AppState& state, std::string_view program);

// "Failed to setup app: error encountered during setup hook: {cause}", written to standard error
// before the process ends with exit code 101.
std::string setup_failure_text(std::string_view cause);

}  // namespace lexaro::desktop
