#pragma once
// Events waiting for the page: pushed from any thread, taken by the window's or the server's loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lexaro::desktop {

// Audio blocks for the live view, the one event that may be dropped.
inline constexpr std::string_view rec_chunk_event = "rec-chunk";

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

// One event's whole message for a socket, made once and shared by the queues of all sockets.
struct SharedEvent {
  std::shared_ptr<const std::string> message;
  bool chunk = false;  // a "rec-chunk", which may be dropped
};

// The events one socket still has to write. Old "rec-chunk" events are dropped as in EventQueue;
// besides, the bytes waiting stay within `max_bytes`: the event that would pass them makes the
// queue give up instead. It then holds nothing and takes nothing more, and its consumer closes the
// socket. An event that finds the queue empty is always taken, however large.
class SocketEventQueue {
 public:
  enum class Pushed {
    first,    // queued into an empty queue: the caller schedules one wake-up
    queued,   // queued behind others
    gave_up,  // this push gave the queue up: the caller wakes the consumer, which closes
    refused,  // given up before
  };

  explicit SocketEventQueue(std::size_t max_bytes, std::size_t max_waiting_chunks = 16);

  Pushed push(SharedEvent event);

  // Appends everything waiting to `out`, oldest first.
  void take_all(std::vector<SharedEvent>& out);

  bool gave_up() const;
  // The bytes of the messages waiting.
  std::size_t waiting_bytes() const;
  std::uint64_t dropped_chunks() const;

 private:
  mutable std::mutex mu_;
  std::deque<SharedEvent> queue_;
  std::size_t max_bytes_;
  std::size_t max_chunks_;
  std::size_t waiting_chunks_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool gave_up_ = false;
};

}  // namespace lexaro::desktop
