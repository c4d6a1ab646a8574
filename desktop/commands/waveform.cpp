#include "audio/peaks.h"
#include "common/text.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Result<std::vector<float>> get_waveform_peaks(transcribe::Library& library, std::string_view id,
                                              std::optional<std::size_t> buckets) {
  const std::optional<transcribe::Library::MediaPaths> media = library.media_paths(id);
  if (!media) return fail("unknown file id: " + lossy_utf8(id));
  // The playable copy of a video or dictation file is what the page draws against.
  return audio::waveform_peaks(media->playback_path.value_or(media->path),
                               buckets.value_or(default_waveform_buckets));
}

// Argument wrappers of the table.

Answer cmd_get_waveform_peaks(const DispatchContext&, Args& a) {
  Result<std::vector<float>> peaks =
      get_waveform_peaks(*a.library(), a.text("fileId"), a.opt_count("numBuckets"));
  return peaks ? Answer::value(f32_list_json(*peaks)) : Answer::failure(peaks.error());
}

}  // namespace lexaro::desktop
