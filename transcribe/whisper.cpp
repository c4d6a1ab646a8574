#include "transcribe/whisper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/cores.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "core/config.h"
#include "transcribe/library.h"
#include "transcribe/model_file.h"
#include "transcribe/whisper_context.h"

namespace lexaro::transcribe {

namespace {

constexpr std::size_t thread_stack = 16 * 1024 * 1024;

constexpr std::string_view no_context = "Failed to create a new whisper context.";

std::string null_byte_message(std::size_t index) {
  return "A null byte was detected in a user-provided string. Index: " + std::to_string(index);
}

}  // namespace

whisper_context_params context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 134217728;
  return p;
}

namespace {

constexpr std::string_view log_target = whisper_log_target;

log::Level level_of(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      return log::Level::error;
    case GGML_LOG_LEVEL_WARN:
      return log::Level::warn;
    case GGML_LOG_LEVEL_DEBUG:
      return log::Level::debug;
    default:
      return log::Level::info;
  }
}

// whisper.cpp and ggml hand over pieces of lines ("." per tensor, then GGML_LOG_LEVEL_CONT with
// the rest); whole lines are written, one record each.
void on_library_log(ggml_log_level level, const char* text, void*) noexcept {
  thread_local std::string partial;
  thread_local log::Level partial_level = log::Level::info;
  if (!log::enabled()) {
    partial.clear();
    return;
  }
  try {
    if (level != GGML_LOG_LEVEL_CONT) {
      if (!partial.empty()) log::write(partial_level, log_target, partial);
      partial.clear();
      partial_level = level_of(level);
    }
    if (text != nullptr) partial += text;
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start)
        log::write(partial_level, log_target, std::string_view(partial).substr(start, nl - start));
    partial.erase(0, start);
  } catch (...) {
    partial.clear();
  }
}

}  // namespace

// whisper_log_set also sets ggml's logger, so one call covers both.
void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
}

namespace {

struct Model {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;
};

}  // namespace

Result<whisper_context*> load_context(const std::string& model_path) {
  route_library_log();
  if (const auto nul = model_path.find('\0'); nul != std::string::npos)
    return TranscribeError::whisper(null_byte_message(nul));
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model_path.c_str(), context_params());
  if (ctx == nullptr) return TranscribeError::whisper(no_context);
  return ctx;
}

