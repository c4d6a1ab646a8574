#pragma once
// Takes within a capture: begin, pause, resume and end a WAV take, feed it the input's buffers,
// cut live windows for a live transcriber, and end a take on its own (limit, writer, input).
// Everything here runs on the capture thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/event_emitter.h"
#include "common/fs.h"
#include "common/result.h"

namespace lexaro::audio {

// A stretch of recorded samples for the live transcriber, 16 kHz mono (as recorded when the
// resampler refuses the rate); `start` is recorded seconds (pauses excluded) from the take's
// beginning to the first frame.
struct LiveWindow {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  double start = 0;
};

// Room of a take's writer channel, in buffers.
inline constexpr std::size_t take_writer_capacity = 2000;

// The writer thread's body: wav_writer_thread unless a test puts its own in front of it.
using TakeWriterBody = std::function<std::optional<std::string>(
    UniqueFd file, Receiver<std::vector<float>> samples, std::size_t frame_bytes)>;

// The open take.
struct Take {
  Take() = default;
  Take(Take&&) noexcept = default;
  Take& operator=(Take&&) = delete;
  Take(const Take&) = delete;
  // A take dropped without finish_take still ends its writer.
  ~Take();

  Sender<std::vector<float>> writer{nullptr};
  std::thread writer_thread;
  std::future<std::optional<std::string>> writer_result;
  std::filesystem::path path;
  std::optional<Sender<LiveWindow>> live;
  std::vector<float> window;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t samples_sent = 0;
};

// The capture thread's take state.
struct TakeState {
  std::filesystem::path folder;  // the recordings folder
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t limit = 0;  // most samples one take receives
  std::optional<EventEmitter> emitter;

  std::optional<Take> take;
  bool recording = false;
  bool input_failed = false;
  std::optional<std::string> uncollected_take;

  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  TakeWriterBody writer_body;
};

// "2026-03-07_14.05.09": the local time of `t`.
std::string take_stamp(std::chrono::system_clock::time_point t);

// Emits "rec-interrupted" {"detail": text or null, "reason": "device" | "limit" | "write"}.
void emit_rec_interrupted(const std::optional<EventEmitter>& emitter, std::string_view reason,
                          const std::optional<std::string>& detail);

// Creates the next free "<stamp>.wav" / "<stamp>_N.wav" (never opening an existing entry), writes
// its header and starts the writer. Refuses with "Take already in progress", "The input device
// stopped working", "create <path>: <cause>", "write header <path>: <cause>".
Status begin_take(TakeState& state, std::optional<Sender<LiveWindow>> live);

// Stops feeding the take (sending a non-empty live window first); success also without a take.
void pause_take(TakeState& state);

// "No take to resume" without a take.
Status resume_take(TakeState& state);

// The closed take's path, else an uncollected one's, else "No take in progress".
Result<std::string> end_take(TakeState& state);

// One input buffer for the recording take; ends the take on its own at the limit or when the
// writer refuses it.
void feed_take(TakeState& state, std::vector<float> buffer);

// A buffer still queued at stop: offered to the recording take's writer, dropped when refused.
void feed_take_queued(TakeState& state, std::vector<float> buffer);

// After the input failed: finishes the open take, keeps its path uncollected (the writer's error
// is dropped) and refuses further takes.
void end_take_on_input_failure(TakeState& state);

// Sends the last live window, closes the live channel, ends the writer and waits for it. Answers
// the path and the writer's error text.
std::pair<std::string, std::optional<std::string>> finish_take(Take take);

// finish_take, reporting a writer error ("[audio] take ... was cut short: ..." and "write").
std::string close_take(Take take, const std::optional<EventEmitter>& emitter);

}  // namespace lexaro::audio
