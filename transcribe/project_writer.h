#pragma once
// The thread that writes the library's project files: each entry's newest state, many entries per
// sync.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "transcribe/project_file.h"

namespace lexaro::transcribe {

class ProjectWriter {
 public:
  // Called on the writer's thread, no lock held, for each save that failed.
  using Failure = std::function<void(const FileEntry& entry, const std::string& error)>;

  ProjectWriter(std::filesystem::path dir, Failure on_failure);
  // Writes everything queued, however long it takes, then ends the thread.
  ~ProjectWriter();
  ProjectWriter(const ProjectWriter&) = delete;
  ProjectWriter& operator=(const ProjectWriter&) = delete;

  // Queues the entry's state under its sequence number. A queued state of the same id with a
  // lower number is replaced in its place in the queue; a lower number than the queued one is
  // dropped. The library numbers and queues its saves under its lock, so each id's states are
  // written in order and an older one never overwrites a newer one. The writer takes everything
  // queued at once, writes it and syncs it together.
  void save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq);

  // Drops the id's queued save and every later one until allow(); a save being written as this
  // is called has its file deleted once it lands.
  void forget(std::string_view id);
  void allow(std::string_view id);

  // Waits until the queue is empty and nothing is being written; false when the time ran out.
  bool flush(std::chrono::milliseconds timeout);
  // Saves queued or being written.
  std::size_t unsaved();

  // Starts following the saves of an id, before the save to be waited for is queued. Each watch
  // is ended by one wait_saved.
  void watch(std::string_view id);
  // Waits until a state of the watched id numbered `seq` or later is written, then ends the watch;
  // false when its save failed, the id was forgotten or the time ran out.
  bool wait_saved(std::string_view id, std::uint64_t seq, std::chrono::milliseconds timeout);

 private:
  struct Pending {
    std::shared_ptr<const FileEntry> entry;
    std::uint64_t seq = 0;
  };

  void run();

  const std::filesystem::path dir_;
  const Failure on_failure_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Ids in the order of their first queued save; an id without a pending save is skipped.
  std::deque<std::string> queue_;
  std::unordered_map<std::string, Pending> pending_;
  std::set<std::string, std::less<>> forgotten_;
  // Watched id -> the highest number written and the highest that failed.
  struct Watch {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    int watchers = 0;
  };
  std::map<std::string, Watch, std::less<>> watches_;
  std::condition_variable saved_;
  // Saves in the group being written.
  std::size_t writing_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lexaro::transcribe
