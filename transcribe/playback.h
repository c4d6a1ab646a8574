#pragma once
// Playable WAV copies of video and dictation entries in the "playback_cache" folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transcribe/library.h"

namespace lexaro::transcribe {

// True for a dictation file (judged from its first 4096 bytes) or a video extension; a file that
// cannot be read, or is no regular file, is judged by its extension alone.
bool needs_playback_cache(std::string_view media_path);

// Makes the copy "{id}.wav" and answers its path; nothing for other files or on failure (logged).
// Blocks until written. At most two copies are made at a time, and one per id.
std::optional<std::string> generate_playback_cache(std::string_view media_path, std::string_view id);

// The body of a background copy started after begin_playback_cache gave true: makes the copy,
// calls `before_store` with its path (the shell grants it to the asset server), stores it on the
// entry and only then clears the pending mark, so a listing never sees neither. Answers the
// updated entry for "file-playback-ready", or nothing when no copy was made or the entry is gone.
std::optional<FileEntry> run_playback_copy(Library& library, std::string_view id, std::string_view media_path,
                                           const std::function<void(const std::string&)>& before_store = {});

}  // namespace lexaro::transcribe
