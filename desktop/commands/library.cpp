#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>

#include "audio/recordings.h"
#include "audio/take_wav.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/library_feed.h"
#include "desktop/transcribe_queue.h"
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
      const ListedEntry& l = listed_[next_];
      at = transcribe::write_file_entry_json(buf, at, *l.entry, l.missing, l.entry->revision);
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
  std::vector<ListedEntry> listed = library->listing();
  for (const ListedEntry& l : listed) {
    grant_listed(*shell, l.entry);
    // A vanished copy is made again, whatever kind of file the entry is.
    if (l.needs_copy) spawn_playback_cache_thread(shell, library, l.entry->id, l.entry->path);
  }
  return listed;
}

Result<std::vector<EntryPtr>> import_files(const std::shared_ptr<Shell>& shell,
                                           const std::shared_ptr<Library>& library,
                                           const std::vector<std::string>& paths,
                                           std::vector<std::string>* added) {
  for (const std::string& p : paths) grant(*shell, p);
  // A take cut short by a crash gets a header that describes its audio before it is imported.
  const std::filesystem::path takes = audio::recordings_dir();
  for (const std::string& p : paths)
    if (std::filesystem::path(p).parent_path() == takes) static_cast<void>(audio::repair_take_file(p));
  Library::ImportResult result = library->import_paths(paths);
  for (const EntryPtr& e : result.entries) grant_stored(*shell, *e);
  for (const auto& [id, path] : result.needs_playback) spawn_playback_cache_thread(shell, library, id, path);
  for (const std::string& id : result.added) announce_entry(*shell, *library, id);
  if (added != nullptr) *added = std::move(result.added);
  if (!result.error.empty()) return fail(std::move(result.error));
  return std::move(result.entries);
}

FileEntry import_recorded_take(Shell& shell, Library& library, const std::string& path,
                               std::vector<transcribe::SegmentDto> segments, std::uint64_t* revision) {
  grant(shell, path);
  FileEntry entry =
      library.add_recorded_take(path, transcribe::label_take_speakers(path, std::move(segments)), revision);
  grant_entry(shell, entry);
  announce_entry(shell, library, entry.id);
  return entry;
}

Status delete_file(Library& library, std::string_view id, transcribe::Change* change) {
  return library.delete_entry(id, change);
}

Result<FileEntry> rename_file(Shell& shell, Library& library, std::string_view id, std::string_view new_name,
                              transcribe::Change* change) {
  Result<FileEntry> renamed = library.rename(id, new_name, change);
  if (renamed) grant_entry(shell, *renamed);
  return renamed;
}

Result<FileEntry> set_file_summary(Library& library, std::string_view id, const std::string& summary,
                                   transcribe::Change* change) {
  return library.set_summary(id, summary, change);
}

Result<FileEntry> set_segment_speaker(Library& library, std::string_view id, std::size_t segment_index,
                                      const std::optional<std::string>& speaker, bool rename_all,
                                      transcribe::Change* change) {
  return library.set_speaker(id, segment_index, speaker, rename_all, change);
}

Result<FileEntry> update_segment_text(Library& library, std::string_view id, std::size_t segment_index,
                                      std::string text, transcribe::Change* change) {
  return library.set_segment_text(id, segment_index, std::move(text), change);
}

bool cancel_job(Library& library, std::string_view id) { return library.jobs().cancel(id); }

namespace {

// An edit is answered once it is in the edit journal, so that a kill after the answer keeps it; the
// window's thread goes on meanwhile. An edit the journal could not take answers its error.
Answer after_journal(const std::shared_ptr<Library>& library, std::string_view id, Answer a) {
  if (a.ok)
    a.when_ready = [library, id = std::string(id)](std::function<void(Status)> send) {
      library->when_journaled(id, std::move(send));
    };
  return a;
}

}  // namespace

namespace {

// lexaro-server: an edit's page and the revision it started from, checked by the library in the
// step that makes the change; the change is then told to every page. The window names neither, so
// nothing is refused there.
transcribe::Change page_edit(Args& a) {
  transcribe::Change change;
  change.origin = a.opt_text("origin");
  if (const std::optional<std::size_t> seen = a.opt_count("revision")) change.seen = *seen;
  return change;
}

// Every command that edits an entry goes through here: the page's origin and revision
// (page_edit), the change, checked and made by the library in one step, told to every page when it
// succeeded (announce_entry), and the answer sent once the journal holds it (after_journal). `edit`
// answers the changed entry (the answer is its JSON with the revision) or a Status (null).
template <class Edit>
Answer edit_entry(const DispatchContext& ctx, Args& a, const std::string& id, Edit&& edit) {
  const std::shared_ptr<Library>& library = a.library();
  transcribe::Change change = page_edit(a);
  auto done = std::forward<Edit>(edit)(*library, &change);
  if (done) announce_entry(*ctx.shell, *library, id);
  if constexpr (std::is_same_v<decltype(done), Status>)
    return after_journal(library, id, null_or_error(done));
  else
    return after_journal(library, id, entry_or_error(done, change.revision));
}

}  // namespace

