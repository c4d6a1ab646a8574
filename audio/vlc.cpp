#include "audio/vlc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vlc/vlc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "audio/decode.h"
#include "audio/dictation.h"
#include "audio/media_formats.h"
#include "audio/resample.h"
#include "common/durable.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lexaro::audio {

namespace {

constexpr auto poll_interval = 50ms;
constexpr int stall_seconds = 60;

std::string nul_error(std::size_t at) {
  return "nul byte found in provided data at position: " + std::to_string(at);
}

std::optional<uint64_t> size_on_disk(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

uint32_t le32(const std::string& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

struct DataChunk {
  std::size_t start;
  std::size_t length;  // cut at the end of the bytes
};

// RIFF/WAVE with a "data" chunk; chunks follow each other without alignment, as LibVLC's muxer
// writes them.
std::optional<DataChunk> find_wav_data(const std::string& b, uint64_t total_size) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  uint64_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint64_t size = le32(b, pos + 4);
    const uint64_t start = pos + 8;
    if (b.compare(pos, 4, "data") == 0) {
      const uint64_t end = std::min<uint64_t>(start + size, total_size);
      return DataChunk{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
    }
    pos = start + size;
  }
  return std::nullopt;
}

// Whether the file is a RIFF/WAVE whose data chunk holds at least one 16-bit sample; only its
// start is read, so a long copy costs one small read.
bool wav_has_samples(const fs::path& p) {
  Result<UniqueFd> fd = open_regular_file(p);
  if (!fd) return false;
  struct stat st;
  std::string head(65536, '\0');
  ssize_t got = -1;
  if (::fstat(fd->get(), &st) == 0) {
    do {
      got = ::pread(fd->get(), head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
  }
  if (got < 0) return false;
  head.resize(static_cast<std::size_t>(got));
  const auto data = find_wav_data(head, static_cast<uint64_t>(st.st_size));
  return data && data->length >= 2;
}

// The input opened for LibVLC: a path with a NUL byte or that is no regular file is refused.
Result<UniqueFd> open_source(const fs::path& input) {
  const std::string& in = input.native();
  if (const auto at = in.find('\0'); at != std::string::npos) return fail(nul_error(at));
  Result<UniqueFd> fd = open_regular_file(input);
  if (!fd) return fail("open " + path_text(input) + ": " + fd.error());
  return fd;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct InstanceGuard {
  libvlc_instance_t* vlc;
  ~InstanceGuard() { libvlc_release(vlc); }
};

void stop_and_release(libvlc_media_player_t* player) {
  libvlc_media_player_stop(player);
  libvlc_media_player_release(player);
}

// The stream output takes every track by default, so two audio tracks would reach it interleaved.
// Only the first audio track is taken, as on the built-in road, whichever one the file marks as
// its default.
void add_one_audio_track_options(libvlc_media_t* media) {
  libvlc_media_add_option(media, ":no-sout-all");
  libvlc_media_add_option(media, ":audio-track=0");
}

// A player of `media` (released here), playing; the texts say which step failed.
Result<libvlc_media_player_t*> play_media(libvlc_media_t* media, std::string create_error,
                                          std::string start_error) {
  libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
  libvlc_media_release(media);
  if (!player) return fail(std::move(create_error));
  if (libvlc_media_player_play(player) != 0) {
    libvlc_media_player_release(player);
    return fail(std::move(start_error));
  }
  return player;
}

}  // namespace

std::optional<fs::path> vlc_plugin_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path() / "plugins";
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

Result<libvlc_instance_t*> vlc_instance(const std::vector<std::string>& extra_args) {
  // Samples leave only through the stream output, so no sound device is opened: the real output
  // modules would connect to the sound server for every player, and one leaks at release.
  std::vector<const char*> argv = {"--no-video", "--no-spu", "--quiet", "--no-xlib", "--aout=adummy"};
  for (const std::string& a : extra_args)
    if (a.find('\0') == std::string::npos) argv.push_back(a.c_str());
  libvlc_instance_t* vlc = libvlc_new(static_cast<int>(argv.size()), argv.data());
  if (vlc) return vlc;

  const char* msg = libvlc_errmsg();
  std::string plugin = "None";
  if (const auto dir = vlc_plugin_dir()) {
    std::string quoted;
    for (const char c : path_text(*dir)) {
      if (c == '\\') quoted += '\\';
      quoted += c;
    }
    plugin = "Some(\"" + quoted + "\")";
  }
  return fail("failed to create LibVLC instance: " +
              (msg ? lossy_utf8(msg) : std::string("no specific error reported by LibVLC")) +
              " (plugin path: " + plugin + ")");
}

bool is_video_path(const fs::path& path) {
  const std::string ext = lower_extension(path.filename().native());
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  for (const MediaFormat& f : media_formats)
    if (f.kind == MediaKind::video && ext == f.extension) return true;
  return false;
}

Status vlc_transcode_to_wav(const fs::path& input, const fs::path& output, uint32_t sample_rate,
                            uint32_t channels, const Cancel& cancel) {
  const std::string out_text = path_text(output);
  // Inside the quoted sout value LibVLC treats " and \ as syntax; such a path would write elsewhere.
  if (output.native().find_first_of("\"\\") != std::string::npos)
    return fail(
        "transcode output path holds a quote or backslash, which LibVLC's option syntax cannot carry: " +
        out_text);

  Result<libvlc_instance_t*> made = vlc_instance({});
  if (!made) return std::move(made).take_error();
  InstanceGuard instance{*made};

  Result<UniqueFd> source = open_source(input);
  if (!source) return std::move(source).take_error();
  libvlc_media_t* media = libvlc_media_new_fd(instance.vlc, source->get());
  if (!media) return fail("failed to open media for path: " + path_text(input));

  const std::string option = ":sout=#transcode{acodec=s16l,channels=" + std::to_string(channels) +
                             ",samplerate=" + std::to_string(sample_rate) +
                             "}:std{access=file,mux=wav,dst=\"" + output.native() + "\"}";
  if (const auto at = option.find('\0'); at != std::string::npos) {
    libvlc_media_release(media);
    return fail(nul_error(at));
  }
  libvlc_media_add_option(media, option.c_str());
  add_one_audio_track_options(media);

  Result<libvlc_media_player_t*> started = play_media(media, "failed to create media player for transcoding",
                                                      "failed to start transcode for: " + path_text(input));
  if (!started) return std::move(started).take_error();
  libvlc_media_player_t* player = *started;

  auto last_growth = std::chrono::steady_clock::now();
  uint64_t largest = 0;
  bool playback_seen = false;
  for (;;) {
    if (std::chrono::steady_clock::now() - last_growth >= std::chrono::seconds(stall_seconds)) {
      stop_and_release(player);
      remove_quietly(output);
      return fail("LibVLC transcode stalled (no output for " + std::to_string(stall_seconds) +
                  " s) on: " + path_text(input));
    }
    if (is_triggered(cancel)) {
      stop_and_release(player);
      remove_quietly(output);
      return fail("transcription cancelled");
    }
    const auto state = static_cast<VlcState>(libvlc_media_player_get_state(player));
    if (state == VlcState::Buffering || state == VlcState::Playing) playback_seen = true;
    if (state == VlcState::Ended || (state == VlcState::Stopped && playback_seen)) {
      stop_and_release(player);
      std::this_thread::sleep_for(poll_interval);
      if (!size_on_disk(output)) return fail("transcoded WAV file not found: " + out_text);
      // An input without a usable audio track still "ends", leaving an empty or header-only file.
      if (!wav_has_samples(output)) {
        remove_quietly(output);
        return fail("transcoded WAV file holds no audio: " + out_text);
      }
      return {};
    }
    if (state == VlcState::Error) {
      stop_and_release(player);
      return fail("LibVLC transcode encountered an error on: " + path_text(input));
    }
    if (const auto size = size_on_disk(output); size && *size > largest) {
      largest = *size;
      last_growth = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

Result<std::string> vlc_playback_cache(const fs::path& input, std::string_view id) {
  if (!is_safe_file_id(id)) return fail("invalid file id: " + lossy_utf8(id));
  const fs::path dir = playback_cache_dir();
  if (auto r = core::create_dir_all(dir); !r) return fail("create cache dir: " + r.error());
  const fs::path target = dir / (std::string(id) + ".wav");
  const std::string target_text = path_text(target);

  if (const auto size = size_on_disk(target); size && *size > 1024 && wav_has_samples(target))
    return target_text;

  // LibVLC writes under a temporary name; only a checked, complete copy takes the real name.
  sweep_stale_temps_once(dir, TempForm::hidden, [](std::string_view t) { return t.ends_with(".wav"); });
  const ReplaceStatus made = make_temp(target, TempForm::hidden);
  if (!made) return fail("create " + target_text + ": " + made.cause);
  if (auto r = vlc_transcode_to_wav(input, made.temp, 44100, 2); !r) {
    remove_quietly(made.temp);
    return std::move(r).take_error();
  }
  if (ReplaceStatus saved = commit_temp(made.temp, target); !saved)
    return fail("rename to " + target_text + ": " + saved.cause);
  return target_text;
}

namespace {

// The file as LibVLC's input, read at offsets of our own. Its own file input would put a 12 MiB
// read cache in front and turn every read of a few hundred bytes into four system calls; this
// input, which LibVLC takes as slow to seek, gets its small prefetch buffer instead.
struct FileReader {
  int fd;
  std::uint64_t pos = 0;  // of the next byte LibVLC reads
};

int reader_open(void* opaque, void** datap, uint64_t* sizep) {
  const int fd = *static_cast<const int*>(opaque);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  auto* r = new (std::nothrow) FileReader{fd};
  if (!r) return -1;
  *datap = r;
  *sizep = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

ssize_t reader_read(void* data, unsigned char* out, size_t len) {
  auto* r = static_cast<FileReader*>(data);
  for (;;) {
    const ssize_t got = ::pread(r->fd, out, len, static_cast<off_t>(r->pos));
    if (got >= 0) {
      r->pos += static_cast<std::uint64_t>(got);
      return got;
    }
    if (errno != EINTR) return -1;
  }
}

int reader_seek(void* data, uint64_t offset) {
  static_cast<FileReader*>(data)->pos = offset;
  return 0;
}

void reader_close(void* data) { delete static_cast<FileReader*>(data); }

// What LibVLC's stream output hands over in memory, resampled to 16 kHz as it arrives. The
// callbacks run on LibVLC's threads; the poll loop only reads the atomics.
struct SampleCapture {
  unsigned bits = 32;           // of the floats asked for
  std::vector<double> block;    // LibVLC copies each block of samples here
  std::vector<float> narrowed;  // a block of 64-bit floats as 32-bit ones
  std::vector<float> mono;
  std::optional<MonoTo16k> resampler;  // none at 16 kHz
  std::vector<float> same_rate;        // the output at 16 kHz
  std::uint32_t rate = 0;              // of the first block
  bool reserved = false;
  std::atomic<std::uint64_t> expected_ms{0};  // the media's length, once the player knows it
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> failed{false};
  std::string error;  // written before `failed` is raised

  void fail_with(std::string text) {
    error = std::move(text);
    failed.store(true, std::memory_order_release);
  }
};

// LibVLC's codec code: the four letters in memory order.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[3])) << 24;
}

// Whether the file's first audio track holds 64-bit floats, from a read of its header; a file
// LibVLC cannot read answers false and fails when it is played.
Result<bool> first_audio_is_double(libvlc_instance_t* vlc, int fd, const Cancel& cancel) {
  // LibVLC reads the header only of a media named by a path, so this one names the open file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  libvlc_media_t* media = libvlc_media_new_path(vlc, self.c_str());
  if (!media) return false;
  struct Release {
    libvlc_media_t* m;
    ~Release() { libvlc_media_release(m); }
  } release{media};
  if (libvlc_media_parse_with_options(media, libvlc_media_parse_local, stall_seconds * 1000) != 0)
    return false;
  while (libvlc_media_get_parsed_status(media) == 0) {
    if (is_triggered(cancel)) {
      libvlc_media_parse_stop(media);
      return fail("transcription cancelled");
    }
    std::this_thread::sleep_for(5ms);
  }
  libvlc_media_track_t** tracks = nullptr;
  const unsigned count = libvlc_media_tracks_get(media, &tracks);
  bool wide = false;
  for (unsigned i = 0; i < count; ++i) {
    if (tracks[i]->i_type != libvlc_track_audio) continue;
    const std::uint32_t codec = tracks[i]->i_codec;
    wide = codec == fourcc("f64l") || codec == fourcc("f64b");
    break;
  }
  libvlc_media_tracks_release(tracks, count);
  return wide;
}

void capture_buffer(void* data, uint8_t** buffer, size_t size) {
  auto* c = static_cast<SampleCapture*>(data);
  const std::size_t values = (size + sizeof(double) - 1) / sizeof(double);
  if (c->block.size() < values) {
    try {
      c->block.resize(values);
    } catch (const std::bad_alloc&) {
      // The stream output copies the block here whatever we answer; there is no way to refuse it.
      std::abort();
    }
  }
  *buffer = reinterpret_cast<uint8_t*>(c->block.data());
}

void capture_samples(void* data, uint8_t* pcm, unsigned channels, unsigned rate, unsigned frames,
                     unsigned bits_per_sample, size_t size, int64_t) {
  auto* c = static_cast<SampleCapture*>(data);
  if (c->failed.load(std::memory_order_relaxed)) return;
  try {
    if (bits_per_sample != c->bits || channels == 0 || rate == 0) {
      c->fail_with("LibVLC handed " + std::to_string(bits_per_sample) + "-bit samples in " +
                   std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz instead of " +
                   std::to_string(c->bits) + "-bit floats");
      return;
    }
    // Later rate changes are taken as if at the first rate, as on the built-in road; 16 kHz
    // passes through unchanged, as there.
    if (c->rate == 0) {
      if (auto r = check_16k_source(rate, 0); !r) return c->fail_with(r.error());
      c->rate = rate;
      if (rate != 16000) {
        auto made = MonoTo16k::create(rate, true);
        if (!made) return c->fail_with(made.error());
        c->resampler.emplace(std::move(made).value());
      }
    }
    if (!c->reserved) {
      if (const std::uint64_t ms = c->expected_ms.load(std::memory_order_relaxed)) {
        // The media's length decides before the output grows towards the cap.
        if (auto r = check_16k_source(c->rate, (ms * c->rate + 999) / 1000); !r)
          return c->fail_with(r.error());
        const auto room = static_cast<std::size_t>(std::min(
            static_cast<double>(ms) * 16.0 * 1.1, static_cast<double>(MonoTo16k::max_output_samples)));
        if (c->resampler)
          c->resampler->reserve(room);
        else
          c->same_rate.reserve(room);
        c->reserved = true;
      }
    }
    const std::size_t n = std::min<std::size_t>(frames, size / (c->bits / 8 * channels));
    // The block is ours (capture_buffer handed it out), so it may be changed in place.
    auto* in = reinterpret_cast<float*>(pcm);
    if (c->bits == 64) {
      const auto* wide = reinterpret_cast<const double*>(pcm);
      c->narrowed.resize(n * channels);
      for (std::size_t i = 0; i < n * channels; ++i) c->narrowed[i] = static_cast<float>(wide[i]);
      in = c->narrowed.data();
    }
    std::span<float> mono(in, n);
    if (channels > 1) {
      mix_into(std::span<const float>(in, n * channels), channels, c->mono);
      mono = c->mono;
    }
    zero_non_finite(mono);
    if (!c->resampler) {
      prefault(c->same_rate, c->same_rate.size(), c->same_rate.size() + mono.size());
      c->same_rate.insert(c->same_rate.end(), mono.begin(), mono.end());
    } else if (auto r = c->resampler->push(mono); !r) {
      return c->fail_with(r.error());
    }
    c->frames.fetch_add(n, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    c->fail_with("out of memory");
  }
}

}  // namespace

Result<std::vector<float>> vlc_decode_to_16k_mono(const fs::path& input, const Cancel& cancel) {
  if (is_triggered(cancel)) return fail("transcription cancelled");
  Result<UniqueFd> source = open_source(input);
  if (!source) return std::move(source).take_error();
  return vlc_decode_to_16k_mono(source->get(), input, cancel);
}

Result<std::vector<float>> vlc_decode_to_16k_mono(int fd, const fs::path& input, const Cancel& cancel) {
  if (is_triggered(cancel)) return fail("transcription cancelled");
  // FFmpeg's decoders first. LibVLC's transcoder puts a resampler in the chain even at the
  // source rate: soxr passes the samples through cheaply, where its default costs more than the
  // decoding and its lowest-quality one aliases.
  // The input's prefetch buffer: 64 KiB reads into 1 MiB.
  Result<libvlc_instance_t*> made =
      vlc_instance({"--codec=avcodec,any", "--audio-resampler=soxr", "--prefetch-buffer-size=1024",
                    "--prefetch-read-size=65536"});
  if (!made) return std::move(made).take_error();
  InstanceGuard instance{*made};

  // Read from the start with offsets of its own, whatever the descriptor's offset is.
  libvlc_media_t* media =
      libvlc_media_new_callbacks(instance.vlc, reader_open, reader_read, reader_seek, reader_close, &fd);
  if (!media) return fail("failed to open media for path: " + path_text(input));

  SampleCapture capture;
  // Asked for 32-bit floats, LibVLC's raw decoder writes past its buffer on a 64-bit float
  // source; such a source is taken as 64-bit floats. Other sources stay at 32 bits, where LibVLC
  // hands the samples over unchanged.
  if (const auto wide = first_audio_is_double(instance.vlc, fd, cancel); !wide) {
    libvlc_media_release(media);
    return fail(wide.error());
  } else if (*wide) {
    capture.bits = 64;
  }
  capture.block.reserve(1 << 17);
  const auto address = [](auto* p) { return std::to_string(reinterpret_cast<std::intptr_t>(p)); };
  // Without time-sync the stream output runs as fast as the decoder, not at playback speed.
  const std::string option = ":sout=#transcode{acodec=" + std::string(capture.bits == 64 ? "f64l" : "f32l") +
                             "}:smem{audio-prerender-callback=" + address(&capture_buffer) +
                             ",audio-postrender-callback=" + address(&capture_samples) +
                             ",audio-data=" + address(&capture) + ",no-time-sync}";
  libvlc_media_add_option(media, option.c_str());
  libvlc_media_add_option(media, ":no-sout-video");
  libvlc_media_add_option(media, ":no-sout-spu");
  add_one_audio_track_options(media);

  Result<libvlc_media_player_t*> started = play_media(media, "failed to create media player for decoding",
                                                      "failed to start decoding of: " + path_text(input));
  if (!started) return std::move(started).take_error();
  libvlc_media_player_t* player = *started;

  // Stopping the player joins LibVLC's threads: after it the capture is ours alone.
  auto last_growth = std::chrono::steady_clock::now();
  std::uint64_t seen_frames = 0;
  bool playback_seen = false;
  for (;;) {
    if (std::chrono::steady_clock::now() - last_growth >= std::chrono::seconds(stall_seconds)) {
      stop_and_release(player);
      return fail("LibVLC decode stalled (no samples for " + std::to_string(stall_seconds) +
                  " s) on: " + path_text(input));
    }
    if (is_triggered(cancel)) {
      stop_and_release(player);
      return fail("transcription cancelled");
    }
    if (capture.failed.load(std::memory_order_acquire)) {
      stop_and_release(player);
      return fail(capture.error);
    }
    const auto state = static_cast<VlcState>(libvlc_media_player_get_state(player));
    if (state == VlcState::Buffering || state == VlcState::Playing) playback_seen = true;
    if (state == VlcState::Ended || (state == VlcState::Stopped && playback_seen)) break;
    if (state == VlcState::Error) {
      stop_and_release(player);
      return fail("LibVLC decode encountered an error on: " + path_text(input));
    }
    if (capture.expected_ms.load(std::memory_order_relaxed) == 0)
      if (const libvlc_time_t ms = libvlc_media_player_get_length(player); ms > 0)
        capture.expected_ms.store(static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
    if (const std::uint64_t frames = capture.frames.load(std::memory_order_relaxed); frames > seen_frames) {
      seen_frames = frames;
      last_growth = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(poll_interval);
  }
  stop_and_release(player);
  if (capture.failed.load()) return fail(capture.error);
  if (capture.frames.load() == 0) return fail("LibVLC found no audio samples in: " + path_text(input));
  if (!capture.resampler) return std::move(capture.same_rate);
  return capture.resampler->finish();
}

}  // namespace lexaro::audio
