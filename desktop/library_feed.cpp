/*
 * Builds an event from what the library holds for one entry and hands it to the shell. The state
 * is read when the event is made, so after two quick changes an announcement may already carry the
 * second. With a feed, both announcers go through its lock; without one, only the end of a run is
 * told.
 */
#include "desktop/library_feed.h"

#include "common/json.h"
#include "desktop/shell.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {

std::string library_entry_json(transcribe::Library& library, std::string_view id) {
  const transcribe::Library::Current now = library.current(id);
  // No entry but a nonzero revision means a removal, which is still told; only revision 0 gives
  // the empty text that callers drop.
  if (!now.entry && now.revision == 0) return {};
  std::string out = "{\"seq\":" + std::to_string(now.revision);
  if (now.entry) {
    out += ",\"entry\":" + transcribe::file_entry_json(*now.entry, now.revision);
  } else {
    out += ",\"removedId\":";
    json::append_string(out, id);
  }
  out += ",\"origin\":";
  // A removed entry has no record left to name its origin, so the library's answer supplies it.
  const std::optional<std::string>& origin = now.entry ? now.entry->origin : now.origin;
  if (origin)
    json::append_string(out, *origin);
  else
    out += "null";
  out += '}';
  return out;
}

void LibraryFeed::touch(Shell& shell, transcribe::Library& library, std::string_view id) {
  std::lock_guard lock(mu_);
  std::string out = library_entry_json(library, id);
  if (!out.empty()) shell.emit_record(library_entry_event, std::move(out));
}

void announce_entry(Shell& shell, transcribe::Library& library, std::string_view id) {
  if (LibraryFeed* feed = shell.library_feed()) feed->touch(shell, library, id);
}

void announce_run_end(Shell& shell, transcribe::Library& library, std::string_view id) {
  if (LibraryFeed* feed = shell.library_feed()) {
    feed->touch(shell, library, id);
    return;
  }
  std::string out = library_entry_json(library, id);
  if (!out.empty()) shell.emit_record(library_entry_event, std::move(out));
}

}  // namespace lexaro::desktop
