#include "transcribe/project_writer.h"

#include <unistd.h>

#include <algorithm>

#include "common/thread_name.h"

namespace lexaro::transcribe {

ProjectWriter::ProjectWriter(std::filesystem::path dir, Failure on_failure)
    : dir_(std::move(dir)), on_failure_(std::move(on_failure)) {
  thread_ = std::thread([this] { run(); });
}

ProjectWriter::~ProjectWriter() {
  flush(std::chrono::seconds(5));
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  saved_.notify_all();
  thread_.join();
}

void ProjectWriter::queue_locked(std::shared_ptr<const FileEntry> entry, std::uint64_t seq, Kind kind) {
  if (forgotten_.contains(entry->id)) return;
  const auto [it, added] = pending_.try_emplace(entry->id);
  if (!added && it->second.seq > seq) return;
  const bool was_bulk = !added && it->second.bulk;
  // An edit moves a queued bulk save ahead; a bulk save never sends an edit back.
  const bool bulk = kind == Kind::bulk && (added || was_bulk);
  it->second = Pending{std::move(entry), seq, bulk};
  if (added)
    (bulk ? bulk_ : edits_).push_back(it->first);
  else if (was_bulk && !bulk)
    edits_.push_back(it->first);
}

void ProjectWriter::save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq, Kind kind) {
  {
    std::lock_guard lock(mu_);
    queue_locked(std::move(entry), seq, kind);
  }
  wake_.notify_one();
}

void ProjectWriter::save_all(std::vector<std::shared_ptr<const FileEntry>> entries, std::uint64_t first_seq,
                             Kind kind) {
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries) queue_locked(std::move(e), first_seq++, kind);
  }
  wake_.notify_one();
}

void ProjectWriter::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  forgotten_.emplace(id);
  // Its place in the queues stays; the writer skips ids without a pending save.
  if (auto it = pending_.find(std::string(id)); it != pending_.end()) pending_.erase(it);
}

void ProjectWriter::allow(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = forgotten_.find(id); it != forgotten_.end()) forgotten_.erase(it);
}

bool ProjectWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return edits_.empty() && bulk_.empty() && !writing_; });
}

void ProjectWriter::watch(std::string_view id) {
  std::lock_guard lock(mu_);
  watches_.try_emplace(std::string(id));
}

bool ProjectWriter::wait_saved(std::string_view id, std::uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  saved_.wait_for(lock, timeout,
                  [&] { return it->second.written >= seq || it->second.failed >= seq || stopping_; });
  const bool written = it->second.written >= seq;
  watches_.erase(it);
  return written;
}

void ProjectWriter::run() {
  set_current_thread_name("project-writer");
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !edits_.empty() || !bulk_.empty(); });
    // Stopping comes after a bounded flush: what is still queued then is given up.
    if (stopping_) break;
    const bool from_bulk = edits_.empty();
    std::deque<std::string>& queue = from_bulk ? bulk_ : edits_;
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto it = pending_.find(id);
    // Gone (forgotten), or moved ahead to the edits by a later save.
    if (it == pending_.end() || (from_bulk && !it->second.bulk)) {
      if (edits_.empty() && bulk_.empty()) idle_.notify_all();
      continue;
    }
    Pending job = std::move(it->second);
    pending_.erase(it);
    writing_ = true;
    lock.unlock();

    Status saved = save_entry(dir_, *job.entry);
    if (!saved && on_failure_) on_failure_(*job.entry, saved.error());

    lock.lock();
    // A delete that came while the file was written must still find it gone.
    if (saved && forgotten_.contains(id)) {
      lock.unlock();
      const std::filesystem::path file = dir_ / (id + ".json");
      ::unlink(file.c_str());
      lock.lock();
    }
    if (auto w = watches_.find(id); w != watches_.end()) {
      std::uint64_t& mark = saved ? w->second.written : w->second.failed;
      mark = std::max(mark, job.seq);
      saved_.notify_all();
    }
    writing_ = false;
    if (edits_.empty() && bulk_.empty()) idle_.notify_all();
  }
}

}  // namespace lexaro::transcribe
