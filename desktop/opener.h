#pragma once
// Hands a URL or a file to the desktop's opener (xdg-open).

#include <string>

#include "common/result.h"

namespace lexaro::desktop {

// Opens a URL or file with the desktop's handler (xdg-open: an argument list, no shell), not
// waited for, but reaped. The opener starts with no descriptor of ours beyond the standard streams
// (the instance lock and the sockets stay here) and with the signal mask and dispositions a fresh
// process has, not the caller's. Fails with the spawn error.
Status open_with_desktop(const std::string& target);

}  // namespace lexaro::desktop
