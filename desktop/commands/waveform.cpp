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

// Argument wrappers of the table.

Answer cmd_get_waveform_peaks(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(library, library_state(ctx, a.command()));
  LEXARO_TAKE(file_id, a.text("fileId"));
  LEXARO_TAKE(buckets, a.opt_count("numBuckets"));
  Result<std::vector<float>> peaks = get_waveform_peaks(*library, file_id, buckets);
  return peaks ? Answer::value(f32_list_json(*peaks)) : Answer::failure(peaks.error());
}

}  // namespace lexaro::desktop
