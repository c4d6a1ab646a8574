#pragma once
// The one libcurl set-up of the program's curl users (model downloads, Ollama, feedback mail).
//
//   CurlPtr h = new_curl();
//   char errbuf[CURL_ERROR_SIZE] = {};
//   configure_curl(h.get(), url, "http,https", {.connect = 30s, .stall = 60s}, errbuf);
//   if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) return fail(curl_failure_text(rc, errbuf));

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace lexaro::core {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// The bounds of one transfer; a zero leaves that bound to curl (none, or its own default).
struct CurlLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
  // Fails the transfer once it has moved less than 1 byte/s for this long.
  std::chrono::seconds stall{0};
};

// A new easy handle, curl started once per process; null when curl cannot make one.
CurlPtr new_curl();

// `url` over `protocols` only ("http,https"), failure texts into `errbuf` (CURL_ERROR_SIZE), no
// signals, `limits`, and TLS 1.2 or newer with the peer's chain and name checked against the trust
// store the own client uses: the system's, or the file SSL_CERT_FILE and the folder SSL_CERT_DIR name.
void configure_curl(CURL* h, const std::string& url, const char* protocols, const CurlLimits& limits,
                    char* errbuf);

// The error buffer's text, else curl's text for `rc`: "Could not resolve host: x.invalid".
std::string curl_failure_text(CURLcode rc, const char* errbuf);

}  // namespace lexaro::core
