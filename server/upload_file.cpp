/*
 * Streams an upload into a randomly named temporary file and publishes it under its real name at
 * the end. create() opens the folder and the file, write() appends, and keep() commits; an object
 * destroyed before keep() removes its temporary. File operations go through the folder's
 * descriptor `dir_`, so they stay in the same folder even if its path is renamed meanwhile.
 * remove_stale_uploads() clears what a killed process could not.
 */
#include "server/upload_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/durable.h"
#include "common/text.h"
#include "server/policy.h"

namespace lexaro::server {

UploadFile& UploadFile::operator=(UploadFile&& o) noexcept {
  if (this != &o) {
    // The target may hold an unfinished upload of its own, whose temporary has to go before its
    // name is overwritten.
    discard();
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    folder_ = std::move(o.folder_);
    temp_ = std::move(o.temp_);
    final_ = std::move(o.final_);
    written_ = std::exchange(o.written_, 0);
    write_errno_ = std::exchange(o.write_errno_, 0);
  }
  return *this;
}

Result<UploadFile> UploadFile::create(const std::filesystem::path& folder) {
  UploadFile f;
  f.folder_ = folder;
  f.dir_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.dir_) return fail("uploads folder " + path_text(folder) + ": " + os_error_text(errno));
  // Only a name already taken leads to another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[12];
    randombytes_buf(random, sizeof random);
    std::string name(upload_temp_prefix);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : random) {
      // Two digits per byte, high half first: 0xa7 becomes "a7", so 12 bytes give 24 digits.
      name += hex[b >> 4];
      name += hex[b & 15];
    }
    name += upload_temp_suffix;
    const int fd =
        ::openat(f.dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd_ = UniqueFd(fd);
      f.temp_ = std::move(name);
      return f;
    }
    if (errno != EEXIST) return fail("upload into " + path_text(folder) + ": " + os_error_text(errno));
  }
  return fail("upload into " + path_text(folder) + ": " + os_error_text(EEXIST));
}

// Loops because the system may take only part of the data: if 60 of 100 bytes go out, the next
// call starts at byte 60 with 40 left. An interrupted call is repeated. After a failure `written_`
// still counts the bytes that went out before it.
bool UploadFile::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      write_errno_ = errno;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
  }
  return true;
}

// Ends the writing: the descriptor is handed to the commit, so is_open() is false afterwards,
// whatever the result. `safe_name` is used as it stands, so it must already be cleaned by the
// caller.
Result<std::string> UploadFile::keep(const std::string& safe_name) {
  std::string name;
  const ReplaceStatus st = commit_streamed_at(
      dir_.get(), std::move(fd_), temp_,
      [&](unsigned n) { return n == 0 ? safe_name : numbered_upload_name(safe_name, n); }, 10000, name);
  // The temporary is gone: kept under its name, or removed by the failed commit.
  temp_.clear();
  if (st.failed == ReplaceStatus::Step::sync_folder) {
    // Named but maybe not on disk: the client is told it failed, so the file is not left behind.
    ::unlinkat(dir_.get(), name.c_str(), 0);
  } else if (st) {
    final_ = std::move(name);
    return path_text(folder_ / final_);
  }
  return fail("upload: " + st.cause);
}

// Does nothing to a kept file, because keep() has emptied `temp_`. `dir_` is closed last, as the
// unlink needs it.
void UploadFile::discard() {
  fd_.reset();
  if (dir_ && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  dir_.reset();
}

void remove_stale_uploads(const std::filesystem::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Only the two ends of the name are compared, not its age, so a running upload's file would
    // match as well.
    if (name.starts_with(upload_temp_prefix) && name.ends_with(upload_temp_suffix))
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace lexaro::server
