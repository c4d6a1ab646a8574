#pragma once
// An upload on its way to the disk: a temporary file in the uploads folder, kept under its own
// name only once the whole of it was written and synced.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

namespace lexaro::server {

// The temporary names: ".upload-" 24 hex digits ".part".
constexpr std::string_view upload_temp_prefix = ".upload-";
constexpr std::string_view upload_temp_suffix = ".part";

// Written under a temporary name in the uploads folder, which goes unless the whole file was
// synced and moved to its own name.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(UploadFile&& o) noexcept { *this = std::move(o); }
  UploadFile& operator=(UploadFile&& o) noexcept;
  ~UploadFile() { discard(); }

  // A new temporary file in `folder`, made with O_EXCL and never through a link.
  static Result<UploadFile> create(const std::filesystem::path& folder);

  bool is_open() const { return static_cast<bool>(fd_); }
  std::uint64_t written() const { return written_; }
  // The errno of a failed write; 0 when every write went through.
  int write_errno() const { return write_errno_; }

  bool write(const void* data, std::size_t n);

  // Flushes the file, gives it `safe_name` (or its first free numbered form), never replacing a
  // file, and flushes the folder; answers the file's path. A failure leaves no file.
  Result<std::string> keep(const std::string& safe_name);

 private:
  void discard();

  UniqueFd dir_;
  UniqueFd fd_;
  std::filesystem::path folder_;
  std::string temp_;
  std::string final_;
  std::uint64_t written_ = 0;
  int write_errno_ = 0;
};

// Temporary files of uploads that a killed server left behind (one server per folder: none is
// being written now).
void remove_stale_uploads(const std::filesystem::path& folder);

}  // namespace lexaro::server
