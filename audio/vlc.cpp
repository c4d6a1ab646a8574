#include "audio/vlc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vlc/vlc.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "audio/dct.h"
#include "common/fs.h"
#include "common/text.h"
#include "core/config.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lexaro::audio {

namespace {

constexpr auto kPollInterval = 50ms;
constexpr int kStallSeconds = 60;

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
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string head(65536, '\0');
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got < 0) return false;
  head.resize(static_cast<std::size_t>(got));
  const auto data = find_wav_data(head, static_cast<uint64_t>(st.st_size));
  return data && data->length >= 2;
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

bool fsync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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
  std::vector<const char*> argv = {"--no-video", "--no-spu", "--quiet", "--no-xlib"};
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
  static constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi", "mov",  "wmv",  "flv",  "m4v", "mpg",
                                                "vob", "3gp", "ogv", "webm", "m2ts", "mpeg", "ts"};
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string_view v : kVideo)
    if (ext == v) return true;
  return false;
}

Status vlc_transcode_to_wav(const fs::path& input, const fs::path& output, uint32_t sample_rate,
                            uint32_t channels, const CancelFlag& cancel) {
  const std::string out_text = path_text(output);
  // Inside the quoted sout value LibVLC treats " and \ as syntax; such a path would write elsewhere.
  if (output.native().find_first_of("\"\\") != std::string::npos)
    return fail(
        "transcode output path holds a quote or backslash, which LibVLC's option syntax cannot carry: " +
        out_text);

  Result<libvlc_instance_t*> made = vlc_instance({});
  if (!made) return std::move(made).take_error();
  InstanceGuard instance{*made};

  const std::string& in = input.native();
  if (const auto at = in.find('\0'); at != std::string::npos) return fail(nul_error(at));
  libvlc_media_t* media = libvlc_media_new_path(instance.vlc, in.c_str());
  if (!media) return fail("failed to open media for path: " + path_text(input));

  const std::string option = ":sout=#transcode{acodec=s16l,channels=" + std::to_string(channels) +
                             ",samplerate=" + std::to_string(sample_rate) +
                             "}:std{access=file,mux=wav,dst=\"" + output.native() + "\"}";
  if (const auto at = option.find('\0'); at != std::string::npos) {
    libvlc_media_release(media);
    return fail(nul_error(at));
  }
  libvlc_media_add_option(media, option.c_str());

  libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
  libvlc_media_release(media);
  if (!player) return fail("failed to create media player for transcoding");
  if (libvlc_media_player_play(player) != 0) {
    libvlc_media_player_release(player);
    return fail("failed to start transcode for: " + path_text(input));
  }

  auto last_growth = std::chrono::steady_clock::now();
  uint64_t largest = 0;
  bool playback_seen = false;
  for (;;) {
    if (std::chrono::steady_clock::now() - last_growth >= std::chrono::seconds(kStallSeconds)) {
      stop_and_release(player);
      remove_quietly(output);
      return fail("LibVLC transcode stalled (no output for " + std::to_string(kStallSeconds) +
                  " s) on: " + path_text(input));
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      stop_and_release(player);
      remove_quietly(output);
      return fail("transcription cancelled");
    }
    const auto state = static_cast<VlcState>(libvlc_media_player_get_state(player));
    if (state == VlcState::Buffering || state == VlcState::Playing) playback_seen = true;
    if (state == VlcState::Ended || (state == VlcState::Stopped && playback_seen)) {
      stop_and_release(player);
      std::this_thread::sleep_for(kPollInterval);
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
    std::this_thread::sleep_for(kPollInterval);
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
  std::string tmpl = (dir / ("." + std::string(id) + ".wav.XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create " + target_text + ": " + os_error_text(errno));
  ::close(fd);
  const fs::path tmp = tmpl;
  if (auto r = vlc_transcode_to_wav(input, tmp, 44100, 2); !r) {
    remove_quietly(tmp);
    return std::move(r).take_error();
  }
  if (!fsync_file(tmp) || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    remove_quietly(tmp);
    return fail("rename to " + target_text + ": " + os_error_text(err));
  }
  return target_text;
}

Result<std::vector<float>> vlc_decode_to_16k_mono(const fs::path& input, const CancelFlag& cancel) {
  // A private folder: nobody else can plant or swap the file that is read back.
  std::string tmpl = (fs::temp_directory_path() / "lexaro_vlc_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("create temporary folder: " + os_error_text(errno));
  const fs::path dir = tmpl;
  struct DirGuard {
    fs::path dir;
    ~DirGuard() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } guard{dir};

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ms =
      now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const fs::path wav =
      dir / ("lexaro_vlc_decode_" + std::to_string(::getpid()) + "_" + std::to_string(ms) + ".wav");

  if (auto r = vlc_transcode_to_wav(input, wav, 16000, 1, cancel); !r) return std::move(r).take_error();

  Result<std::string> bytes = read_file(wav);
  if (!bytes) return fail("read WAV error: " + bytes.error());
  const std::string& b = *bytes;
  if (b.size() < 44) return fail("WAV file too short for header: " + std::to_string(b.size()) + " bytes");
  if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return fail("not a valid RIFF/WAVE file");
  const auto data = find_wav_data(b, b.size());
  if (!data) return fail("no data chunk found in WAV file");

  std::vector<float> samples(data->length / 2);
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + data->start;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
  return samples;
}

}  // namespace lexaro::audio
