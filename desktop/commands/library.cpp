#include <sys/stat.h>

#include <utility>

#include "desktop/commands.h"
#include "transcribe/playback.h"

namespace lexaro::desktop {

using transcribe::FileEntry;
using transcribe::Library;

namespace {

void grant(Shell& shell, const std::string& path) { static_cast<void>(shell.assets().allow_file(path)); }

void grant_entry(Shell& shell, const FileEntry& entry) {
  grant(shell, entry.path);
  if (entry.playback_path) grant(shell, *entry.playback_path);
}

bool readable_metadata(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<FileEntry> list_files(const std::shared_ptr<Shell>& shell,
                                  const std::shared_ptr<Library>& library) {
  std::vector<FileEntry> entries = library->list();
  for (const FileEntry& e : entries) {
    grant(*shell, e.path);
    if (!e.playback_path) {
      if (transcribe::needs_playback_cache(e.path)) spawn_playback_cache_thread(shell, library, e.id, e.path);
      continue;
    }
    grant(*shell, *e.playback_path);
    // A vanished copy is made again, whatever kind of file the entry is.
    if (!readable_metadata(*e.playback_path)) spawn_playback_cache_thread(shell, library, e.id, e.path);
  }
  return entries;
}

std::vector<FileEntry> import_files(const std::shared_ptr<Shell>& shell,
                                    const std::shared_ptr<Library>& library,
                                    const std::vector<std::string>& paths) {
  for (const std::string& p : paths) grant(*shell, p);
  Library::ImportResult result = library->import_paths(paths);
  for (const FileEntry& e : result.entries) grant_entry(*shell, e);
  for (const auto& [id, path] : result.needs_playback) spawn_playback_cache_thread(shell, library, id, path);
  return std::move(result.entries);
}

FileEntry import_recorded_take(Shell& shell, Library& library, const std::string& path,
                               std::vector<transcribe::SegmentDto> segments) {
  grant(shell, path);
  FileEntry entry = library.add_recorded_take(path, std::move(segments));
  grant_entry(shell, entry);
  return entry;
}

Status delete_file(Library& library, std::string_view id) { return library.delete_entry(id); }

Result<FileEntry> rename_file(Shell& shell, Library& library, std::string_view id,
                              std::string_view new_name) {
  Result<FileEntry> renamed = library.rename(id, new_name);
  if (renamed) grant_entry(shell, *renamed);
  return renamed;
}

Result<FileEntry> set_file_summary(Library& library, std::string_view id, const std::string& summary) {
  return library.set_summary(id, summary);
}

Result<FileEntry> set_segment_speaker(Library& library, std::string_view id, std::size_t segment_index,
                                      const std::optional<std::string>& speaker, bool rename_all) {
  return library.set_speaker(id, segment_index, speaker, rename_all);
}

Result<FileEntry> update_segment_text(Library& library, std::string_view id, std::size_t segment_index,
                                      std::string text) {
  return library.set_segment_text(id, segment_index, std::move(text));
}

bool cancel_job(Library& library, std::string_view id) { return library.cancel(id); }

}  // namespace lexaro::desktop
