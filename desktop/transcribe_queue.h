#pragma once
// The transcription queue of lexaro-server: pages hand it entries to transcribe, it runs them one
// at a time on a long worker, whatever page is open. The waiting and running entries are kept in
// a file of the configuration folder, so a restarted server goes on with them.
//
//   TranscribeQueue queue(shell, library, &pool, config / "transcribe-queue.json");
//   queue.resume();                                          // at start: what a stop left
//   queue.add({"f1", "f2"}, {"de", std::nullopt, std::nullopt});
//   queue.remove("f2");                                      // Cancel of a waiting entry

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace lexaro::transcribe {
class Library;
}

namespace lexaro::desktop {

class Shell;
class TaskPool;

// The waiting and running entries, sent to every page when they change: {"running":"f1"|null,
// "waiting":["f2","f3"]}.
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

  // Reads the file a previous run left and starts its first entry; entries the library lacks go.
  // A file that is not a regular one, too large, damaged or cut short is moved aside to
  // "transcribe-queue.json.bad" (".bad.2", ...) after the entries before the damage are taken.
  void resume();

  // What resume found wrong with the file, kept for every page that starts.
  struct LoadReport {
    bool kept_aside = false;
    // Its file name in the configuration folder (empty when it had to be removed), and how many
    // entries it gave back.
    std::string kept_as;
    std::size_t restored = 0;
  };
  LoadReport load_report();

  // Appends the ids that are neither waiting nor running ("unknown file id: f9" for one the library
  // lacks, before any is added) and starts the first when none runs.
  Status add(const std::vector<std::string>& ids, const Options& options);

  // Takes a waiting entry out of the queue; false when it is not waiting (it may be running).
  bool remove(std::string_view id);

  // The running entry, if any, and the waiting ones in order.
  std::optional<std::string> running();
  std::vector<std::string> waiting();

 private:
  // Starts the next entry when none runs; lock held.
  void start_next_locked();
  void run(const Item& item);
  // Writes the file and tells the pages, with the entry that just ended and its failure text (empty
  // when it succeeded); lock held.
  void changed_locked(std::string_view ended_id = {}, std::string_view failure = {});

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<transcribe::Library> library_;
  TaskPool* pool_;
  std::filesystem::path file_;
  std::mutex mu_;
  std::optional<Item> running_;
  std::deque<Item> waiting_;
  LoadReport report_;
};

// Queue files larger than this are refused unread.
inline constexpr std::uint64_t max_queue_file_bytes = 32u << 20;

}  // namespace lexaro::desktop
