/*
 * Answers the web view's requests for the app's own pages from data in the program. Registration
 * hands WebKit the serve callback and a raw pointer to the shared state, which is read anew on
 * each request, so a media origin filled in after registration still counts as long as it is set
 * before the entry page loads. Each request is reduced to a decoded path, looked up, and answered
 * through one helper; only the entry page gets a content security policy.
 */
#include "desktop/gtk/scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/web_page.h"
#include "desktop/assets.h"
#include "desktop/embedded.h"
#include "desktop/gtk/window.h"

namespace lexaro::desktop {

namespace {

void finish_with(WebKitURISchemeRequest* request, int status, std::string_view body,
                 std::string_view content_type, const std::string* csp) {
  // The stream reads `body` in place, with no copy and no free function, so the bytes must outlive
  // this call: pass literals or embedded data, not a local string.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (csp != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* st = static_cast<const AppSchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri != nullptr ? std::string_view(uri) : std::string_view();
  if (!is_app_uri(rest)) return finish_with(request, 404, "not found", "text/plain", nullptr);
  rest.remove_prefix(app_origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::optional<std::string> decoded = percent_decode(rest);
  if (!decoded) return finish_with(request, 404, "not found", "text/plain", nullptr);
  std::string path = std::move(*decoded);
  if (path == "/") path = "/index.html";
  if (log::enabled()) {
    // Requests come on the main thread.
    static std::set<std::string> asked;
    if (asked.insert(path).second) log_startup_step("page asks for " + path);
  }

  if (path == "/index.html") {
    std::optional<std::string_view> page = st->has_front_end ? embedded_file(path) : std::nullopt;
    if (!page) page = no_front_end_page;
    // Built from the very page being served, the fallback page included, so the policy's script
    // sources match its scripts.
    const std::string csp = content_security_policy(*page, st->media_origin);
    return finish_with(request, 200, *page, "text/html; charset=utf-8", &csp);
  }
  const std::optional<std::string_view> file = embedded_file(path);
  if (!file) return finish_with(request, 404, "not found", "text/plain", nullptr);
  finish_with(request, 200, *file, content_type_for(path), nullptr);
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(app_prefix); }

std::string content_security_policy(std::string_view html, std::string_view media_origin) {
  return entry_page_policy(script_sources(html), media_origin, media_origin);
}

void register_app_scheme(WebKitWebContext* context, const AppSchemeState* state) {
  // The cast only fits the gpointer parameter; serve reads the state as const again.
  webkit_web_context_register_uri_scheme(context, "lexaro", serve, const_cast<AppSchemeState*>(state),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lexaro");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lexaro");
}

}  // namespace lexaro::desktop
