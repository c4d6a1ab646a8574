#include "transcribe/playback_copies.h"

namespace lexaro::transcribe {

bool PlaybackCopies::begin(std::string_view id) {
  // The failed test runs inside the pending lock: a copy failing between the two steps would
  // otherwise leave neither mark and be started again.
  std::lock_guard lock(pending_mu_);
  {
    std::lock_guard failed(failed_mu_);
    if (failed_.contains(id)) return false;
  }
  return pending_.emplace(id).second;
}

void PlaybackCopies::end(std::string_view id, bool succeeded) {
  std::lock_guard lock(pending_mu_);
  if (auto it = pending_.find(id); it != pending_.end()) pending_.erase(it);
  if (!succeeded) {
    std::lock_guard failed(failed_mu_);
    failed_.emplace(id);
  }
}

bool PlaybackCopies::pending() {
  std::lock_guard lock(pending_mu_);
  return !pending_.empty();
}

bool PlaybackCopies::failed(std::string_view id) {
  std::lock_guard lock(failed_mu_);
  return failed_.contains(id);
}

void PlaybackCopies::forget(std::string_view id) {
  std::lock_guard lock(failed_mu_);
  if (auto it = failed_.find(id); it != failed_.end()) failed_.erase(it);
}

}  // namespace lexaro::transcribe
