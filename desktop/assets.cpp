/*
 * Keeps sets of canonical paths for granted files, granted folders and protected folders, and
 * decides from them whether a file may be served. Grants enter through real_path, and resolve()
 * canonicalizes a request the same way before admits() weighs it against the sets and the file's
 * stat data. One mutex guards the sets and the owner table, and path resolution and folder scans
 * run outside it. The free functions at the end work without that state: one picks a content type,
 * the other turns a Range header into inclusive offsets.
 */
#include "desktop/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"

namespace lexaro::desktop {

namespace {

// Cuts at the last slash and keeps the root as it is: "/m/a.wav" gives "/m", "/a.wav" gives "/".
std::string parent_of(const std::string& canonical_path) {
  const auto slash = canonical_path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : canonical_path.substr(0, slash);
}

// Whether a file directly inside `dir` is the file `st` describes (same device and inode). A
// folder that cannot be read counts as holding it.
bool holds_file(const std::string& dir, const struct stat& st) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    struct stat other {};
    // Not following symlinks means an entry that is itself a link is compared by its own inode,
    // not its target's, so only hard links match.
    if (fstatat(dirfd(d), e->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Decimal digits to a number; a value past the 64-bit range saturates (it lies outside any file).
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr auto max_u64 = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so v cannot wrap. With v at 1844674407370955161, a
    // next digit 5 gives exactly the maximum, while 6 saturates. A saturated value stays saturated
    // through further digits, and a later non-digit still rejects the text.
    v = v > (max_u64 - d) / 10 ? max_u64 : v * 10 + d;
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Status AssetScope::allow_file(std::string_view path) {
  {
    // A path granted already as it is needs no look at the disk.
    std::lock_guard lock(mu_);
    // Stored paths are canonical, so only a path given in canonical form hits here; other
    // spellings go through real_path below and land on the same set entry.
    if (files_.find(path) != files_.end()) return {};
  }
  auto real = real_path(path);
  if (!real) return std::move(real).take_error();
  std::lock_guard lock(mu_);
  files_.insert(std::move(*real));
  return {};
}

Status AssetScope::allow_dir(std::string_view path) {
  auto real = real_path(path);
  if (!real) return std::move(real).take_error();
  struct stat st {};
  if (stat(real->c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  std::lock_guard lock(mu_);
  dirs_.insert(std::move(*real));
  return {};
}

Status AssetScope::protect_dir(std::string_view path) {
  auto real = real_path(path);
  if (!real) return std::move(real).take_error();
  std::lock_guard lock(mu_);
  protected_.insert(std::move(*real));
  return {};
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view path) const {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  struct stat st {};
  if (stat(real->c_str(), &st) != 0) return std::nullopt;
  std::filesystem::path out(std::move(*real));
  if (!admits(out, st)) return std::nullopt;
  return out;
}

bool AssetScope::admits(const std::filesystem::path& real, const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return false;
  const std::string& text = real.native();
  const std::string parent = parent_of(text);
  std::vector<std::string> guarded;
  {
    std::lock_guard lock(mu_);
    // Tested before the grants, so protection wins even over a file granted by name.
    if (protected_.count(parent) != 0) return false;
    const bool as_file = files_.count(text) != 0;
    // A file granted by name passes with several links; one covered only by its folder needs a
    // link count of exactly 1.
    if (!as_file && (dirs_.count(parent) == 0 || st.st_nlink != 1)) return false;
    // Copied so that the folder scans below run without the mutex. A file with a single link has
    // no other name to look for, so it skips them.
    if (st.st_nlink > 1) guarded.assign(protected_.begin(), protected_.end());
  }
  // A granted file with further names must not be one of the protected files under another name.
  for (const std::string& dir : guarded)
    if (holds_file(dir, st)) return false;
  return true;
}

bool AssetScope::granted_for(const std::shared_ptr<const void>& owner) const {
  std::lock_guard lock(mu_);
  const auto it = owners_.find(owner.get());
  // The same live object, not another one made since at the address of an ended one.
  return it != owners_.end() && !it->second.owner_before(owner) && !owner.owner_before(it->second);
}

void AssetScope::note_granted(const std::shared_ptr<const void>& owner) {
  std::lock_guard lock(mu_);
  // Assignment replaces an entry left by an ended object whose address has been reused.
  owners_[owner.get()] = owner;
  if (owners_.size() < owners_prune_at_) return;
  std::erase_if(owners_, [](const auto& o) { return o.second.expired(); });
  // The next sweep waits until the table has doubled, which keeps sweeps rare: if 40 owners
  // survive, it comes at 80 entries; if 10 survive, at 64.
  owners_prune_at_ = std::max<std::size_t>(64, owners_.size() * 2);
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type media_types[] = {
      {"wav", "audio/wav"},       {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},       {"webm", "video/webm"},       {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},      {"flac", "audio/flac"},       {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"html", "text/html"},        {"js", "text/javascript"},
      {"css", "text/css"},        {"svg", "image/svg+xml"},     {"woff2", "font/woff2"},
      {"png", "image/png"},       {"json", "application/json"}, {"txt", "text/plain"},
  };
  if (const auto ext = path_extension(path)) {
    for (const auto& t : media_types)
      if (ascii_iequals(t.ext, *ext)) return t.type;
  }
  return "application/octet-stream";
}

// An empty result has two meanings told apart by the flag: unset, the header is ignored; set, the
// range was well formed but covers no byte of the file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  header = trim(header);
  constexpr std::string_view range_unit = "bytes=";
  if (header.size() < range_unit.size() || !ascii_iequals(header.substr(0, range_unit.size()), range_unit))
    return std::nullopt;
  const std::string_view spec = trim(header.substr(range_unit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);

  if (first_text.empty()) {
    const auto suffix = parse_decimal(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // For 1000 bytes, "bytes=-500" gives 500 to 999, and "bytes=-2000" is longer than the file and
    // gives 0 to 999.
    return ByteRange{*suffix >= size ? 0 : size - *suffix, size - 1};
  }

  const auto first = parse_decimal(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_decimal(last_text);
    // A reversed range such as "bytes=9-3" counts as malformed, not as unsatisfiable, whatever the
    // file size.
    if (!parsed || *parsed < *first) return std::nullopt;
    last = *parsed;
  }
  // This also catches an empty file, so size - 1 below cannot wrap. For 1000 bytes, "bytes=1000-"
  // stops here and "bytes=900-5000" is clamped to 900 to 999.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{*first, last > size - 1 ? size - 1 : last};
}

}  // namespace lexaro::desktop
