#pragma once
// Playable WAV copies of video and dictation entries, and of audio the page cannot play, in the
// "playback_cache" folder.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transcribe/library.h"

namespace lexaro::transcribe {

// True for a dictation file (judged from its first 4096 bytes), a video extension, or audio the
// page cannot play as it is; a file that cannot be read, or is no regular file, is judged by its
// extension alone.
bool needs_playback_cache(std::string_view media_path);

// Whether the page's players (Chromium, and WebKitGTK through GStreamer) play an audio file as it
// is, judged from its first bytes and, when they name no known format, from its extension:
// PCM, float, A-law or u-law WAV, MP3, ADTS AAC, M4A with AAC, FLAC, Ogg Vorbis/Opus/FLAC, MKA
// with Opus, Vorbis or FLAC -> true; AIFF, MP2, ADPCM WAV, ALAC, AC-3, WMA, Speex -> false. A file
// of no known format with no known audio extension counts as playable: it gets no copy.
bool plays_in_page(std::span<const std::uint8_t> head, std::string_view file_name);

// Makes the copy "{id}.wav" and answers its path; nothing for other files or on failure (logged).
// Blocks until written. At most two copies are made at a time, and one per id; a file that needs
// no copy is answered at once.
std::optional<std::string> generate_playback_cache(std::string_view media_path, std::string_view id);

// The two slots that copies take turns on; a copy holds one from its start to its end.
std::counting_semaphore<2>& playback_copy_slots();

// The body of a background copy started after begin_playback_cache gave true: makes the copy,
// calls `before_store` with its path (the shell grants it to the asset server), stores it on the
// entry and only then clears the pending mark, so a listing never sees neither. Answers the
// updated entry for "file-playback-ready", or nothing when no copy was made or the entry is gone.
std::optional<FileEntry> run_playback_copy(Library& library, std::string_view id, std::string_view media_path,
                                           const std::function<void(const std::string&)>& before_store = {});

// Runs queued tasks in order on at most `workers` threads, started as tasks arrive and kept
// waiting for more until stop().
class CopyQueue {
 public:
  explicit CopyQueue(std::size_t workers);
  ~CopyQueue();  // stop()
  CopyQueue(const CopyQueue&) = delete;
  CopyQueue& operator=(const CopyQueue&) = delete;

  // False once stopped, or when no worker runs and none could be started.
  bool push(std::function<void()> task);
  // Runs what was queued, then joins the workers; later pushes are refused.
  void stop();

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's queue of background copies: two workers that live until the process ends.
CopyQueue& playback_copy_queue();

// Queues `copy`, a body that calls run_playback_copy for the id, on the process's copy queue
// unless the id's copy is pending or failed (begin_playback_cache); false when nothing was queued.
// A body that throws, or a queue that cannot start, leaves the id failed.
bool queue_playback_copy(const std::shared_ptr<Library>& library, const std::string& id,
                         std::function<void()> copy);

}  // namespace lexaro::transcribe
