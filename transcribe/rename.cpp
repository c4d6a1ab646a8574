/*
 * Renames a media file so that its project entry can follow even when the process is killed
 * halfway. A record with the old and the new path is stored first, and only then does the media
 * file move. At load, leftover records are compared with the disk: an entry still naming the old
 * path is switched over if the file has moved, and left alone otherwise. The order matters,
 * because a move without a record could not be traced afterwards.
 */
#include "transcribe/rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/durable.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"
#include "transcribe/library.h"
#include "transcribe/project_file.h"
#include "transcribe/projects_folder.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::library";

// Applied to code points, not bytes: in UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary
// letters, so a byte test would refuse valid names.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_valid_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  const std::optional<std::u32string> cps = decode_utf8(name);
  if (!cps) return false;
  constexpr std::u32string_view forbidden = U"/\\:*?\"<>|";
  return std::none_of(cps->begin(), cps->end(), [&](char32_t c) {
    return is_control(c) || forbidden.find(c) != std::u32string_view::npos;
  });
}

std::string final_name(std::string_view old_path, std::string_view name) {
  std::string_view old_ext;
  if (auto file = named_component(old_path)) {
    // An old extension that is not valid UTF-8 counts as none, since appending it would give a
    // name that is_valid_file_name refuses.
    if (auto ext = file_extension(*file); ext && is_valid_utf8(*ext)) old_ext = *ext;
  }
  if (old_ext.empty()) return std::string(name);
  if (auto ext = file_extension(name); ext && ascii_iequals(*ext, old_ext)) return std::string(name);
  return std::string(name) + "." + std::string(old_ext);
}

fs::path rename_record(const fs::path& projects, std::string_view id) {
  return projects / (std::string(id) + ".rename");
}

Status write_rename_record(const fs::path& projects, const std::string& id, const std::string& from,
                           const std::string& to) {
  if (Status made = core::create_dir_all(projects); !made) return made;
  std::string bytes = id;
  for (const std::string* part : {&from, &to}) {
    bytes += '\0';
    bytes += *part;
  }
  // The closing NUL shows that the last path is complete. For f3, /r/a.mp3 and /r/b.mp3 the record
  // is 2 + 8 + 8 + 3 = 21 bytes.
  bytes += '\0';
  // The record and its name must be on disk before the file moves.
  if (ReplaceStatus saved = replace_file(rename_record(projects, id), bytes, TempForm::counted); !saved)
    return fail(saved.cause);
  return {};
}

void settle_renames(const fs::path& projects, const std::function<bool(std::string_view)>& in_recordings) {
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!name.ends_with(".rename")) continue;
    const std::string id = name.substr(0, name.size() - 7);
    // The id becomes part of a project path below, so a record with an unsafe one is skipped and
    // stays on disk.
    if (!is_safe_file_id(id)) continue;
    Result<std::string> bytes = read_project_file(it->path());
    std::vector<std::string> parts;
    if (bytes) {
      for (std::size_t at = 0; at < bytes->size();) {
        const std::size_t nul = bytes->find('\0', at);
        if (nul == std::string::npos) break;
        parts.push_back(bytes->substr(at, nul - at));
        at = nul + 1;
      }
    }
    // The size must leave room for exactly three NULs, so bytes after the last NUL, which the loop
    // drops, also make a record unusable. Such a record is removed without touching the project.
    const bool whole = bytes && parts.size() == 3 && parts[0] == id &&
                       bytes->size() == id.size() + parts[1].size() + parts[2].size() + 3;
    if (whole) {
      const std::string& from = parts[1];
      const std::string& to = parts[2];
      const fs::path project = projects / (id + ".json");
      Result<std::string> text = read_project_file(project);
      Result<FileEntry> e = text ? parse_file_entry(*text) : Result<FileEntry>(fail(text.error()));
      // The entry must still name the old path, so one that was saved or changed since is not
      // overwritten. A file still at the old path means that the move did not happen.
      if (e && e->id == id && e->path == from && from != to && !path_exists(from) && path_exists(to)) {
        e->path = to;
        e->name = display_name(to);
        e->app_recording = in_recordings(to);
        e->updated_at = now_stamp();
        if (Status saved = save_entry(projects, *e); !saved) {
          if (log::enabled()) log::error(log_target, "settling the rename of " + id + ": " + saved.error());
          // Skips the unlink, so the record is still there for another try at the next load.
          continue;
        }
        if (log::enabled()) log::info(log_target, "settled the rename of " + id + " to " + lossy_utf8(to));
      }
    }
    ::unlink(it->path().c_str());
  }
}

Status move_media(const std::string& old_path, const std::string& target_name,
                  std::optional<std::string>& moved_to) {
  struct stat source;
  if (!stat_path(old_path, source)) return {};
  const std::optional<fs::path> dir = parent_folder(old_path);
  if (!dir) return fail(lossy_utf8(old_path) + " has no parent folder");
  const fs::path target = *dir / target_name;
  if (same_path(target.native(), old_path)) return {};
  const auto exists_message = [&] {
    return "A file named \"" + target_name + "\" already exists in " + path_text(*dir);
  };
  struct stat existing;
  // lstat looks at the name itself, so a dangling link at the target counts as taken too.
  const bool target_exists = ::lstat(target.c_str(), &existing) == 0;
  struct stat resolved;
  // One file under two spellings (a letter-case change on a case-folding file system).
  const bool same_file = target_exists && stat_path(target.native(), resolved) &&
                         resolved.st_dev == source.st_dev && resolved.st_ino == source.st_ino;
  if (target_exists && !same_file) return fail(exists_message());
  // Never replace another file, even one that appeared since the test above.
  const int rc = same_file
                     ? ::rename(old_path.c_str(), target.c_str())
                     : ::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(exists_message());
    return fail("rename " + lossy_utf8(old_path) + " to \"" + target_name + "\": " + os_error_text(err));
  }
  moved_to = path_text(target);
  return {};
}

}  // namespace lexaro::transcribe
