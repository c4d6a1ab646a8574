#pragma once
// The update check against the maker's update server and the verified installer download.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::core {

struct UpdateInfo {
  bool available = false;
  // The version passed in, unchanged.
  std::string current;
  std::string latest;
  std::string url;
  std::string sha256;
};

// The update folder: LEXARO_UPDATE_BASE_URL (scheme and host, e.g. "https://127.0.0.1:8443") or
// the build's server, joined with "/updates/lexaro/".
std::string update_folder_url();
// The folder's "linux_version.txt" and its default installer "lexaro_amd64.deb".
std::string version_file_url();
std::string default_installer_url();

// The check's record from the version file's text (lines: version, installer, SHA-256).
UpdateInfo parse_update_info(std::string_view current, std::string_view version_file);
// Fetches the version file; an unreachable server or an error status reads as an empty file.
UpdateInfo fetch_update_info(std::string_view current);

// "35.10.2" and "35.1002" -> 351002; none for "35.100", "1.2", "1.2.3.4", "1.x.3".
std::optional<std::uint64_t> parse_version_number(std::string_view text);
// The three parts behind parse_version_number: "35.1002" -> {35, 10, 2}.
std::optional<std::array<std::uint64_t, 3>> parse_version_parts(std::string_view text);
// Whether both parse and `latest` is newer part by part: 1.2.300 is older than 1.3.0.
bool version_is_newer(std::string_view current, std::string_view latest);

// 64 lower-case hex digits of the SHA-256 digest.
std::string sha256_hex(std::string_view bytes);

// Fetches the installer, checks it against `expected_sha256` (trimmed, any case; empty means no
// check), and writes it into a new private folder under the temporary folder. Answers the file's
// path, or "update URL must be http(s)://", "download failed", "HTTP {status}",
// "checksum mismatch: expected {}, got {}" or the file system's text.
Result<std::string> download_update(std::string_view url, std::string_view expected_sha256);

}  // namespace lexaro::core
