/*
 * Keeps one cancel token per running file id, plus the latest progress and the segments noted for
 * it, all guarded by one mutex. A job is entered by start, may then report progress and segments,
 * and leaves through end, which drops all three together. Reports for an id without a job are
 * ignored.
 */
#include "transcribe/jobs.h"

#include <algorithm>

#include "transcribe/library.h"

namespace lexaro::transcribe {

// NOLINTNEXTLINE(performance-unnecessary-value-param): moved into the map; clang-tidy 14 misses the move.
bool JobRegistry::start(std::string_view id, Cancel cancel) {
  std::lock_guard lock(mu_);
  return jobs_.try_emplace(std::string(id), std::move(cancel)).second;
}

void JobRegistry::end(std::string_view id, const Cancel& cancel) {
  std::lock_guard lock(mu_);
  // The token must match too: a caller whose start was refused, or whose job was since replaced,
  // cannot end another's job under the same id.
  if (const auto it = jobs_.find(id); it != jobs_.end() && it->second == cancel) {
    jobs_.erase(it);
    if (const auto p = progress_.find(id); p != progress_.end()) progress_.erase(p);
    if (const auto g = segments_.find(id); g != segments_.end()) segments_.erase(g);
  }
}

std::size_t JobRegistry::running() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void JobRegistry::note_progress(std::string_view id, std::int32_t percent, std::optional<std::string> stage) {
  std::lock_guard lock(mu_);
  // A late report would otherwise leave an entry that the next job of this id shows as its own.
  if (!jobs_.contains(id)) return;
  progress_.insert_or_assign(std::string(id), std::pair(percent, std::move(stage)));
}

void JobRegistry::note_segment(std::string_view id, SegmentDto segment) {
  std::lock_guard lock(mu_);
  if (!jobs_.contains(id)) return;
  auto it = segments_.find(id);
  if (it == segments_.end()) it = segments_.emplace(std::string(id), std::vector<SegmentDto>{}).first;
  it->second.push_back(std::move(segment));
}

std::vector<JobRegistry::Progress> JobRegistry::progress() {
  std::vector<Progress> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(jobs_.size());
    for (const auto& [id, token] : jobs_) {
      Progress j{id, 0, std::nullopt, {}};
      if (const auto p = progress_.find(id); p != progress_.end()) {
        j.percent = p->second.first;
        j.stage = p->second.second;
      }
      if (const auto g = segments_.find(id); g != segments_.end()) j.segments = g->second;
      out.push_back(std::move(j));
    }
  }
  // Sorts the copies after the lock is released, so reporting jobs do not wait for it.
  std::sort(out.begin(), out.end(),
            [](const Progress& a, const Progress& b) { return compare_file_ids(a.file_id, b.file_id); });
  return out;
}

bool JobRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  // False also for a job started with an empty token. A triggered job stays listed until end.
  if (it == jobs_.end() || !it->second) return false;
  it->second->trigger();
  return true;
}

}  // namespace lexaro::transcribe
