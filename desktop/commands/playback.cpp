/*
 * Makes playback copies of media files in the background and tells the pages when one is ready. A
 * queued job runs the copy, opens the finished file to the shell's assets and sends an event with
 * the entry's id and playback path.
 */
#include "transcribe/playback.h"

#include <string>

#include "common/json.h"
#include "common/log.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

void playback_cache_thread(const std::shared_ptr<Shell>& shell,
                           const std::shared_ptr<transcribe::Library>& library, const std::string& id,
                           const std::string& media_path) {
  if (log::enabled())
    log::info(log_target,
              "Generating playback cache for " + id + " (" + media_path + ") on background thread");
  bool made = false;
  std::optional<transcribe::FileEntry> entry =
      transcribe::run_playback_copy(*library, id, media_path, [&](const std::string& copy) {
        // Set only in this callback, so afterwards a copy that was never made (a warning) can be
        // told from one whose entry came back empty or without a playback path (no event).
        made = true;
        if (log::enabled()) log::info(log_target, "Playback cache ready for " + id + ": " + copy);
        static_cast<void>(shell->assets().allow_file(copy));
      });
  if (!made) {
    if (log::enabled())
      log::warn(log_target, "Playback cache generation returned None for " + id + " (" + media_path + ")");
    return;
  }
  if (!entry || !entry->playback_path) return;
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("fileId").string(id);
  w.key("playbackPath").string(*entry->playback_path);
  w.end_object();
  shell->emit_record("file-playback-ready", std::move(payload));
}

}  // namespace

void spawn_playback_cache_thread(const std::shared_ptr<Shell>& shell,
                                 const std::shared_ptr<transcribe::Library>& library, const std::string& id,
                                 const std::string& media_path) {
  // The job holds its own shared pointers and string copies, because the caller's references may
  // be gone when it runs.
  transcribe::queue_playback_copy(library, id, [shell, library, id, media_path] {
    playback_cache_thread(shell, library, id, media_path);
  });
}

}  // namespace lexaro::desktop
