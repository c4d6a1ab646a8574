#pragma once
// The entry page of the front end as the window and the server hand it out: an added head script,
// the content security policy with the hashes of the inline head scripts, and the page shown when
// a build embeds no front end.

#include <string>
#include <string_view>
#include <vector>

namespace lexaro {

// The text of every inline <script> (one without a src attribute) in the document's head.
std::vector<std::string> inline_head_scripts(std::string_view html);
// "'sha256-<base64>'" of a script's text: csp_hash("") -> "'sha256-47DEQpj8…'".
std::string csp_hash(std::string_view script);
// "'self' 'sha256-…' …": what lets the page's own files and its inline head scripts run.
std::string script_sources(std::string_view html);
// The entry page's policy: "... media-src {media}; connect-src 'self' {connect}; frame-src
// {frame_sources(news_page_url())}; ...".
std::string entry_page_policy(std::string_view script_sources, std::string_view media,
                              std::string_view connect);

// The news page the build names (LEXARO_NEWS_URL), or "" when it has none.
std::string_view news_page_url();
// Where frames may come from: frame_sources("https://n.example/news") -> "'self' https://n.example/news";
// an empty address, or one that is not a plain http(s) address, adds nothing.
std::string frame_sources(std::string_view news_url);

// The page with `<script>{script}</script>` as the first element of its head.
std::string with_head_script(std::string_view page, std::string_view script);

// Whether an embedded file is one of the user manuals: "/manual/user_manual_en.html" -> true.
bool is_manual_page(std::string_view path);
// A manual's policy: its own styles and pictures, no scripts, framed only by the entry page's origin.
extern const std::string_view manual_page_policy;

// The entry page of a build that embeds no front end.
extern const std::string_view no_front_end_page;

}  // namespace lexaro
