/*
 * Finds out whether a newer build is offered and brings its installer to disk. The check fetches a
 * short text, splits it into version, installer address and digest, and compares versions as three
 * numbers. The download runs in a fixed order: address scheme, transfer, digest comparison, then a
 * write into a fresh folder, where the bytes are read back and hashed again before the file gets
 * its final name. No state is kept between calls, and the server address is looked up again
 * whenever an address is built.
 */
#include "core/update.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "common/durable.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "core/config.h"
#include "core/http.h"

#ifndef LEXARO_DEFAULT_UPDATE_SERVER
// Applies when the build defines no server of its own; a trailing slash does no harm, since
// update_folder_url strips it.
#define LEXARO_DEFAULT_UPDATE_SERVER "https://www.tessaly.example"
#endif

namespace lexaro::core {

namespace {

constexpr std::string_view log_target = "lexaro_core::update";
constexpr std::string_view folder_path = "/updates/lexaro/";
constexpr std::string_view version_file_name = "linux_version.txt";
constexpr std::string_view default_installer_name = "lexaro_amd64.deb";
constexpr std::string_view fallback_installer_name = "Orvane_Lexaro_Update.deb";

// One part of a version: ASCII digits with an optional single "+", fitting 64 bits.
std::optional<std::uint64_t> version_part(std::string_view s) {
  return parse_unsigned(s, std::numeric_limits<std::uint64_t>::max());
}

// Admits digits alone, so a part like "+123", whose plus sign version_part would accept, is not
// taken for the packed minor and patch form.
bool four_digits(std::string_view s) {
  if (s.size() != 4) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The installer's file name: the address's last segment, unless that is empty, carries a query
// or would leave the folder.
std::string installer_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty() || last.find('?') != std::string_view::npos || last == "." || last == "..")
    return std::string(fallback_installer_name);
  return std::string(last);
}

// The file's bytes as they now lie on disk.
Result<std::string> read_back(int fd) {
  std::string out;
  std::vector<char> buf(1 << 16);
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so reading starts at byte 0 although the writes through the same
    // descriptor left its position at the end.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Zero bytes mean the end of the file, so an empty file reads back as an empty string.
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

// Writes the installer as a new file in a new 0700 folder, checks what landed and puts it under its
// name once synced.
Result<std::string> save_installer(const std::string& name, std::string_view body,
                                   const std::string& digest) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(os_error_text(ec));
  std::string dir = (tmp / "lexaro-update-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so from here on `dir` holds the real folder
  // name.
  if (::mkdtemp(dir.data()) == nullptr) return fail(os_error_text(errno));
  const std::filesystem::path path = std::filesystem::path(dir) / name;
  UniqueFd fd;
  const ReplaceStatus made = make_temp(path, TempForm::hidden, &fd);
  // rmdir removes an empty folder only. Nothing has been put in it yet here, while the later
  // failure paths unlink their file first.
  if (!made) {
    ::rmdir(dir.c_str());
    return fail(made.cause);
  }
  Status written = write_all(fd.get(), body);
  if (written) {
    // Hashing what the descriptor gives back, not `body` again, is what catches a write that went
    // wrong without reporting an error.
    Result<std::string> back = read_back(fd.get());
    if (!back)
      written = std::move(back).take_error();
    else if (sha256_hex(*back) != digest)
      written = fail("the saved installer differs from the downloaded one");
  }
  if (!written) {
    fd.reset();
    ::unlink(made.temp.c_str());
    ::rmdir(dir.c_str());
    return std::move(written).take_error();
  }
  // The descriptor is handed over here, so the code below works with paths alone.
  const ReplaceStatus placed = commit_streamed(std::move(fd), made.temp, path, Existing::keep);
  if (!placed) {
    // When syncing the folder is the step that failed, the file already carries its final name and
    // must go before the folder can.
    if (placed.failed == ReplaceStatus::Step::sync_folder) ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return fail(placed.cause);
  }
  return path.string();
}

}  // namespace

std::string update_folder_url() {
  std::string server = env_var_nonempty("LEXARO_UPDATE_BASE_URL").value_or(LEXARO_DEFAULT_UPDATE_SERVER);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + std::string(folder_path);
}

std::string version_file_url() { return update_folder_url() + std::string(version_file_name); }

std::string default_installer_url() { return update_folder_url() + std::string(default_installer_name); }

UpdateInfo parse_update_info(std::string_view current, std::string_view version_file) {
  // This copy must outlive the loop, as `rest` and `line` are views into it.
  const std::string text = lossy_utf8(version_file);
  std::string lines[3];
  std::string_view rest = text;
  // Lines after the third are ignored and missing ones stay empty. "35.11.0", an empty line and
  // "ab12" give that version, the default installer address and the digest "ab12".
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines[i] = std::string(trim(line));
  }
  UpdateInfo info;
  info.current = std::string(current);
  info.latest = lines[0];
  info.url = lines[1].empty() ? default_installer_url() : lines[1];
  info.sha256 = lines[2];
  // An empty or unreadable version does not parse, which leaves `available` false.
  info.available = version_is_newer(current, info.latest);
  return info;
}

