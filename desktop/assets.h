#pragma once
// The allow-list of local files the page may load, and what serving one of them takes.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace lexaro::desktop {

// Files and folders granted at run time; never withdrawn. Matching is on canonical paths, so a
// symlink or ".." cannot lead out of a grant. Thread-safe.
class AssetScope {
 public:
  // One file. Fails when the path cannot be resolved.
  Status allow_file(std::string_view path);
  // The files directly inside a folder, not its sub-folders. Fails when it cannot be resolved.
  Status allow_dir(std::string_view path);
  // Files directly inside this folder (the configuration folder: settings, the password hash) are
  // never served, whatever grant covers them, nor any hard link to one of them.
  Status protect_dir(std::string_view path);
  // The canonical path of a regular file that a grant covers, or none. A folder grant covers only
  // files with a single link: a hard link placed in a granted folder may lead anywhere.
  std::optional<std::filesystem::path> resolve(std::string_view path) const;
  // Whether the file `st` describes may be served as `real`, the path resolve() answered; checked
  // again on the opened file, which may have been swapped since.
  bool admits(const std::filesystem::path& real, const struct stat& st) const;
  // Grants made for an object that never changes (a library entry) are remembered while it lives, so
  // that a caller granting its paths again each time can skip them cheaply.
  bool granted_for(const std::shared_ptr<const void>& owner) const;
  void note_granted(const std::shared_ptr<const void>& owner);

 private:
  mutable std::mutex mu_;
  std::unordered_map<const void*, std::weak_ptr<const void>> owners_;
  // The size of owners_ above which the ended owners are dropped.
  std::size_t owners_prune_at_ = 64;
  std::set<std::string, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
  std::set<std::string, std::less<>> protected_;
};

// Content type by extension: "a.wav" -> "audio/wav", "x.js" -> "text/javascript", unknown ->
// "application/octet-stream".
std::string_view content_type_for(std::string_view path);

// One byte range of a file of `size` bytes from a Range header value.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// "bytes=0-99", "bytes=100-", "bytes=-500": the range; none for a header that is absent or not
// one single range (the whole file is sent); `unsatisfiable` is set when it lies outside the file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable);

}  // namespace lexaro::desktop
