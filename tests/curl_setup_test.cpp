#include "core/curl_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/http.h"
#include "tests/http_test_server.h"
#include "tests/test_util.h"

namespace core = lexaro::core;
using lexaro::testing::always;
using lexaro::testing::CannedServer;
using lexaro::testing::EnvVar;
using lexaro::testing::http_answer;
using lexaro::testing::TempDir;
using lexaro::testing::TestCa;
using namespace std::chrono_literals;

namespace {

// Write callback that appends to the string given as CURLOPT_WRITEDATA. Returning fewer bytes than
// were handed over would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// "ok: {body}" or "error: {curl's text}" for a GET through the shared set-up.
std::string curl_get(const std::string& url) {
  const core::CurlPtr h = core::new_curl();
  if (!h) return "error: no handle";
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  core::configure_curl(h.get(), url, "https", {.connect = 5s, .total = 10s}, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h.get());
  return rc == CURLE_OK ? "ok: " + body : "error: " + core::curl_failure_text(rc, errbuf);
}

// The curl users and the own client trust the same store under the same variables.
TEST(CurlSetUp, TrustsWhatTheOwnClientTrusts) {
  TestCa ca;
  TempDir hashed;
  std::filesystem::copy_file(ca.ca_file(), hashed / "lexaro-test-ca.pem");
  // OpenSSL looks certificates up in a folder by a hash of their subject, so the copied PEM file
  // is not found until rehash has made the matching links.
  ASSERT_EQ(std::system(("openssl rehash '" + hashed.path().string() + "' >/dev/null 2>&1").c_str()), 0);
  CannedServer server(always(http_answer(200, "model")), AF_INET, ca.issue("s", "IP:127.0.0.1"));
  CannedServer misnamed(always(http_answer(200, "model")), AF_INET, ca.issue("m", "DNS:other.example"));
  const std::string unknown_issuer = "error: SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    const char* what;
    std::optional<std::string> file, dir;
    const CannedServer* server;
    std::string want;
  } cases[] = {
      {"the test CA's file", ca.ca_file().string(), std::nullopt, &server, "ok: model"},
      {"the system store alone", std::nullopt, std::nullopt, &server, unknown_issuer},
      {"a folder of hashed certificates", std::nullopt, hashed.path().string(), &server, "ok: model"},
      {"the name still counts", ca.ca_file().string(), std::nullopt, &misnamed,
       "error: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    // Both variables are handled in each pass, even when a case gives neither, so that no setting
    // from outside decides the result.
    EnvVar file("SSL_CERT_FILE", c.file);
    EnvVar dir("SSL_CERT_DIR", c.dir);
    const std::string url = "https://127.0.0.1:" + std::to_string(c.server->port()) + "/ggml-tiny.bin";
    EXPECT_EQ(curl_get(url), c.want) << c.what;
    EXPECT_EQ(core::http_get_text(url).has_value(), c.want.starts_with("ok: "))
        << c.what << ": the own client";
  }
}

}  // namespace
