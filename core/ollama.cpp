/*
 * Asks an Ollama server for its model list and for transcript summaries. Host and model live in a
 * shared OllamaState; a request copies both under its lock and works on that copy, so a change of
 * settings takes effect with the next request. ollama_base_url turns the entered host into an
 * address, exchange performs one request and records which step failed, and the callers turn that
 * into a status record or an error text. A summary runs from ollama_summarize, which builds the
 * prompt, through ollama_generate to exchange.
 */
#include "core/ollama.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "core/config.h"
#include "core/curl_setup.h"
#include "core/http.h"

namespace lexaro::core {

namespace {

constexpr std::string_view log_target = "lexaro_core::ollama";
constexpr std::size_t max_body = 10 * 1024 * 1024;
constexpr std::uint16_t default_port = 11434;
constexpr long max_redirects = 10;

std::string model_or_default(std::string model) {
  if (trim(model).empty()) return std::string(default_ollama_model);
  return model;
}

// One request and its whole reply; `failure` tells which step failed.
struct Exchange {
  // `address` means nothing was sent, `transport` that no complete reply came, `body` that the
  // reply was too long. An HTTP error status is no failure at this level; it is left in `status`
  // for the caller to judge.
  enum class Failure { none, address, transport, body };
  Failure failure = Failure::none;
  std::string error;
  long status = 0;
  std::string body;
};

struct Sink {
  std::string body;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the buffer stays within max_body; a reply of exactly 10485760
  // bytes still passes. Returning 0 makes curl end the transfer with a write error.
  if (sink->body.size() + n > max_body) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct CurlHandle {
  CurlPtr h = new_curl();
  curl_slist* headers = nullptr;
  ~CurlHandle() { curl_slist_free_all(headers); }
};

// Parses the address with curl's own parser and sends nothing, so a malformed host gets its own
// message instead of a transport error.
Status check_address(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("invalid address " + url + ": out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail("invalid address " + url + ": " + curl_url_strerror(rc));
  return {};
}

// GET when `post_body` is null (redirects followed), else a JSON POST that is never redirected.
Exchange exchange(const std::string& url, const std::string* post_body, std::chrono::milliseconds timeout) {
  Exchange x;
  if (Status s = check_address(url); !s) {
    x.failure = Exchange::Failure::address;
    x.error = s.error();
    return x;
  }
  CurlHandle c;
  if (c.h == nullptr) {
    x.failure = Exchange::Failure::transport;
    x.error = "cannot start an HTTP client";
    return x;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  CURL* h = c.h.get();
  configure_curl(h, url, "http,https", {.total = timeout}, errbuf);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvane-lexaro");
  if (post_body != nullptr) {
    // A redirect would carry the transcript to wherever the reply points.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
    // No 100-continue round trip before a long transcript.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
    // curl does not copy the body: `post_body` must stay unchanged until curl_easy_perform
    // returns. The size is given explicitly, so curl need not look for a terminating NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  }
  const CURLcode rc = curl_easy_perform(h);
  // Must precede the test of `rc`, which in this case holds just the write error caused by
  // on_body.
  if (sink.too_long) {
    x.failure = Exchange::Failure::body;
    x.error = "reply body longer than " + std::to_string(max_body) + " bytes";
    return x;
  }
  if (rc != CURLE_OK) {
    x.failure = Exchange::Failure::transport;
    x.error = curl_failure_text(rc, errbuf);
    return x;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
  x.body = std::move(sink.body);
  return x;
}

std::string generate_body(std::string_view model, std::string_view prompt, std::uint32_t num_predict) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("model").string(model);
  w.key("options").begin_object();
  // Keeps the limit within 1 to 4096: 0 becomes 1, 400 stays, 9000 becomes 4096.
  w.key("num_predict").uint64(std::clamp<std::uint32_t>(num_predict, 1, 4096));
  w.key("temperature").f64(0.0);
  w.end_object();
  w.key("prompt").string(prompt);
  // Without streaming Ollama answers with one JSON object, which ollama_generate can parse in one
  // go.
  w.key("stream").boolean(false);
  w.end_object();
  return out;
}

}  // namespace

// Missing keys and values of the wrong type leave the defaults of OllamaState in place. No lock is
// needed, as nobody else holds the new object yet.
std::shared_ptr<OllamaState> ollama_state_load(const json::Value& settings) {
  auto state = std::make_shared<OllamaState>();
  if (!settings.is_object()) return state;
  const auto it = settings.find("ollama");
  if (it == settings.end() || !it->is_object()) return state;
  if (const auto h = it->find("host"); h != it->end() && h->is_string()) state->host = h->get<std::string>();
  if (const auto m = it->find("model"); m != it->end() && m->is_string())
    state->model = model_or_default(m->get<std::string>());
  return state;
}

std::shared_ptr<OllamaState> ollama_state_load() { return ollama_state_load(read_settings()); }

void ollama_state_set(OllamaState& state, std::string host, std::string model) {
  model = model_or_default(std::move(model));
  // Both fields change under one lock, so a snapshot cannot pair the new host with the old model.
  std::lock_guard guard(state.lock);
  state.host = std::move(host);
  state.model = std::move(model);
}

OllamaConfig ollama_state_snapshot(OllamaState& state) {
  std::lock_guard guard(state.lock);
  return {state.host, state.model};
}

// Builds scheme, host and port without a trailing slash, so callers can append a path. "gpu-box/"
// gives scheme http, host gpu-box and port 11434; the port is written out in every case, and the
// same default applies to https.
Result<std::string> ollama_base_url(std::string_view host) {
  std::string_view text = trim(host);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fail("No Ollama server configured");

  std::string_view scheme = "http";
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = text.substr(0, sep);
    if (scheme != "http" && scheme != "https")
      return fail("unsupported scheme " + std::string(scheme) + " — use http(s)");
    rest = text.substr(sep + 3);
  }
  // Trailing slashes are already gone, so a slash found here has something after it, such as a
  // path.
  if (rest.find_first_of("/?#") != std::string_view::npos)
    return fail("Enter host and port only, e.g. 192.168.1.20:11434");

  // "localhost:" names no port: the default applies rather than an empty one.
  if (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);

  std::string_view name = rest;
  std::uint32_t port = default_port;
  // Splits at the last colon. "[::1]:8443" gives the name "[::1]" and port 8443. In "[::1]" the
  // text after it is "1]", which is no number but holds the bracket, so the whole text stays the
  // name and the default port applies.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = rest.substr(colon + 1);
    const bool digits =
        !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
      // "[::1]": the last colon lies inside the brackets.
      if (port_text.find(']') == std::string_view::npos)
        return fail("invalid port " + std::string(port_text));
    } else {
      std::uint32_t value = 0;
      const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
      // Digits alone are not enough: "99999999999" overflows 32 bits, "70000" exceeds the port
      // range and "0" names no usable port.
      if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
        return fail("invalid port " + std::string(port_text));
      port = value;
      name = rest.substr(0, colon);
      // "fe80::1" would otherwise read as host "fe80:" and port 1.
      const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
      if (!bracketed && name.find(':') != std::string_view::npos)
        return fail("invalid port " + std::string(rest.substr(rest.find(':') + 1)));
    }
  }
  return std::string(scheme) + "://" + std::string(name) + ":" + std::to_string(port);
}

// Keeps the server's order; entries without a text "name" are skipped, and anything but an array
// gives an empty list.
std::vector<std::string> collect_model_names(const json::Value& models) {
  std::vector<std::string> names;
  if (!models.is_array()) return names;
  for (const json::Value& entry : models) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// Does not fail: each problem is put in `error` and the record is returned as far as it is filled.
// base_url is set before the request, so a failed query still tells which server was asked.
OllamaStatus query_ollama_status(OllamaState& state, const OllamaTimeouts& timeouts) {
  const OllamaConfig config = ollama_state_snapshot(state);
  OllamaStatus status;
  status.model = config.model;
  Result<std::string> base = ollama_base_url(config.host);
  if (!base) {
    status.error = base.error();
    return status;
  }
  status.base_url = *base;
  Exchange x = exchange(*base + "/api/tags", nullptr, timeouts.status);
  if (x.failure != Exchange::Failure::none) {
    status.error = std::move(x.error);
    return status;
  }
  if (x.status >= 400 && x.status <= 599) {
    status.error = "http status: " + std::to_string(x.status);
    return status;
  }
  Result<json::Value> doc = json::parse(x.body);
  if (!doc) {
    status.error = doc.error();
    return status;
  }
  // A reply without "models" still counts as reachable, with an empty list.
  if (doc->is_object())
    if (const auto models = doc->find("models"); models != doc->end())
      status.models = collect_model_names(*models);
  status.reachable = true;
  // Exact comparison, tag included: "a" does not match a listed "a:latest".
  status.model_available =
      std::find(status.models.begin(), status.models.end(), status.model) != status.models.end();
  return status;
}

Result<std::string> ollama_generate(OllamaState& state, std::string_view prompt, std::uint32_t num_predict,
                                    const OllamaTimeouts& timeouts) {
  const OllamaConfig config = ollama_state_snapshot(state);
  Result<std::string> base = ollama_base_url(config.host);
  if (!base) return std::move(base).take_error();
  const std::string body = generate_body(config.model, prompt, num_predict);
  Exchange x = exchange(*base + "/api/generate", &body, timeouts.generate);
  // Transport errors get the server address in front; the other texts are passed on as they are.
  switch (x.failure) {
    case Exchange::Failure::none:
      break;
    case Exchange::Failure::transport:
      return fail("Ollama at " + *base + ": " + x.error);
    case Exchange::Failure::address:
    case Exchange::Failure::body:
      return fail(std::move(x.error));
  }
  // exchange does not follow redirects for a POST, so a 302 ends here as an error as well.
  if (x.status < 200 || x.status > 299)
    return fail("Ollama at " + *base + " returned " + std::to_string(x.status) + " " +
                std::string(reason_phrase(x.status)) + ": " + std::string(trim(lossy_utf8(x.body))));
  Result<json::Value> doc = json::parse(x.body);
  if (!doc) return std::move(doc).take_error();
  if (doc->is_object())
    if (const auto r = doc->find("response"); r != doc->end() && r->is_string())
      return std::string(trim(r->get_ref<const std::string&>()));
  // A reply without a text "response" gives an empty string, not a failure.
  return std::string();
}

std::string_view summary_language(std::string_view locale) {
  // The interface languages (web/src/lib/i18n/locales: LOCALES).
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"en", "English"}, {"de", "German"}, {"es", "Spanish"},    {"fr", "French"},
      {"it", "Italian"}, {"nl", "Dutch"},  {"pt", "Portuguese"},
  };
  // Codes must match in full: "de" gives German, "de-AT" falls through to English.
  for (const auto& [code, name] : table)
    if (code == locale) return name;
  // A page of another build may send a language this one lacks: the summary still comes, in English.
  if (log::enabled())
    log::warn(log_target, "summary in English: no language for locale \"" + lossy_utf8(locale) + "\"");
  return "English";
}

Result<std::string> ollama_summarize(OllamaState& state, std::string_view transcript, std::string_view locale,
                                     const OllamaTimeouts& timeouts) {
  const std::string_view text = trim(transcript);
  if (text.empty()) return fail("Nothing to summarize yet");
  std::string prompt = "Summarize the following transcript in 2-4 sentences. Respond only in ";
  prompt += summary_language(locale);
  prompt +=
      ", regardless of what language the transcript itself is written in. Respond with the summary only — no "
      "preamble, no title, no quotation marks.\n\n";
  prompt += text;
  return ollama_generate(state, prompt, 400, timeouts);
}

}  // namespace lexaro::core
