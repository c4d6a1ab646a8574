#include "transcribe/playback.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <semaphore>
#include <set>
#include <system_error>

#include "audio/dct.h"
#include "audio/vlc.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::library";

// Opening a FIFO or a device could block for ever (while the library is locked, on import).
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ids whose copy is being made, so that two requests for one id never write it together.
std::mutex busy_mu;
std::condition_variable busy_cv;
std::set<std::string, std::less<>> busy_ids;

class CopySlot {
 public:
  explicit CopySlot(std::string_view id) : id_(id) {
    {
      std::unique_lock lock(busy_mu);
      busy_cv.wait(lock, [&] { return !busy_ids.contains(id_); });
      busy_ids.insert(id_);
    }
    playback_copy_slots().acquire();
  }
  ~CopySlot() {
    playback_copy_slots().release();
    {
      std::lock_guard lock(busy_mu);
      busy_ids.erase(id_);
    }
    busy_cv.notify_all();
  }
  CopySlot(const CopySlot&) = delete;
  CopySlot& operator=(const CopySlot&) = delete;

 private:
  std::string id_;
};

}  // namespace

std::counting_semaphore<2>& playback_copy_slots() {
  // Transcodes are heavy: a listing of many videos must not start them all at once.
  static std::counting_semaphore<2> slots(2);
  return slots;
}

bool needs_playback_cache(std::string_view media_path) {
  const std::string path(media_path);
  if (is_regular_file(path)) {
    Result<bool> dictation = audio::is_dictation_file(path);
    if (dictation && *dictation) return true;
  }
  return audio::is_video_path(path);
}

std::optional<std::string> generate_playback_cache(std::string_view media_path, std::string_view id) {
  const std::string path(media_path);
  if (!is_regular_file(path)) {
    if (log::enabled())
      log::error(log_target,
                 "playback cache generation failed for " + lossy_utf8(path) + ": not a regular file");
    return std::nullopt;
  }
  // Judged before a slot is taken: a file that needs no copy (a take, an MP3) never waits behind
  // the transcodes that hold the slots.
  Result<bool> dictation = audio::is_dictation_file(path);
  const bool video = audio::is_video_path(path);
  if (!(dictation && *dictation) && !video) return std::nullopt;
  CopySlot slot(id);
  if (dictation && *dictation) {
    Result<std::string> copy = audio::write_dictation_playback_wav(path, id);
    if (copy) return std::move(copy).value();
    if (log::enabled())
      log::error(log_target,
                 "dct: playback cache generation failed for " + lossy_utf8(path) + ": " + copy.error());
  }
  if (!video) return std::nullopt;
  Result<std::string> copy = audio::vlc_playback_cache(path, id);
  if (copy) return std::move(copy).value();
  if (log::enabled())
    log::error(log_target,
               "vlc: playback cache generation failed for " + lossy_utf8(path) + ": " + copy.error());
  return std::nullopt;
}

std::optional<FileEntry> run_playback_copy(Library& library, std::string_view id, std::string_view media_path,
                                           const std::function<void(const std::string&)>& before_store) {
  std::optional<std::string> copy = generate_playback_cache(media_path, id);
  if (!copy) {
    library.end_playback_cache(id, false);
    return std::nullopt;
  }
  if (before_store) before_store(*copy);
  std::optional<FileEntry> entry = library.set_playback_path(id, *copy);
  library.end_playback_cache(id, true);
  return entry;
}

CopyQueue::CopyQueue(std::size_t workers) : max_workers_(std::max<std::size_t>(workers, 1)) {}

CopyQueue::~CopyQueue() { stop(); }

bool CopyQueue::push(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Idle workers take the waiting tasks; a new one starts only for a task none would take.
    if (tasks_.size() + 1 > idle_ && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        if (workers_.empty()) return false;
        log::warn(log_target, std::string("cannot start another playback copy worker: ") + e.what());
      }
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void CopyQueue::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (std::thread& t : workers) t.join();
}

void CopyQueue::work() {
  set_current_thread_name("playback-copy");
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      if (task) task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

CopyQueue& playback_copy_queue() {
  // Never destroyed: the workers wait for copies until the process ends.
  static CopyQueue* queue = new CopyQueue(2);
  return *queue;
}

bool queue_playback_copy(const std::shared_ptr<Library>& library, const std::string& id,
                         std::function<void()> copy) {
  if (!library->begin_playback_cache(id)) return false;
  auto task = [library, id, copy = std::move(copy)] {
    try {
      copy();
    } catch (const std::exception& e) {
      library->end_playback_cache(id, false);
      log::error(log_target, "playback copy of " + id + " failed: " + e.what());
    } catch (...) {
      library->end_playback_cache(id, false);
    }
  };
  if (playback_copy_queue().push(std::move(task))) return true;
  // Without this the id would stay pending and never get a copy in this run.
  library->end_playback_cache(id, false);
  log::error(log_target, "cannot start the playback copy workers for " + id);
  return false;
}

}  // namespace lexaro::transcribe
