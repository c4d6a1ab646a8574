/*
 * Builds HTTP answers as plain data: an error text becomes a JSON body, and that body gets its
 * status, type and length.
 */
#include "server/response.h"

#include "common/json.h"
#include "common/text.h"

namespace lexaro::server {

void Response::set(std::string_view name, std::string value) {
  std::erase_if(fields, [&](const auto& f) { return ascii_iequals(f.first, name); });
  fields.emplace_back(std::string(name), std::move(value));
}

// A non-empty `key_ok` just switches the `ok` member on; its own text is not written.
std::string error_body(std::string_view key_ok, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (!key_ok.empty()) w.key("ok").boolean(false);
  w.key("error").string(text);
  w.end_object();
  return out;
}

Response json_response(int status, std::string body) {
  Response res;
  res.status = status;
  res.set("Content-Type", "application/json");
  res.set("Content-Length", std::to_string(body.size()));
  // Moved last, since the length above is read from it.
  res.text = std::move(body);
  return res;
}

Response error_response(int status, std::string_view env_key, std::string_view text, bool close) {
  Response res = json_response(status, error_body(env_key, text));
  res.close = close;
  return res;
}

}  // namespace lexaro::server
