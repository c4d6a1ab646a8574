/*
 * Lists PulseAudio inputs and records from one of them, handing the sound on as batches of floats.
 * Both entry points open their own server connection and read its source list; listing turns that
 * into unique ids and names, opening picks one source and starts a record stream. From then on the
 * connection's loop thread drives the stream: its callbacks convert fragments, hold them until a
 * chunk boundary or a timer, and send them through a channel. Stream errors go to a shared slot
 * that keeps the first fatal one. Other threads take the loop lock before touching what the
 * callbacks use.
 */
#include "audio/devices.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>
#include <utility>

#include "audio/capture.h"
#include "common/text.h"

namespace lexaro::audio {

std::string device_id_text(std::string_view endpoint) {
  std::string id(host_name);
  id += ':';
  id += endpoint;
  return id;
}

// The length test comes first so that the colon lookup stays inside the text. The host part
// matches in any ASCII case, the endpoint is returned as written, and a text that ends at the
// colon gives an empty endpoint, not none.
std::optional<std::string> read_device_id(std::string_view text) {
  if (text.size() <= host_name.size() || text[host_name.size()] != ':') return std::nullopt;
  if (!ascii_iequals(text.substr(0, host_name.size()), host_name)) return std::nullopt;
  return std::string(text.substr(host_name.size() + 1));
}

std::optional<InputDevice> input_device_entry(const HostDevice& device) {
  if (!device.endpoint || !device.name) return std::nullopt;
  return InputDevice{device_id_text(*device.endpoint), *device.name};
}

// Works in two passes: the first drops later entries with an id already seen, the second numbers
// devices that share a name. The entries keep their order throughout.
std::vector<InputDevice> unique_input_devices(std::vector<InputDevice> entries) {
  std::vector<InputDevice> out;
  for (auto& e : entries) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const InputDevice& o) { return o.id == e.id; });
    if (!seen) out.push_back(std::move(e));
  }
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < out.size(); ++i) groups[out[i].name].push_back(i);
  for (auto& [name, members] : groups) {
    if (members.size() < 2) continue;
    // Numbering follows the ids, not the server's order, so the same set of devices gets the same
    // names however it is listed. Two called Mic with the ids h:b and h:a: h:a stays Mic, h:b
    // becomes Mic (2).
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return out[a].id < out[b].id; });
    for (std::size_t n = 1; n < members.size(); ++n)
      out[members[n]].name = name + " (" + std::to_string(n + 1) + ")";
  }
  return out;
}

namespace {

// Reads `data` as packed values of T in the machine's byte order and appends one float for each.
// Bytes left over after the last whole value are ignored: 7 bytes of 16-bit samples give 3 floats.
template <class T, class F>
void append_each(const void* data, std::size_t bytes, std::vector<float>& out, F&& to_float) {
  const std::size_t n = bytes / sizeof(T);
  const std::size_t at = out.size();
  out.resize(at + n);
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    out[at + i] = to_float(v);
  }
}

