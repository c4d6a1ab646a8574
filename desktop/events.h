#pragma once
// Events waiting for the page: pushed from any thread, taken by the window's or the server's loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lexaro::desktop {

// The window's text of a "rec-chunk" event: [channels, sampleRate, "<base64 of the samples as
// little-endian float32>"], which the bridge turns back into the payload of the JSON text.
//   rec_chunk_window_json({{1.0f}}, 1, 8000) -> [1,8000,"AACAPw=="]
std::string rec_chunk_window_json(std::span<const float> samples, std::uint32_t channels,
                                  std::uint32_t sample_rate);

// One event as the page receives it: its name and its JSON text.
struct QueuedEvent {
  std::string name;
  std::string json_text;
};

// A queue between the event raisers and one consumer. Audio blocks ("rec-chunk") are only a live
// view, so when the consumer falls behind the oldest of them are dropped; other events never are.
class EventQueue {
 public:
  // At most `max_waiting_chunks` "rec-chunk" events wait at once (at least 1).
  explicit EventQueue(std::size_t max_waiting_chunks = 16);

  // Adds the event; true when the queue was empty before, so the caller schedules one wake-up.
  bool push(std::string name, std::string json_text);

  // Everything waiting, oldest first; the queue is empty afterwards.
  std::vector<QueuedEvent> take_all();

  // "rec-chunk" events dropped so far.
  std::uint64_t dropped_chunks() const;

 private:
  mutable std::mutex mu_;
  std::deque<QueuedEvent> queue_;
  std::size_t max_chunks_;
  std::size_t waiting_chunks_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace lexaro::desktop
