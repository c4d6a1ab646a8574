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
// The entry page's policy: "... media-src {media}; connect-src 'self' {connect}; ...".
std::string entry_page_policy(std::string_view script_sources, std::string_view media,
                              std::string_view connect);

// The page with `<script>{script}</script>` as the first element of its head.
std::string with_head_script(std::string_view page, std::string_view script);

// The entry page of a build that embeds no front end.
extern const std::string_view no_front_end_page;

}  // namespace lexaro
