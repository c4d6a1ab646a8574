// Runs the single-instance guard, the watchdog or the configuration lock for startup_test and prints
// what happens, one line at a time:
//   guard_driver serve|serve-late|watchdog|watchdog-shown <identifier> [args...]
//   guard_driver lock-config <dir>
//   guard_driver hold-lock <file>
// GUARD_DRIVER_REMOVE_CWD=1 starts from a working folder that no longer exists.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "core/config_lock.h"
#include "desktop/gtk/error_box.h"
#include "desktop/shell.h"
#include "desktop/startup.h"

namespace {

// Hand-offs and log messages may arrive on other threads while main prints.
std::mutex out_mutex;

// The text and its newline go out in one write under the lock, and the flush matters because
// stdout is fully buffered when it is a pipe.
void say(const std::string& text) {
  std::lock_guard lock(out_mutex);
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Keeps the caller's lock or guard in place until the other end closes stdin; a read error ends
// the wait too.
void wait_stdin_eof() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

// Reads single bytes so that nothing after the newline is consumed; end of input also returns.
void read_stdin_line() {
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

// Built as one text for a single say(), so no log line can land between "handoff" and "end".
void print_handoff(const lexaro::desktop::Handoff& h) {
  std::string text = "handoff\ncwd=" + h.cwd + "\n";
  for (const std::string& a : h.args) text += "arg=" + a + "\n";
  text += "end";
  say(text);
}

// Looks for the thread by its kernel name. Linux keeps 15 characters of a name and this one has
// 16, so the comparison takes the form thread_name_for_system returns.
bool watchdog_alive() {
  const std::string name = lexaro::thread_name_for_system("startup-watchdog");
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
    // A thread can end between the listing and this open.
    if (f == nullptr) continue;
    char comm[64] = {};
    if (std::fgets(comm, sizeof comm, f) != nullptr && name + "\n" == comm) found = true;
    std::fclose(f);
  }
  ::closedir(dir);
  return found;
}

// Blocks until the exclusive lock is granted, so "held" means it is owned. The descriptor stays
// open on purpose: closing it would release the lock, which now lasts until the process exits.
int hold_lock(const char* file) {
  const int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
  say("held");
  wait_stdin_eof();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lexaro::desktop;
  if (std::optional<int> code = run_error_box_child(argc, argv)) return *code;
  if (argc < 3) {
    std::fprintf(stderr, "usage: guard_driver MODE ARG [args...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  lexaro::log::install_sink([](lexaro::log::Level, std::string_view, std::string_view message) {
    say("log: " + std::string(message));
  });

  if (mode == "hold-lock") return hold_lock(argv[2]);
  if (mode == "lock-config") {
    // Must outlive the wait below; a failed attempt waits for stdin as well, then exits with 1.
    auto lock = lexaro::core::lock_config_dir(argv[2]);
    say(lock ? std::string("locked") : "error: " + lock.error());
    wait_stdin_eof();
    return lock ? 0 : 1;
  }

  if (const char* remove = ::getenv("GUARD_DRIVER_REMOVE_CWD"); remove != nullptr && *remove == '1') {
    std::string tmpl = (std::filesystem::temp_directory_path() / "guard-cwd-XXXXXX").string();
    // mkdtemp fills in the X's in place, so chdir and rmdir act on the folder it created.
    if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0 || ::rmdir(tmpl.c_str()) != 0)
      return 3;
  }
  // Set before the guard starts, so only "watchdog" runs with the window still unshown.
  if (mode != "watchdog") MAIN_WINDOW_SHOWN.store(true);

  std::unique_ptr<InstanceGuard> guard = startup_guard(argv[2], "Test Product", argc, argv, show_error_box);
  say("instance");
  if (mode == "serve") {
    guard->listen(print_handoff);
    wait_stdin_eof();
  } else if (mode == "serve-late") {
    read_stdin_line();
    // Said first: the guard's thread may hand over a waiting hand-off as soon as it listens.
    say("listening");
    guard->listen(print_handoff);
    wait_stdin_eof();
  } else if (mode == "watchdog") {
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  } else if (mode == "watchdog-shown") {
    while (watchdog_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    say("watchdog ended");
  } else {
    return 2;
  }
  return 0;
}
