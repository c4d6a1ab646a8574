/*
 * Moves each captured buffer along two paths: through a channel to a writer thread that owns the
 * WAV file, and into a window cut into pieces for the live transcriber. TakeState holds at most
 * one open take, and a buffer counts only while recording is set. However a take ends, it is first
 * moved out of the state and then passes through finish_take, which closes the channels and joins
 * the writer. A take that ended without being asked leaves its path behind, for end_take to hand
 * out once or the next begin_take to drop.
 */
#include "audio/take.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "audio/decode.h"
#include "audio/take_wav.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace lexaro::audio {

Take::~Take() {
  if (writer_thread.joinable()) {
    // Closing the channel is what lets the writer run out of input, so it must come before the
    // join. A moved-from Take has no joinable thread and skips all this.
    writer.reset();
    live.reset();
    writer_thread.join();
  }
}

namespace {

std::uint64_t per_sec(const Take& t) {
  return static_cast<std::uint64_t>(t.sample_rate) * std::max<std::uint64_t>(t.channels, 1);
}

// The window as the transcriber takes it, mixed and resampled to 16 kHz mono here so that a
// window waiting for a slow transcriber holds a sixth of 48 kHz stereo. A rate the resampler
// refuses leaves it as recorded, for the transcriber to report.
void to_16k_mono(LiveWindow& w) {
  if (w.channels == 1 && w.sample_rate == 16000) return;
  std::vector<float> mono = mix_to_mono(w.samples, w.channels);
  if (w.sample_rate != 16000) {
    auto resampled = resample_to_16k(mono, w.sample_rate);
    // Nothing in w has changed yet: samples, channels and rate are replaced together below, so a
    // refused window still describes itself correctly.
    if (!resampled) return;
    mono = std::move(resampled).value();
  }
  w.samples = std::move(mono);
  w.channels = 1;
  w.sample_rate = 16000;
}

// Sends the window as a LiveWindow and starts it again empty; a gone transcriber loses it.
void cut_window(Take& t) {
  // Both values are taken before the window is moved away. With 48 kHz stereo (96000 samples a
  // second), 1440000 samples sent and 480000 in the window, the start is 960000 / 96000 = 10
  // seconds. This relies on samples_sent already including the window's samples.
  const std::uint64_t len = t.window.size();
  const std::uint64_t before = t.samples_sent > len ? t.samples_sent - len : 0;
  LiveWindow w;
  w.samples = std::move(t.window);
  w.channels = t.channels;
  w.sample_rate = t.sample_rate;
  w.start = static_cast<double>(before) / static_cast<double>(per_sec(t));
  t.window = {};
  if (!t.live || t.live->is_disconnected()) return;
  to_16k_mono(w);
  t.live->send(std::move(w));
}

// n must not be zero; window_ready makes sure of that before calling.
float mean_abs(const float* p, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(p[i]);
  return sum / static_cast<float>(n);
}

// A window is cut at ten seconds, or earlier once its last second has gone quiet.
bool window_ready(const Take& t) {
  const std::uint64_t len = t.window.size();
  const std::uint64_t second = per_sec(t);
  if (len != 0 && len >= 10 * second) return true;
  if (len < second || second == 0) return false;
  const float whole = mean_abs(t.window.data(), len);
  const float tail = mean_abs(t.window.data() + (len - second), second);
  // A mean level of 0.10 with a last second at 0.05 cuts, since 0.05 is below 0.06. Total silence
  // has a mean of 0 and waits for the ten seconds, and a window of exactly one second is its own
  // tail, so it cannot count as quieter.
  return whole > 0 && tail <= 0.6f * whole;
}

// Blocks until the writer has finished, so the path is complete when it is stored and the event
// goes out. The event's detail is null when the writer had no error, as is usual at the limit.
void end_on_its_own(TakeState& state, std::string_view reason) {
  Take take = std::move(*state.take);
  state.take.reset();
  auto [path, error] = finish_take(std::move(take));
  state.uncollected_take = std::move(path);
  emit_rec_interrupted(state.emitter, reason, error);
  state.recording = false;
}

int open_new(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A signal only repeats the attempt; any other failure returns -1 with errno intact for the
    // caller to read.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::string take_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H.%M.%S", &local);
  return std::string(buf, n);
}

void emit_rec_interrupted(const std::optional<EventEmitter>& emitter, std::string_view reason,
                          const std::optional<std::string>& detail) {
  if (!emitter) return;
  json::Value payload = json::Value::object();
  payload["reason"] = std::string(reason);
  payload["detail"] = detail ? json::Value(*detail) : json::Value(nullptr);
  (*emitter)("rec-interrupted", std::move(payload));
}

Status begin_take(TakeState& state, std::optional<Sender<LiveWindow>> live) {
  if (state.take) return fail("Take already in progress");
  if (state.input_failed) return fail("The input device stopped working");
  // Only the remembered path is forgotten here; the file stays in the folder.
  if (state.uncollected_take) {
    std::fprintf(stderr, "[audio] take %s ended on its own and was never collected\n",
                 state.uncollected_take->c_str());
    state.uncollected_take.reset();
  }

  const std::string stamp = take_stamp(state.clock());
  std::error_code ec;
  std::filesystem::create_directories(state.folder, ec);
  if (ec) return fail("create " + path_text(state.folder) + ": " + os_error_text(ec));
  // Exclusive creation: an existing entry of that name (a symlink too) is never opened.
  std::filesystem::path path;
  UniqueFd fd;
  // Takes begun within the same second share a stamp, so the names run "<stamp>.wav",
  // "<stamp>_1.wav", "<stamp>_2.wav". Only an existing name moves on to the next; other errors end
  // the search, which could otherwise go on forever.
  for (unsigned n = 0;; ++n) {
    path = state.folder / (n == 0 ? stamp + ".wav" : stamp + "_" + std::to_string(n) + ".wav");
    fd = UniqueFd(open_new(path));
    if (fd) break;
    if (errno != EEXIST) return fail("create " + path_text(path) + ": " + os_error_text(errno));
  }
  // Held until the writer closes the file: a repair of cut-short takes leaves this one alone.
  static_cast<void>(::flock(fd.get(), LOCK_EX | LOCK_NB));
  auto discard = [&] {
    fd.reset();
    ::unlink(path.c_str());
  };
  if (Status st = write_take_header(fd.get(), state.channels, state.sample_rate); !st) {
    discard();
    return fail("write header " + path_text(path) + ": " + st.error());
  }

  auto [tx, rx] = make_channel<std::vector<float>>(take_writer_capacity);
  // Four bytes per sample: stereo gives 8, and a channel count of 0 is treated as 1.
  const std::size_t frame_bytes = std::max<std::size_t>(state.channels, 1) * 4;
  std::promise<std::optional<std::string>> promise;
  Take take;
  take.writer_result = promise.get_future();
  TakeWriterBody body = state.writer_body ? state.writer_body : TakeWriterBody(wav_writer_thread);
  try {
    take.writer_thread = std::thread([body = std::move(body), promise = std::move(promise),
                                      file = std::move(fd), rx = std::move(rx), frame_bytes]() mutable {
      set_current_thread_name("audio-record-writer");
      std::optional<std::string> result;
      // An exception leaving a thread's function would terminate the program, so it becomes the
      // take's error text, which finish_take reads from the future.
      try {
        result = body(std::move(file), std::move(rx), frame_bytes);
      } catch (...) {
        result = "the WAV writer thread panicked";
      }
      promise.set_value(std::move(result));
    });
  } catch (const std::system_error& e) {
    ::unlink(path.c_str());
    // The descriptor had already moved into the thread's closure and closed with it, so only the
    // name was left to remove.
    return fail(os_error_text(e.code()));
  }
  take.writer = std::move(tx);
  take.path = std::move(path);
  take.live = std::move(live);
  take.channels = state.channels;
  take.sample_rate = state.sample_rate;
  // The state changes only after every step that reports a failure, so a refused begin leaves no
  // half-open take.
  state.take.emplace(std::move(take));
  state.recording = true;
  return {};
}

void pause_take(TakeState& state) {
  // Cutting here keeps a window from joining sound from before and after the pause, however short
  // the piece is.
  if (state.take && state.take->live && !state.take->window.empty()) cut_window(*state.take);
  state.recording = false;
}

Status resume_take(TakeState& state) {
  if (!state.take) return fail("No take to resume");
  state.recording = true;
  return {};
}

Result<std::string> end_take(TakeState& state) {
  state.recording = false;
  if (state.take) {
    Take take = std::move(*state.take);
    state.take.reset();
    return close_take(std::move(take), state.emitter);
  }
  if (state.uncollected_take) {
    std::string path = std::move(*state.uncollected_take);
    state.uncollected_take.reset();
    return path;
  }
  return fail("No take in progress");
}

void feed_take(TakeState& state, std::vector<float> buffer) {
  if (!state.take || !state.recording) return;
  Take& t = *state.take;
  // Counting and copying come before the send, because cut_window derives its start from the count
  // and the send moves the buffer away.
  t.samples_sent += buffer.size();
  if (t.live) {
    t.window.insert(t.window.end(), buffer.begin(), buffer.end());
    if (window_ready(t)) cut_window(t);
  }
  // Either ending clears state.take, so t must not be used afterwards. The limit is checked after
  // the send, so the buffer that reaches it is still passed to the writer.
  if (t.writer.try_send(std::move(buffer)) != TrySend::sent)
    end_on_its_own(state, "write");
  else if (t.samples_sent >= state.limit)
    end_on_its_own(state, "limit");
}

void feed_take_queued(TakeState& state, std::vector<float> buffer) {
  // Goes to the writer alone; the live window and the sample count stay as they are.
  if (state.take && state.recording) (void)state.take->writer.try_send(std::move(buffer));
}

void end_take_on_input_failure(TakeState& state) {
  if (state.take) {
    Take take = std::move(*state.take);
    state.take.reset();
    state.uncollected_take = finish_take(std::move(take)).first;
  }
  state.recording = false;
  // Stays set even if no take was open, and makes begin_take refuse from then on.
  state.input_failed = true;
}

std::pair<std::string, std::optional<std::string>> finish_take(Take take) {
  // The last window needs the live channel still open, and the writer's channel must close before
  // the join, or the join could wait forever for a writer expecting more samples.
  if (take.live && !take.window.empty()) cut_window(take);
  take.live.reset();
  take.window = {};
  take.writer.reset();
  if (take.writer_thread.joinable()) take.writer_thread.join();
  std::optional<std::string> error;
  try {
    error = take.writer_result.get();
  } catch (...) {
    error = "the WAV writer thread panicked";
  }
  return {path_text(take.path), std::move(error)};
}

std::string close_take(Take take, const std::optional<EventEmitter>& emitter) {
  auto [path, error] = finish_take(std::move(take));
  if (error) {
    std::fprintf(stderr, "[audio] take %s was cut short: %s\n", path.c_str(), error->c_str());
    emit_rec_interrupted(emitter, "write", error);
  }
  return path;
}

}  // namespace lexaro::audio
