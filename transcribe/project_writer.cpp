#include "transcribe/project_writer.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/thread_name.h"

namespace lexaro::transcribe {

namespace {

// The most saves written and synced as one group.
constexpr std::size_t max_group = 4096;

}  // namespace

ProjectWriter::ProjectWriter(std::filesystem::path dir, Failure on_failure)
    : dir_(std::move(dir)), on_failure_(std::move(on_failure)) {
  thread_ = std::thread([this] { run(); });
}

ProjectWriter::~ProjectWriter() {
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
    if (added) queue_.push_back(it->first);
  }
  wake_.notify_one();
}

void ProjectWriter::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  forgotten_.emplace(id);
  // Its place in the queue stays; the writer skips ids without a pending save.
  if (auto it = pending_.find(std::string(id)); it != pending_.end()) pending_.erase(it);
  if (pending_.empty() && writing_ == 0) idle_.notify_all();
  // Nothing of the id will be written any more: its waits end.
  if (auto w = watches_.find(id); w != watches_.end()) {
    w->second.failed = std::numeric_limits<std::uint64_t>::max();
    saved_.notify_all();
  }
}

void ProjectWriter::allow(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = forgotten_.find(id); it != forgotten_.end()) forgotten_.erase(it);
}

bool ProjectWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return pending_.empty() && writing_ == 0; });
}

std::size_t ProjectWriter::unsaved() {
  std::lock_guard lock(mu_);
  return pending_.size() + writing_;
}

void ProjectWriter::watch(std::string_view id) {
  std::lock_guard lock(mu_);
  ++watches_.try_emplace(std::string(id)).first->second.watchers;
}

bool ProjectWriter::wait_saved(std::string_view id, std::uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  saved_.wait_for(lock, timeout, [&] { return it->second.written >= seq || it->second.failed >= seq; });
  const bool written = it->second.written >= seq;
  if (--it->second.watchers == 0) watches_.erase(it);
  return written;
}

void ProjectWriter::run() {
  set_current_thread_name("project-writer");
  std::unique_lock lock(mu_);
  std::vector<Pending> group;
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // Stopping ends the thread only once everything queued is written.
    if (pending_.empty()) break;
    // Everything queued goes in one group (up to its limit): one sync for all of it.
    group.clear();
    while (!queue_.empty() && group.size() < max_group) {
      const auto it = pending_.find(queue_.front());
      queue_.pop_front();
      if (it == pending_.end()) continue;
      group.push_back(std::move(it->second));
      pending_.erase(it);
    }
    writing_ = group.size();
    lock.unlock();

    std::vector<const FileEntry*> entries;
    entries.reserve(group.size());
    for (const Pending& p : group) entries.push_back(p.entry.get());
    const std::vector<Status> saved = save_entries(dir_, entries);
    if (on_failure_) {
      for (std::size_t i = 0; i < group.size(); ++i)
        if (!saved[i]) on_failure_(*group[i].entry, saved[i].error());
    }

    lock.lock();
    // A delete that came while the files were written must still find them gone.
    std::vector<std::string> late;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (saved[i] && forgotten_.contains(group[i].entry->id)) late.push_back(group[i].entry->id);
    if (!late.empty()) {
      lock.unlock();
      for (const std::string& id : late) ::unlink((dir_ / (id + ".json")).c_str());
      lock.lock();
    }
    bool watched = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (auto w = watches_.find(group[i].entry->id); w != watches_.end()) {
        std::uint64_t& mark = saved[i] ? w->second.written : w->second.failed;
        mark = std::max(mark, group[i].seq);
        watched = true;
      }
    }
    if (watched) saved_.notify_all();
    writing_ = 0;
    if (pending_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace lexaro::transcribe
