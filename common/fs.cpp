/*
 * Reads and writes whole files through POSIX calls and reports a failed call as the system's text
 * with its number. Writing loops over short writes, reading loops until a read returns 0, and both
 * repeat a call that a signal interrupted. Two helpers judge leftover temporaries: one parses a
 * process id from text, the other tells whether the process with that id has left a file behind.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

namespace lexaro {

void UniqueFd::reset() {
  // The field becomes -1 after the close, so a second reset cannot close a number since given to
  // another file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories carry errno values; the numbers of others would get an unrelated
  // text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Without this, a write that takes nothing would repeat forever with the same bytes.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0) return fail(os_error_text(errno));
  if (Status w = write_all(f.fd, bytes); !w) return w;
  if (::fsync(f.fd) != 0) return fail(os_error_text(errno));
  const int fd = f.fd;
  // Disowned before the close, so that its error can be returned and ~Fd does not close the number
  // again.
  f.fd = -1;
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

namespace {

// Taken before main: every file this process writes is newer.
const std::chrono::system_clock::time_point process_start = std::chrono::system_clock::now();

}  // namespace

bool temp_left_behind(long pid, const std::filesystem::path& file) {
  // kill treats 0 and negative ids as process groups, not as one process.
  if (pid <= 0) return false;
  // An earlier process may have had the same id, so the file's age decides.
  if (pid == static_cast<long>(::getpid())) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return false;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // File times come from a coarser clock that may lag a little behind.
    return written < process_start - std::chrono::seconds(2);
  }
  // Signal 0 only probes: EPERM means the process exists, so only ESRCH counts as ended.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<long> parse_pid(std::string_view digits) {
  long n = 0;
  // from_chars would accept a leading minus, so "-5" is refused here; "12a" and overflow fail
  // below.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Result<std::string> read_file(const std::filesystem::path& path, int* err) {
  const auto failed = [err](int e) {
    if (err) *err = e;
    return fail(os_error_text(e));
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failed(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type is then checked on
  // the descriptor itself.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Libraries handed the descriptor share its flags: they get plain blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

Result<std::string> read_whole(int fd) {
  std::string out;
  char buf[65536];
  // pread with its own offset reads from the start and leaves the descriptor's position unchanged.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace lexaro