namespace {

// The live take's context, loaded through StoppableModelFile.
Result<whisper_context*> load_context_stoppable(const std::string& model_path, const Cancel& stop) {
  route_library_log();
  if (const auto nul = model_path.find('\0'); nul != std::string::npos)
    return TranscribeError::whisper(null_byte_message(nul));
  UniqueFd fd(::open(model_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return TranscribeError::whisper(no_context);
  StoppableModelFile file(std::move(fd), S_ISREG(st.st_mode), stop.get());
  if (!file.read_ahead()) return TranscribeError::whisper(no_context);
  whisper_model_loader loader{};
  loader.context = &file;
  loader.read = [](void* ctx, void* out, std::size_t n) noexcept {
    return static_cast<StoppableModelFile*>(ctx)->read(out, n);
  };
  loader.eof = [](void* ctx) noexcept { return static_cast<StoppableModelFile*>(ctx)->eof(); };
  loader.close = [](void*) noexcept {};
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, context_params());
  if (file.stopped()) {
    if (ctx != nullptr) whisper_free(ctx);
    return TranscribeError::whisper(no_context);
  }
  if (ctx == nullptr) return TranscribeError::whisper(no_context);
  return ctx;
}

void free_model(Model& m) {
  if (m.state != nullptr) whisper_free_state(m.state);
  if (m.ctx != nullptr) whisper_free(m.ctx);
  m = {};
}

// Bytes at the end of `s` that begin a multi-byte character but stop before its end:
// "a\xE2\x82" -> 2. A character cut at a segment boundary continues in the next segment.
std::size_t incomplete_utf8_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto lead = static_cast<unsigned char>(s[s.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (back >= len) return 0;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(s[s.size() - back + 1]);
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

// Everything the new-segment and progress callbacks need; lives on the run's stack.
struct Sinks {
  ProgressSink on_progress;
  SegmentSink on_segment;
  Utf8Carry joiner;
};

// C callbacks must not let an exception reach whisper.cpp: a failing sink loses its event only.
void on_progress_cb(whisper_context*, whisper_state*, int progress, void* user_data) noexcept {
  auto* sinks = static_cast<Sinks*>(user_data);
  // whisper.cpp counts a segment that ends past the audio (a window's end) beyond 100.
  progress = std::clamp(progress, 0, 100);
  try {
    if (sinks->on_progress) sinks->on_progress(progress);
  } catch (...) {
  }
}

void on_new_segment_cb(whisper_context*, whisper_state* state, int n_new, void* user_data) noexcept {
  auto* sinks = static_cast<Sinks*>(user_data);
  const int total = whisper_full_n_segments_from_state(state);
  for (int i = total - n_new; i < total; ++i) {
    if (i < 0) continue;
    const char* raw = whisper_full_get_segment_text_from_state(state, i);
    if (raw == nullptr) continue;
    try {
      const std::string text = sinks->joiner.next(raw, false);
      const int64_t t0 = whisper_full_get_segment_t0_from_state(state, i);
      const int64_t t1 = whisper_full_get_segment_t1_from_state(state, i);
      if (sinks->on_segment) sinks->on_segment(text, t0, t1);
    } catch (...) {
    }
  }
}

bool abort_cb(void* user_data) noexcept { return is_cancelled(user_data); }

// Whether whisper.cpp knows the text as a code or a full name ("de", "german"). whisper_lang_id is
// never asked: it logs an unknown text, and whisper.cpp's logger once crashed on long lines.
bool is_known_language(std::string_view language) {
  const int max_id = whisper_lang_max_id();
  for (int id = 0; id <= max_id; ++id) {
    const char* code = whisper_lang_str(id);
    const char* full = whisper_lang_str_full(id);
    if ((code != nullptr && language == code) || (full != nullptr && language == full)) return true;
  }
  return false;
}

// An unknown language as an error shows it: at most 32 bytes, "xx" stays "xx".
std::string shown_language(std::string_view language) {
  constexpr std::size_t shown = 32;
  if (language.size() <= shown) return lossy_utf8(language);
  return lossy_utf8(language.substr(0, shown)) + "\u2026";
}

// whisper.cpp's run parameters as we set them; fails on texts whisper.cpp cannot take as given.
// `prompt` keeps the trimmed prompt alive for as long as the parameters point into it.
Result<whisper_full_params> run_params(std::optional<int> threads, const std::optional<std::string>& language,
                                       const std::optional<std::string>& initial_prompt, std::string& prompt,
                                       const Cancel& stop) {
  route_library_log();
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads.value_or(automatic_cpu_threads());

  p.language = nullptr;
  if (language) {
    if (const auto nul = language->find('\0'); nul != std::string::npos)
      return TranscribeError::whisper(null_byte_message(nul));
    // whisper.cpp detects the language for "" and "auto"; any other unknown code would decode
    // without a language token.
    if (!language->empty() && *language != "auto" && !is_known_language(*language))
      return TranscribeError::whisper("Unknown language code: " + shown_language(*language));
    p.language = language->c_str();
  }

  if (initial_prompt) {
    if (const auto nul = initial_prompt->find('\0'); nul != std::string::npos)
      return TranscribeError::whisper(null_byte_message(nul));
    prompt = bound_initial_prompt(*initial_prompt);
    if (!prompt.empty()) p.initial_prompt = prompt.c_str();
  }

  p.translate = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;

  if (stop) {
    p.abort_callback = abort_cb;
    p.abort_callback_user_data = const_cast<void*>(static_cast<const void*>(stop.get()));
  }
  return p;
}

std::string full_error_message(int rc) {
  switch (rc) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(rc);
  }
}

Status run_full(Model& m, const whisper_full_params& params, std::span<const float> samples,
                const Cancel& stop) {
  if (samples.empty()) return TranscribeError::whisper("Input sample buffer was empty.");
  // whisper.cpp counts samples in an int; 2^31 samples are 37 hours.
  if (samples.size() > static_cast<std::size_t>(INT_MAX))
    return TranscribeError::whisper("Input sample buffer is too long.");
  const int rc =
      whisper_full_with_state(m.ctx, m.state, params, samples.data(), static_cast<int>(samples.size()));
  if (rc == 0) return {};
  if (is_triggered(stop)) return TranscribeError::cancelled();
  return TranscribeError::whisper(full_error_message(rc));
}

Result<std::vector<Segment>> collect_segments(whisper_state* state, bool drop_empty) {
  std::vector<Segment> segments;
  Utf8Carry joiner;
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state, i);
    if (raw == nullptr) return TranscribeError::whisper("Whisper returned a null pointer.");
    std::string text(trim(joiner.next(raw, i + 1 == n)));
    const int64_t t0 = whisper_full_get_segment_t0_from_state(state, i);
    const int64_t t1 = whisper_full_get_segment_t1_from_state(state, i);
    if (drop_empty && text.empty()) continue;
    segments.push_back(Segment{std::move(text), std::nullopt, static_cast<double>(t0) / 100.0,
                               static_cast<double>(t1) / 100.0});
  }
  return segments;
}

struct ThreadJob {
  std::function<Result<std::vector<Segment>>()> run;
  std::optional<Result<std::vector<Segment>>> result;
  bool done = false;
};

// The threads recognitions run on: each has a 16 MiB stack and, after a run, waits for the next one,
// so that a queue of jobs runs on one thread and each job's buffers take the memory the last one
// freed in that thread's malloc arena. A run that finds every thread busy gets a new one. They live
// as long as the process, at a lower priority than the window, which whisper.cpp's OpenMP workers
// (created by the thread that runs, and kept for it) inherit.
class RecognitionThreads {
 public:
  static RecognitionThreads& get() {
    // Never destroyed: its threads may still wait on it while the process ends.
    static RecognitionThreads* threads = new RecognitionThreads;
    return *threads;
  }

