#pragma once
// The library's records, their JSON forms and the project file, one per entry: "{id}.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/durable.h"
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
  // Keys of a project file that this program does not know (a newer one wrote them), by key, null
  // when there are none: written back after the known ones, so that a save here keeps them.
  json::Value unknown_fields;
};

// "queued", "transcribing", "done", "error".
std::string_view file_status_word(FileStatus status);

// JSON writers, compact or pretty as the writer is set up: absent optionals as null, `missing`
// left out when absent, times as the shortest floats (4 -> 4.0, NaN -> null). The command form of
// an entry the library holds ends in its `revision`; a project file has none.
void serialize_file_status_field(json::Writer& w, FileStatus status);
void serialize_segment_dto(json::Writer& w, const SegmentDto& segment);
void serialize_segments_field(json::Writer& w, const std::vector<SegmentDto>& segments);
void serialize_file_entry(json::Writer& w, const FileEntry& entry);
// The same with `missing` given apart from the entry, and the revision when there is one.
void serialize_file_entry(json::Writer& w, const FileEntry& entry, const std::optional<bool>& missing,
                          const std::optional<std::uint64_t>& revision = std::nullopt);

// serialize_file_entry's compact text written straight into `buf` from `at` on, byte for byte the
// same; `buf` is grown as needed, its size may end past the text and is never made smaller. Answers
// the end of the text: buf.resize(write_file_entry_json(buf, 0, e, e.missing)).
std::size_t write_file_entry_json(std::string& buf, std::size_t at, const FileEntry& entry,
                                  const std::optional<bool>& missing,
                                  const std::optional<std::uint64_t>& revision = std::nullopt);
// The compact form of a command answer (with the revision when there is one); the pretty form is the
// project file's text.
std::string file_entry_json(const FileEntry& entry,
                            const std::optional<std::uint64_t>& revision = std::nullopt);
std::string project_file_text(const FileEntry& entry);

// A SegmentDto from an object (startS, endS, text required; speaker null or absent) or from an
// array of four; fails with the reader texts, e.g. "missing field `text`",
// "invalid length 3, expected struct SegmentDto with 4 elements".
Result<SegmentDto> deserialize_segment_dto(const json::Value& v);
// The object form only and the array form only; any other value fails with the invalid-type text.
Result<SegmentDto> deserialize_segment_dto_map(const json::Value& v);
Result<SegmentDto> deserialize_segment_dto_seq(const json::Value& v);
// A list of them: "invalid type: map, expected a sequence" for anything but an array.
Result<std::vector<SegmentDto>> deserialize_segments(const json::Value& v);

// A project file's text: valid UTF-8, one object, no key given twice, required keys present with
// their types. Fails with a text saying why.
Result<FileEntry> parse_file_entry(std::string_view text);
// The same through a parsed JSON tree, which parse_file_entry uses only for what its direct reader
// leaves (escapes \u, unknown keys, segments as arrays, every failure); both answer alike.
Result<FileEntry> parse_file_entry_tree(std::string_view text);

// Writes "{id}.json" in `dir` (created when missing) through a flushed temporary file and a rename.
// Fails with "create {dir}: {cause}", "save {target}: {cause}" or "invalid file id: {id}".
Status save_entry(const std::filesystem::path& dir, const FileEntry& entry);

// save_entry for many entries with one sync for all: every temporary file is written, then all are
// synced together, renamed, and the folder synced once. One result per entry, in order.
// `round` as in replace_files.
std::vector<Status> save_entries(const std::filesystem::path& dir,
                                 const std::vector<const FileEntry*>& entries, ReplaceRound* round = nullptr);

// Project files larger than this are refused unread.
inline constexpr std::uint64_t max_project_file_bytes = 256u << 20;

// The text of a project file, opened without blocking: a FIFO or device fails "not a regular
// file", a file above `limit` (256 MiB) "too large: {n} bytes (the limit is 268435456)". `err`
// receives the errno value of a system failure.
Result<std::string> read_project_file(const std::filesystem::path& path, int* err = nullptr,
                                      std::uint64_t limit = max_project_file_bytes);

// Deletes "{id}.json" of `dir`; a missing file counts as deleted. Fails with
// "delete {path}: {cause}" or "invalid file id: {id}".
Status delete_project_file(const std::filesystem::path& dir, std::string_view id);

}  // namespace lexaro::transcribe
