#pragma once
// Renaming an entry's media file so that a kill at any moment is settled by the next load.
//
//   std::string name = final_name("/r/talk.mp3", "Interview");       // "Interview.mp3"
//   write_rename_record(projects, "f3", "/r/talk.mp3", "/r/Interview.mp3");  // before the move
//   move_media("/r/talk.mp3", name, moved_to);                        // never over another file
//   // ... the project file naming the new path is saved, then the record goes
//   settle_renames(projects, in_recordings);                         // at load, after a kill

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::transcribe {

// Whether a new name may name a file: UTF-8 without control characters or / \ : * ? " < > |,
// and neither "." nor "..".
bool is_valid_file_name(std::string_view name);

// The name a rename gives the file: the old extension is kept unless the new name has it in any
// letter case: ("a.mp3", "b") -> "b.mp3", ("a.mp3", "b.MP3") -> "b.MP3", ("a.mp3", "b.wav") -> "b.wav.mp3".
std::string final_name(std::string_view old_path, std::string_view name);

// "{id}.rename" in the projects folder: "{id}\0{old path}\0{new path}\0", written durably before
// the media file moves and removed once the project file naming the new path is written.
std::filesystem::path rename_record(const std::filesystem::path& projects, std::string_view id);
Status write_rename_record(const std::filesystem::path& projects, const std::string& id,
                           const std::string& from, const std::string& to);

// Moves the media file at `old_path` to `target_name` in its folder, never over another file.
// Sets `moved_to` when the file moved; a path with nothing at it moves nothing.
Status move_media(const std::string& old_path, const std::string& target_name,
                  std::optional<std::string>& moved_to);

// Settles the renames that a kill interrupted. A rename counts once its media file has moved: a
// project file that still names the old path, where nothing is left, while a file exists at the new
// path, takes the new path and name. Otherwise (the move never happened, or the project file was
// saved) the project file stays as it is. A record that cannot be read was cut short before its
// move. The record then goes.
void settle_renames(const std::filesystem::path& projects,
                    const std::function<bool(std::string_view)>& in_recordings);

}  // namespace lexaro::transcribe
