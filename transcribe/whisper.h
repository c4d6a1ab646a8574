#pragma once
// Speech recognition with whisper.cpp: 16 kHz mono samples in, time-stamped segments out.
//
//   Result<std::vector<Segment>> r = whisper_transcribe(model_path, samples, "en", std::nullopt,
//       [](int p) { /* 0-100 */ }, [](std::string_view text, int64_t t0, int64_t t1) {}, cancel);
//   for (const Segment& s : *r) use(s.text, s.start, s.end);   // seconds from the first sample
//   Result<LiveModel> live = load_live_model(model_path, std::nullopt);   // one per live take
//   transcribe_window(*live, window, "en", stop);          // times from the window's start

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "transcribe/model_cache.h"

struct whisper_context;
struct whisper_state;

namespace lexaro::transcribe {

struct SegmentDto;

// One recognised stretch of speech; times in seconds from the first sample of the run.
struct Segment {
  std::string text;  // trimmed
  std::optional<std::string> speaker;
  double start = 0;
  double end = 0;
};

// The library's form of a segment, field by field (start -> startS, end -> endS).
SegmentDto to_segment_dto(const Segment& segment);

// A failed run, as its callers show it: runs answer Result<...> with one of these texts.
struct TranscribeError {
  // "whisper error: Failed to run the encoder."
  static Err whisper(std::string_view message);
  // "transcription cancelled"
  static Err cancelled();
};

// whisper.cpp's progress, 0 to 100.
using ProgressSink = std::function<void(int progress)>;
// Each new segment as whisper.cpp finishes it: untrimmed text, t0 and t1 in units of 10 ms.
using SegmentSink = std::function<void(std::string_view text, int64_t t0, int64_t t1)>;

// One file run on the calling thread, with the model of file_model_cache() and a state of its own.
// A run stopped through `cancel` answers "transcription cancelled".
Result<std::vector<Segment>> whisper_transcribe(const std::string& model_path, std::span<const float> samples,
                                                const std::optional<std::string>& language,
                                                const std::optional<std::string>& initial_prompt,
                                                ProgressSink on_progress, SegmentSink on_segment,
                                                const Cancel& cancel);

// Runs `run` on a thread with a 16 MiB stack, named recognition_thread_name and at a lower priority
// than the window (lower_current_thread_priority), and waits for it: one kept from an earlier run
// when one is free, else a new one, which is kept in turn. A run that throws answers
// "whisper error: transcription thread panicked".
Result<std::vector<Segment>> run_on_transcription_thread(std::function<Result<std::vector<Segment>>()> run);

// The model of one live take: loaded once, used window after window on one thread, never shared.
class LiveModel {
 public:
  LiveModel(LiveModel&& other) noexcept;
  LiveModel& operator=(LiveModel&& other) noexcept;
  ~LiveModel();

  const std::optional<std::string>& initial_prompt() const { return initial_prompt_; }
  std::optional<int> cpu_threads() const { return cpu_threads_; }

 private:
  LiveModel(whisper_context* ctx, whisper_state* state, std::optional<std::string> prompt,
            std::optional<int> threads);
  void release();

  whisper_context* ctx_ = nullptr;
  whisper_state* state_ = nullptr;
  std::optional<std::string> initial_prompt_;
  std::optional<int> cpu_threads_;

  friend Result<LiveModel> load_live_model(const std::string&, const std::optional<std::string>&,
                                           const Cancel&);
  friend Result<std::vector<Segment>> transcribe_window(LiveModel&, std::span<const float>,
                                                        const std::optional<std::string>&, const Cancel&);
};

// Loads the take's model and reads `cpuThreads` once for the whole take. Triggering `stop` ends a
// load in progress soon after, as a failed one.
Result<LiveModel> load_live_model(const std::string& model_path,
                                  const std::optional<std::string>& initial_prompt, const Cancel& stop = {});

// One window of a take; segments with empty text are dropped, times count from the window's start.
Result<std::vector<Segment>> transcribe_window(LiveModel& model, std::span<const float> samples,
                                               const std::optional<std::string>& language,
                                               const Cancel& stop);

// `cpuThreads` of the settings document, read afresh: 1 to 2147483647, else none (the automatic count).
std::optional<int> configured_cpu_threads();

// The threads of a run without `cpuThreads`: the usable cores less one for the window, 1 to 4.
int automatic_cpu_threads();

// The name of the threads file jobs recognise on, and of whisper.cpp's workers they start.
inline constexpr std::string_view recognition_thread_name = "recognition";

// Makes whisper.cpp's segment texts, taken in order, valid UTF-8: a character cut between two
// segments moves whole into the later one ("a\xE2\x82", "\xAC b" -> "a", "\u20AC b"); other bad
// bytes, and a cut at the end of the last segment, become U+FFFD.
class Utf8Carry {
 public:
  std::string next(std::string_view raw, bool last);

 private:
  std::string carry_;
};

// The part of an initial prompt that whisper.cpp is given: trimmed, each run of spaces or of
// other characters cut to its last prompt_run_bytes, then the last prompt_max_bytes, in whole UTF-8
// characters. whisper.cpp's tokenizer recurses once per character of a word (a 100,000-byte word
// overflows the stack) and takes time cubic in a word's length; the decoder keeps at most half its
// text context (224 tokens) of prompt anyway.
inline constexpr std::size_t prompt_max_bytes = 1024;
inline constexpr std::size_t prompt_run_bytes = 256;
std::string bound_initial_prompt(std::string_view prompt);

// whisper.cpp's abort callback: true when `token` points to a triggered CancelToken.
bool is_cancelled(void* token);

}  // namespace lexaro::transcribe
