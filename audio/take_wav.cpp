/*
 * Appends recorded float samples to a WAV file as they arrive over a channel, and mends files
 * whose header sizes went stale. Samples gather in a small buffer or go straight to the
 * descriptor, while positioned writes patch the header and leave the append position alone. The
 * writer thread expects the 44-byte header to be in the file already, so write_take_header has to
 * run first. Closing and repair both take the final size from the real file length through
 * closed_data_size, so they agree on where a take ends.
 */
#include "audio/take_wav.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/durable.h"

namespace lexaro::audio {

namespace {

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes all bytes, repeating interrupted and partial writes; answers the errno of a failure or 0.
// `done` counts the bytes that reached the file.
int write_all(int fd, const unsigned char* p, std::size_t n, std::size_t* done = nullptr) {
  if (done) *done = 0;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts nothing could repeat forever, so it counts as an I/O error.
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    if (done) *done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Writes the buffer out; after a failure it keeps what did not reach the file.
int flush_buffer(int fd, std::vector<unsigned char>& buffer) {
  std::size_t done = 0;
  const int err = write_all(fd, buffer.data(), buffer.size(), &done);
  // Dropping exactly the bytes that arrived lets a later flush resume there, with no sample
  // doubled or skipped.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(done));
  return err;
}

// pwrite leaves the file offset at the end, where the next samples go. A short write is answered
// as EIO, not continued.
int pwrite_u32(int fd, std::uint32_t v, off_t offset) {
  unsigned char b[4];
  put_u32(b, v);
  for (;;) {
    const ssize_t w = ::pwrite(fd, b, sizeof b, offset);
    if (w == sizeof b) return 0;
    if (w < 0 && errno == EINTR) continue;
    return w < 0 ? errno : EIO;
  }
}

void append_samples(std::vector<unsigned char>& out, const std::vector<float>& samples) {
  const std::size_t at = out.size();
  out.resize(at + samples.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(out.data() + at, samples.data(), samples.size() * 4);
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i)
      put_u32(out.data() + at + i * 4, std::bit_cast<std::uint32_t>(samples[i]));
  }
}

constexpr std::size_t buffer_bytes = 8192;

// The data size a file of `length` bytes is closed with: whole frames, at most the 32-bit cap.
std::uint64_t closed_data_size(std::uint64_t length, std::uint64_t frame_bytes) {
  // A zero frame size becomes 4, so the modulo below never divides by zero. With 8-byte frames, a
  // 1051-byte file has 1007 bytes after the header and is closed with 1000; the cap itself rounds
  // down to 4294967256.
  const std::uint64_t frame = frame_bytes == 0 ? 4 : frame_bytes;
  std::uint64_t data = length < take_header_bytes ? 0 : length - take_header_bytes;
  if (data > take_max_data_bytes) data = take_max_data_bytes;
  return data - data % frame;
}

// Expects `data` from closed_data_size, whose cap keeps data + 36 within 32 bits. The RIFF size is
// the file length less 8.
int write_sizes(int fd, std::uint64_t data) {
  if (const int err = pwrite_u32(fd, static_cast<std::uint32_t>(data + 36), 4)) return err;
  return pwrite_u32(fd, static_cast<std::uint32_t>(data), 40);
}

std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::array<unsigned char, take_header_bytes> take_wav_header(std::uint16_t channels,
                                                             std::uint32_t sample_rate) {
  std::array<unsigned char, take_header_bytes> h{};
  unsigned char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, 36);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 16);
  put_u16(p + 20, 3);
  put_u16(p + 22, channels);
  put_u32(p + 24, sample_rate);
  put_u32(p + 28, sample_rate * static_cast<std::uint32_t>(channels) * 4u);
  put_u16(p + 32, static_cast<std::uint16_t>(channels * 4u));
  put_u16(p + 34, 32);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, 0);
  return h;
}

Status write_take_header(int fd, std::uint16_t channels, std::uint32_t sample_rate) {
  const auto h = take_wav_header(channels, sample_rate);
  if (const int err = write_all(fd, h.data(), h.size())) return fail(os_error_text(err));
  return {};
}

