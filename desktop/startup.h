#pragma once
// The single-instance guard and the start-up watchdog.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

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

// Returns only in the process that goes on as the single instance. A later start hands its
// working folder and arguments to the running one and exits 0; exits 4 when the running one
// does not take them within 5 seconds.
std::unique_ptr<InstanceGuard> startup_guard(std::string_view identifier, std::string_view product,
                                             int argc, char** argv);

// The argument that makes the executable show one error box and exit (the watchdog's child).
inline constexpr std::string_view error_box_argument = "--lexaro-error-box";

// Shows the error box when argv asks for it and answers the exit code; none otherwise.
std::optional<int> run_error_box_child(int argc, char** argv);

}  // namespace lexaro::desktop

namespace lexaro::desktop {

// An exclusive lock on the configuration folder, held while the object lives: the desktop
// program and the server never write the same project files at once.
class ConfigLock {
 public:
  virtual ~ConfigLock() = default;
};

// Takes the lock (the file ".lexaro.lock" in `config_dir`, created with the folder when missing).
// Fails with "another Orvane Lexaro program is already using {dir}" when another process holds it,
// or with the system's text.
Result<std::unique_ptr<ConfigLock>> lock_config_dir(const std::filesystem::path& config_dir);

}  // namespace lexaro::desktop
