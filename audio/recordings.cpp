#include "audio/recordings.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "core/folders.h"

namespace fs = std::filesystem;

namespace lexaro::audio {

namespace {

// The text after the last dot; a name whose only dot leads it (".wav") has no extension.
bool has_wav_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ascii_iequals(ext, "wav");
}

}  // namespace

fs::path recordings_dir() { return core::config_folders().recordings; }

std::vector<std::string> list_recordings() {
  const fs::path dir = recordings_dir();
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!has_wav_extension(name)) continue;
    out.push_back(path_text(dir / name));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace lexaro::audio
