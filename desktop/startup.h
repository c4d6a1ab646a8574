#pragma once
// The single-instance guard and the start-up watchdog.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lexaro::desktop {

// What a later start hands over: its working folder and its arguments.
struct Handoff {
  std::string cwd;
  std::vector<std::string> args;
};

// This process as the single instance: holds the instance lock and the hand-off socket until it
// ends.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Starts taking hand-offs; `on_handoff` runs on a thread of the guard's own.
  virtual void listen(std::function<void(Handoff)> on_handoff) = 0;
};

// Shows an error text to the user (the window's error box); returns once it is closed.
using ErrorBox = void (*)(const std::string& text, const std::string& caption);

// Returns only in the process that goes on as the single instance. A later start hands its
// working folder and arguments to the running one and exits 0; exits 4 when the running one
// does not take them within 5 seconds. The watchdog shows `show_error` (unless null) and exits 5
// when no window was shown within 45 seconds.
std::unique_ptr<InstanceGuard> startup_guard(std::string_view identifier, std::string_view product, int argc,
                                             char** argv, ErrorBox show_error);

// Keeps the watchdog from ending a process that tells the user why it ends itself.
void stop_startup_watchdog();

}  // namespace lexaro::desktop
