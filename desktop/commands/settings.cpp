#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "core/config.h"
#include "desktop/commands.h"

extern char** environ;

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

// The browser helper is not waited for, but its exit status is collected so it leaves no zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      set_current_thread_name("xdg-open-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(log_target, std::string("cannot start the reaper of xdg-open: ") + e.what());
  }
}

}  // namespace

Status open_with_desktop(const std::string& target) {
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(os_error_text(rc));
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(os_error_text(rc));
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));
  reap_in_background(pid);
  return {};
}

Status open_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("only http(s) URLs are allowed");
  return open_with_desktop(std::string(url));
}

Status show_main_window(Shell& shell) {
  if (Status shown = shell.show_main_window(); !shown) return shown;
  main_window_shown.exchange(true, std::memory_order_seq_cst);
  return {};
}

json::Value load_settings() { return core::read_settings(); }

Status save_settings(const json::Value& settings) { return core::write_settings(settings); }

Status export_transcript(Shell& shell, std::string_view path, std::string_view content) {
  const std::string path_str(path);
  if (!shell.export_path_allowed(path))
    return fail("write " + path_str + ": the path was not chosen in the save dialog");
  const int fd = ::open(path_str.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("write " + path_str + ": " + os_error_text(errno));
  std::string cause;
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
  if (::close(fd) != 0 && cause.empty()) cause = os_error_text(errno);
  if (!cause.empty()) return fail("write " + path_str + ": " + cause);
  return {};
}

// Argument wrappers of the table.

Answer cmd_open_url(const DispatchContext&, Args& a) {
  LEXARO_TAKE(url, a.text("url"));
  return null_or_error(open_url(url));
}

Answer cmd_app_version(const DispatchContext&, Args&) { return Answer::value(string_json(app_version_text)); }

Answer cmd_show_main_window(const DispatchContext& ctx, Args&) {
  return null_or_error(show_main_window(*ctx.shell));
}

Answer cmd_load_settings(const DispatchContext&, Args&) { return Answer::value(json::dump(load_settings())); }

Answer cmd_save_settings(const DispatchContext&, Args& a) {
  LEXARO_TAKE(settings, a.any("settings"));
  return null_or_error(save_settings(settings));
}

Answer cmd_export_transcript(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(path, a.text("path"));
  LEXARO_TAKE(content, a.text("content"));
  return null_or_error(export_transcript(*ctx.shell, path, content));
}

}  // namespace lexaro::desktop
