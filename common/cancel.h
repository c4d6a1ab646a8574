#pragma once
// A cancellation that one thread triggers and others test or wait on. Triggering a token triggers
// every token made under it; one made under a triggered parent starts triggered.
//   Cancel exit = make_cancel();
//   Cancel job = make_cancel(exit);     // exit->trigger() triggers job too
//   if (job->triggered()) ...;          // a plain atomic load: fine in C callbacks and loops
//   job->wait_for(30s);                 // true once triggered, false when the time ran out

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace lexaro {

class CancelToken {
 public:
  CancelToken() = default;
  // A child of `parent` (none: a root). The child keeps its parent alive.
  explicit CancelToken(std::shared_ptr<CancelToken> parent);
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Triggers this token and its children; later calls do nothing.
  void trigger();
  bool triggered() const noexcept { return triggered_.load(std::memory_order_acquire); }
  // Blocks until triggered.
  void wait() const;
  // Blocks until triggered or `limit` has passed; answers whether it was triggered.
  bool wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<CancelToken> parent_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::atomic<bool> triggered_{false};
  // Children unlink themselves (under this lock) before they go.
  std::vector<CancelToken*> children_;
};

// Shared by whoever triggers it and whoever tests it; null means "never cancelled".
using Cancel = std::shared_ptr<CancelToken>;

inline Cancel make_cancel(Cancel parent = nullptr) {
  return std::make_shared<CancelToken>(std::move(parent));
}

// Null-safe test: false for no token.
inline bool is_triggered(const Cancel& cancel) noexcept { return cancel && cancel->triggered(); }

}  // namespace lexaro
