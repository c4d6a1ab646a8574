#pragma once
// The edit journal: a hidden file ".journal" in the projects folder to which every queued save is
// appended within a few milliseconds, without a sync, so that a killed process leaves its newest
// acknowledged states behind even before their project files are written. Records are lines, each
// ending in the CRC-32C of what precedes it (8 hex digits) so that a torn or mixed one shows:
//
//   "17 s {compact entry JSON} 1b2c3d4e\n"   the state queued under number 17
//   "18 d f3 a0b1c2d3\n"                     f3 was deleted: no earlier record of it counts
//
// (Journals of earlier versions have no checksums; they are read as they are.) At load each id's
// record with the highest number wins: its state goes into its project file durably (a delete
// removes the project file), and the journal is removed. The journal is read a piece at a time:
// only its newest state of each id is held, whatever its length.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"
#include "transcribe/project_file.h"

namespace lexaro::transcribe {

inline constexpr std::string_view journal_file_name = ".journal";

// `body` as a record line: its checksum and line end appended.
std::string journal_line(std::string_view body);
std::string journal_state_line(const FileEntry& entry, std::uint64_t seq);
std::string journal_delete_line(std::string_view id, std::uint64_t seq);

// How a replay reads: the pieces the journal is read in, and the longest record it takes (one
// entry's state, as long as a project file may be).
struct JournalLimits {
  std::size_t piece_bytes = std::size_t{4} << 20;
  std::size_t record_bytes = max_project_file_bytes;
};

// What a replay did: states written into their project files, and whether the journal was kept
// aside ("{dir}/.journal.bad", ".journal.bad.2", ...) because it could not be read, held a damaged
// record or a state of it could not be saved.
struct JournalReplay {
  std::size_t written = 0;
  // Records the journal held (0 when it could not be read), and those of them replayed and saved.
  std::size_t records = 0;
  std::size_t replayed = 0;
  std::size_t restored = 0;
  // Project files of ids whose newest record is a delete, removed.
  std::size_t removed = 0;
  // Records lost to NUL bytes (a power cut after appends that were not synced), among `records`:
  // one for each line the bytes cut, as how many records they covered cannot be known.
  std::size_t cut = 0;
  // A last record cut without its line end; NUL bytes skipped.
  bool torn = false;
  bool padded = false;
  bool kept_aside = false;
  // The name it was kept under (empty when it was removed for want of a free name).
  std::string kept_as;
  std::string problem;
};

// Writes the newest state of every id in `dir`'s journal into its project file (all synced
// together), then removes the journal. Only records before the first damaged one count (one that
// does not parse, has an unsafe id, or whose checksum is wrong or missing); such a journal is kept
// aside, and so is one with a record longer than `limits.record_bytes`. A last record without its
// line end (cut by a kill) is ignored; NUL bytes are skipped with what they cut (a power cut after
// an append that was not synced), and the records lost so are counted in `cut`. A record without a
// checksum before any record with one is of the earlier form, even when its last word reads as a
// checksum ("11 d f1234567"). Logs what it did; no journal is nothing to do.
JournalReplay replay_journal(const std::filesystem::path& dir, const JournalLimits& limits = {});

// The journal file one writer appends to. Not thread-safe: its owner serializes the calls.
class JournalFile {
 public:
  explicit JournalFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Appends the records in one write; on failure the file is cut back to where it was.
  Status append(std::string_view lines);
  // Replaces the whole journal by `lines` (a temporary renamed over it); removes it when empty.
  // Without room for the temporary, and with `in_place`, the journal is emptied and written again
  // where it is, when `lines` take no more room than it does; a failure then leaves it empty.
  Status rewrite(std::string_view lines, bool in_place = false);
  // Syncs what was appended.
  Status sync();
  // Removes the journal: everything in it is durable.
  void remove();
  // Forgets the open file (one a replay removed).
  void close();
  // Bytes appended since it was last emptied.
  std::uint64_t size() const { return size_; }
  bool open() const { return static_cast<bool>(fd_); }
  // A second descriptor of the open file, to sync it while appends go on.
  UniqueFd duplicate() const;

 private:
  Status open_file();

  const std::filesystem::path dir_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace lexaro::transcribe
