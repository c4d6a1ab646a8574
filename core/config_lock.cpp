/*
 * Keeps two programs out of one configuration folder with flock on a file inside it. The lock
 * belongs to the open descriptor, so the returned object holds it by owning that descriptor, and
 * the kernel releases it even after a crash.
 */
#include "core/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/fs.h"
#include "common/text.h"
#include "core/config.h"

namespace lexaro::core {

namespace {

class FileConfigLock final : public ConfigLock {
 public:
  explicit FileConfigLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<ConfigLock>> lock_config_dir(const std::filesystem::path& config_dir) {
  if (Status made = create_dir_all(config_dir); !made) return std::move(made).take_error();
  const std::filesystem::path path = config_dir / ".lexaro.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error_text(errno));
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail("another Orvane Lexaro program is already using " + path_text(config_dir));
    return fail(os_error_text(errno));
  }
  return std::unique_ptr<ConfigLock>(std::make_unique<FileConfigLock>(std::move(fd)));
}

}  // namespace lexaro::core
