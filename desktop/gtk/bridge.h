#pragma once
// The script the page gets at document start: window.__LEXARO_BRIDGE__.

#include <string>
#include <string_view>

namespace lexaro::desktop {

// The text of bridge.js, compiled in.
extern const std::string_view bridge_script_source;

// The bridge script bound to the asset server's base address ("http://127.0.0.1:P/T/").
std::string bridge_script(std::string_view asset_base_url);

// The call that hands one event to the page's listeners: __event("name", <json>).
std::string event_script(std::string_view name, std::string_view json_text);

}  // namespace lexaro::desktop
