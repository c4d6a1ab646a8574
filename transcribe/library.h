#pragma once
// The library of file entries: the shared state behind the file commands. Edits are saved by
// threads of their own (the edit journal at once, the project files in synced groups), so no editor
// waits on the disk; imports write their files before they return.
//
//   Library library(core::resolve_data_folders());
//   library.load();                                        // the project files into entries
//   Library::ImportResult r = library.import_paths({"/media/talk.mp3"});   // on disk when it returns
//   library.set_summary(r.entries.back()->id, "Notes");    // saved by the writer's thread
//   library.flush();                                       // at exit: everything queued is written

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/event_emitter.h"
#include "common/result.h"
#include "core/folders.h"
#include "transcribe/jobs.h"
#include "transcribe/path_presence.h"
#include "transcribe/playback_copies.h"
#include "transcribe/project_file.h"
#include "transcribe/projects_folder.h"

namespace lexaro::transcribe {

class ProjectWriter;

// True when a's number sorts before b's: "f9" < "f10"; "f+2" is 2, "f007" is 7, "x5" and "f" are 0.
bool compare_file_ids(std::string_view a, std::string_view b);

// Unix time in whole seconds as text: "1700000000"; "0" before 1970.
std::string now_stamp();

// The name of a new entry: "/a/b.wav" -> "b.wav"; a path without a file name ("/", "a/..") as given.
std::string display_name(std::string_view path);

// An entry as the library keeps it: immutable, with what its paths resolved to when they entered
// the library (import, rename, playback copy, load), so that a listing resolves nothing again.
struct StoredEntry : FileEntry {
  explicit StoredEntry(FileEntry e) : FileEntry(std::move(e)) {}
  // Canonical paths of the media file and the playback copy; empty when they did not resolve.
  std::string real_path;
  std::string real_playback;
  // needs_playback_cache of the media file, judged when real_path was found.
  bool wants_copy = false;
  // The number of the change that made this state (one counter for the library, started at the
  // clock's milliseconds so that a restarted program's numbers are newer), and the page that made
  // it, when it named itself.
  std::uint64_t revision = 0;
  std::optional<std::string> origin;
};
using EntryPtr = std::shared_ptr<const StoredEntry>;

// One entry of a listing and what the listing found on disk.
struct ListedEntry {
  EntryPtr entry;
  // Nothing can be found at its path.
  bool missing = false;
  // It needs a playback copy and has none, or its copy is gone.
  bool needs_copy = false;
};

// A change of an entry as a page names it: the revision it was made on and the page (lexaro-server's
// pages; the window names neither). With `seen`, the change is refused with stale_edit_text when a
// change since that revision from elsewhere touched the same text: the segment's text, the
// speakers, the summary, the name; a delete meets any change of a text. `revision` is set to the
// revision of the state the change made (a removal's own number); 0 when nothing changed.
struct Change {
  std::optional<std::uint64_t> seen;
  std::optional<std::string> origin;
  std::uint64_t revision = 0;
};

// "changed in another window: f3": the page recognises it by its start.
std::string stale_edit_text(std::string_view id);

// The JSON answer of a listing ([{..., "missing": b, "appRecording": ..., "revision": n}, ...]) and
// of a plain list of entries, written once into a buffer reserved for it.
std::string listing_json(const std::vector<ListedEntry>& listed);
std::string entries_json(const std::vector<EntryPtr>& entries);

// The shared library state. Its parts have a lock each, none held across file I/O; nest them only
// as entries before the playback copies' and entries before the writer's.
class Library {
 public:
  // The folders as the environment gives them now.
  Library();
  explicit Library(core::DataFolders folders);
  // Writes everything still queued.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const core::DataFolders& folders() const { return folders_; }

  // Replaces (and releases) the emitter of "project-save-failed" and "project-saved".
  void set_emitter(EventEmitter emitter);

