#pragma once
// The error box of the start-up watchdog: a GTK message box shown by a child process of this
// executable, since GTK may not answer on a stuck main thread.

#include <optional>
#include <string>
#include <string_view>

namespace lexaro::desktop {

// The argument that makes the executable show one error box and exit.
inline constexpr std::string_view error_box_argument = "--lexaro-error-box";

// Runs this executable again as the error box and waits until it is closed.
void show_error_box(const std::string& text, const std::string& caption);

// Shows the error box when argv asks for it and answers the exit code; none otherwise.
std::optional<int> run_error_box_child(int argc, char** argv);

}  // namespace lexaro::desktop
