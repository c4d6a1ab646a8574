/*
 * Starts xdg-open on one target and leaves a detached thread to collect its exit status. Success
 * means that the helper was started, not that anything was opened, since that status is dropped.
 */
#include "desktop/opener.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "common/thread_name.h"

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
      // A signal can interrupt the wait; only EINTR repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Logged, not returned as a failure: the helper is already running by then.
    log::warn(log_target, std::string("cannot start the reaper of xdg-open: ") + e.what());
  }
}

}  // namespace

Status open_with_desktop(const std::string& target) {
  // argv needs writable char pointers, so both strings are local copies that outlive the spawn
  // call.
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
  // Each step runs only while rc is 0, so the first error is the one returned, after both objects
  // are destroyed.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the spawn would ignore the mask and dispositions set above.
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));
  reap_in_background(pid);
  return {};
}

}  // namespace lexaro::desktop
