#pragma once
// The program's own recordings: the "recordings" folder of the configuration folder.

#include <filesystem>
#include <string>
#include <vector>

namespace lexaro::audio {

// config_dir()/recordings, computed on every call; creates nothing.
std::filesystem::path recordings_dir();

// Full paths of the folder's "*.wav" entries (any letter case), newest take name first
// (descending byte order). A missing or unreadable folder lists as empty.
std::vector<std::string> list_recordings();

}  // namespace lexaro::audio
