#include "desktop/events.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view chunk_event = "rec-chunk";

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Written through a pointer into room made once: a chunk is 32 KB and comes 12 times a second.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = base64_digits[n >> 18];
    *p++ = base64_digits[(n >> 12) & 63];
    *p++ = base64_digits[(n >> 6) & 63];
    *p++ = base64_digits[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left != 0) {
    const std::uint32_t n =
        std::uint32_t{bytes[i]} << 16 | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *p++ = base64_digits[n >> 18];
    *p++ = base64_digits[(n >> 12) & 63];
    if (left == 2) *p = base64_digits[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string rec_chunk_window_json(std::span<const float> samples, std::uint32_t channels,
                                  std::uint32_t sample_rate) {
  std::vector<unsigned char> bytes(samples.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
  }
  std::string out;
  json::Writer w(out);
  w.begin_array().uint64(channels).uint64(sample_rate).string(base64(bytes)).end_array();
  return out;
}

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
