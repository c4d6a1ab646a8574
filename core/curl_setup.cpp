/*
 * Creates curl handles and gives them their address, allowed protocols, time bounds and
 * certificate checks. A handle comes from new_curl and goes through configure_curl before its
 * transfer; curl_failure_text then words a failure from the same error buffer.
 */
#include "core/curl_setup.h"

#include <mutex>

#include "core/config.h"

namespace lexaro::core {

CurlPtr new_curl() {
  // The global set-up has to come before any handle, and call_once makes other threads wait for
  // it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlPtr(curl_easy_init());
}

// `errbuf` needs CURL_ERROR_SIZE bytes and must outlive the handle's transfers, while libcurl
// copies the strings.
void configure_curl(CURL* h, const std::string& url, const char* protocols, const CurlLimits& limits,
                    char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // A limit of zero sets nothing, so libcurl's default stays.
  if (limits.connect.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // Gives up once the speed stays below 1 byte per second for this long; the option counts in
  // seconds.
  if (limits.stall.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL's own rule, as SSL_CTX_set_default_verify_paths reads it for the own client: each
  // variable replaces its part of the system store.
  if (const auto file = env_var_nonempty("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
  if (const auto dir = env_var_nonempty("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
}

std::string curl_failure_text(CURLcode rc, const char* errbuf) {
  // libcurl can fail without filling the buffer, hence the general text.
  return errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace lexaro::core
