/*
 * Turns FFmpeg's log callback into records of the program's own log. Text is formatted into a
 * per-thread buffer, and each non-empty line that a newline completes goes out as one record at a
 * mapped level; the rest waits for the next call on that thread.
 */
#include "audio/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace lexaro::audio {

namespace {

constexpr std::string_view log_target = "lexaro_audio::ffmpeg";

// FFmpeg's numbers fall as severity rises, so fatal and panic also become errors.
log::Level level_of(int level) {
  if (level <= AV_LOG_ERROR) return log::Level::error;
  if (level <= AV_LOG_WARNING) return log::Level::warn;
  return log::Level::debug;
}

// FFmpeg may hand over a line in pieces; whole lines are written, one record each.
void on_ffmpeg_log(void* avcl, int level, const char* fmt, va_list vl) noexcept {
  thread_local int print_prefix = 1;
  thread_local std::string partial;
  level &= 0xff;
  if (level > av_log_get_level()) return;
  if (!log::enabled()) {
    print_prefix = 1;
    partial.clear();
    return;
  }
  try {
    const int prefix_before = print_prefix;
    char small[1024];
    va_list args;
    va_copy(args, vl);
    const int n = av_log_format_line2(avcl, level, fmt, args, small, sizeof small, &print_prefix);
    va_end(args);
    if (n < 0) return;
    // n is the full length without the terminator, so 1024 already means a cut text.
    if (static_cast<std::size_t>(n) < sizeof small) {
      partial.append(small, static_cast<std::size_t>(n));
    } else {
      // Formatted again from a fresh copy: a va_list is used up by one pass.
      std::string big(static_cast<std::size_t>(n) + 1, '\0');
      // The first pass has already updated the flag; without the old value the second could format
      // a different prefix.
      print_prefix = prefix_before;
      va_copy(args, vl);
      av_log_format_line2(avcl, level, fmt, args, big.data(), static_cast<int>(big.size()), &print_prefix);
      va_end(args);
      big.resize(static_cast<std::size_t>(n));
      partial += big;
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start)
        log::write(level_of(level), log_target, std::string_view(partial).substr(start, nl - start));
    partial.erase(0, start);
  } catch (...) {
    // No exception may leave a noexcept function; the partial line is given up.
    partial.clear();
  }
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(on_ffmpeg_log); });
}

}  // namespace lexaro::audio
