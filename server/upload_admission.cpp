/*
 * Decides from the request's head whether an upload may start, and turns write errors into
 * answers. The checks that need only the head come first, so a request refused by them touches no
 * disk; then the folder is made, its free space measured and the temporary file opened. The caller
 * gets either that open file with its cleaned name and length, or a ready refusal.
 */
#include "server/upload_admission.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "server/policy.h"

namespace lexaro::server {

std::variant<AdmittedUpload, Response> admit_upload(const UploadHead& head, std::uint64_t max,
                                                    const std::optional<std::filesystem::path>& folder) {
  if (!head.content_length || head.chunked)
    return error_response(411, "ok", "an upload needs a Content-Length", true);
  const std::uint64_t length = *head.content_length;
  if (length > max) {
    // Built by hand because this answer also carries `maxBytes`; `close` therefore has to be set
    // here too.
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("ok").boolean(false);
    w.key("error").string("too large: the server takes files of at most " + std::to_string(max) + " bytes");
    w.key("maxBytes").uint64(max);
    w.end_object();
    Response res = json_response(413, std::move(body));
    res.close = true;
    return res;
  }
  const std::optional<std::string> name = query_param(head.query, "name");
  if (!name || name->empty()) return error_response(400, "ok", "the address needs the file's `name`", true);
  if (!folder) return error_response(500, "ok", "the library is not set up", true);
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec)
    return error_response(500, "ok", "uploads folder " + path_text(*folder) + ": " + os_error_text(ec), true);
  struct statvfs vfs {};
  // When statvfs fails the space check is skipped, and a full disk shows up only while writing.
  if (::statvfs(folder->c_str(), &vfs) == 0) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The first test keeps the unsigned subtraction from wrapping. With 20 MiB free, 4 MiB are
    // usable beside the reserve: an upload of exactly 4 MiB passes, one of 5 MiB gets 507.
    if (free_bytes < upload_disk_reserve || free_bytes - upload_disk_reserve < length)
      return error_response(
          507, "ok",
          "not enough space: the upload needs " + std::to_string(length) + " bytes, " +
              std::to_string(free_bytes > upload_disk_reserve ? free_bytes - upload_disk_reserve : 0) +
              " are free",
          true);
  }
  Result<UploadFile> file = UploadFile::create(*folder);
  if (!file) return error_response(500, "ok", file.error(), true);
  return AdmittedUpload{std::move(*file), safe_upload_name(*name), length};
}

// Still needed after admission, since the space check sets nothing aside: other writers can fill
// the disk before the body is complete.
Response upload_write_failed(int err) {
  if (err == ENOSPC || err == EDQUOT)
    return error_response(507, "ok", "not enough space: " + os_error_text(err), true);
  return error_response(500, "ok", "upload: " + os_error_text(err), true);
}

}  // namespace lexaro::server