  // Reads every project file of the projects folder (after the one-time move from the legacy
  // folder), stores them as the entries in id order and returns them. Unreadable files, files with
  // an unsafe id and files that are not regular or above 256 MiB are kept aside as "{name}.bad" and
  // counted (see load_report); no later id takes the number of any project file's name. A missing
  // folder leaves the entries as they are. The edit journal's states are written into their project
  // files first, renames a kill interrupted are settled, and
  // temporary files of saves whose process ended are removed.
  std::vector<FileEntry> load();
  // The same without copies; every path is resolved as it enters.
  std::vector<EntryPtr> load_entries();

  // Puts the entries in place of the library's as given, saving nothing.
  void set_entries(std::vector<FileEntry> entries);

  // Sets the status of the first entry with that id, in memory only; answers the status and error
  // it had, none without the entry.
  struct Prior {
    FileStatus status = FileStatus::queued;
    std::optional<std::string> error;
  };
  std::optional<Prior> set_status(std::string_view id, FileStatus status);

  // Queues a save of the entry's project file; a failure is logged and emitted as
  // "project-save-failed" from the writer's thread, and the save is tried again until it succeeds,
  // which is emitted as "project-saved".
  void persist(const FileEntry& entry);

  // Calls `done` once the entry's newest edit is in the edit journal (or its project file): at
  // once, or from the journal's thread; with the journal's error when its append failed.
  void when_journaled(std::string_view id, std::function<void(Status)> done);

  // Waits until every queued project file is written and synced; false when the time ran out or
  // saves failed again (each failed save is tried once more).
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Saves queued, being written, or failed and waiting for another try.
  std::size_t unsaved();
  // Why the newest of the saves still failing failed; empty when none is.
  std::string save_failure();

  // Queues a save of every entry whose project file is gone or no longer reads as that entry
  // (damaged by hand while the program ran); answers how many.
  std::size_t resave_damaged();

  // What the last load could not use, kept for every page that starts: the project files it could
  // not read, and an edit journal that was damaged: kept aside, or with records lost to NUL bytes.
  struct LoadReport {
    std::size_t unreadable = 0;
    bool journal_damaged = false;
    // Its file name in the projects folder (empty when it is not kept), its records and those of
    // them restored.
    std::string journal_kept_as;
    std::size_t journal_records = 0;
    std::size_t journal_restored = 0;
  };
  LoadReport load_report();

  // A fresh id: "f" and the next number ("f1", "f2", ...).
  std::string next_file_id();

  // All entries in library order with what is on disk at each file and its playback copy (looked
  // at again only where a watched folder changed, see PathPresence); an entry whose file did not
  // resolve before is resolved now that it exists.
  std::vector<ListedEntry> listing();

  // Copies of all entries in library order, each with `missing` set: true when nothing exists at
  // its path.
  std::vector<FileEntry> list();

  // How many entries there are.
  std::size_t size();

  // A copy of the first entry with the id, without `missing`.
  std::optional<FileEntry> find(std::string_view id);

  // The entry as it is now with its revision, or none once it is removed, with the removal's
  // revision (0 for an id this run never removed).
  struct Current {
    EntryPtr entry;
    std::uint64_t revision = 0;
    // The page of a removal, when it named itself.
    std::optional<std::string> origin;
  };
  Current current(std::string_view id);

  // The media file of an entry and its playable copy, when it has one.
  struct MediaPaths {
    std::string path;
    std::optional<std::string> playback_path;
  };
  std::optional<MediaPaths> media_paths(std::string_view id);

  // Whether the media path lies inside the recordings folder (component-wise prefix).
  bool in_recordings_dir(std::string_view path) const;

