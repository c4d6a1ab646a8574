/*
 * Carries one AppState from the start of the process to its end. make_app_state creates the shared
 * objects; setup_hook then prepares folders and grants, and gives the library its emitter before
 * loading entries. At the end finish_app settles an open take and waits for project files, and its
 * answer becomes the exit status through leave_app.
 */
#include "desktop/app_setup.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "audio/dictation.h"
#include "audio/recordings.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/ollama.h"
#include "transcribe/take_handover.h"

namespace lexaro::desktop {

namespace {

Status make_and_allow(Shell& shell, const std::filesystem::path& dir) {
  // The folder is created first; if that fails, its error is returned and no grant is attempted.
  if (Status made = core::create_dir_all(dir); !made) return made;
  return shell.assets().allow_dir(dir.native());
}

}  // namespace

AppState make_app_state() {
  AppState state;
  state.audio = std::make_shared<audio::AppAudio>();
  state.live = std::make_shared<transcribe::LiveTakeSlot>();
  state.library = std::make_shared<transcribe::Library>(core::resolve_data_folders());
  state.ollama = core::ollama_state_load();
  return state;
}

Status setup_hook(const std::shared_ptr<Shell>& shell, AppState& state) {
  if (Status s = make_and_allow(*shell, audio::recordings_dir()); !s) return s;
  if (Status s = make_and_allow(*shell, audio::playback_cache_dir()); !s) return s;
  if (Status s = shell->assets().protect_dir(core::config_dir().native()); !s) return s;
  state.library->set_emitter(make_event_emitter(shell));
  for (const transcribe::EntryPtr& e : state.library->load_entries()) {
    // Uses the real path when the entry has one. The result is dropped on purpose: one file that
    // cannot be granted must not stop the start.
    static_cast<void>(shell->assets().allow_file(e->real_path.empty() ? e->path : e->real_path));
    if (e->playback_path)
      static_cast<void>(
          shell->assets().allow_file(e->real_playback.empty() ? *e->playback_path : e->real_playback));
  }
  return {};
}

int finish_app(AppState& state, std::string_view program, std::chrono::milliseconds limit) {
  // Comes before the flush, so that a project file queued by finishing the take is covered by the
  // wait.
  if (state.audio && state.live && state.library)
    transcribe::finalize_take_on_exit(*state.live, *state.audio, *state.library);
  if (!state.library) return 0;
  // A project file damaged by hand while the program ran would lose its entry at the next start.
  state.library->resave_damaged();
  if (state.library->flush(limit)) return 0;
  const std::size_t unsaved = state.library->unsaved();
  // Written in the meantime: nothing was lost after all.
  if (unsaved == 0) return 0;
  const std::string failure = state.library->save_failure();
  char waited[64];
  // A limit of 1500 ms reads as "1.5 s"; this text is used only when the library has no failure of
  // its own to report.
  std::snprintf(waited, sizeof waited, "the disk took longer than %.1f s",
                std::chrono::duration<double>(limit).count());
  std::fprintf(stderr, "%.*s: %zu project file saves were not made (%s)\n", static_cast<int>(program.size()),
               program.data(), unsaved, failure.empty() ? waited : failure.c_str());
  std::fflush(stderr);
  return unsaved_exit_status;
}

void leave_app(int status) {
  std::cout.flush();
  std::cerr.flush();
  // A null argument flushes all C output streams. It has to happen here because _exit skips both
  // that flushing and the destructors.
  std::fflush(nullptr);
  ::_exit(status);
}

void exit_app(AppState& state, std::string_view program) { leave_app(finish_app(state, program)); }

std::string setup_failure_text(std::string_view cause) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(cause);
}

}  // namespace lexaro::desktop
