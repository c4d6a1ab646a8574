#pragma once
// Where the program keeps its data, and the settings document `settings.json`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace lexaro::core {

// LEXARO_CONFIG_DIR (trimmed); else ProgramData; else $XDG_DATA_HOME or ~/.local/share;
// joined with "Tessaly/Orvane/Lexaro" in the last two cases. Computed on every call; creates nothing.
std::filesystem::path config_dir();

// LEXARO_PROJECTS_DIR, trimmed, when set and not blank.
std::optional<std::filesystem::path> projects_dir_override();

// The variable's value trimmed of Unicode white space; none when unset, not UTF-8 or blank.
std::optional<std::string> env_var_nonempty(std::string_view name);

// The settings document; never fails: a missing or broken file reads as {}. A file that exists
// but cannot be read or parsed is first kept as "settings.json.bad" (when there is none yet).
json::Value read_settings();

// Writes the whole document (pretty, keys sorted) through a temporary file and a rename.
// Fails with "create {dir}: {cause}", "write {tmp}: {cause}" or "rename to {target}: {cause}".
Status write_settings(const json::Value& settings);

// `cpuThreads` of a settings document: an integer from 1 to 2147483647, else none (automatic).
std::optional<int> settings_cpu_threads(const json::Value& settings);

// Creates `dir` and its missing parents, each new folder with `mode`. Fails with the OS error text.
Status create_dir_all(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace lexaro::core