  // The entries after an import and the (id, path) pairs of the new ones that need a playback copy.
  struct ImportResult {
    std::vector<EntryPtr> entries;
    std::vector<std::pair<std::string, std::string>> needs_playback;
    // The failure of the first project file that could not be written; empty when all were.
    std::string error;
    // The ids of the entries this import added, in order: none when it failed, bar those whose
    // written project files could not be removed again (the error then says so).
    std::vector<std::string> added;
  };
  // Adds each path not yet in the library (byte-exact match) as a queued entry. Special files
  // (FIFOs, devices) are skipped. The files are looked at before the entries are locked; the
  // project files are written and synced a few thousand at a time, and the new entries go in
  // together once all of them are, so everything returned is on disk. When a project file cannot
  // be written the import stops there with its error and keeps nothing: the project files it wrote
  // are removed and its paths are free again.
  ImportResult import_paths(const std::vector<std::string>& paths);

  // A finished take as a done entry (label_take_speakers labels its segments first): its playback
  // copy made at once, its project file written before it returns.
  // `revision`, when given, receives the entry's revision.
  FileEntry add_recorded_take(std::string_view path, std::vector<SegmentDto> segments,
                              std::uint64_t* revision = nullptr);

  // Deletes the entry, its project file and its playback copy; the media file only when it lies
  // inside the recordings or uploads folder. A running transcription of the entry is told to stop.
  // While it runs, an edit made on an earlier revision by another page is refused as stale.
  Status delete_entry(std::string_view id, Change* change = nullptr);

  // The removal behind delete_entry. The media file goes only when `delete_media` is set and its
  // resolved path is a file inside the recordings (or uploads) folder; the playback copy only
  // inside the cache.
  Status remove_entry(std::string_view id, bool delete_media, Change* change = nullptr);

  // Renames the media file within its folder (never over another file) and the entry; the old
  // extension is kept: "talk.mp3" renamed to "Interview" -> "Interview.mp3". Edits made while the
  // file moves are kept. The move is recorded in the projects folder before it happens and the
  // record goes once the project file is written, so a kill at any moment is settled by load().
  // While the file moves, another page's rename made on an earlier revision is refused as stale.
  Result<FileEntry> rename(std::string_view id, std::string_view new_name, Change* change = nullptr);

  // A summary that is absent or only white space clears it; any other is stored as given.
  Result<FileEntry> set_summary(std::string_view id, const std::optional<std::string>& summary,
                                Change* change = nullptr);

  // Sets one segment's speaker, or with rename_all every segment that had the same speaker
  // (unlabelled ones match each other).
  Result<FileEntry> set_speaker(std::string_view id, std::size_t segment_index,
                                const std::optional<std::string>& speaker, bool rename_all,
                                Change* change = nullptr);

  Result<FileEntry> set_segment_text(std::string_view id, std::size_t segment_index, std::string text,
                                     Change* change = nullptr);

  // How a transcription ended: done with its segments, cancelled (with the status and error the
  // entry had before), or failed with a text.
  struct JobOutcome {
    enum class Kind { done, cancelled, failed } kind = Kind::done;
    std::vector<SegmentDto> segments;
    std::string error;
    Prior prior;
  };
  // Stores the outcome on the entry (done: the segments, summary and error cleared; cancelled:
  // back to its prior status and error; failed: status error with the text), stamps and saves it.
  // `revision`, when given, receives the revision of the stored state.
  Result<FileEntry> finish_job(std::string_view id, JobOutcome outcome, std::uint64_t* revision = nullptr);

  // The running transcriptions.
  JobRegistry& jobs() { return jobs_; }

  // True when a background playback copy may start for the id (not failed, not pending, and the
  // entry has no copy on disk); it is then pending in playback_copies().
  bool begin_playback_cache(std::string_view id);
  // Clears the id's pending mark; a failed copy marks it failed for the rest of the run.
  void end_playback_cache(std::string_view id, bool succeeded) { copies_.end(id, succeeded); }
  // The copies being made and those that failed; removing an entry forgets its failure.
  PlaybackCopies& playback_copies() { return copies_; }
  // Stores the copy's path on the entry and saves it; without the entry the copy is deleted.
  std::optional<FileEntry> set_playback_path(std::string_view id, std::string_view playback_path);

