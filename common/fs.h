#pragma once
// File helpers shared by the modules: OS error texts and durable writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace lexaro {

// A file descriptor closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The system's description of an errno value and its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes` to `fd`, again after EINTR and short writes. Fails with the OS error text.
Status write_all(int fd, std::string_view bytes);

// Creates or truncates `path` (never through a symlink), writes `bytes` whole and flushes them to
// disk. Fails with the OS error text alone.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Whether a temporary file named after process `pid` was left behind by an interrupted save: that
// process no longer runs, or it is this one and the file is older than this process.
bool temp_left_behind(long pid, const std::filesystem::path& file);

// Digits alone as a number: "123" -> 123; none for "", "1a", "+1" or past the range of long.
std::optional<long> parse_pid(std::string_view digits);

// Reads a whole file. Fails with the OS error text alone; `err` then receives the errno value.
Result<std::string> read_file(const std::filesystem::path& path, int* err = nullptr);

// Opens a file for reading only when it is a regular one: a FIFO or device never blocks the open
// and fails "not a regular file", a folder with the system's "Is a directory" text.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// The whole content of an open file, read from offset 0 whatever its current offset.
Result<std::string> read_whole(int fd);

}  // namespace lexaro
