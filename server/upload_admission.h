#pragma once
// Whether an upload (POST /api/upload?name=NAME, the body the file) is taken, decided from its
// head before a byte of the body is read, and the answers when it cannot be written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/response.h"
#include "server/upload_file.h"

namespace lexaro::server {

// Room an upload leaves free on the disk for the project files and the rest.
constexpr std::uint64_t upload_disk_reserve = 16ull * 1024 * 1024;

// What the head of an upload says.
struct UploadHead {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // The query of the address: "name=talk.mp3".
  std::string_view query;
};

// A taken upload: its temporary file, the safe name it is kept under and its length.
struct AdmittedUpload {
  UploadFile file;
  std::string name;
  std::uint64_t length = 0;
};

// Checks in this order: a Content-Length and no chunks (411), at most `max` bytes (413, with
// `maxBytes`), a `name` (400), the uploads folder (none: the library is not set up; made when
// missing; 500), room for the file beside the reserve (507), its temporary file (500). A refusal
// closes the connection.
std::variant<AdmittedUpload, Response> admit_upload(const UploadHead& head, std::uint64_t max,
                                                    const std::optional<std::filesystem::path>& folder);

// The answer when writing an upload failed with `err`: 507 for a full disk or quota, 500 otherwise.
Response upload_write_failed(int err);

}  // namespace lexaro::server
