/*
 * Encodes audio blocks as JSON text and holds events between the threads that raise them and the
 * consumer that drains them. Both queues guard their state with one mutex, and a push reports
 * whether the queue was empty, so that one wake-up covers everything up to the next drain. Both
 * make room for a new audio block by discarding the oldest one waiting; the socket queue also
 * counts bytes and can shut itself for good.
 */
#include "desktop/events.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace lexaro::desktop {

std::string rec_chunk_window_json(std::span<const float> samples, std::uint32_t channels,
                                  std::uint32_t sample_rate) {
  // Declared outside the branch because `bytes` may still view it when the base64 text is made.
  std::string reordered;
  std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  if constexpr (std::endian::native != std::endian::little) {
    reordered.resize(bytes.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      // Lowest byte first: 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
      for (std::size_t b = 0; b < 4; ++b) reordered[i * 4 + b] = static_cast<char>(bits >> (8 * b));
    }
    bytes = reordered;
  }
  std::string out;
  json::Writer w(out);
  w.begin_array().uint64(channels).uint64(sample_rate).string(base64(bytes)).end_array();
  return out;
}

EventQueue::EventQueue(std::size_t max_waiting_chunks)
    : max_chunks_(std::max<std::size_t>(max_waiting_chunks, 1)) {}

bool EventQueue::push(std::string name, std::string json_text) {
  const bool is_chunk = name == rec_chunk_event;
  std::lock_guard lock(mu_);
  // Noted before any drop: with a limit of 1 and a lone block waiting, the drop empties the queue,
  // yet its wake-up was already reported.
  const bool was_empty = queue_.empty();
  if (is_chunk) {
    if (waiting_chunks_ >= max_chunks_) {
      // The limit is at least 1, so a block is waiting whenever this runs and the search cannot
      // reach the end.
      const auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                       [](const QueuedEvent& e) { return e.name == rec_chunk_event; });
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
    // The lock covers just the swap; the events are moved into the vector without holding up a
    // push.
    taken.swap(queue_);
    waiting_chunks_ = 0;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::uint64_t EventQueue::dropped_chunks() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

SocketEventQueue::SocketEventQueue(std::size_t max_bytes, std::size_t max_waiting_chunks)
    : max_bytes_(max_bytes), max_chunks_(std::max<std::size_t>(max_waiting_chunks, 1)) {}

SocketEventQueue::Pushed SocketEventQueue::push(SharedEvent event) {
  const std::size_t size = event.message ? event.message->size() : 0;
  std::lock_guard lock(mu_);
  if (gave_up_) return Pushed::refused;
  const bool was_empty = queue_.empty();
  // Dropping comes before the byte check, so the bytes it frees count as room for the new event.
  if (event.chunk && waiting_chunks_ >= max_chunks_) {
    const auto oldest =
        std::find_if(queue_.begin(), queue_.end(), [](const SharedEvent& e) { return e.chunk; });
    bytes_ -= oldest->message ? oldest->message->size() : 0;
    queue_.erase(oldest);
    --waiting_chunks_;
    ++dropped_;
  }
  // An oversized event taken into an empty queue can put `bytes_` above the limit, and the min
  // keeps the subtraction from wrapping. With a limit of 100 and 70 waiting, 30 more fit and 31
  // give up.
  if (!queue_.empty() && size > max_bytes_ - std::min(bytes_, max_bytes_)) {
    gave_up_ = true;
    std::deque<SharedEvent>().swap(queue_);
    waiting_chunks_ = 0;
    bytes_ = 0;
    return Pushed::gave_up;
  }
  if (event.chunk) ++waiting_chunks_;
  bytes_ += size;
  queue_.push_back(std::move(event));
  return was_empty ? Pushed::first : Pushed::queued;
}

void SocketEventQueue::take_all(std::vector<SharedEvent>& out) {
  std::lock_guard lock(mu_);
  for (SharedEvent& e : queue_) out.push_back(std::move(e));
  queue_.clear();
  // The drop count and `gave_up_` outlive a drain.
  waiting_chunks_ = 0;
  bytes_ = 0;
}

bool SocketEventQueue::gave_up() const {
  std::lock_guard lock(mu_);
  return gave_up_;
}

std::size_t SocketEventQueue::waiting_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t SocketEventQueue::dropped_chunks() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace lexaro::desktop
