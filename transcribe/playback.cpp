#include "transcribe/playback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <semaphore>
#include <set>
#include <system_error>

#include "audio/dictation.h"
#include "audio/vlc.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::library";

// Opening a FIFO or a device could block for ever (while the library is locked, on import).
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ids whose copy is being made, so that two requests for one id never write it together.
std::mutex busy_mu;
std::condition_variable busy_cv;
std::set<std::string, std::less<>> busy_ids;

class CopySlot {
 public:
  explicit CopySlot(std::string_view id) : id_(id) {
    {
      std::unique_lock lock(busy_mu);
      busy_cv.wait(lock, [&] { return !busy_ids.contains(id_); });
      busy_ids.insert(id_);
    }
    playback_copy_slots().acquire();
  }
  ~CopySlot() {
    playback_copy_slots().release();
    {
      std::lock_guard lock(busy_mu);
      busy_ids.erase(id_);
    }
    busy_cv.notify_all();
  }
  CopySlot(const CopySlot&) = delete;
  CopySlot& operator=(const CopySlot&) = delete;

 private:
  std::string id_;
};

using Bytes = std::span<const std::uint8_t>;

bool has(Bytes b, std::size_t at, std::string_view id) {
  return at + id.size() <= b.size() && std::memcmp(b.data() + at, id.data(), id.size()) == 0;
}

bool contains(Bytes b, std::string_view needle) {
  return std::search(b.begin(), b.end(), needle.begin(), needle.end()) != b.end();
}

std::uint32_t le32(Bytes b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

enum class Verdict { plays, copy, unknown };

// The WAV's codec from its fmt chunk: PCM (1), float (3), A-law (6) and u-law (7) play.
Verdict wav_verdict(Bytes b) {
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    if (has(b, at, "fmt ")) {
      if (at + 10 > b.size()) return Verdict::unknown;
      unsigned tag = b[at + 8] | b[at + 9] << 8;
      // WAVE_FORMAT_EXTENSIBLE names the codec in the first two bytes of its sub-format GUID.
      if (tag == 0xFFFE) {
        if (size < 40 || at + 34 > b.size()) return Verdict::unknown;
        tag = b[at + 32] | b[at + 33] << 8;
      }
      return tag == 1 || tag == 3 || tag == 6 || tag == 7 ? Verdict::plays : Verdict::copy;
    }
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return Verdict::unknown;
}

// Matroska's audio codec ids (element 0x86 with a one-byte size, then "A_..."): only Opus, Vorbis
// and FLAC play in both players.
Verdict matroska_verdict(Bytes b) {
  bool any = false;
  for (std::size_t at = 0; at + 4 <= b.size(); ++at) {
    if (b[at] != 0x86 || (b[at + 1] & 0x80) == 0 || !has(b, at + 2, "A_")) continue;
    const std::size_t n = b[at + 1] & 0x7F;
    if (at + 2 + n > b.size()) return Verdict::unknown;
    const std::string_view codec(reinterpret_cast<const char*>(b.data() + at + 2), n);
    if (codec != "A_OPUS" && codec != "A_VORBIS" && codec != "A_FLAC") return Verdict::copy;
    any = true;
  }
  return any ? Verdict::plays : Verdict::unknown;
}

Verdict content_verdict(Bytes b) {
  // An ID3v2 tag (size in 7-bit bytes, plus a footer when flagged) before MP3, AAC or FLAC data.
  if (has(b, 0, "ID3") && b.size() >= 10) {
    const std::size_t size = static_cast<std::size_t>(b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 |
                             (b[8] & 0x7F) << 7 | (b[9] & 0x7F);
    const std::size_t skip = 10 + size + ((b[5] & 0x10) ? 10 : 0);
    if (skip >= b.size()) return Verdict::unknown;
    b = b.subspan(skip);
  }
  if (b.size() < 4) return Verdict::unknown;
  if (has(b, 0, "RIFF") && has(b, 8, "WAVE")) return wav_verdict(b);
  if (has(b, 0, "FORM") && (has(b, 8, "AIFF") || has(b, 8, "AIFC"))) return Verdict::copy;
  if (has(b, 0, "fLaC")) return Verdict::plays;
  if (has(b, 0, "OggS"))
    return contains(b, "\x01vorbis") || contains(b, "OpusHead") ||
                   contains(b,
                            "\x7f"
                            "FLAC")
               ? Verdict::plays
               : Verdict::copy;
  if (has(b, 4, "ftyp"))
    return contains(b, "alac") || contains(b, "ac-3") || contains(b, "ec-3") ? Verdict::copy : Verdict::plays;
  if (has(b, 0, "\x1a\x45\xdf\xa3")) return matroska_verdict(b);
  if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
    // MPEG audio: layer bits 01 are layer III (MP3); 00 with the full sync is ADTS AAC.
    const unsigned layer = (b[1] >> 1) & 3;
    if (layer == 1 || (layer == 0 && (b[1] & 0xF0) == 0xF0)) return Verdict::plays;
    return Verdict::copy;
  }
  static constexpr std::string_view other_magics[] = {"RF64",     "BW64",
                                                      "riff",     ".snd",
                                                      "caff",     "wvpk",
                                                      "MAC ",     "#!AMR",
                                                      "TTA1",     "MPCK",
                                                      "MP+",      ".RMF",
                                                      ".ra\xfd",  "Creative Voice File",
                                                      "\x0b\x77", "\x30\x26\xb2\x75\x8e\x66\xcf\x11"};
  for (const std::string_view magic : other_magics)
    if (has(b, 0, magic)) return Verdict::copy;
  return Verdict::unknown;
}

// Audio extensions whose files neither player opens; a file of no known format is judged by these.
bool copy_extension(std::string_view name) {
  static constexpr std::string_view copied_extensions[] = {
      "aif", "aiff", "aifc", "au",  "snd",  "caf", "mp1", "mp2", "mpa", "m2a", "spx", "voc",
      "w64", "wma",  "wv",   "ac3", "eac3", "amr", "awb", "ape", "tta", "dts", "ra",  "mpc"};
  const std::string ext = lower_extension(name);
  return std::find(std::begin(copied_extensions), std::end(copied_extensions), ext) !=
         std::end(copied_extensions);
}

// The first bytes of an open file; fewer when it is shorter.
Result<std::vector<std::uint8_t>> read_head(int fd) {
  std::vector<std::uint8_t> head(4096);
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  head.resize(static_cast<std::size_t>(got));
  return head;
}

// Whether the audio file needs a copy to be played; an unreadable one is judged by its extension.
bool audio_needs_copy(const std::string& path, int fd) {
  if (fd >= 0) {
    if (Result<std::vector<std::uint8_t>> head = read_head(fd)) return !plays_in_page(*head, path);
  }
  return copy_extension(path);
}

}  // namespace