namespace {

// An upload's import answer: the whole library and the ids this import added, so the page knows
// its own entries from those other clients added meanwhile: {"entries":[...],"added":["f31"]}.
Answer import_answer_with_added(const DispatchContext& ctx, const std::shared_ptr<Library>& library,
                                const std::vector<std::string>& paths) {
  std::vector<std::string> added;
  Result<std::vector<EntryPtr>> entries = import_files(ctx.shell, library, paths, &added);
  if (!entries) return Answer::failure(entries.error());
  std::string out = "{\"entries\":" + transcribe::entries_json(*entries);
  out += ",\"added\":[";
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (i != 0) out += ',';
    json::append_string(out, added[i]);
  }
  out += "]}";
  return Answer::value(std::move(out));
}

}  // namespace

// Argument wrappers of the table.

Answer cmd_import_recorded_take(const DispatchContext& ctx, Args& a) {
  // Told to every page by import_recorded_take.
  std::uint64_t revision = 0;
  const FileEntry entry = import_recorded_take(*ctx.shell, *a.library(), a.text("path"),
                                               std::move(a.segments("segments")), &revision);
  return Answer::value(transcribe::file_entry_json(entry, revision));
}

Answer cmd_list_files(const DispatchContext& ctx, Args& a) {
  std::vector<ListedEntry> listed = list_files(ctx.shell, a.library());
  if (a.takes_pieces()) return Answer::in_pieces(std::make_shared<ListingPieces>(std::move(listed)));
  return Answer::value(transcribe::listing_json(listed));
}

Answer cmd_load_failures(const DispatchContext& ctx, Args& a) {
  std::string out;
  json::Writer w(out);
  TranscribeQueue* queue = ctx.shell != nullptr ? ctx.shell->transcribe_queue() : nullptr;
  serialize_load_report(w, a.library()->load_report(),
                        queue != nullptr ? queue->load_report() : TranscribeQueue::LoadReport{});
  return Answer::value(std::move(out));
}

Answer cmd_import_files(const DispatchContext& ctx, Args& a) {
  const std::vector<std::string>& paths = a.texts("paths");
  if (a.opt_flag("withAdded").value_or(false)) return import_answer_with_added(ctx, a.library(), paths);
  // The one failure an import answers: project files that could not be written (no entry is kept).
  Result<std::vector<EntryPtr>> entries = import_files(ctx.shell, a.library(), paths);
  if (!entries) return Answer::failure(entries.error());
  return Answer::value(transcribe::entries_json(*entries));
}

Answer cmd_delete_file(const DispatchContext& ctx, Args& a) {
  const std::string& id = a.text("id");
  return edit_entry(ctx, a, id, [&](Library& library, transcribe::Change* change) {
    Status deleted = delete_file(library, id, change);
    // A waiting transcription of it goes with it.
    if (TranscribeQueue* queue = ctx.shell->transcribe_queue(); deleted && queue != nullptr)
      queue->remove(id);
    return deleted;
  });
}

Answer cmd_rename_file(const DispatchContext& ctx, Args& a) {
  const std::string& id = a.text("id");
  return edit_entry(ctx, a, id, [&](Library& library, transcribe::Change* change) {
    return rename_file(*ctx.shell, library, id, a.text("newName"), change);
  });
}

Answer cmd_set_file_summary(const DispatchContext& ctx, Args& a) {
  const std::string& file_id = a.text("fileId");
  return edit_entry(ctx, a, file_id, [&](Library& library, transcribe::Change* change) {
    return set_file_summary(library, file_id, a.text("summary"), change);
  });
}

Answer cmd_set_segment_speaker(const DispatchContext& ctx, Args& a) {
  const std::string& file_id = a.text("fileId");
  return edit_entry(ctx, a, file_id, [&](Library& library, transcribe::Change* change) {
    return set_segment_speaker(library, file_id, a.index("segmentIndex"), a.opt_text("speaker"),
                               a.opt_flag("renameAll").value_or(false), change);
  });
}

Answer cmd_update_segment_text(const DispatchContext& ctx, Args& a) {
  const std::string& file_id = a.text("fileId");
  return edit_entry(ctx, a, file_id, [&](Library& library, transcribe::Change* change) {
    return update_segment_text(library, file_id, a.index("segmentIndex"), std::move(a.text("text")), change);
  });
}

Answer cmd_cancel_job(const DispatchContext& ctx, Args& a) {
  const std::string& file_id = a.text("fileId");
  // lexaro-server: a waiting entry leaves the pages' queue.
  if (TranscribeQueue* queue = ctx.shell->transcribe_queue(); queue != nullptr && queue->remove(file_id))
    return Answer::value("true");
  return Answer::value(cancel_job(*a.library(), file_id) ? "true" : "false");
}

}  // namespace lexaro::desktop
