#include "transcribe/project_writer.h"

#include <unistd.h>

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
  thread_.join();
}

void ProjectWriter::save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    if (forgotten_.contains(entry->id)) return;
    const auto [it, added] = pending_.try_emplace(entry->id);
    if (!added && it->second.seq > seq) return;
    it->second = Pending{std::move(entry), seq};
    if (added) order_.push_back(it->first);
  }
  wake_.notify_one();
}

void ProjectWriter::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  forgotten_.emplace(id);
  // Its place in `order_` stays; the writer skips ids without a pending save.
  if (auto it = pending_.find(std::string(id)); it != pending_.end()) pending_.erase(it);
}

void ProjectWriter::allow(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = forgotten_.find(id); it != forgotten_.end()) forgotten_.erase(it);
}

bool ProjectWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return order_.empty() && !writing_; });
}

void ProjectWriter::run() {
  set_current_thread_name("project-writer");
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    // Stopping comes after a bounded flush: what is still queued then is given up.
    if (stopping_) break;
    const std::string id = std::move(order_.front());
    order_.pop_front();
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      if (order_.empty()) idle_.notify_all();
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
    writing_ = false;
    if (order_.empty()) idle_.notify_all();
  }
}

}  // namespace lexaro::transcribe