bool plays_in_page(std::span<const std::uint8_t> head, std::string_view file_name) {
  switch (content_verdict(head)) {
    case Verdict::plays:
      return true;
    case Verdict::copy:
      return false;
    case Verdict::unknown:
      break;
  }
  return !copy_extension(file_name);
}

std::counting_semaphore<2>& playback_copy_slots() {
  // Transcodes are heavy: a listing of many videos must not start them all at once.
  static std::counting_semaphore<2> slots(2);
  return slots;
}

bool needs_playback_cache(std::string_view media_path) {
  const std::string path(media_path);
  if (audio::is_video_path(path)) return true;
  Result<UniqueFd> fd = is_regular_file(path) ? open_regular_file(path) : fail("not a regular file");
  if (fd) {
    Result<bool> dictation = audio::is_dictation_fd(fd->get());
    if (dictation && *dictation) return true;
  }
  return audio_needs_copy(path, fd ? fd->get() : -1);
}

std::optional<std::string> generate_playback_cache(std::string_view media_path, std::string_view id) {
  const std::string path(media_path);
  if (!is_regular_file(path)) {
    if (log::enabled())
      log::error(log_target,
                 "playback cache generation failed for " + lossy_utf8(path) + ": not a regular file");
    return std::nullopt;
  }
  // Judged before a slot is taken: a file that needs no copy (a take, an MP3) never waits behind
  // the transcodes that hold the slots.
  Result<bool> dictation = audio::is_dictation_file(path);
  const bool is_dictation = dictation && *dictation;
  bool transcode = audio::is_video_path(path);
  if (!transcode && !is_dictation) {
    Result<UniqueFd> fd = open_regular_file(path);
    transcode = audio_needs_copy(path, fd ? fd->get() : -1);
  }
  if (!is_dictation && !transcode) return std::nullopt;
  CopySlot slot(id);
  if (is_dictation) {
    Result<std::string> copy = audio::write_dictation_playback_wav(path, id);
    if (copy) return std::move(copy).value();
    if (log::enabled())
      log::error(log_target,
                 "dct: playback cache generation failed for " + lossy_utf8(path) + ": " + copy.error());
  }
  if (!transcode) return std::nullopt;
  Result<std::string> copy = audio::vlc_playback_cache(path, id);
  if (copy) return std::move(copy).value();
  if (log::enabled())
    log::error(log_target,
               "vlc: playback cache generation failed for " + lossy_utf8(path) + ": " + copy.error());
  return std::nullopt;
}

std::optional<FileEntry> run_playback_copy(Library& library, std::string_view id, std::string_view media_path,
                                           const std::function<void(const std::string&)>& before_store) {
  std::optional<std::string> copy = generate_playback_cache(media_path, id);
  if (!copy) {
    library.end_playback_cache(id, false);
    return std::nullopt;
  }
  if (before_store) before_store(*copy);
  std::optional<FileEntry> entry = library.set_playback_path(id, *copy);
  library.end_playback_cache(id, true);
  return entry;
}

CopyQueue::CopyQueue(std::size_t workers) : max_workers_(std::max<std::size_t>(workers, 1)) {}

CopyQueue::~CopyQueue() { stop(); }

bool CopyQueue::push(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Idle workers take the waiting tasks; a new one starts only for a task none would take.
    if (tasks_.size() + 1 > idle_ && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        if (workers_.empty()) return false;
        log::warn(log_target, std::string("cannot start another playback copy worker: ") + e.what());
      }
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void CopyQueue::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (std::thread& t : workers) t.join();
}

void CopyQueue::work() {
  set_current_thread_name("playback-copy");
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      if (task) task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

CopyQueue& playback_copy_queue() {
  // Never destroyed: the workers wait for copies until the process ends.
  static CopyQueue* queue = new CopyQueue(2);
  return *queue;
}

bool queue_playback_copy(const std::shared_ptr<Library>& library, const std::string& id,
                         std::function<void()> copy) {
  if (!library->begin_playback_cache(id)) return false;
  auto task = [library, id, copy = std::move(copy)] {
    try {
      copy();
    } catch (const std::exception& e) {
      library->end_playback_cache(id, false);
      log::error(log_target, "playback copy of " + id + " failed: " + e.what());
    } catch (...) {
      library->end_playback_cache(id, false);
    }
  };
  if (playback_copy_queue().push(std::move(task))) return true;
  // Without this the id would stay pending and never get a copy in this run.
  library->end_playback_cache(id, false);
  log::error(log_target, "cannot start the playback copy workers for " + id);
  return false;
}

}  // namespace lexaro::transcribe
