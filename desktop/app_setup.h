#pragma once
// What the desktop program and the service server both do at start: the shared state and the
// set-up of folders, grants, the library's emitter and the library itself.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/dispatch.h"
#include "desktop/shell.h"

namespace lexaro::desktop {

// The shared state at start: no recording, no live transcriber, a new, empty library, then the
// Ollama host and model of settings.json.
AppState make_app_state();

// Creates "recordings" and "playback_cache" (with parents) and allows each folder's direct
// contents; installs the library's emitter, loads the library and allows every entry's media file
// and playback copy (those failures ignored). Fails with the folder's creation or grant error.
Status setup_app(const std::shared_ptr<Shell>& shell, AppState& state);

// "Failed to setup app: error encountered during setup hook: {cause}", written to standard error
// before the process ends with exit code 101.
std::string setup_failure_text(std::string_view cause);

}  // namespace lexaro::desktop
