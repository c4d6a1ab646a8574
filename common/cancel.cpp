#include "common/cancel.h"

#include <algorithm>
#include <utility>

namespace lexaro {

CancelToken::CancelToken(std::shared_ptr<CancelToken> parent) : parent_(std::move(parent)) {
  if (!parent_) return;
  // Under the parent's lock, so a trigger running now either finds this child or was seen here.
  std::lock_guard lock(parent_->m_);
  if (parent_->triggered())
    triggered_.store(true, std::memory_order_release);
  else
    parent_->children_.push_back(this);
}

CancelToken::~CancelToken() {
  if (!parent_) return;
  std::lock_guard lock(parent_->m_);
  std::erase(parent_->children_, this);
}

void CancelToken::trigger() {
  // Locks run from parent to child only, so nested triggers cannot deadlock.
  std::lock_guard lock(m_);
  if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
  cv_.notify_all();
  for (CancelToken* child : children_) child->trigger();
}

void CancelToken::wait() const {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return triggered(); });
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [this] { return triggered(); });
}

}  // namespace lexaro
