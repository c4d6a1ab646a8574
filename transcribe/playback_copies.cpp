#include "transcribe/playback_copies.h"

namespace lexaro::transcribe {

bool PlaybackCopies::begin(std::string_view id) {
  // The failed test runs inside the pending lock: a copy failing between the two steps would
  // otherwise leave neither mark and be started again.
  std::lock_guard lock(cache_pending_mu_);
  {
    std::lock_guard failed(cache_failed_mu_);
    if (cache_failed.contains(id)) return false;
  }
  return cache_pending.emplace(id).second;
}

void PlaybackCopies::end(std::string_view id, bool succeeded) {
  std::lock_guard lock(cache_pending_mu_);
  if (auto it = cache_pending.find(id); it != cache_pending.end()) cache_pending.erase(it);
  if (!succeeded) {
    std::lock_guard failed(cache_failed_mu_);
    cache_failed.emplace(id);
  }
}

bool PlaybackCopies::pending() {
  std::lock_guard lock(cache_pending_mu_);
  return !cache_pending.empty();
}

bool PlaybackCopies::failed(std::string_view id) {
  std::lock_guard lock(cache_failed_mu_);
  return cache_failed.contains(id);
}

void PlaybackCopies::forget(std::string_view id) {
  std::lock_guard lock(cache_failed_mu_);
  if (auto it = cache_failed.find(id); it != cache_failed.end()) cache_failed.erase(it);
}

}  // namespace lexaro::transcribe
