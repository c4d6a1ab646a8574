#pragma once
// File helpers shared by the modules: OS error texts and durable writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro {

// The system's description of an errno value and its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Creates or truncates `path` (never through a symlink), writes `bytes` whole and flushes them to
// disk. Fails with the OS error text alone.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. Fails with the OS error text alone; `err` then receives the errno value.
Result<std::string> read_file(const std::filesystem::path& path, int* err = nullptr);

}  // namespace lexaro
