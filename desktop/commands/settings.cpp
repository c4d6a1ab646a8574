/*
 * Serves the page's requests that reach outside the library: opening links, showing the main
 * window, reading and writing settings, and exporting a transcript to a file. Each wrapper at the
 * end unpacks its arguments and turns the outcome into an answer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs.h"
#include "core/config.h"
#include "desktop/commands.h"
#include "desktop/opener.h"

namespace lexaro::desktop {

Status open_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("only http(s) URLs are allowed");
  return open_with_desktop(std::string(url));
}

Status show_main_window(Shell& shell) {
  if (Status shown = shell.show_main_window(); !shown) return shown;
  // Reached only when the window was shown; a failure above leaves the flag as it was.
  MAIN_WINDOW_SHOWN.exchange(true, std::memory_order_seq_cst);
  return {};
}

json::Value load_settings() { return core::read_settings(); }

Status save_settings(const json::Value& settings) { return core::write_settings(settings); }

Status export_transcript(Shell& shell, std::string_view path, std::string_view content) {
  const std::string path_str(path);
  // Must come before the open, which creates the file or empties an existing one.
  if (!shell.export_path_allowed(path))
    return fail("write " + path_str + ": the path was not chosen in the save dialog");
  const int fd = ::open(path_str.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("write " + path_str + ": " + os_error_text(errno));
  std::string cause;
  // One write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // other 6. Empty content skips the loop and leaves an empty file.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      cause = os_error_text(errno);
      break;
    }
    if (n == 0) {
      cause = "failed to write whole buffer";
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can report a late write error; it counts only when no earlier cause was found, so the
  // first error is the one answered.
  if (::close(fd) != 0 && cause.empty()) cause = os_error_text(errno);
  if (!cause.empty()) return fail("write " + path_str + ": " + cause);
  return {};
}

// Argument wrappers of the table.

Answer cmd_open_url(const DispatchContext&, Args& a) { return null_or_error(open_url(a.text("url"))); }

Answer cmd_app_version(const DispatchContext&, Args&) { return Answer::value(string_json(app_version_text)); }

Answer cmd_show_main_window(const DispatchContext& ctx, Args&) {
  return null_or_error(show_main_window(*ctx.shell));
}

Answer cmd_load_settings(const DispatchContext&, Args&) { return Answer::value(json::dump(load_settings())); }

Answer cmd_save_settings(const DispatchContext&, Args& a) {
  return null_or_error(save_settings(a.value("settings")));
}

Answer cmd_export_transcript(const DispatchContext& ctx, Args& a) {
  return null_or_error(export_transcript(*ctx.shell, a.text("path"), a.text("content")));
}

}  // namespace lexaro::desktop
