#pragma once
// The lock on the configuration folder: the desktop program and the server never write the same
// project files at once.

#include <filesystem>
#include <memory>

#include "common/result.h"

namespace lexaro::core {

// An exclusive lock on the configuration folder, held while the object lives.
class ConfigLock {
 public:
  virtual ~ConfigLock() = default;
};

// Takes the lock (the file ".lexaro.lock" in `config_dir`, created with the folder when missing).
// Fails with "another Orvane Lexaro program is already using {dir}" when another process holds it,
// or with the system's text.
Result<std::unique_ptr<ConfigLock>> lock_config_dir(const std::filesystem::path& config_dir);

}  // namespace lexaro::core
