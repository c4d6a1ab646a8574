#pragma once
// The "lexaro" scheme: the embedded front end under lexaro://app/<path>.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "common/web_page.h"

namespace lexaro::desktop {

inline constexpr std::string_view app_origin = "lexaro://app";
inline constexpr std::string_view app_prefix = "lexaro://app/";

// Whether a URI lies under lexaro://app/ (the page's own files).
bool is_app_uri(std::string_view uri);

using lexaro::csp_hash;
using lexaro::inline_head_scripts;

// The policy of the entry page; `media_origin` is the asset server's "http://127.0.0.1:port".
std::string content_security_policy(std::string_view html, std::string_view media_origin);

// What the scheme serves with; set before the entry page loads (main thread).
struct AppSchemeState {
  bool has_front_end = false;
  std::string media_origin;  // "http://127.0.0.1:port"
};

// Registers the scheme on the context (secure, CORS-enabled) and serves the embedded files; when
// the build embeds no front end the entry page says so. `state` must outlive the context.
void register_app_scheme(WebKitWebContext* context, const AppSchemeState* state);

}  // namespace lexaro::desktop
