#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "audio/recordings.h"
#include "audio/take_wav.h"
#include "common/fs.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "transcribe/playback.h"
#include "transcribe/project_file.h"
#include "transcribe/transcribe.h"

namespace lexaro::desktop {

using transcribe::EntryPtr;
using transcribe::FileEntry;
using transcribe::Library;
using transcribe::ListedEntry;

namespace {

void grant(Shell& shell, const std::string& path) { static_cast<void>(shell.assets().allow_file(path)); }

void grant_entry(Shell& shell, const FileEntry& entry) {
  grant(shell, entry.path);
  if (entry.playback_path) grant(shell, *entry.playback_path);
}

// The paths as the library resolved them; the path text itself when it did not resolve.
void grant_stored(Shell& shell, const transcribe::StoredEntry& entry) {
  grant(shell, entry.real_path.empty() ? entry.path : entry.real_path);
  if (entry.playback_path)
    grant(shell, entry.real_playback.empty() ? *entry.playback_path : entry.real_playback);
}

// The paths of a listed entry, unless this very entry had them granted before: an entry never
// changes, so a listing of unchanged entries looks up no grant.
void grant_listed(Shell& shell, const EntryPtr& entry) {
  AssetScope& scope = shell.assets();
  if (scope.granted_for(entry)) return;
  const transcribe::StoredEntry& e = *entry;
  bool granted = scope.allow_file(e.real_path.empty() ? e.path : e.real_path).ok();
  if (e.playback_path)
    granted = scope.allow_file(e.real_playback.empty() ? *e.playback_path : e.real_playback).ok() && granted;
  if (granted) scope.note_granted(entry);
}

// The listing's text as listing_json writes it, about a megabyte at a time, for a caller that sends
// each piece before the next is written.
class ListingPieces : public AnswerPieces {
 public:
  explicit ListingPieces(std::vector<ListedEntry> listed) : listed_(std::move(listed)) {}

  std::string_view next() override { return {text_.data(), next_into(text_)}; }

  std::size_t next_into(std::string& buf) override {
    constexpr std::size_t piece_bytes = 1 << 20;
    if (ended_) return 0;
    std::size_t at = 0;
    // The room a piece takes at most, bar an entry larger than that: its bytes are zeroed once.
    if (buf.size() < piece_bytes + (piece_bytes >> 4)) buf.resize(piece_bytes + (piece_bytes >> 4));
    if (next_ == 0) buf[at++] = '[';
    for (; next_ < listed_.size() && at < piece_bytes; ++next_) {
      if (next_ != 0) buf[at++] = ',';
      at = transcribe::write_file_entry_json(buf, at, *listed_[next_].entry, listed_[next_].missing);
    }
    if (next_ == listed_.size()) {
      if (at == buf.size()) buf.resize(at + 1);
      buf[at++] = ']';
      ended_ = true;
    }
    return at;
  }

  bool ended() const override { return ended_; }

 private:
  std::vector<ListedEntry> listed_;
  std::size_t next_ = 0;
  // The buffer of `next`, kept for every piece so that its pages are touched once.
  std::string text_;
  bool ended_ = false;
};

}  // namespace

std::vector<ListedEntry> list_files(const std::shared_ptr<Shell>& shell,
                                    const std::shared_ptr<Library>& library) {
  // The page lists the library first thing, once it listens: the one moment to tell it.
  if (const std::size_t unreadable = library->take_unreadable(); unreadable > 0)
    shell->emit_record(project_load_failed_event, project_load_failed_json(unreadable));
  std::vector<ListedEntry> listed = library->listing();
  for (const ListedEntry& l : listed) {
    grant_listed(*shell, l.entry);
    // A vanished copy is made again, whatever kind of file the entry is.
    if (l.needs_copy) queue_playback_copy_and_announce(shell, library, l.entry->id, l.entry->path);
  }
  return listed;
}

std::vector<EntryPtr> import_files(const std::shared_ptr<Shell>& shell,
                                   const std::shared_ptr<Library>& library,
                                   const std::vector<std::string>& paths) {
  for (const std::string& p : paths) grant(*shell, p);
  // A take cut short by a crash gets a header that describes its audio before it is imported.
  const std::filesystem::path takes = audio::recordings_dir();
  for (const std::string& p : paths)
    if (std::filesystem::path(p).parent_path() == takes) static_cast<void>(audio::repair_take_file(p));
  Library::ImportResult result = library->import_paths(paths);
  for (const EntryPtr& e : result.entries) grant_stored(*shell, *e);
  for (const auto& [id, path] : result.needs_playback)
    queue_playback_copy_and_announce(shell, library, id, path);
  return std::move(result.entries);
}

FileEntry import_recorded_take(Shell& shell, Library& library, const std::string& path,
                               std::vector<transcribe::SegmentDto> segments) {
  grant(shell, path);
  FileEntry entry =
      library.add_recorded_take(path, transcribe::label_take_speakers(path, std::move(segments)));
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

bool cancel_job(Library& library, std::string_view id) { return library.jobs().cancel(id); }

// Argument wrappers of the table.

Answer cmd_import_recorded_take(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(path, a.text("path"));
  LEXARO_TAKE(segments, a.segments("segments"));
  return Answer::value(
      transcribe::file_entry_json(import_recorded_take(*ctx.shell, *library, path, std::move(segments))));
}

Answer cmd_list_files(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  std::vector<ListedEntry> listed = list_files(ctx.shell, library);
  if (a.takes_pieces()) return Answer::in_pieces(std::make_shared<ListingPieces>(std::move(listed)));
  return Answer::value(transcribe::listing_json(listed));
}

Answer cmd_import_files(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(paths, a.texts("paths"));
  // A typed path that names nothing makes no entry: "/a/b.wav: No such file or directory (os error 2)".
  for (const std::string& p : paths) {
    struct stat st;
    const int err = ::stat(p.c_str(), &st) == 0 ? 0 : errno;
    if (err == ENOENT || err == ENOTDIR) return Answer::failure(p + ": " + os_error_text(err));
  }
  return Answer::value(transcribe::entries_json(import_files(ctx.shell, library, paths)));
}

Answer cmd_delete_file(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(id, a.text("id"));
  return null_or_error(delete_file(*library, id));
}

Answer cmd_rename_file(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(id, a.text("id"));
  LEXARO_TAKE(new_name, a.text("newName"));
  return entry_or_error(rename_file(*ctx.shell, *library, id, new_name));
}

Answer cmd_set_file_summary(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(file_id, a.text("fileId"));
  LEXARO_TAKE(summary, a.text("summary"));
  return entry_or_error(set_file_summary(*library, file_id, summary));
}

Answer cmd_set_segment_speaker(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(file_id, a.text("fileId"));
  LEXARO_TAKE(index, a.index("segmentIndex"));
  LEXARO_TAKE(speaker, a.opt_text("speaker"));
  LEXARO_TAKE(rename_all, a.opt_flag("renameAll"));
  return entry_or_error(set_segment_speaker(*library, file_id, index, speaker, rename_all.value_or(false)));
}

Answer cmd_update_segment_text(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(file_id, a.text("fileId"));
  LEXARO_TAKE(index, a.index("segmentIndex"));
  LEXARO_TAKE(text, a.text("text"));
  return entry_or_error(update_segment_text(*library, file_id, index, std::move(text)));
}

Answer cmd_cancel_job(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(file_id, a.text("fileId"));
  return Answer::value(cancel_job(*library, file_id) ? "true" : "false");
}

}  // namespace lexaro::desktop
