#pragma once
// FFmpeg's log lines as records of lexaro::log ("lexaro_audio::ffmpeg") instead of standard error.

namespace lexaro::audio {

// Installs the callback once per process. FFmpeg's own level filter still applies; lines less
// severe than warnings become debug records.
void route_ffmpeg_log();

}  // namespace lexaro::audio