  // Runs the job on one of the threads and waits for it; false when no thread could be started.
  bool run(ThreadJob& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    if (queue_.size() > idle_ && !start_thread()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      return false;
    }
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return true;
  }

 private:
  // With mu_ held.
  bool start_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, thread_stack) == 0 &&
                         pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attr, thread_main, this) == 0;
    pthread_attr_destroy(&attr);
    if (started) ++idle_;
    return started;
  }

  static void* thread_main(void* arg) {
    set_current_thread_name(recognition_thread_name);
    lower_current_thread_priority();
    auto* self = static_cast<RecognitionThreads*>(arg);
    std::unique_lock lock(self->mu_);
    for (;;) {
      self->work_.wait(lock, [&] { return !self->queue_.empty(); });
      ThreadJob* job = self->queue_.front();
      self->queue_.pop_front();
      --self->idle_;
      lock.unlock();
      try {
        job->result.emplace(job->run());
      } catch (...) {
        job->result.reset();
      }
      lock.lock();
      job->done = true;
      ++self->idle_;
      self->done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<ThreadJob*> queue_;
  // Threads waiting for a run.
  std::size_t idle_ = 0;
};

}  // namespace

std::string Utf8Carry::next(std::string_view raw, bool last) {
  std::string text = std::move(carry_);
  carry_.clear();
  text.append(raw);
  if (!last) {
    const std::size_t tail = incomplete_utf8_tail(text);
    carry_.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
  }
  return is_valid_utf8(text) ? text : lossy_utf8(text);
}

SegmentDto to_segment_dto(const Segment& segment) {
  return SegmentDto{segment.start, segment.end, segment.text, segment.speaker};
}

Err TranscribeError::whisper(std::string_view message) {
  return fail("whisper error: " + std::string(message));
}

Err TranscribeError::cancelled() { return fail("transcription cancelled"); }

Result<std::vector<Segment>> whisper_transcribe(const std::string& model_path, std::span<const float> samples,
                                                const std::optional<std::string>& language,
                                                const std::optional<std::string>& initial_prompt,
                                                ProgressSink on_progress, SegmentSink on_segment,
                                                const Cancel& cancel) {
  // The texts are checked before a model is loaded for them.
  std::string prompt;
  auto params = run_params(configured_cpu_threads(), language, initial_prompt, prompt, cancel);
  if (!params) return std::move(params).take_error();

  auto ctx = file_model_cache().acquire(model_path);
  if (!ctx) return std::move(ctx).take_error();
  Model model{ctx->get(), whisper_init_state(ctx->get())};
  if (model.state == nullptr) return TranscribeError::whisper(no_context);
  struct FreeState {
    Model& m;
    ~FreeState() { whisper_free_state(m.state); }
  } free_at_end{model};
  Sinks sinks{std::move(on_progress), std::move(on_segment), {}};
  params->progress_callback = on_progress_cb;
  params->progress_callback_user_data = &sinks;
  params->new_segment_callback = on_new_segment_cb;
  params->new_segment_callback_user_data = &sinks;

  if (auto ran = run_full(model, *params, samples, cancel); !ran) return std::move(ran).take_error();
  return collect_segments(model.state, false);
}

