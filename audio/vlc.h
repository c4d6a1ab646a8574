#pragma once
// LibVLC for files: instances, video extensions, transcoding to WAV, playback copies of video
// files and the decoding fallback to 16 kHz mono.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

struct libvlc_instance_t;

namespace lexaro::audio {

// LibVLC's player states, numbered as libvlc_media_player_get_state answers them.
enum class VlcState : int {
  NothingSpecial = 0,
  Opening = 1,
  Buffering = 2,
  Playing = 3,
  Paused = 4,
  Stopped = 5,
  Ended = 6,
  Error = 7,
};

// A LibVLC instance with "--no-video --no-spu --quiet --no-xlib" and then `extra_args`
// (those holding a NUL are left out). The caller releases it with libvlc_release.
Result<libvlc_instance_t*> vlc_instance(const std::vector<std::string>& extra_args);

// The "plugins" folder beside the running executable, when it exists. Only for error texts.
std::optional<std::filesystem::path> vlc_plugin_dir();

// Whether the file name's extension is a video one: "a.MP4" -> true, "a.m4a" -> false.
bool is_video_path(const std::filesystem::path& path);

// Transcodes `input` (a regular file, opened once and handed over as such) into a 16-bit PCM WAV at `output`
// through LibVLC's stream output, from the first audio track alone. An output without audio samples is a
// failure and is deleted; so is one of a cancelled or stalled transcode. `cancel` is tested every 50 ms
// ("transcription cancelled").
Status vlc_transcode_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                            uint32_t sample_rate, uint32_t channels, const Cancel& cancel = nullptr);

// The 44.1 kHz stereo playback copy "{id}.wav" of a video file in the playback cache; an existing
// copy is kept when it is over 1024 bytes and a WAV with samples. Answers its path as text.
Result<std::string> vlc_playback_cache(const std::filesystem::path& input, std::string_view id);

// The file's first audio track as 16 kHz mono floats: LibVLC's stream output hands the samples over in
// memory at their own rate, and they are mixed, cleared of NaN and infinities and resampled as on the
// built-in road. `cancel` is tested every 50 ms ("transcription cancelled"); 60 s without new
// samples fail as stalled.
// Sources below 1000 Hz, and a length whose output would pass the resampler's cap, are refused.
Result<std::vector<float>> vlc_decode_to_16k_mono(const std::filesystem::path& input,
                                                  const Cancel& cancel = nullptr);
// The same from an open file read from its start; `input` names it in messages.
Result<std::vector<float>> vlc_decode_to_16k_mono(int fd, const std::filesystem::path& input,
                                                  const Cancel& cancel = nullptr);

}  // namespace lexaro::audio
