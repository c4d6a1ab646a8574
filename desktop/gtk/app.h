#pragma once
// The desktop program: start-up guard, assembly, event loop and orderly exit.

#include "desktop/dispatch_call.h"

namespace lexaro::desktop {

// Runs the program; the process ends inside (exit code 0 after a close request or a signal, 3 when
// project files could not be saved by then, 101 when start-up fails, 0 or 4 for a later start, 5
// from the watchdog).
[[noreturn]] void run(int argc, char** argv);

// The exit hook: runs on the main thread after the event loop has ended; the exit status.
int on_app_exit(AppState& state);

}  // namespace lexaro::desktop
