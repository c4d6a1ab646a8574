#pragma once
// The library of file entries: its records, their JSON forms and the project files, one per entry.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_emitter.h"
#include "common/json.h"
#include "common/result.h"

namespace lexaro::transcribe {

enum class FileStatus { queued, transcribing, done, error };

// One transcript segment; JSON keys startS, endS, text, speaker.
struct SegmentDto {
  double start_s = 0.0;
  double end_s = 0.0;
  std::string text;
  std::optional<std::string> speaker;
};

// One media file of the library with its transcript; JSON keys in field order, camelCase.
struct FileEntry {
  std::string id;
  std::string name;
  std::string path;
  FileStatus status = FileStatus::queued;
  std::optional<std::string> error;
  std::vector<SegmentDto> segments;
  std::optional<std::string> playback_path;
  std::optional<bool> is_video;
  std::optional<std::string> summary;
  std::optional<std::string> updated_at;
  // Only on the copies a listing returns; its key is left out when absent.
  std::optional<bool> missing;
  bool app_recording = false;
};

// "queued", "transcribing", "done", "error".
std::string_view file_status_word(FileStatus status);

// JSON writers, compact or pretty as the writer is set up: absent optionals as null, `missing`
// left out when absent, times as the shortest floats (4 -> 4.0, NaN -> null).
void serialize_file_status_field(json::Writer& w, FileStatus status);
void serialize_segment_dto(json::Writer& w, const SegmentDto& segment);
void serialize_segments_field(json::Writer& w, const std::vector<SegmentDto>& segments);
void serialize_file_entry(json::Writer& w, const FileEntry& entry);

// The compact form of a command answer; the pretty form is the project file's text.
std::string file_entry_json(const FileEntry& entry);
std::string project_file_text(const FileEntry& entry);

// A SegmentDto from an object (startS, endS, text required; speaker null or absent) or from an
// array of four; fails with the reader texts, e.g. "missing field `text`",
// "invalid length 3, expected struct SegmentDto with 4 elements".
Result<SegmentDto> deserialize_segment_dto(const json::Value& v);
// A list of them: "invalid type: map, expected a sequence" for anything but an array.
Result<std::vector<SegmentDto>> deserialize_segments(const json::Value& v);

// A project file's text: valid UTF-8, one object, no key given twice, required keys present with
// their types. Fails with a text saying why.
Result<FileEntry> parse_file_entry(std::string_view text);

// True when a's number sorts before b's: "f9" < "f10"; "f+2" is 2, "f007" is 7, "x5" and "f" are 0.
bool compare_file_ids(std::string_view a, std::string_view b);

// LEXARO_PROJECTS_DIR; else "Orvane Lexaro/Projects" in the Documents folder (XDG_DOCUMENTS_DIR of
// user-dirs.dirs, else $HOME/Documents); else "projects" in the configuration folder.
std::filesystem::path projects_dir();

// Whether the folder can be listed and holds an entry named "*.json" (any letter case).
bool dir_has_projects(const std::filesystem::path& dir);

// Whether the media path lies inside the recordings folder (component-wise prefix).
bool in_recordings_dir(std::string_view path);

// Writes "{id}.json" in the projects folder through a flushed temporary file and a rename.
// Fails with "create {dir}: {cause}", "save {target}: {cause}" or "invalid file id: {id}".
Status save_entry(const FileEntry& entry);

// Deletes "{id}.json"; a missing file counts as deleted. Fails with "delete {path}: {cause}" or
// "invalid file id: {id}".
Status delete_project_file(std::string_view id);

// Unix time in whole seconds as text: "1700000000"; "0" before 1970.
std::string now_stamp();

// The name of a new entry: "/a/b.wav" -> "b.wav"; a path without a file name ("/", "a/..") as given.
std::string display_name(std::string_view path);

// The shared library state. Its parts have a lock each; nest them only as entries before
// cache_failed, cache_pending before cache_failed, entries before the emitter.
class Library {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Replaces (and releases) the emitter of "project-save-failed".
  void set_emitter(EventEmitter emitter);

  // Reads every project file of the projects folder (after the one-time move from the legacy
  // folder), stores them as the entries in id order and returns them. Unreadable files and files
  // with an unsafe id are skipped; a missing folder leaves the entries as they are.
  std::vector<FileEntry> load();

