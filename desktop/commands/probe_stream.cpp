/*
 * Probes the stream URL a page names and answers the resulting text or the probe's error.
 */
#include "audio/probe.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Answer cmd_probe_stream(const DispatchContext&, Args& a) {
  Result<std::string> probed = audio::probe_stream_url(a.text("url"));
  return probed ? Answer::value(string_json(*probed)) : Answer::failure(probed.error());
}

}  // namespace lexaro::desktop