 private:
  using Stored = EntryPtr;
  using Entries = std::vector<Stored>;

  Entries::iterator find_locked(std::string_view id);
  // The entry pointers, copied a few thousand at a time so that the lock is never held for long.
  Entries snapshot();
  // Puts the changed copy in place of the entry under a new revision made by `origin`, notes which
  // texts it changed, and queues its save; entries lock held.
  const FileEntry& replace_locked(Entries::iterator it, std::shared_ptr<StoredEntry> changed,
                                  const std::optional<std::string>& origin = std::nullopt);
  // What a change touches, for the stale-edit test.
  enum class Touch { name, summary, speakers, segment, everything };
  // Fails with stale_edit_text when the change's `seen` is older than a change from elsewhere that
  // touched the same (a rename or delete under way counts as made); entries lock held.
  Status check_locked(std::string_view id, const Change* change, Touch touch, std::size_t index = 0);
  // The failure of a change of an id the entries lack: stale when it was removed since the change's
  // revision by another page, else "unknown file id"; entries lock held.
  std::string missing_locked(std::string_view id, const Change* change);
  // Notes the texts `after` changed against `before`; entries lock held.
  void note_texts_locked(const StoredEntry& before, const StoredEntry& after);
  // Notes the text a page's change touched; entries lock held.
  void mark_touch_locked(const StoredEntry& after, Touch touch, std::size_t index);
  void install(Entries stored);
  // Puts a new entry in id order (at the end, unless another import with later ids came first).
  void insert_locked(Stored entry);
  void queue_save_locked(std::shared_ptr<const FileEntry> entry);
  void index_locked(const std::string& path, int delta);
  // Copies `f` applied to a copy of the entry in place of it; "unknown file id" without it. With
  // `seq`, the number its save is queued under.
  // `change` is checked against what the edit touches before `f` runs, and receives the revision.
  template <class F>
  Result<FileEntry> edit(std::string_view id, F&& f, std::uint64_t* seq = nullptr, Change* change = nullptr,
                         Touch touch = Touch::everything, std::size_t index = 0);
  void report_save_failure(const FileEntry& entry, const std::string& error);
  void report_saved(const std::vector<std::shared_ptr<const FileEntry>>& entries);
  void emit(std::string_view event, json::Value payload);

  core::DataFolders folders_;
  std::mutex entries_mu_;
  Entries entries_;
  // Path -> how many entries have it, for the duplicate test of an import.
  std::unordered_map<std::string, std::size_t> paths_;
  // Ids whose media file is being renamed or deleted.
  std::set<std::string, std::less<>> moving_;
  std::uint64_t save_seq_ = 0;
  // The last revision given out; loaded entries get the first.
  const std::uint64_t first_revision_;
  std::uint64_t revision_;
  // The last change of one text of an entry in this run.
  struct Mark {
    std::uint64_t revision = 0;
    std::optional<std::string> origin;
  };
  // What this run changed of an entry's texts, and the rename or delete of it under way (by its
  // page). `segments` marks a change of the count or of more than one segment; `removed` a delete.
  struct TextMarks {
    Mark name, summary, speakers, segments, any;
    std::unordered_map<std::size_t, Mark> segment;
    std::optional<std::optional<std::string>> renaming, deleting;
    bool removed = false;
  };
  std::unordered_map<std::string, TextMarks> marks_;
  // Counts removals and replacements of the whole list: a snapshot taken in steps starts again.
  std::uint64_t layout_gen_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex report_mu_;
  LoadReport report_;
  JobRegistry jobs_;
  PlaybackCopies copies_;
  // What the listings found at the media files and playback copies.
  PathPresence presence_;
  std::mutex emitter_mu_;
  std::optional<EventEmitter> emitter_;
  std::unique_ptr<ProjectWriter> writer_;
};

}  // namespace lexaro::transcribe
