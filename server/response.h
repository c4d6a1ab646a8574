#pragma once
// An HTTP answer as the routes write it, without Boost.Beast: the HTTP session adds the security
// headers and sends it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "desktop/dispatch_call.h"

namespace lexaro::server {

// The envelope around a command's value: {"ok":true,"value":VALUE}.
constexpr std::string_view ok_envelope_head = "{\"ok\":true,\"value\":";
constexpr std::string_view ok_envelope_tail = "}";

struct Response {
  enum class Body {
    text,    // `text` as it stands
    value,   // `text` is a command's JSON value, sent inside the envelope
    pieces,  // `pieces`, chunked inside the envelope
    file,    // `length` bytes of `file` from `first`
    none,    // no body (the fields may still give a length)
  };

  int status = 200;
  // The header fields in the order they go out.
  std::vector<std::pair<std::string, std::string>> fields;
  Body body = Body::text;
  std::string text;
  std::shared_ptr<desktop::AnswerPieces> pieces;
  UniqueFd file;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  // The connection ends after this answer.
  bool close = false;

  // Replaces the fields of that name (in any case); the new one goes last, as Beast's fields do.
  void set(std::string_view name, std::string value);
};

// {"ok":false,"error":TEXT}, or {"error":TEXT} when `env_key` is empty.
std::string error_body(std::string_view env_key, std::string_view text);
// A JSON body with its type and length.
Response json_response(int status, std::string body);
Response error_response(int status, std::string_view env_key, std::string_view text, bool close);

}  // namespace lexaro::server