  // Sets the status of the first entry with that id, in memory only.
  void set_status(std::string_view id, FileStatus status);

  // Saves the entry's project file; a failure is logged and emitted as "project-save-failed".
  void persist(const FileEntry& entry);

  // A fresh id: "f" and the next number ("f1", "f2", ...).
  std::string next_file_id();

  // Copies of all entries in library order, each with `missing` set: true when nothing exists at
  // its path.
  std::vector<FileEntry> list();

  // The entries after an import and the (id, path) pairs of the new ones that need a playback copy.
  struct ImportResult {
    std::vector<FileEntry> entries;
    std::vector<std::pair<std::string, std::string>> needs_playback;
  };
  // Adds each path not yet in the library (byte-exact match) as a queued entry and saves it.
  // Special files (FIFOs, devices) are skipped: nothing may block while the entries are locked.
  ImportResult import_paths(const std::vector<std::string>& paths);

  // A finished take as a done entry: its playback copy made at once, unlabelled segments labelled
  // by speaker from the take's audio.
  FileEntry add_recorded_take(std::string_view path, std::vector<SegmentDto> segments);

  // Deletes the entry, its project file and its playback copy; the media file only when it lies
  // inside the recordings folder. A running transcription of the entry is told to stop.
  Status delete_entry(std::string_view id);

  // The removal behind delete_entry. The media file goes only when `delete_media` is set and its
  // resolved path is a file inside the recordings folder; the playback copy only inside the cache.
  Status remove_entry(std::string_view id, bool delete_media);

  // Renames the media file within its folder (never over another file) and the entry; the old
  // extension is kept: "talk.mp3" renamed to "Interview" -> "Interview.mp3".
  Result<FileEntry> rename(std::string_view id, std::string_view new_name);

  // A summary that is absent or only white space clears it; any other is stored as given.
  Result<FileEntry> set_summary(std::string_view id, const std::optional<std::string>& summary);

  // Sets one segment's speaker, or with rename_all every segment that had the same speaker
  // (unlabelled ones match each other).
  Result<FileEntry> set_speaker(std::string_view id, std::size_t segment_index,
                                const std::optional<std::string>& speaker, bool rename_all);

  Result<FileEntry> set_segment_text(std::string_view id, std::size_t segment_index, std::string text);

  // Sets the cancel flag of the id's running transcription; false when none runs.
  bool cancel(std::string_view id);

  // True when a background playback copy may start for the id (not failed, not pending); it is
  // then pending.
  bool begin_playback_cache(std::string_view id);
  // Clears the pending mark; a failed copy marks the id failed until its entry is removed.
  void end_playback_cache(std::string_view id, bool succeeded);
  // Stores the copy's path on the entry and saves it; without the entry the copy is deleted.
  std::optional<FileEntry> set_playback_path(std::string_view id, std::string_view playback_path);

  // Runs f with the locked part: with_entries([](std::vector<FileEntry>& es) { ... }).
  template <class F>
  decltype(auto) with_entries(F&& f) {
    std::lock_guard lock(entries_mu_);
    return f(entries_);
  }
  // File id -> cancel flag of its running transcription.
  template <class F>
  decltype(auto) with_jobs(F&& f) {
    std::lock_guard lock(jobs_mu_);
    return f(jobs_);
  }
  // Ids whose playback copy is being made.
  template <class F>
  decltype(auto) with_cache_pending(F&& f) {
    std::lock_guard lock(cache_pending_mu_);
    return f(cache_pending_);
  }
  // Ids whose playback copy failed since start-up.
  template <class F>
  decltype(auto) with_cache_failed(F&& f) {
    std::lock_guard lock(cache_failed_mu_);
    return f(cache_failed_);
  }

 private:
  std::mutex entries_mu_;
  std::vector<FileEntry> entries_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex jobs_mu_;
  std::map<std::string, CancelFlag, std::less<>> jobs_;
  std::mutex cache_pending_mu_;
  std::set<std::string, std::less<>> cache_pending_;
  std::mutex cache_failed_mu_;
  std::set<std::string, std::less<>> cache_failed_;
  std::mutex emitter_mu_;
  std::optional<EventEmitter> emitter_;
};

}  // namespace lexaro::transcribe
