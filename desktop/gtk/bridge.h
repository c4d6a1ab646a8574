#pragma once
// The script the page gets at document start: window.__LEXARO_BRIDGE__.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/dispatch_call.h"
#include "desktop/events.h"

namespace lexaro::desktop {

// The text of bridge.js, compiled in.
extern const std::string_view bridge_script_source;

// The bridge script bound to the asset server's base address ("http://127.0.0.1:P/T/").
std::string bridge_script(std::string_view asset_base_url);

// The script that hands events to the page's listeners, oldest first:
// window.__LEXARO_BRIDGE__.__events=["name",<json>,"other",<json>];...=null; assignments of JSON
// texts, which the page's engine reads as data instead of compiling them as script. A "rec-chunk"
// in the window's form (rec_chunk_window_json) reaches the listeners as its JSON text's payload.
std::string events_script(std::span<const QueuedEvent> events);

// The JSON text of the "__answer" event that settles the page's call `call` (bridge.js):
// {"call":7,"ok":true,"value":<value>} or {"call":7,"ok":false,"error":"..."}; a value that is not
// JSON fails with "the answer is not JSON".
std::string answer_json(std::uint64_t call, Answer answer);

}  // namespace lexaro::desktop
