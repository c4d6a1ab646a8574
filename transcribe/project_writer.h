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
  // Called on the writer's thread, no lock held: for a save that failed (once for each state of an
  // id; its retries only when their error changes), and with the entries saved after their saves
  // failed.
  using Failure = std::function<void(const FileEntry& entry, const std::string& error)>;
  using Recovered = std::function<void(const std::vector<std::shared_ptr<const FileEntry>>& entries)>;

  ProjectWriter(std::filesystem::path dir, Failure on_failure, Recovered on_recovered = {});
  // Writes everything queued, however long it takes, then ends the threads; saves that failed are
  // not tried again (their states stay in the journal).
  ~ProjectWriter();
  ProjectWriter(const ProjectWriter&) = delete;
  ProjectWriter& operator=(const ProjectWriter&) = delete;

  // Queues the entry's state under its sequence number. A queued state of the same id with a
  // lower number is replaced in its place in the queue; a lower number than the queued one is
  // dropped. The library numbers and queues its saves under its lock, so each id's states are
  // written in order and an older one never overwrites a newer one. A thread of its own appends
  // the queued states to the folder's edit journal within milliseconds; only then does the writer
  // take them, everything journaled at once, and write and sync them together. A save that fails
  // is kept and tried again, less often each time, until it succeeds, a newer save of the id
  // replaces it or the id is forgotten.
  void save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq);

  // Calls `done` once every save queued so far is in the journal (or its append failed): at once
  // when they are, else on the journal's thread, no lock held.
  void when_journaled(std::function<void()> done);
  // Calls `done` once the newest state of the id queued so far has been appended to the journal,
  // with the append's error when it failed and the state is not in its project file either; at once
  // (from this thread) when that is settled already or nothing of the id is queued.
  void when_journaled(std::string_view id, std::function<void(Status)> done);

  // Drops the id's queued save and every later one until allow(); a save being written as this
  // is called has its file deleted once it lands.
  void forget(std::string_view id);
  void allow(std::string_view id);
  // Waits until a group being written holds no save of the (forgotten) id; false when the time ran out.
  bool wait_unwritten(std::string_view id, std::chrono::milliseconds timeout);
  // Records in the journal that the id is deleted, under a number above its every save, so that no
  // replay brings it back; called after forget, before its project file goes.
  void journal_delete(std::string_view id, std::uint64_t seq);
  // Writes the states a killed process left in the journal into their project files.
  JournalReplay replay_journal();

  // Waits until the queue is empty and nothing is being written; false when the time ran out or
  // saves failed again: each failed save is tried once more at once, and the wait ends when every
  // one left has failed since it began.
  bool flush(std::chrono::milliseconds timeout);
  // Saves queued, being written, or failed and waiting to be tried again.
  std::size_t unsaved();
  // The error of the newest failure among the saves still failing; empty when none is.
  std::string failure();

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

  using Clock = std::chrono::steady_clock;
  // A save that failed, waiting for its next try.
  struct Failed {
    Pending pending;
    Clock::time_point due;
    Clock::time_point tried;
  };
  // An id whose save failed and that the page was told of, until a save of it succeeds: the error
  // and the number of the state told last.
  struct Failing {
    std::string error;
    std::uint64_t told = 0;
    std::chrono::milliseconds backoff{0};
    Clock::time_point when;
  };

  void run();
  void run_journal();
  bool idle_locked() const;
  bool in_flight_locked() const;
  void replay_once();
  // Puts failed saves that are due (all with `now_all`) back on the way to the disk.
  void retry_due_locked(bool now_all);
  // The states not yet on disk, leaving out forgotten ids: `also`, the group being written when
  // `with_group`, the queue in order, the failed saves, then those of them on their way to the
  // journal again whose records it holds.
  std::vector<Pending> pending_locked(const std::vector<Pending>& also, bool with_group) const;
  // Replaces the journal by `still`; file_mu_ held, mu_ not. A journal that must lose records
  // (`stale`: older states than those on disk, or a deleted id's) is removed when even that fails;
  // any other stays as it was.
  void rewrite_journal(const std::vector<Pending>& still, bool stale);
  // Between a group's renames and its folder sync: empties the journal when every state in it is
  // on disk now; else appends the states written now whose ids it holds older records of (a replay
  // must not bring those back), and compacts it to the states still pending once it has grown.
  // `written_now` and `failed_now` are the group's saves that were renamed and that failed. True
  // when it changed the journal.
  bool settle_journal(const std::vector<Pending>& written_now, const std::vector<Pending>& failed_now);
  // What the journal file holds after it was removed, or rewritten with `still`; mu_ held.
  void journal_replaced_locked(const std::vector<Pending>& still);
  // Drops the marks of ids with nothing left to tell; mu_ held.
  void prune_marks_locked();

  const std::filesystem::path dir_;
  const Failure on_failure_;
  const Recovered on_recovered_;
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
  // The highest number staged, and the highest the journal has taken in.
  std::uint64_t staged_seq_ = 0;
  std::uint64_t journaled_seq_ = 0;
  std::multimap<std::uint64_t, std::function<void()>> journal_waiters_;
  // What became of an id's saves on their way to the journal, while one is not yet on disk or the
  // journal file holds a record of the id: the newest numbers queued, tried in an append, in the
  // journal file (0: none) and in its project file, and the error of its last failed append.
  struct Mark {
    std::uint64_t staged = 0;
    std::uint64_t tried = 0;
    std::uint64_t in_file = 0;
    std::uint64_t written = 0;
    std::string error;
  };
  std::unordered_map<std::string, Mark> marks_;
  // Waits for an id's state numbered `seq` to be tried in an append.
  struct IdWaiter {
    std::uint64_t seq = 0;
    std::function<void(Status)> done;
  };
  std::unordered_multimap<std::string, IdWaiter> id_waiters_;
  std::unordered_map<std::string, Failed> failed_;
  std::map<std::string, Failing, std::less<>> failing_;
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
  std::vector<Pending> group_;
  // The page is being told of the last group's failures and recoveries.
  bool reporting_ = false;
  std::condition_variable group_done_;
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
