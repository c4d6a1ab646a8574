#include "desktop/events.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view chunk_event = "rec-chunk";

}  // namespace

std::string rec_chunk_window_json(std::span<const float> samples, std::uint32_t channels,
                                  std::uint32_t sample_rate) {
  std::string reordered;
  std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  if constexpr (std::endian::native != std::endian::little) {
    reordered.resize(bytes.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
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
