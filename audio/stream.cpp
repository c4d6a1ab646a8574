#include "audio/stream.h"

#include <vlc/vlc.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>

#include "audio/vlc.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace lexaro::audio {

namespace detail {

// The watchdog's run flag, with a wake-up so that stop does not wait out a poll interval.
struct StreamWatch {
  std::atomic<bool> watchdog_active{false};
  std::mutex m;
  std::condition_variable cv;

  // Sleeps up to `d`; false once the watch has ended.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [this] { return !watchdog_active.load(); });
  }

  void end() {
    {
      std::lock_guard lock(m);
      watchdog_active.exchange(false);
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

// How often one watchdog run follows a playlist into its first entry: a playlist that names
// itself is then restarted like any stream that ended.
constexpr int max_playlist_hops = 4;

void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// 3500 ms -> "3.5", 1000 ms -> "1", 250 ms -> "0.25".
std::string seconds_text(std::chrono::milliseconds d) {
  const long long ms = d.count();
  std::string s = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

void ignore_pause(void*, int64_t) {}
void ignore_flush(void*, int64_t) {}
void ignore_drain(void*) {}
void ignore_cleanup(void*) {}

void call_handler(const StreamProblemHandler& on_problem, StreamProblem p) {
  if (!on_problem) return;
  try {
    on_problem(p);
  } catch (...) {
    // A failing handler must not end the watchdog; the problem was printed by the caller.
  }
}

enum class Entry { none, played, refused };

// A playlist (.m3u, .pls) ends at once and leaves its entries as the media's sub-items: play the
// first one when it is a network stream. A local path from the peer is never opened.
Entry play_first_entry(libvlc_media_player_t* player, const std::string& url) {
  libvlc_media_t* media = libvlc_media_player_get_media(player);
  if (!media) return Entry::none;
  libvlc_media_list_t* items = libvlc_media_subitems(media);
  libvlc_media_release(media);
  if (!items) return Entry::none;
  libvlc_media_t* entry = nullptr;
  libvlc_media_list_lock(items);
  if (libvlc_media_list_count(items) > 0) entry = libvlc_media_list_item_at_index(items, 0);
  libvlc_media_list_unlock(items);
  libvlc_media_list_release(items);
  if (!entry) return Entry::none;
  char* mrl = libvlc_media_get_mrl(entry);
  const bool network = mrl != nullptr && is_stream_url(mrl);
  libvlc_free(mrl);
  if (network) {
    print_line("vlc: stream is a playlist, playing its first entry: " + url);
    libvlc_media_player_stop(player);
    libvlc_media_player_set_media(player, entry);
    libvlc_media_player_play(player);
  } else {
    print_line("vlc: the playlist's first entry is not a network stream: " + url);
  }
  libvlc_media_release(entry);
  return network ? Entry::played : Entry::refused;
}

void choose_track(libvlc_media_player_t* player, bool& track_chosen) {
  libvlc_track_description_t* list = libvlc_audio_get_track_description(player);
  if (!list) return;  // tried again at the next poll
  std::vector<std::pair<int, std::optional<std::string>>> tracks;
  for (const libvlc_track_description_t* t = list; t != nullptr; t = t->p_next)
    tracks.emplace_back(t->i_id, t->psz_name ? std::optional<std::string>(t->psz_name) : std::nullopt);
  if (const std::optional<int> id = choose_audio_track(tracks)) libvlc_audio_set_track(player, *id);
  libvlc_track_description_list_release(list);
  track_chosen = true;
}

// What the watchdog thread owns; the player is borrowed and outlives the thread.
struct WatchdogCopies {
  std::string url;
  std::shared_ptr<detail::StreamWatch> watch;
  std::shared_ptr<std::atomic<bool>> got_audio;
  std::shared_ptr<std::atomic<bool>> running;
  StreamProblemHandler on_problem;
  libvlc_media_player_t* player;
  StreamTimings timings;
};

void stream_watchdog(const WatchdogCopies& c) noexcept {
  const auto started_at = std::chrono::steady_clock::now();
  bool no_audio_reported = false;
  bool error_reported = false;
  bool track_chosen = false;
  int playlist_hops = 0;
  while (c.watch->sleep(c.timings.poll)) {
    if (!c.got_audio->load() && !no_audio_reported &&
        std::chrono::steady_clock::now() - started_at > c.timings.no_audio_after) {
      no_audio_reported = true;
      print_line("vlc: stream timeout — no audio received within " + seconds_text(c.timings.no_audio_after) +
                 "s: " + c.url);
      call_handler(c.on_problem, StreamProblem::NoAudio);
    }
    const int raw = libvlc_media_player_get_state(c.player);
    const auto state = static_cast<VlcState>(raw);
    if (state == VlcState::Playing && !track_chosen) choose_track(c.player, track_chosen);
    if (state != VlcState::Ended && state != VlcState::Error) continue;
    if (state == VlcState::Ended && playlist_hops < max_playlist_hops) {
      const Entry entry = play_first_entry(c.player, c.url);
      if (entry != Entry::none) ++playlist_hops;
      if (entry == Entry::played) {
        track_chosen = false;
        continue;
      }
    }
    print_line("vlc: stream interrupted (" + vlc_state_name(raw) + "), retrying: " + c.url);
    if (state == VlcState::Error && !error_reported) {
      error_reported = true;
      call_handler(c.on_problem, StreamProblem::PlaybackError);
    }
    libvlc_media_player_stop(c.player);
    libvlc_media_player_play(c.player);
    track_chosen = false;
  }
  // Late audio blocks are no longer forwarded.
  c.running->exchange(false);
}

}  // namespace

bool is_stream_url(std::string_view url) {
  static constexpr std::string_view schemes[] = {"http://", "https://", "rtsp://", "rtmp://",
                                                 "rtp://",  "udp://",   "mms://",  "srt://"};
  const std::string head = ascii_lowercase(url.substr(0, 8));
  for (const std::string_view scheme : schemes)
    if (head.starts_with(scheme)) return true;
  return false;
}

std::string_view stream_problem_name(StreamProblem p) {
  return p == StreamProblem::NoAudio ? "NoAudio" : "PlaybackError";
}

std::string_view stream_problem_kind(StreamProblem p) {
  return p == StreamProblem::NoAudio ? "noAudio" : "playbackError";
}

std::string vlc_state_name(int state) {
  static constexpr const char* state_names[] = {"NothingSpecial", "Opening", "Buffering", "Playing",
                                                "Paused",         "Stopped", "Ended",     "Error"};
  if (state >= 0 && state <= 7) return state_names[state];
  return "Unknown(" + std::to_string(state) + ")";
}

int on_vlc_audio_format(void** opaque, char* format, unsigned* rate, unsigned* channels) {
  if (!opaque || !*opaque || !format || !rate || !channels) return -1;
  const auto* ctx = static_cast<const StreamAudioContext*>(*opaque);
  // LibVLC converts whatever the stream holds into exactly this.
  format[0] = 'S';
  format[1] = '1';
  format[2] = '6';
  format[3] = 'N';
  format[4] = '\0';
  *rate = ctx->sample_rate;
  *channels = ctx->channels;
  return 0;
}

void on_vlc_audio(void* opaque, const void* samples, unsigned count, int64_t) {
  auto* ctx = static_cast<StreamAudioContext*>(opaque);
  if (!ctx || !samples || count == 0 || !ctx->running || !ctx->running->load()) return;
  ctx->got_audio->store(true);
  const std::size_t n = static_cast<std::size_t>(count) * ctx->channels;
  const auto* in = static_cast<const int16_t*>(samples);
  try {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    if (ctx->sink) ctx->sink(std::move(out), ctx->channels, ctx->sample_rate);
  } catch (...) {
    // Nothing may unwind into LibVLC: a block that cannot be handed over is dropped.
  }
}

std::optional<int> choose_audio_track(const std::vector<std::pair<int, std::optional<std::string>>>& tracks) {
  static constexpr std::string_view wanted_names[] = {"stereo", "2.0", "mp2", "german", "deutsch"};
  for (const auto& [id, name] : tracks) {
    if (id <= 0 || !name) continue;
    // The wanted words are ASCII and no other letter lower-cases into ASCII ones, so ASCII
    // folding finds them exactly where full lower-casing would.
    const std::string lower = ascii_lowercase(lossy_utf8(*name));
    for (const std::string_view w : wanted_names)
      if (lower.find(w) != std::string::npos) return id;
  }
  return std::nullopt;
}

StreamReceiver::StreamReceiver(std::string url, StreamSink sink, StreamProblemHandler on_problem,
                               StreamTimings timings)
    : url_(std::move(url)),
      on_problem_(std::move(on_problem)),
      timings_(timings),
      audio_(std::make_unique<StreamAudioContext>()) {
  audio_->sink = std::move(sink);
}

StreamReceiver::~StreamReceiver() { stop(); }

Status StreamReceiver::start(uint32_t sample_rate, uint32_t channels) {
  stop();
  if (url_.empty()) return fail("cannot start stream receiver: URL is empty");
  sample_rate_ = sample_rate != 0 ? sample_rate : 48000;
  channels_ = channels != 0 ? channels : 2;

  Result<libvlc_instance_t*> made = vlc_instance({"--network-caching=2000", "--live-caching=2000"});
  if (!made) return std::move(made).take_error();
  libvlc_instance_t* vlc = *made;

  auto watch = std::make_shared<detail::StreamWatch>();
  running_->exchange(true);
  watch->watchdog_active.exchange(true);
  // The opaque pointer of LibVLC's audio callbacks: it stays at this address while the receiver lives.
  StreamAudioContext* const audio_context = audio_.get();
  audio_context->sample_rate = sample_rate_;
  audio_context->channels = channels_;
  audio_context->running = running_;
  audio_context->got_audio->store(false);

  const auto abandon = [&](std::string text) {
    watch->watchdog_active.exchange(false);
    running_->exchange(false);
    libvlc_release(vlc);
    return fail(std::move(text));
  };
  if (const auto at = url_.find('\0'); at != std::string::npos)
    return abandon("nul byte found in provided data at position: " + std::to_string(at));
  libvlc_media_t* media = url_.find("://") != std::string::npos ? libvlc_media_new_location(vlc, url_.c_str())
                                                                : libvlc_media_new_path(vlc, url_.c_str());
  if (!media) return abandon("failed to open stream media: " + url_);
  libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
  libvlc_media_release(media);
  if (!player) return abandon("failed to create media player for stream");

  libvlc_audio_set_format_callbacks(player, on_vlc_audio_format, ignore_cleanup);
  libvlc_audio_set_callbacks(player, on_vlc_audio, ignore_pause, ignore_pause, ignore_flush, ignore_drain,
                             audio_context);
  if (libvlc_media_player_play(player) != 0) {
    libvlc_media_player_release(player);
    return abandon("failed to start playback of stream: " + url_);
  }
  instance_ = vlc;
  player_ = player;
  watch_ = watch;
  try {
    watchdog_ = std::thread(stream_watchdog, WatchdogCopies{url_, watch, audio_context->got_audio, running_,
                                                            on_problem_, player, timings_});
  } catch (const std::system_error& e) {
    stop();
    return fail("cannot start the stream watchdog: " + os_error_text(e.code()));
  }
  return {};
}

void StreamReceiver::stop() {
  if (watch_) watch_->end();
  running_->exchange(false);
  // The watchdog uses the player, and LibVLC's callbacks the audio context: the thread ends
  // first, then the player goes, and only then may the context be freed.
  if (watchdog_.joinable()) watchdog_.join();
  watch_.reset();
  if (player_) {
    libvlc_media_player_stop(player_);
    libvlc_media_player_release(player_);
    player_ = nullptr;
  }
  if (instance_) {
    libvlc_release(instance_);
    instance_ = nullptr;
  }
}

StreamSink stream_sink_send(Sender<std::vector<float>> tx) {
  return [tx = std::move(tx)](std::vector<float> samples, uint32_t, uint32_t) mutable {
    // The capture thread asked for the format itself; once it has gone the samples have no reader.
    (void)tx.send(std::move(samples));
  };
}

StreamProblemHandler report_stream_problem(std::string url, std::optional<EventEmitter> emitter) {
  return [url = std::move(url), emitter = std::move(emitter)](StreamProblem p) {
    print_line("[audio] stream " + url + ": " + std::string(stream_problem_name(p)));
    if (!emitter) return;
    json::Value payload = json::Value::object();
    payload["kind"] = std::string(stream_problem_kind(p));
    payload["url"] = lossy_utf8(url);
    (*emitter)("stream-error", std::move(payload));
  };
}

}  // namespace lexaro::audio