Result<std::vector<Segment>> run_on_transcription_thread(std::function<Result<std::vector<Segment>>()> run) {
  ThreadJob job{std::move(run), std::nullopt};
  if (!RecognitionThreads::get().run(job))
    return TranscribeError::whisper("failed to spawn transcription thread");
  if (!job.result) return TranscribeError::whisper("transcription thread panicked");
  return std::move(*job.result);
}

LiveModel::LiveModel(whisper_context* ctx, whisper_state* state, std::optional<std::string> prompt,
                     std::optional<int> threads)
    : ctx_(ctx), state_(state), initial_prompt_(std::move(prompt)), cpu_threads_(threads) {}

LiveModel::LiveModel(LiveModel&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      state_(std::exchange(other.state_, nullptr)),
      initial_prompt_(std::move(other.initial_prompt_)),
      cpu_threads_(other.cpu_threads_) {}

LiveModel& LiveModel::operator=(LiveModel&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
    initial_prompt_ = std::move(other.initial_prompt_);
    cpu_threads_ = other.cpu_threads_;
  }
  return *this;
}

LiveModel::~LiveModel() { release(); }

void LiveModel::release() {
  Model m{ctx_, state_};
  free_model(m);
  ctx_ = nullptr;
  state_ = nullptr;
}

Result<LiveModel> load_live_model(const std::string& model_path,
                                  const std::optional<std::string>& initial_prompt, const Cancel& stop) {
  auto loaded = load_context_stoppable(model_path, stop);
  if (!loaded) return std::move(loaded).take_error();
  whisper_state* state = whisper_init_state(*loaded);
  if (state == nullptr) {
    whisper_free(*loaded);
    return TranscribeError::whisper(no_context);
  }
  return LiveModel(*loaded, state, initial_prompt, configured_cpu_threads());
}

Result<std::vector<Segment>> transcribe_window(LiveModel& model, std::span<const float> samples,
                                               const std::optional<std::string>& language,
                                               const Cancel& stop) {
  std::string prompt;
  auto params = run_params(model.cpu_threads_, language, model.initial_prompt_, prompt, stop);
  if (!params) return std::move(params).take_error();
  Model m{model.ctx_, model.state_};
  if (auto ran = run_full(m, *params, samples, stop); !ran) return std::move(ran).take_error();
  return collect_segments(m.state, true);
}

std::optional<int> configured_cpu_threads() { return core::settings_cpu_threads(core::read_settings()); }

int automatic_cpu_threads() {
  constexpr unsigned most = 4;
  return static_cast<int>(std::min(most, threads_beside_window(usable_cores())));
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `max` bytes of `s`, starting at a character's first byte.
std::string_view utf8_tail(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t from = s.size() - max;
  while (from < s.size() && is_continuation(s[from])) ++from;
  return s.substr(from);
}

}  // namespace

std::string bound_initial_prompt(std::string_view prompt) {
  const std::string_view text = trim(prompt);
  std::string out;
  out.reserve(std::min(text.size(), 4 * prompt_max_bytes));
  // Runs as whisper.cpp's word pattern sees them at most: white space, or anything else.
  for (std::size_t at = 0; at < text.size();) {
    const bool space = is_ascii_space(text[at]);
    std::size_t end = at;
    while (end < text.size() && is_ascii_space(text[end]) == space) ++end;
    out += utf8_tail(text.substr(at, end - at), prompt_run_bytes);
    // Only the tail is kept: the front can go early, so that a long prompt is not copied whole.
    if (out.size() > 2 * prompt_max_bytes) out.erase(0, out.size() - utf8_tail(out, prompt_max_bytes).size());
    at = end;
  }
  return std::string(trim(utf8_tail(out, prompt_max_bytes)));
}

bool is_cancelled(void* token) {
  return token != nullptr && static_cast<const CancelToken*>(token)->triggered();
}

}  // namespace lexaro::transcribe