UpdateInfo fetch_update_info(std::string_view current) {
  // A failed fetch therefore looks like "no update": latest is empty, available is false and the
  // address is the default one.
  return parse_update_info(current, http_get_text(version_file_url()).value_or(std::string()));
}

std::optional<std::array<std::uint64_t, 3>> parse_version_parts(std::string_view text) {
  text = trim(text);
  std::vector<std::string_view> parts;
  // Cuts at every dot; the last piece is what remains once no dot is left, so a text without dots
  // yields one part and ends in the refusal below.
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() == 3) {
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto v = version_part(parts[i]);
      if (!v) return std::nullopt;
      out[i] = *v;
    }
    return out;
  }
  if (parts.size() == 2 && four_digits(parts[1])) {
    const auto major = version_part(parts[0]);
    if (!major) return std::nullopt;
    // Subtracting '0' gives 0 to 9 because four_digits has already checked the characters.
    // "7.0315" becomes {7, 0*10+3, 1*10+5}, that is {7, 3, 15}.
    const auto d = [&](std::size_t i) { return static_cast<std::uint64_t>(parts[1][i] - '0'); };
    return std::array<std::uint64_t, 3>{*major, d(0) * 10 + d(1), d(2) * 10 + d(3)};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  const auto p = parse_version_parts(text);
  if (!p) return std::nullopt;
  return (*p)[0] * 10000 + (*p)[1] * 100 + (*p)[2];
}

bool version_is_newer(std::string_view current, std::string_view latest) {
  const auto a = parse_version_parts(current);
  const auto b = parse_version_parts(latest);
  // Arrays compare from the first part on, and the first difference decides. The single number of
  // parse_version_number would not do here: 1.2.300 gives 10000+200+300 = 10500, above the 10300
  // of 1.3.0.
  return a && b && *a < *b;
}

// Two lower-case hexadecimal digits per byte, in order.
static std::string hex_lower(const unsigned char* bytes, std::size_t count) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // The high half of the byte comes first, so 0x0F is written "0f" and the length stays at two
    // digits per byte.
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest answers 1 on success; a failure is reported as an empty string, not as an error.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_lower(md, len);
}

Result<std::string> download_update(std::string_view url, std::string_view expected_sha256) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("update URL must be http(s)://");
  Result<std::string> body = http_get_bytes(url);
  if (!body) return std::move(body).take_error();
  // Computed even when no digest is expected, because save_installer compares the bytes on disk
  // with it.
  const std::string digest = sha256_hex(*body);
  const std::string_view expected = trim(expected_sha256);
  if (!expected.empty()) {
    // Letter case is ignored, as a manifest may give the digest in capitals. A mismatch returns
    // before anything is written to disk.
    if (expected.size() != digest.size() || !ascii_iequals(expected, digest))
      return fail("checksum mismatch: expected " + std::string(expected) + ", got " + digest);
    log::info(log_target, "update checksum verified (" + digest + ")");
  } else {
    log::warn(log_target, "update has no SHA-256 in the manifest \u2014 integrity not verified");
  }
  return save_installer(installer_file_name(url), *body, digest);
}

}  // namespace lexaro::core
