#pragma once
// The transcription queue of lexaro-server: pages hand it entries to transcribe, it runs them one
// at a time on a long worker, whatever page is open. The waiting and running entries are kept in
// the configuration folder, so a restarted server goes on with them: a snapshot
// ("transcribe-queue.json") and a log of the changes since ("transcribe-queue.log"), appended by a
// writer thread of the queue's own, so that no caller waits for a sync under the queue's lock and
// one change costs the same whatever the queue's length. The log is folded into a new snapshot when
// it grows past twice the snapshot's size, and when the queue runs empty.
//
//   TranscribeQueue queue(shell, library, &pool, config / "transcribe-queue.json");
//   queue.resume();                                          // at start: what a stop left
//   queue.add({"f1", "f2"}, {"de", std::nullopt, std::nullopt});
//   queue.remove("f2");                                      // Cancel of a waiting entry

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/fs.h"
#include "common/result.h"

namespace lexaro::transcribe {
class Library;
}

namespace lexaro::desktop {

class Shell;
class TaskPool;

// The queue's changes, sent to every page as they happen. Each event names the running entry and
// what changed in the waiting line, in this order: ids taken out before their turn ("removed"), ids
// appended ("added"); the running entry left the line's front. The entry that just ended comes with
// its failure text (null when it succeeded):
//   {"running":"f1"|null, "removed":["f4"], "added":["f5","f6"], "ended":{"fileId":"f0","error":null}}
// The whole line ("waiting":["f2","f3"]) replaces the page's when the queue is loaded; a page that
// opens later asks list_jobs.
inline constexpr std::string_view transcribe_queue_event = "transcribe-queue";

class TranscribeQueue {
 public:
  // How a queued entry is transcribed, as the page chose when it handed it over.
  struct Options {
    std::optional<std::string> language;
    std::optional<std::string> model_path;
    std::optional<std::string> initial_prompt;
  };
  struct Item {
    std::string file_id;
    Options options;
  };

  TranscribeQueue(std::shared_ptr<Shell> shell, std::shared_ptr<transcribe::Library> library, TaskPool* pool,
                  std::filesystem::path file);
  // Writes what is still unwritten and stops the writer; no job of the queue may run any more.
  ~TranscribeQueue();
  TranscribeQueue(const TranscribeQueue&) = delete;
  TranscribeQueue& operator=(const TranscribeQueue&) = delete;

  // Reads what a previous run left (the snapshot, then the log's changes) and starts its first
  // entry; entries the library lacks go. A snapshot or log that is not a regular file, too large or
  // damaged is moved aside to "{name}.bad" (".bad.2", ...) after the entries before the damage are
  // taken; a log record cut by a kill is dropped. Then both are written anew.
  void resume();

  // What resume found wrong with the files, kept for every page that starts.
  struct LoadReport {
    bool kept_aside = false;
    // Its file name in the configuration folder (empty when it had to be removed), and how many
    // entries it gave back.
    std::string kept_as;
    std::size_t restored = 0;
  };
  LoadReport load_report();

  // Appends the ids that are neither waiting nor running ("unknown file id: f9" for one the library
  // lacks, before any is added) and starts the first when none runs. Answers once the change is on
  // disk; when it could not be written, with the reason: the entries stay queued and the write is
  // tried again.
  Status add(const std::vector<std::string>& ids, const Options& options);

  // Takes a waiting entry out of the queue; false when it is not waiting (it may be running).
  bool remove(std::string_view id);

  // The running entry, if any, and the waiting ones in order.
  std::optional<std::string> running();
  std::vector<std::string> waiting();

  // Waits until every change so far is on disk (synced): empty, or why the last write failed.
  Status flush();

  // Tests: runs on the writer thread before each sync of the files.
  void set_sync_hook(std::function<void()> hook);

 private:
  // The writer thread's files: the snapshot, the log it appends to and their sizes.
  struct Files {
    UniqueFd log;
    std::uint64_t generation = 0;
    std::uint64_t log_bytes = 0;
    std::uint64_t snapshot_bytes = 0;
  };

  // Starts the next entry when none runs (true when it did); lock held.
  bool start_next_locked();
  void run(const Item& item);
  // Queues a log record of the change just made; the number to wait for. Lock held.
  std::uint64_t record_locked(std::string line, bool sync);
  // Waits until record `seq` is written (`synced`: and synced): empty, or the write's failure.
  Status wait_for(std::uint64_t seq, bool synced);
  // The snapshot of the state as it is now, under log generation `generation`; lock held.
  std::string snapshot_locked(std::uint64_t generation) const;
  void emit_locked(std::string event);
  void write_loop();
  // The writer's steps, without the lock.
  Status append(std::string_view lines, bool sync);
  Status compact(const std::string& snapshot, std::uint64_t generation);
  void run_sync_hook();

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<transcribe::Library> library_;
  TaskPool* pool_;
  std::filesystem::path file_;
  std::filesystem::path log_file_;

  std::mutex mu_;
  std::optional<Item> running_;
  std::deque<Item> waiting_;
  // The ids of running_ and waiting_.
  std::unordered_set<std::string> queued_;
  LoadReport report_;

  // The writer's side, under mu_: records not yet handed to it, how far it got, its last failure.
  std::condition_variable writer_cv_;
  std::condition_variable written_cv_;
  std::string pending_;
  std::uint64_t recorded_ = 0;     // records made
  std::uint64_t sync_wanted_ = 0;  // the newest record whose maker waits for its sync
  std::uint64_t written_ = 0;      // written to the log (a kill keeps them)
  std::uint64_t synced_ = 0;       // synced to the disk
  std::uint64_t failed_upto_ = 0;  // records covered by the last failed write
  std::string failure_;
  bool compact_wanted_ = false;
  bool stopping_ = false;
  std::function<void()> sync_hook_;
  Files files_;  // the writer thread's alone
  std::thread writer_;
};

// Queue files larger than this are refused unread.
inline constexpr std::uint64_t max_queue_file_bytes = 32u << 20;
// Logs larger than this are refused unread; the writer folds the log in long before.
inline constexpr std::uint64_t max_queue_log_bytes = 64u << 20;

}  // namespace lexaro::desktop