std::optional<std::string> wav_writer_thread(UniqueFd file, Receiver<std::vector<float>> samples,
                                             std::size_t frame_bytes) {
  using Clock = std::chrono::steady_clock;
  const int fd = file.get();
  std::optional<std::string> failure;
  auto note = [&](int err) {
    if (err != 0 && !failure) failure = os_error_text(err);
  };
  std::vector<unsigned char> buffer;
  buffer.reserve(buffer_bytes);
  std::vector<unsigned char> direct;
  // Sample bytes that reached the file, and the data size the header says.
  std::uint64_t written = 0;
  // Matches the zero data size of a fresh header, so nothing is patched before a whole frame is
  // written.
  std::uint64_t in_header = 0;
  Clock::time_point due = Clock::now() + take_header_interval;
  {
    // Leaving this scope drops the receiving end, so a failed writer refuses further lists.
    Receiver<std::vector<float>> rx = std::move(samples);
    for (;;) {
      Recv status = Recv::empty;
      // Waits no longer than the next header update, so a quiet channel still gets its buffer
      // flushed. A timeout gives no list and falls through to the check of `due`.
      auto list = rx.recv_for(due - Clock::now(), &status);
      if (!list && status == Recv::disconnected) break;
      if (list) {
        const std::size_t bytes = list->size() * 4;
        // The buffer never exceeds buffer_bytes, so the subtraction cannot wrap. With 6000 bytes
        // held, a list of 1000 floats (4000 bytes) does not fit: the buffer goes out first to keep
        // the order, then the list is buffered.
        if (bytes <= buffer_bytes - buffer.size()) {
          append_samples(buffer, *list);
        } else {
          const std::size_t pending = buffer.size();
          if (const int err = flush_buffer(fd, buffer)) {
            note(err);
            break;
          }
          written += pending;
          if (bytes >= buffer_bytes) {
            // A little-endian host writes the list's own bytes, with no copy.
            const unsigned char* out = reinterpret_cast<const unsigned char*>(list->data());
            if constexpr (std::endian::native != std::endian::little) {
              direct.clear();
              append_samples(direct, *list);
              out = direct.data();
            }
            if (const int err = write_all(fd, out, bytes)) {
              note(err);
              break;
            }
            written += bytes;
          } else {
            append_samples(buffer, *list);
          }
        }
      }
      // `due` moves only after an update, so a steady stream of lists cannot put it off.
      if (Clock::now() < due) continue;
      // What is written so far becomes readable, and a crash now loses only what follows.
      const std::size_t pending = buffer.size();
      if (const int err = flush_buffer(fd, buffer)) {
        note(err);
        break;
      }
      written += pending;
      // Computed after the flush, so the header never claims samples still held in memory.
      const std::uint64_t data = closed_data_size(take_header_bytes + written, frame_bytes);
      if (data != in_header) {
        if (const int err = write_sizes(fd, data)) {
          note(err);
          break;
        }
        in_header = data;
      }
      due = Clock::now() + take_header_interval;
    }
  }

  // Writes the last buffered samples, or retries those a failed flush kept.
  note(flush_buffer(fd, buffer));
  // Inside the lambda a failure skips only the remaining sizing steps; the sync and close below
  // still run. The length comes from the file because `written` misses the bytes of a write that
  // failed partway.
  [&] {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return note(errno);
    const std::uint64_t length = static_cast<std::uint64_t>(end);
    const std::uint64_t data = closed_data_size(length, frame_bytes);
    if (take_header_bytes + data != length) {
      int r;
      do r = ::ftruncate(fd, static_cast<off_t>(take_header_bytes + data));
      while (r < 0 && errno == EINTR);
      if (r < 0) return note(errno);
    }
    note(write_sizes(fd, data));
  }();
  // A closed take is answered as recorded: its samples and sizes are on disk first.
  note(sync_in_place(fd));
  file.reset();
  return failure;
}

bool repair_take_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_NONBLOCK keeps the open from
  // waiting on a special file, which the S_ISREG test then turns away.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // The writer of a take holds this lock until the file is closed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  unsigned char h[take_header_bytes];
  std::size_t got = 0;
  while (got < sizeof h) {
    const ssize_t n = ::pread(fd.get(), h + got, sizeof h - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  const bool take_format = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                           std::memcmp(h + 12, "fmt ", 4) == 0 && get_u32(h + 16) == 16 &&
                           get_u16(h + 20) == 3 && get_u16(h + 34) == 32 &&
                           std::memcmp(h + 36, "data", 4) == 0;
  if (!take_format) return false;
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t frame = std::uint64_t{std::max<std::uint16_t>(get_u16(h + 22), 1)} * 4;
  const std::uint64_t data = closed_data_size(length, frame);
  // A take that already agrees is not written to. A stereo file of 1051 bytes whose sizes still
  // read 36 and 0 goes on: it is cut to 1044 bytes and gets 1036 and 1000.
  if (get_u32(h + 4) == data + 36 && get_u32(h + 40) == data && length == take_header_bytes + data)
    return false;
  if (take_header_bytes + data != length) {
    int r;
    do r = ::ftruncate(fd.get(), static_cast<off_t>(take_header_bytes + data));
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
  }
  // False here can also mean that the file was changed but a size write or the sync failed.
  return write_sizes(fd.get(), data) == 0 && sync_in_place(fd.get()) == 0;
}

}  // namespace lexaro::audio