// Appends the converted samples of one host buffer to `out`.
void append_converted(SampleFormat format, const void* data, std::size_t bytes, std::vector<float>& out) {
  // Signed integers are divided by the magnitude of their lowest value, which so becomes exactly
  // -1.0; unsigned ones are first shifted so that their midpoint becomes 0. For i16, -32768 gives
  // -1.0 and 16384 gives 0.5. Float samples pass without scaling or clamping.
  switch (format) {
    case SampleFormat::i8:
      return append_each<std::int8_t>(data, bytes, out,
                                      [](std::int8_t v) { return static_cast<float>(v) * 0x1p-7f; });
    case SampleFormat::i16:
      return append_each<std::int16_t>(data, bytes, out,
                                       [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
    case SampleFormat::i24:
      // The low 24 bits carry the sample; the top byte is not trusted to hold its sign.
      return append_each<std::uint32_t>(data, bytes, out, [](std::uint32_t w) {
        // Shifting up by 8 drops the top byte and puts bit 23 in the sign position; the arithmetic
        // shift back spreads it. 0x00800000 becomes 0x80000000, then -8388608, which scales to
        // -1.0.
        return static_cast<float>(static_cast<std::int32_t>(w << 8) >> 8) * 0x1p-23f;
      });
    case SampleFormat::i32:
      return append_each<std::int32_t>(data, bytes, out,
                                       [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
    case SampleFormat::i64:
      return append_each<std::int64_t>(data, bytes, out,
                                       [](std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; });
    case SampleFormat::u8:
      return append_each<std::uint8_t>(data, bytes, out, [](std::uint8_t v) {
        // Flipping the top bit equals subtracting 128: 0 becomes -128, 128 becomes 0 and 255
        // becomes 127.
        return static_cast<float>(static_cast<std::int8_t>(v ^ 0x80u)) * 0x1p-7f;
      });
    case SampleFormat::u16:
      return append_each<std::uint16_t>(data, bytes, out, [](std::uint16_t v) {
        return static_cast<float>(static_cast<std::int16_t>(v ^ 0x8000u)) * 0x1p-15f;
      });
    case SampleFormat::u24:
      return append_each<std::uint32_t>(data, bytes, out, [](std::uint32_t v) {
        return static_cast<float>(static_cast<std::int32_t>(v - 8388608u)) * 0x1p-23f;
      });
    case SampleFormat::u32:
      return append_each<std::uint32_t>(data, bytes, out, [](std::uint32_t v) {
        return static_cast<float>(static_cast<std::int32_t>(v - 2147483648u)) * 0x1p-31f;
      });
    case SampleFormat::u64:
      return append_each<std::uint64_t>(data, bytes, out, [](std::uint64_t v) {
        return static_cast<float>(static_cast<std::int64_t>(v - 9223372036854775808ull)) * 0x1p-63f;
      });
    case SampleFormat::f32:
      return append_each<float>(data, bytes, out, [](float v) { return v; });
    case SampleFormat::f64:
      return append_each<double>(data, bytes, out, [](double v) { return static_cast<float>(v); });
  }
}

}  // namespace

std::vector<float> convert_samples(SampleFormat format, const void* data, std::size_t bytes) {
  std::vector<float> out;
  append_converted(format, data, bytes, out);
  return out;
}

std::string_view standard_text(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::device_busy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case StreamErrorKind::audio_route_changed:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case StreamErrorKind::device_not_available:
      return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::host_not_available:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or "
             "running.";
    case StreamErrorKind::invalid_argument:
      return "Invalid input or argument.";
    case StreamErrorKind::permission_denied:
      return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::scheduling_priority_refused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased "
             "latency or glitches under load.";
    case StreamErrorKind::resource_limit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::stream_invalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::configuration_not_supported:
      return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::operation_not_supported:
      return "The requested operation is not supported.";
    case StreamErrorKind::buffer_underrun_or_overrun:
      return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::backend_error:
      return "The audio backend returned an unclassified error.";
    case StreamErrorKind::other:
      break;
  }
  return "An error occurred.";
}

std::string display_text(const StreamError& error) {
  return error.message ? *error.message : std::string(standard_text(error.kind));
}

// The test names the exceptions, so a kind added to the enum counts as fatal until it is listed
// here.
bool is_fatal(StreamErrorKind kind) {
  return kind != StreamErrorKind::audio_route_changed &&
         kind != StreamErrorKind::scheduling_priority_refused &&
         kind != StreamErrorKind::buffer_underrun_or_overrun;
}

// Most results carry no message, so display_text falls back to the standard one; the default case
// keeps the library's own wording, since backend_error alone would not tell what happened.
StreamError pulse_stream_error(int pa_error) {
  switch (pa_error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return {StreamErrorKind::device_not_available, std::nullopt};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
      return {StreamErrorKind::host_not_available, std::nullopt};
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return {StreamErrorKind::permission_denied, std::nullopt};
    case PA_ERR_INVALID:
      return {StreamErrorKind::invalid_argument, std::nullopt};
    case PA_ERR_BUSY:
      return {StreamErrorKind::device_busy, std::nullopt};
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
      return {StreamErrorKind::operation_not_supported, std::nullopt};
    default:
      return {StreamErrorKind::backend_error, std::string(pa_strerror(pa_error))};
  }
}

// The first text stays: later calls change nothing and return false, so the cause is not hidden by
// errors that follow from it.
bool InputErrorSlot::fill(std::string text) {
  std::lock_guard lock(m_);
  if (text_) return false;
  text_ = std::move(text);
  return true;
}

std::optional<std::string> InputErrorSlot::text() const {
  std::lock_guard lock(m_);
  return text_;
}

void on_input_error(InputErrorSlot& slot, const StreamError& error) {
  std::string text = display_text(error);
  std::fprintf(stderr, "[audio] stream error: %s\n", text.c_str());
  if (is_fatal(error.kind)) slot.fill(std::move(text));
}

namespace {

// A source as the server lists it.
struct Source {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One connection to the sound server on a threaded main loop of its own.
class Pulse {
 public:
  Pulse() = default;
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Stopping joins the loop thread, so the context can then be taken down without the lock, which
  // the caller must not hold here. The context goes before the loop is freed, as it uses the
  // loop's API. A connect() that failed early leaves null members, hence the tests.
  ~Pulse() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Fails with the display text of the connection's error.
  Status connect() {
    // The context is set up and told to connect before the loop thread runs, so no lock is needed
    // up to the start. On a failure the members stay as they are and the destructor clears them
    // away.
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail(std::string(standard_text(StreamErrorKind::resource_limit)));
    pa_threaded_mainloop_set_name(loop_, "audio-pulse");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane Lexaro");
    if (!ctx_) return fail(std::string(standard_text(StreamErrorKind::resource_limit)));
    pa_context_set_state_callback(ctx_, &Pulse::on_context_state, loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_status();
    if (pa_threaded_mainloop_start(loop_) < 0)
      return fail(std::string(standard_text(StreamErrorKind::resource_limit)));
    Lock lock(loop_);
    // Waiting releases the lock, so the loop thread can advance the state and signal. A signal
    // does not tell which state was reached, so the state is read again each time.
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) return error_status();
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // The server's sources in its order, and its default source's name.
  Status list(std::vector<Source>& sources, std::string& default_source) {
    Lock lock(loop_);
    ListState state{loop_, &sources, false};
    if (!wait(pa_context_get_source_info_list(ctx_, &Pulse::on_source, &state))) return error_status();
    // An operation can also end by being cancelled, as when the connection drops; then `done` is
    // still false although wait() returned true.
    if (!state.done) return error_status();
    ServerState server{loop_, &default_source, false};
    if (!wait(pa_context_get_server_info(ctx_, &Pulse::on_server, &server))) return error_status();
    if (!server.done) return error_status();
    return {};
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }

  Status error_status() const { return fail(display_text(pulse_stream_error(pa_context_errno(ctx_)))); }

  // Holding it keeps the loop thread out of the callbacks, except during
  // pa_threaded_mainloop_wait, which gives it up while it sleeps. It must not be taken on the loop
  // thread itself, where callbacks already run with it held.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* l_;
  };

 private:
  struct ListState {
    pa_threaded_mainloop* loop;
    std::vector<Source>* out;
    bool done;
  };
  struct ServerState {
    pa_threaded_mainloop* loop;
    std::string* default_source;
    bool done;
  };

  // Runs an operation to its end; the loop lock must be held.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

  // Wakes connect() on a state change, and also wait() when the connection is lost and no reply
  // will come.
  static void on_context_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // Called for each source with eol 0, then once more without one: positive at the end of the
  // list, negative on failure. The strings are copied because `info` is valid only during the
  // call.
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* st = static_cast<ListState*>(data);
    if (eol != 0) {
      st->done = eol > 0;
      pa_threaded_mainloop_signal(st->loop, 0);
      return;
    }
    if (!info) return;
    Source s;
    if (info->name) s.name = info->name;
    if (info->description) s.description = info->description;
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.spec = info->sample_spec;
    s.map = info->channel_map;
    st->out->push_back(std::move(s));
  }

  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* st = static_cast<ServerState*>(data);
    if (info && info->default_source_name) *st->default_source = info->default_source_name;
    st->done = info != nullptr;
    pa_threaded_mainloop_signal(st->loop, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

HostDevice host_device(const Source& s) { return HostDevice{s.name, s.description}; }

// The format to record in: the source's own when it has a conversion row, else 32-bit float.
std::pair<pa_sample_format_t, SampleFormat> capture_format(pa_sample_format_t source_format) {
  // The server converts when the requested format differs from the source's, so packed 24-bit or
  // byte-swapped samples arrive here as floats. Both halves of a pair must describe the same
  // layout: the first is asked of the server, the second drives append_converted.
  switch (source_format) {
    case PA_SAMPLE_U8:
      return {PA_SAMPLE_U8, SampleFormat::u8};
    case PA_SAMPLE_S16NE:
      return {PA_SAMPLE_S16NE, SampleFormat::i16};
    case PA_SAMPLE_S24_32NE:
      return {PA_SAMPLE_S24_32NE, SampleFormat::i24};
    case PA_SAMPLE_S32NE:
      return {PA_SAMPLE_S32NE, SampleFormat::i32};
    default:
      return {PA_SAMPLE_FLOAT32NE, SampleFormat::f32};
  }
}

// Owns the connection, the record stream and the samples not yet sent. The callbacks get a raw
// `this`, so the object has to stay at one address while the stream exists.
class PulseInput final : public DeviceInput {
 public:
  PulseInput(Sender<std::vector<float>> data, std::shared_ptr<InputErrorSlot> slot)
      : data_(std::move(data)), slot_(std::move(slot)) {}

  ~PulseInput() override {
    if (stream_) {
      // Callbacks come off first, so disconnecting cannot call back into an object that is going
      // away. The timer is freed and marked unarmed before hand_on, which would otherwise restart
      // a freed timer; that last hand_on sends the remainder while the channel is still open.
      Pulse::Lock lock(pulse_.loop());
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      if (timer_) api()->time_free(timer_);
      timer_ = nullptr;
      timer_armed_ = false;
      hand_on();
    }
    // pulse_ stops its loop next; data_ goes last, which closes the data channel.
  }

  Pulse& pulse() { return pulse_; }

  // Sends an incomplete batch at once. It takes the loop lock, so it must not be called from a
  // callback.
  void flush() override {
    Pulse::Lock lock(pulse_.loop());
    hand_on();
  }

  // Connects the record stream to `source` and waits until it runs.
  Status start(const Source& source, pa_sample_format_t pa_format, SampleFormat format) {
    // `source` needs a name, a valid spec and at least one channel: the name is dereferenced, the
    // rate is a divisor here, and the batch size becomes one in on_input_data.
    format_ = format;
    batch_ = rec_chunk_frames * source.spec.channels;
    held_.reserve(batch_ + batch_ / 4);
    // A stalled input still hands on what it holds, once its batch has clearly stopped growing.
    late_ = rec_chunk_frames * PA_USEC_PER_SEC / source.spec.rate + 20000;
    Pulse::Lock lock(pulse_.loop());
    pa_sample_spec spec = source.spec;
    spec.format = pa_format;
    const pa_channel_map* map = pa_channel_map_compatible(&source.map, &spec) ? &source.map : nullptr;
    stream_ = pa_stream_new(pulse_.context(), "Recording", &spec, map);
    if (!stream_) return pulse_.error_status();
    pa_stream_set_state_callback(stream_, &PulseInput::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInput::on_input_data, this);
    pa_stream_set_overflow_callback(stream_, &PulseInput::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseInput::on_moved, this);
    timer_ = api()->time_new(api(), nullptr, &PulseInput::on_timer, this);
    if (!timer_) return fail(std::string(standard_text(StreamErrorKind::resource_limit)));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Fragments of 20 ms keep the level meters lively.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    // DONT_MOVE asks the server not to shift the stream to another source, so the recording stays
    // with the device that was picked; ADJUST_LATENCY lets it tune the source's latency to the
    // fragment size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.name->c_str(), &attr, flags) < 0)
      return pulse_.error_status();
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return pulse_.error_status();
      pa_threaded_mainloop_wait(pulse_.loop());
    }
    // Set only now: until here a failure is the return value of start(), afterwards on_state
    // reports it to the slot.
    running_ = true;
    return {};
  }

 private:
  // Samples still held are sent before the fatal text is stored, so whoever sees the error can
  // already find the sound that preceded it. Later fatal errors are dropped without a log line,
  // others are still logged.
  void report(const StreamError& error) {
    if (is_fatal(error.kind)) {
      if (failed_) return;
      failed_ = true;
      hand_on();
    }
    on_input_error(*slot_, error);
  }

  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(pulse_.loop()); }

  // Sends what is held back; the loop lock is held or the loop has no callbacks of ours left.
  void hand_on() {
    // A null time disables the timer; left armed, it would cut the next batch short.
    if (timer_armed_) {
      api()->time_restart(timer_, nullptr);
      timer_armed_ = false;
    }
    if (held_.empty()) return;
    // The total has to be taken before the move empties the vector. It covers partial batches as
    // well, which keeps the chunk boundaries in step after a timer or a flush.
    handed_ += held_.size();
    data_.send(std::move(held_));
    held_ = {};
    // Room for the fragment that passes the boundary.
    held_.reserve(batch_ + batch_ / 4);
  }

  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self_ptr) {
    static_cast<PulseInput*>(self_ptr)->hand_on();
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseInput*>(self_ptr);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (self->running_ && !PA_STREAM_IS_GOOD(st)) {
      int err = pa_context_errno(pa_stream_get_context(s));
      // A stream can end without an error on the context, for example when its source goes away;
      // KILLED turns that into device_not_available, which is fatal.
      if (err == PA_OK) err = PA_ERR_KILLED;
      self->report(pulse_stream_error(err));
    }
    pa_threaded_mainloop_signal(self->pulse_.loop(), 0);
  }

  // Fragments are held back and sent in batches that end where the stream crosses a chunk boundary
  // (counted from its start, as the capture thread cuts "rec-chunk" events): one hand-off per chunk
  // instead of one per fragment, and a chunk is still complete as soon as its last fragment is in.
  static void on_input_data(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseInput*>(self_ptr);
    // Drains the stream, as several fragments may be waiting. Zero bytes mean nothing is left and
    // nothing to drop; a hole has a size but no data and must still be dropped to get past it.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (no data) is skipped.
      if (data) append_converted(self->format_, data, bytes, self->held_);
      pa_stream_drop(s);
    }
    // The right side is what is missing up to the next boundary. With a batch of 1000 and
    // fragments of 300, 1200 samples go out first; 200 of them belong to the next chunk, so 800
    // are missing and the next hand-off comes at 900.
    if (self->held_.size() >= self->batch_ - self->handed_ % self->batch_) {
      self->hand_on();
    } else if (!self->held_.empty() && !self->timer_armed_) {
      // Armed when samples are first held back and not pushed on by later fragments, so the
      // deadline counts from the start of the hold.
      timeval due{};
      gettimeofday(&due, nullptr);
      const pa_usec_t at = static_cast<pa_usec_t>(due.tv_sec) * PA_USEC_PER_SEC +
                           static_cast<pa_usec_t>(due.tv_usec) + self->late_;
      // Adding in microseconds and splitting again carries into the seconds: 5 s and 950000 plus
      // 120000 gives 6 s and 70000.
      due.tv_sec = static_cast<time_t>(at / PA_USEC_PER_SEC);
      due.tv_usec = static_cast<suseconds_t>(at % PA_USEC_PER_SEC);
      self->api()->time_restart(self->timer_, &due);
      self->timer_armed_ = true;
    }
  }

  static void on_overflow(pa_stream*, void* self_ptr) {
    static_cast<PulseInput*>(self_ptr)->report({StreamErrorKind::buffer_underrun_or_overrun, std::nullopt});
  }

  static void on_moved(pa_stream*, void* self_ptr) {
    static_cast<PulseInput*>(self_ptr)->report({StreamErrorKind::audio_route_changed, std::nullopt});
  }

  // The order of these members matters: `pulse_` has to come after `data_` and `slot_`, so that
  // its loop thread has ended before they are destroyed.
  Sender<std::vector<float>> data_;
  std::shared_ptr<InputErrorSlot> slot_;
  SampleFormat format_ = SampleFormat::f32;
  Pulse pulse_;
  pa_stream* stream_ = nullptr;
  // Converted samples not yet sent, how many were sent before them, and the batch they fill.
  std::vector<float> held_;
  std::uint64_t handed_ = 0;
  std::size_t batch_ = 0;
  pa_time_event* timer_ = nullptr;
  bool timer_armed_ = false;
  // Microseconds from the first held fragment to the timer: the length of one chunk plus 20 ms. A
  // chunk of 1600 frames at 16000 Hz would give 100000 + 20000 = 120000.
  pa_usec_t late_ = 0;
  bool running_ = false;
  bool failed_ = false;
};

const Source* find_source(const std::vector<Source>& sources, std::string_view name) {
  for (const auto& s : sources)
    if (s.name && *s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::vector<InputDevice> list_input_devices() {
  // A failure to connect or to list looks the same to the caller as having no devices: an empty
  // result.
  Pulse pulse;
  std::vector<Source> sources;
  std::string default_source;
  if (!pulse.connect() || !pulse.list(sources, default_source)) return {};
  std::vector<InputDevice> entries;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    if (auto e = input_device_entry(host_device(s))) entries.push_back(std::move(*e));
  }
  return unique_input_devices(std::move(entries));
}

Result<OpenedDevice> open_input_device(std::string_view device, Sender<std::vector<float>> data,
                                       std::shared_ptr<InputErrorSlot> slot) {
  // The input owns the sender from here on, so each early return destroys it together with the
  // connection.
  auto input = std::make_unique<PulseInput>(std::move(data), std::move(slot));
  if (Status st = input->pulse().connect(); !st) return std::move(st).take_error();
  std::vector<Source> sources;
  std::string default_source;
  if (Status st = input->pulse().list(sources, default_source); !st) return std::move(st).take_error();

  const Source* source = nullptr;
  // Empty text takes the server's default, a text with the host prefix is an id, and anything else
  // is compared with the descriptions, where the first match wins. The id form is tried first, so
  // a description that starts like one is taken for an id.
  if (device.empty()) {
    source = find_source(sources, default_source);
    if (!source || source->monitor) return fail("No default input device");
  } else if (auto endpoint = read_device_id(device)) {
    source = find_source(sources, *endpoint);
    if (!source || source->monitor) return fail("Input device not connected: " + std::string(device));
  } else {
    for (const auto& s : sources)
      if (!s.monitor && s.name && s.description == device) {
        source = &s;
        break;
      }
    if (!source) return fail("Input device not connected: " + std::string(device));
  }

  if (source->spec.channels == 0 || !pa_sample_spec_valid(&source->spec))
    return fail(std::string(standard_text(StreamErrorKind::configuration_not_supported)));
  const auto [pa_format, format] = capture_format(source->spec.format);
  if (Status st = input->start(*source, pa_format, format); !st) return std::move(st).take_error();
  OpenedDevice opened;
  // Channels and rate are the source's own, which start() kept for the stream. `format` tells what
  // the server delivers; the samples in the channel are floats in every case.
  opened.channels = source->spec.channels;
  opened.sample_rate = source->spec.rate;
  opened.format = format;
  opened.stream = std::move(input);
  return opened;
}

}  // namespace lexaro::audio
