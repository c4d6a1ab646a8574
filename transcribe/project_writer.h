#pragma once
// The threads that save the library's project files: each entry's newest state goes to the edit
// journal at once, then into its project file, many entries per sync.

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
#include <vector>

#include "transcribe/edit_journal.h"
#include "transcribe/project_file.h"

namespace lexaro::transcribe {

class ProjectWriter {
 public:
  // Called on the writer's thread, no lock held, for each save that failed.
  using Failure = std::function<void(const FileEntry& entry, const std::string& error)>;

  ProjectWriter(std::filesystem::path dir, Failure on_failure);
  // Writes everything queued, however long it takes, then ends the threads.
  ~ProjectWriter();
  ProjectWriter(const ProjectWriter&) = delete;
  ProjectWriter& operator=(const ProjectWriter&) = delete;

  // Queues the entry's state under its sequence number. A queued state of the same id with a
  // lower number is replaced in its place in the queue; a lower number than the queued one is
  // dropped. The library numbers and queues its saves under its lock, so each id's states are
  // written in order and an older one never overwrites a newer one. A thread of its own appends
  // the queued states to the folder's edit journal within milliseconds; only then does the writer
  // take them, everything journaled at once, and write and sync them together.
  void save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq);

  // Drops the id's queued save and every later one until allow(); a save being written as this
  // is called has its file deleted once it lands.
  void forget(std::string_view id);
  void allow(std::string_view id);
  // Records in the journal that the id is deleted, under a number above its every save, so that no
  // replay brings it back; called after forget, before its project file goes.
  void journal_delete(std::string_view id, std::uint64_t seq);
  // Writes the states a killed process left in the journal into their project files.
  JournalReplay replay_journal();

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
  // The newest state of each id, ids in the order of their first queued save.
  struct Queue {
    std::deque<std::string> order;
    std::unordered_map<std::string, Pending> items;
    void put(Pending p);
    void drop(const std::string& id);
    std::vector<Pending> take(std::size_t most);
    bool empty() const { return items.empty(); }
  };

  void run();
  void run_journal();
  bool idle_locked() const;
  void replay_once();
  // Between a group's renames and its folder sync: empties the journal when every state in it is
  // on disk now, else compacts it to the states still queued once it has grown. True when it did.
  bool settle_journal();

  const std::filesystem::path dir_;
  const Failure on_failure_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable journal_wake_;
  std::condition_variable idle_;
  // Saves waiting for the journal, the journal thread's batch, and saves journaled for the writer.
  Queue staged_;
  std::vector<Pending> journaling_;
  Queue queued_;
  // Saves staged so far, and how many of them the journal has handed to the writer.
  std::uint64_t staged_count_ = 0;
  std::uint64_t journaled_count_ = 0;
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
  bool journal_ended_ = false;
  // Past its limit the journal waits for the writer to empty it.
  bool journal_full_ = false;
  // The journal file, under its own lock (taken before mu_): appends, rewrites and removal.
  std::mutex file_mu_;
  JournalFile journal_;
  bool replayed_ = false;
  bool journal_failing_ = false;
  std::thread journal_thread_;
  std::thread thread_;
};

}  // namespace lexaro::transcribe
