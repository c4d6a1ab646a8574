#include "transcribe/path_presence.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace lexaro::transcribe {
namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Filesystems whose files another machine or process can change without an inotify event: network
// (NFS, SMB/CIFS, Ceph, AFS, 9P) and FUSE.
// A folder not there yet is judged by the nearest one that is.
bool changes_unseen(const std::filesystem::path& folder) {
  struct statfs fs;
  for (std::filesystem::path d = folder; ::statfs(d.c_str(), &fs) != 0; d = d.parent_path()) {
    if ((errno != ENOENT && errno != ENOTDIR) || d == d.parent_path()) return true;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
    case 0x65735546UL:  // FUSE
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

PathPresence::PathPresence() = default;

PathPresence::~PathPresence() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PathPresence::stats_made() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void PathPresence::restart_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  known_.clear();
  folders_.clear();
  watched_.clear();
  on_way_.clear();
  remote_.clear();
  restart_ = false;
}

void PathPresence::drain_locked() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more queued. Any other failure: the events cannot be trusted.
      if (n < 0 && errno != EAGAIN) restart_ = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (restart_) continue;
      if (ev.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        restart_ = true;
        continue;
      }
      if (ev.len == 0) continue;
      const auto f = folders_.find(ev.wd);
      if (f == folders_.end()) continue;
      const std::string_view leaf(name, ::strnlen(name, ev.len));
      for (const std::string& folder : f->second) {
        const std::string full = join(folder, leaf);
        // A folder on some path's way changed: everything under it may have.
        if (on_way_.contains(full)) {
          restart_ = true;
          break;
        }
        if (const auto k = known_.find(full); k != known_.end()) k->second.dirty = ++mark_;
      }
    }
  }
}

void PathPresence::watch_locked(const std::string& path, Known& k) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  if (fd_ < 0 || !p.is_absolute() || p.lexically_normal() != p || !p.has_filename()) {
    k.always = true;
    return;
  }
  // The folders from the root down to the file's own.
  std::vector<std::string> way;
  for (fs::path d = p.parent_path();; d = d.parent_path()) {
    way.push_back(d.string());
    if (d == d.parent_path()) break;
  }
  // The file's own folder, where a remote one is looked at every time.
  if (const auto [r, fresh] = remote_.try_emplace(way.front()); fresh)
    r->second = changes_unseen(way.front());
  if (remote_[way.front()]) {
    k.always = true;
    return;
  }
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    const std::string& d = *it;
    on_way_.insert(d);
    if (watched_.contains(d)) continue;
    const int wd = ::inotify_add_watch(fd_, d.c_str(), watch_mask);
    if (wd >= 0) {
      watched_.emplace(d, wd);
      auto& names = folders_[wd];
      if (std::find(names.begin(), names.end(), d) == names.end()) names.push_back(d);
      continue;
    }
    const int err = errno;
    struct stat st;
    // Not there, or a file: the parent's watch sees it change, and nothing deeper exists.
    if (err == ENOENT || (err == ENOTDIR && ::lstat(d.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))) return;
    // A link on the way (its target can change unseen) or a folder that cannot be watched.
    k.always = true;
    return;
  }
}

std::vector<char> PathPresence::exists(const std::vector<const std::string*>& paths) {
  std::vector<char> out(paths.size(), 0);
  // (place, mark) of the paths to stat now.
  std::vector<std::pair<std::size_t, std::uint64_t>> look;
  {
    std::lock_guard lock(mu_);
    drain_locked();
    // Forgotten paths pile up no further than twice the present ones.
    if (restart_ || known_.size() > 2 * paths.size() + 1024) restart_locked();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto [it, fresh] = known_.try_emplace(*paths[i]);
      Known& k = it->second;
      if (fresh) {
        // Watched before the stat, so that a change after it is queued.
        watch_locked(*paths[i], k);
        k.dirty = ++mark_;
      }
      if (k.always || k.dirty != 0)
        look.emplace_back(i, k.dirty);
      else
        out[i] = k.exists;
    }
    stats_ += look.size();
  }
  if (look.empty()) return out;
  std::vector<char> link(look.size(), 0);
  for (std::size_t j = 0; j < look.size(); ++j) {
    const std::string& path = *paths[look[j].first];
    struct stat st;
    out[look[j].first] = ::stat(path.c_str(), &st) == 0;
    // A link's target can change unseen (a path looked at every time has mark 0).
    link[j] = look[j].second != 0 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  std::lock_guard lock(mu_);
  for (std::size_t j = 0; j < look.size(); ++j) {
    const auto it = known_.find(*paths[look[j].first]);
    // Kept only when nothing changed since the mark (a restart forgot it, or an event marked it again).
    if (it == known_.end() || it->second.dirty != look[j].second) continue;
    it->second.exists = out[look[j].first];
    it->second.dirty = 0;
    if (link[j]) it->second.always = true;
  }
  return out;
}

}  // namespace lexaro::transcribe
