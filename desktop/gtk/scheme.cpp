#include "desktop/gtk/scheme.h"

#include <libsoup/soup.h>
#include <openssl/evp.h>

#include <memory>

#include "desktop/assets.h"
#include "desktop/embedded.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view no_front_end_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Lexaro</title></head>"
    "<body><p>This build of Orvane Lexaro embeds no front end.</p></body></html>";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `hay` at or after `from`, ignoring ASCII case.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Whether the attribute text of a start tag names a `src` attribute.
bool has_src_attribute(std::string_view attrs) {
  for (std::size_t at = find_nocase(attrs, "src", 0); at != std::string_view::npos;
       at = find_nocase(attrs, "src", at + 1)) {
    const bool starts = at == 0 || attrs[at - 1] == ' ' || attrs[at - 1] == '\t' || attrs[at - 1] == '\n' ||
                        attrs[at - 1] == '\r';
    std::size_t end = at + 3;
    while (end < attrs.size() && (attrs[end] == ' ' || attrs[end] == '\t')) ++end;
    if (starts && (end == attrs.size() || attrs[end] == '=' || attrs[end] == ' ' || attrs[end] == '>'))
      return true;
  }
  return false;
}

void finish_with(WebKitURISchemeRequest* request, int status, std::string_view body,
                 std::string_view content_type, const std::string* csp) {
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
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(std::string(rest).c_str(), nullptr),
                                                   &g_free);
  if (!decoded) return finish_with(request, 404, "not found", "text/plain", nullptr);
  std::string path = decoded.get();
  if (path == "/") path = "/index.html";

  if (path == "/index.html") {
    std::optional<std::string_view> page = st->has_front_end ? embedded_file(path) : std::nullopt;
    if (!page) page = no_front_end_page;
    const std::string csp = content_security_policy(*page, st->media_origin);
    return finish_with(request, 200, *page, "text/html; charset=utf-8", &csp);
  }
  const std::optional<std::string_view> file = embedded_file(path);
  if (!file) return finish_with(request, 404, "not found", "text/plain", nullptr);
  finish_with(request, 200, *file, content_type_for(path), nullptr);
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(app_prefix); }

std::vector<std::string> inline_head_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t end_of_head = find_nocase(html, "</head", 0);
  if (end_of_head == std::string_view::npos) end_of_head = find_nocase(html, "<body", 0);
  if (end_of_head == std::string_view::npos) end_of_head = html.size();
  const std::string_view head = html.substr(0, end_of_head);
  std::size_t at = 0;
  while ((at = find_nocase(head, "<script", at)) != std::string_view::npos) {
    const std::size_t tag_end = head.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = find_nocase(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(head.substr(at + 7, tag_end - at - 7)))
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 8;
  }
  return out;
}

std::string csp_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string content_security_policy(std::string_view html, std::string_view media_origin) {
  std::string scripts = "'self'";
  for (const std::string& s : inline_head_scripts(html)) scripts += " " + csp_hash(s);
  const std::string media(media_origin);
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; media-src " +
         media + "; connect-src 'self' " + media + "; frame-src 'self'; object-src 'none'; base-uri 'none'";
}

void register_app_scheme(WebKitWebContext* context, const AppSchemeState* state) {
  webkit_web_context_register_uri_scheme(context, "lexaro", serve, const_cast<AppSchemeState*>(state),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lexaro");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lexaro");
}

}  // namespace lexaro::desktop
