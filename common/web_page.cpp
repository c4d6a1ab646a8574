/*
 * Builds the Content-Security-Policy texts for HTML pages and edits or inspects the pages they go
 * with. script_sources collects the inline scripts of a page's head and turns each into a hash
 * source; entry_page_policy takes such a list and adds the frame sources itself. A hash fits one
 * exact text, so a script put in by with_head_script is covered only when the hashes are taken
 * afterwards.
 */
#include "common/web_page.h"

#include <openssl/evp.h>

#include "common/text.h"

namespace lexaro {

namespace {

// Whether the attribute text of a start tag names a `src` attribute (not "data-src").
bool has_src_attribute(std::string_view attrs) {
  for (std::size_t at = ascii_ifind(attrs, "src"); at != std::string_view::npos;
       at = ascii_ifind(attrs, "src", at + 1)) {
    // In "data-src=x src=y" the first hit follows "-" and is passed over; the second, at 11,
    // follows a blank and counts.
    const bool starts = at == 0 || attrs[at - 1] == ' ' || attrs[at - 1] == '\t' || attrs[at - 1] == '\n' ||
                        attrs[at - 1] == '\r';
    std::size_t end = at + 3;
    while (end < attrs.size() && (attrs[end] == ' ' || attrs[end] == '\t')) ++end;
    if (starts && (end == attrs.size() || attrs[end] == '=' || attrs[end] == ' ' || attrs[end] == '>'))
      return true;
  }
  return false;
}

}  // namespace

const std::string_view no_front_end_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Lexaro</title></head>"
    "<body><p>This build of Orvane Lexaro embeds no front end: build the web folder and rebuild the "
    "program.</p></body></html>";

std::vector<std::string> inline_head_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t end_of_head = ascii_ifind(html, "</head");
  if (end_of_head == std::string_view::npos) end_of_head = ascii_ifind(html, "<body");
  if (end_of_head == std::string_view::npos) end_of_head = html.size();
  const std::string_view head = html.substr(0, end_of_head);
  std::size_t at = 0;
  while ((at = ascii_ifind(head, "<script", at)) != std::string_view::npos) {
    const std::size_t tag_end = head.find('>', at);
    if (tag_end == std::string_view::npos) break;
    // Searched in the whole page, not in `head`: a script whose own text holds "</head" ends
    // `head` early, yet its full text is still needed for the hash.
    const std::size_t close = ascii_ifind(html, "</script", tag_end + 1);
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
  // Four characters for every three bytes begun, plus the NUL EVP_EncodeBlock adds and leaves out
  // of its count: a 32-byte digest gives 44.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string script_sources(std::string_view html) {
  std::string out = "'self'";
  for (const std::string& s : inline_head_scripts(html)) out += " " + csp_hash(s);
  return out;
}

// The arguments go in as written, so they must already be source lists. `connect` is added after
// 'self', while `media` is the whole list and has to name 'self' if it is wanted.
std::string entry_page_policy(std::string_view script_sources, std::string_view media,
                              std::string_view connect) {
  std::string out = "default-src 'self'; script-src ";
  out += script_sources;
  out += "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; media-src ";
  out += media;
  out += "; connect-src 'self' ";
  out += connect;
  out += "; frame-src ";
  out += frame_sources(news_page_url());
  out += "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  return out;
}

#ifndef LEXARO_NEWS_URL
#define LEXARO_NEWS_URL ""
#endif

std::string_view news_page_url() { return LEXARO_NEWS_URL; }

std::string frame_sources(std::string_view news_url) {
  std::string out = "'self'";
  const bool scheme = news_url.starts_with("http://") || news_url.starts_with("https://");
  const std::size_t host = news_url.find("://") + 3;
  // A blank, quote, comma, semicolon or wildcard would change the policy's meaning.
  const bool plain =
      scheme && news_url.size() > host && news_url.find_first_of(" \t\r\n;,'\"*") == std::string_view::npos;
  if (plain) {
    out += ' ';
    out += news_url;
  }
  return out;
}

// "/manual/" is 8 characters long, so the search from 8 refuses pages in subfolders such as
// "/manual/a/b.html".
bool is_manual_page(std::string_view path) {
  return path.starts_with("/manual/") && path.ends_with(".html") &&
         path.find('/', 8) == std::string_view::npos;
}

// Scripts fall under default-src 'none' and do not run. Pages of the same origin may frame a
// manual page, which entry_page_policy forbids for its own.
const std::string_view manual_page_policy =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "frame-ancestors 'self'";

std::string with_head_script(std::string_view page, std::string_view script) {
  const std::string element = "<script>" + std::string(script) + "</script>";
  std::size_t at = ascii_ifind(page, "<head");
  if (at != std::string_view::npos) at = page.find('>', at);
  std::string out(page);
  // Right after the head's opening tag, ahead of the scripts that follow in it; without such a tag
  // the element goes before the whole page.
  out.insert(at == std::string_view::npos ? 0 : at + 1, element);
  return out;
}

}  // namespace lexaro
