#include "audio/probe.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

Answer cmd_probe_stream(const DispatchContext&, Args& a) {
  LEXARO_TAKE(url, a.text("url"));
  Result<std::string> probed = audio::probe_stream_url(url);
  return probed ? Answer::value(string_json(*probed)) : Answer::failure(probed.error());
}

}  // namespace lexaro::desktop
