/*
 * Locates the recordings folder and lists its WAV files by reading the folder anew on each call.
 */
#include "audio/recordings.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "common/paths.h"
#include "common/text.h"
#include "core/folders.h"

namespace fs = std::filesystem;

namespace lexaro::audio {

fs::path recordings_dir() { return core::config_folders().recordings; }

std::vector<std::string> list_recordings() {
  const fs::path dir = recordings_dir();
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // A range-based for would advance with ++, which throws on a failed read; increment(ec) reports
  // the failure, and the names gathered until then are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!has_extension(name, "wav")) continue;
    out.push_back(path_text(dir / name));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace lexaro::audio
