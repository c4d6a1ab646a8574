#include "desktop/events.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view chunk_event = "rec-chunk";

}  // namespace

std::string project_load_failed_json(std::size_t count) { return json::dump(json::Value{{"count", count}}); }

EventQueue::EventQueue(std::size_t max_waiting_chunks)
    : max_chunks_(std::max<std::size_t>(max_waiting_chunks, 1)) {}

bool EventQueue::push(std::string name, std::string json_text) {
  const bool is_chunk = name == chunk_event;
  std::lock_guard lock(mu_);
  const bool was_empty = queue_.empty();
  if (is_chunk) {
    if (waiting_chunks_ >= max_chunks_) {
      const auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                       [](const QueuedEvent& e) { return e.name == chunk_event; });
      queue_.erase(oldest);
      --waiting_chunks_;
      ++dropped_;
    }
    ++waiting_chunks_;
  }
  queue_.push_back(QueuedEvent{std::move(name), std::move(json_text)});
  return was_empty;
}

std::vector<QueuedEvent> EventQueue::take_all() {
  std::deque<QueuedEvent> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(queue_);
    waiting_chunks_ = 0;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::uint64_t EventQueue::dropped_chunks() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace lexaro::desktop
