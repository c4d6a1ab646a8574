#pragma once
// The file extensions the program reads, the one list: the open dialog's "All supported formats",
// the browser's file chooser and its upload check are generated from it (web/scripts/gen-formats.mjs
// reads the rows below, one `{"ext", MediaKind::...},` a line), and a video row sends a file to
// LibVLC first (is_video_path).

#include <string_view>

namespace lexaro::audio {

enum class MediaKind { audio, video };

// One extension, lower case and without its dot.
struct MediaFormat {
  std::string_view extension;
  MediaKind kind;
};

// clang-format off
inline constexpr MediaFormat media_formats[] = {
    // The built-in road (FFmpeg's demuxers of decode.cpp).
    {"wav", MediaKind::audio},
    {"mp3", MediaKind::audio},
    {"mp2", MediaKind::audio},
    {"m4a", MediaKind::audio},
    {"flac", MediaKind::audio},
    {"ogg", MediaKind::audio},
    {"oga", MediaKind::audio},
    {"opus", MediaKind::audio},
    {"mka", MediaKind::audio},
    {"aiff", MediaKind::audio},
    {"aif", MediaKind::audio},
    {"aifc", MediaKind::audio},
    {"caf", MediaKind::audio},
    {"au", MediaKind::audio},
    {"snd", MediaKind::audio},
    {"voc", MediaKind::audio},
    {"wma", MediaKind::audio},
    {"asf", MediaKind::audio},
    {"gsm", MediaKind::audio},
    {"wv", MediaKind::audio},
    // Dictation recordings (GSM 06.10, recognised by their content).
    {"dct", MediaKind::audio},
    // LibVLC: ADTS AAC, and the videos, which it reads first.
    {"aac", MediaKind::audio},
    {"mp4", MediaKind::video},
    {"m4v", MediaKind::video},
    {"mov", MediaKind::video},
    {"3gp", MediaKind::video},
    {"mkv", MediaKind::video},
    {"webm", MediaKind::video},
    {"avi", MediaKind::video},
    {"wmv", MediaKind::video},
    {"flv", MediaKind::video},
    {"ts", MediaKind::video},
    {"m2ts", MediaKind::video},
    {"mpg", MediaKind::video},
    {"mpeg", MediaKind::video},
    {"vob", MediaKind::video},
    {"ogv", MediaKind::video},
};
// clang-format on

}  // namespace lexaro::audio
