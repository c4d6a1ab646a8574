#pragma once
// Levelled log records under module targets ("lexaro_core::config"). Records go nowhere unless a
// sink is installed; `LEXARO_LOG=1` installs one on standard error (install_sink_from_env).

#include <functional>
#include <string>
#include <string_view>

namespace lexaro::log {

enum class Level { error, warn, info, debug };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function removes it. Safe from any thread.
void install_sink(Sink sink);

// Installs the standard-error sink when LEXARO_LOG is set to anything but "", "0" or "false".
void install_sink_from_env();

// Whether a sink is installed: callers skip building messages otherwise.
bool enabled();

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

}  // namespace lexaro::log
