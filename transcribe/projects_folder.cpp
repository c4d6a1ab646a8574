#include "transcribe/projects_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::library";

}  // namespace

// The number of an id: "f12" -> 12, "f+2" -> 2; anything else -> 0.
std::uint64_t file_id_number(std::string_view id) {
  if (!id.starts_with('f')) return 0;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return 0;
  return n;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Deletes the file at `path` only when, resolved, it is a file strictly inside `folder`: a path
// taken from a project file ("recordings/../settings.json", a link) must never reach anything else.
Result<Removal> remove_inside(const std::string& path, const fs::path& folder, std::string& shown_error) {
  int err = 0;
  Result<std::optional<std::string>> inside = resolved_inside(path, folder, &err);
  if (!inside) {
    if (err == ENOENT || err == ENOTDIR) return Removal::gone;
    shown_error = inside.error();
    return fail(inside.error());
  }
  if (!*inside) return Removal::outside;
  const std::optional<std::string>& real = *inside;
  struct stat st;
  if (::lstat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Removal::folder;
  if (::unlink(real->c_str()) != 0) {
    err = errno;
    if (err == ENOENT) return Removal::gone;
    shown_error = os_error_text(err);
    return fail(shown_error);
  }
  return Removal::deleted;
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Moves the projects of an older install into `folder` once, or copies them when the move fails.
void migrate_legacy(const std::optional<fs::path>& legacy_folder, const fs::path& folder) {
  if (!legacy_folder) return;
  const fs::path& legacy = *legacy_folder;
  if (same_path(legacy.native(), folder.native()) || !dir_has_projects(legacy) || dir_has_projects(folder))
    return;

  (void)core::create_dir_all(folder.parent_path());
  ::rmdir(folder.c_str());
  if (::rename(legacy.c_str(), folder.c_str()) == 0) {
    if (log::enabled())
      log::info(log_target, "moved projects from " + path_text(legacy) + " to " + path_text(folder));
    return;
  }
  if (!core::create_dir_all(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path name = it->path().filename();
      if (!has_extension(name.native(), "json")) continue;
      std::error_code copy_ec;
      fs::copy_file(it->path(), folder / name, fs::copy_options::overwrite_existing, copy_ec);
    }
  }
  if (log::enabled())
    log::info(log_target, "copied projects from " + path_text(legacy) + " to " + path_text(folder));
}

// The id number a project file's name stands for, also once kept aside as bad: "f12.json" -> 12,
// "F3.JSON.bad" -> 3, "f4.json.bad.2" -> 4; 0 for other names.
std::uint64_t project_name_number(std::string_view name) {
  if (const std::size_t bad = name.rfind(".bad"); bad != std::string_view::npos) {
    const std::string_view rest = name.substr(bad + 4);
    if (!rest.empty() && !(rest[0] == '.' && parse_pid(rest.substr(1)))) return 0;
    name = name.substr(0, bad);
  }
  if (!has_extension(name, "json")) return 0;
  return file_id_number(name.substr(0, name.size() - 5));
}

// Whether a name is one the library saves durably: "{id}.json" or "{id}.rename".
bool is_library_file(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return (ext == "json" || ext == "rename") && is_safe_file_id(name.substr(0, dot));
}

// Moves an unreadable project file aside, never over another file: "f3.json" -> "f3.json.bad",
// else "f3.json.bad.2", ... Its new name; none when it could not be moved.
std::optional<fs::path> keep_bad_project(const fs::path& file) {
  for (int n = 1; n <= 100; ++n) {
    fs::path bad = file;
    bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool dir_has_projects(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (has_extension(it->path().filename().native(), "json")) return true;
  }
  return false;
}

}  // namespace lexaro::transcribe
