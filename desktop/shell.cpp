#include "desktop/shell.h"

#include <utility>

#include "common/json.h"
#include "desktop/events.h"

namespace lexaro::desktop {

void Shell::emit_record(std::string_view name, std::string json_text) {
  if (!is_valid_event_name(name)) return;
  try {
    deliver_event(name, std::move(json_text));
  } catch (...) {
    // A failed delivery is dropped: raisers never learn of it.
  }
}

void Shell::emit(std::string_view event, const transcribe::TranscribeProgress& payload) {
  emit_record(event, transcribe::transcribe_progress_json(payload));
}

void Shell::emit(std::string_view event, const transcribe::TranscribeSegment& payload) {
  emit_record(event, transcribe::transcribe_segment_json(payload));
}

EventEmitter make_event_emitter(std::shared_ptr<Shell> shell) {
  // The emitter checks the name itself; a JSON value writes its members in key byte order.
  auto text = [shell](std::string_view name, std::string json_text) {
    shell->deliver_event(name, std::move(json_text));
  };
  EventEmitter::ChunkWriter chunk;
  if (shell->takes_window_chunks()) chunk = rec_chunk_window_json;
  return EventEmitter(
      [shell = std::move(shell)](std::string_view name, const json::Value& payload) {
        shell->deliver_event(name, json::dump(payload));
      },
      std::move(text), std::move(chunk));
}

}  // namespace lexaro::desktop
