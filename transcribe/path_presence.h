// Whether files exist, as of each question, without a stat of every file every time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lexaro::transcribe {

// Keeps what a stat of each path found and stats it again only once inotify saw a change of its
// name or of a folder on its way. A path that cannot be watched (relative or not normal, through a
// link, in a folder that cannot be watched or on a network or FUSE filesystem, or without inotify) is looked
// at every time; an overflowed queue, a watched folder moved or deleted, or a change of a folder on a path's
// way makes the next question look at everything again.
class PathPresence {
 public:
  PathPresence();
  ~PathPresence();
  PathPresence(const PathPresence&) = delete;
  PathPresence& operator=(const PathPresence&) = delete;

  // For each path, whether something exists at it now (as stat(2) finds, links followed).
  std::vector<char> exists(const std::vector<const std::string*>& paths);

  // How many stats the questions so far made (for tests and benchmarks).
  std::uint64_t stats_made() const;

 private:
  struct Known {
    bool exists = false;
    // Stat it every time.
    bool always = false;
    // Nonzero while a change is unseen: the mark of the change.
    std::uint64_t dirty = 0;
  };
  // Empties everything and starts a new inotify instance; mu_ held.
  void restart_locked();
  // Reads the events queued so far; mu_ held.
  void drain_locked();
  // Watches the folders on the path's way, or marks it to be looked at every time; mu_ held.
  void watch_locked(const std::string& path, Known& k);

  mutable std::mutex mu_;
  int fd_ = -1;
  bool restart_ = true;
  std::uint64_t mark_ = 0;
  std::uint64_t stats_ = 0;
  std::unordered_map<std::string, Known> known_;
  // Watched folders by descriptor (one folder can be reached by more than one path) and by path.
  std::unordered_map<int, std::vector<std::string>> folders_;
  std::unordered_map<std::string, int> watched_;
  // Every folder on any known path's way, watched or not (one not there yet is seen by its parent).
  std::unordered_set<std::string> on_way_;
  // Folders of files on a network or FUSE filesystem (changes there can come unseen), by path.
  std::unordered_map<std::string, bool> remote_;
};

}  // namespace lexaro::transcribe
