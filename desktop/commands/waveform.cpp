#include "audio/peaks.h"
#include "common/text.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Result<std::vector<float>> get_waveform_peaks(transcribe::Library& library, std::string_view id,
                                              std::optional<std::size_t> buckets) {
  const std::vector<transcribe::FileEntry> entries = library.list();
  for (const transcribe::FileEntry& e : entries) {
    if (e.id != id) continue;
    // The playable copy of a video or dictation file is what the page draws against.
    const std::string& media = e.playback_path ? *e.playback_path : e.path;
    return audio::waveform_peaks(media, buckets.value_or(default_waveform_buckets));
  }
  return fail("unknown file id: " + lossy_utf8(id));
}

}  // namespace lexaro::desktop
