/*
 * Hands out the bytes of a model file so that a triggered stop token cuts the reading short.
 * read_ahead belongs before the first read: it buffers the file's start, up to the vocabulary, in
 * head_ and sets walk_ if that parses. read replays head_, then follows the tensor records,
 * counting down each one's data in data_left_. After a stop, a seekable file that parsed still
 * yields its real record headers while tensor data is skipped; otherwise the stream ends.
 */
#include "transcribe/model_file.h"

#include <ggml.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lexaro::transcribe {

bool StoppableModelFile::read_ahead() {
  walk_ = ahead(48) && get_i32(0) == static_cast<std::int32_t>(GGML_FILE_MAGIC) && ahead(8);
  if (walk_) {
    const std::int64_t mels = get_i32(48), fft = get_i32(52);
    // The bounds keep the product small: 80 by 201 gives 64320 bytes, 4096 by 4096 gives 64 MiB.
    walk_ = mels >= 0 && mels <= 4096 && fft >= 0 && fft <= 4096 && ahead(mels * fft * 4) && ahead(4);
  }
  if (walk_) {
    const std::int64_t vocab = get_i32(head_.size() - 4);
    walk_ = vocab >= 0 && vocab <= (1 << 22);
    for (std::int64_t i = 0; walk_ && i < vocab; ++i) {
      walk_ = ahead(4);
      const std::int64_t len = walk_ ? get_u32(head_.size() - 4) : 0;
      walk_ = walk_ && len <= (1 << 16) && ahead(len);
    }
  }
  // A start that does not parse is no failure here: the bytes stay in head_, and read passes the
  // rest through unparsed.
  return !stopped_;
}

std::size_t StoppableModelFile::read(void* out, std::size_t n) {
  auto* dst = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  if (head_at_ < head_.size()) {
    done = std::min(n, head_.size() - head_at_);
    std::memcpy(dst, head_.data() + head_at_, done);
    head_at_ += done;
  }
  while (done < n && !ended_) {
    if (!walk_) {
      fill(dst + done, n - done, true);
      break;
    }
    if (data_left_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, data_left_));
      fill(dst + done, k, true);
      data_left_ -= k;
      done += k;
      continue;
    }
    const std::size_t need = record_need();
    if (need == 0) continue;  // the record's header is complete, or the walk gave up
    const std::size_t k = std::min(n - done, need);
    const std::size_t got = fill(dst + done, k, false);
    // A header may be asked for in pieces, so record_ gathers them until record_need can tell its
    // full length.
    record_.insert(record_.end(), dst + done, dst + done + got);
    done += k;
  }
  return n;
}

bool StoppableModelFile::stop_seen() {
  if (!stopped_ && stop_ != nullptr && stop_->triggered()) stopped_ = true;
  return stopped_;
}

std::size_t StoppableModelFile::read_file(unsigned char* dst, std::size_t n, bool heed_stop) {
  constexpr std::size_t piece = 1 << 20;
  std::size_t got = 0;
  while (got < n) {
    if (heed_stop && stop_seen()) return got;
    const std::size_t want = std::min(piece, n - got);
    ssize_t r;
    if (seekable_) {
      r = ::pread(fd_.get(), dst + got, want, static_cast<off_t>(pos_));
    } else {
      r = ::read(fd_.get(), dst + got, want);
      if (r < 0 && errno == EAGAIN) {
        // Waits at most 50 ms, so that a stop is noticed while no data comes.
        pollfd p{fd_.get(), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ended_ = true;
      return got;
    }
    got += static_cast<std::size_t>(r);
    pos_ += static_cast<std::uint64_t>(r);
  }
  return got;
}

std::size_t StoppableModelFile::fill(unsigned char* dst, std::size_t n, bool data) {
  std::size_t got = stopped_ ? 0 : read_file(dst, n, true);
  if (got == n || ended_) return got;
  if (!seekable_ || !walk_) {
    ended_ = true;
    return got;
  }
  if (data) {
    // The skipped part of dst stays unwritten yet counts as read: stopped after 1 MiB of 5, pos_
    // moves on by 4 MiB and all 5 are reported.
    pos_ += n - got;
    return n;
  }
  // Header bytes are read even after the stop, as their lengths tell where the next record starts.
  return got + read_file(dst + got, n - got, false);
}

bool StoppableModelFile::ahead(std::int64_t n) {
  if (n < 0) return false;
  const std::size_t at = head_.size();
  head_.resize(at + static_cast<std::size_t>(n));
  const std::size_t got = read_file(head_.data() + at, static_cast<std::size_t>(n), true);
  head_.resize(at + got);
  return got == static_cast<std::size_t>(n);
}

std::size_t StoppableModelFile::record_need() {
  if (record_.size() < 12) return 12 - record_.size();
  const std::int32_t dims = static_cast<std::int32_t>(get_u32(record_, 0));
  const std::int32_t name = static_cast<std::int32_t>(get_u32(record_, 4));
  const std::int32_t type = static_cast<std::int32_t>(get_u32(record_, 8));
  if (dims < 0 || dims > 4 || name < 0 || name > 4096 || type < 0 || type >= GGML_TYPE_COUNT) {
    walk_ = false;
    return 0;
  }
  // Two dimensions and a 10-byte name make 12 + 8 + 10 = 30 bytes.
  const std::size_t fields = 12 + 4 * static_cast<std::size_t>(dims) + static_cast<std::size_t>(name);
  if (record_.size() < fields) return fields - record_.size();
  std::uint64_t elements = 1;
  for (std::int32_t i = 0; i < dims; ++i) {
    const std::int32_t ne = static_cast<std::int32_t>(get_u32(record_, 12 + 4 * static_cast<std::size_t>(i)));
    if (ne < 0 || __builtin_mul_overflow(elements, static_cast<std::uint64_t>(ne), &elements)) {
      walk_ = false;
      return 0;
    }
  }
  const auto t = static_cast<ggml_type>(type);
  const std::uint64_t block = static_cast<std::uint64_t>(ggml_blck_size(t));
  std::uint64_t bytes = 0;
  if (block == 0 || __builtin_mul_overflow(elements, static_cast<std::uint64_t>(ggml_type_size(t)), &bytes)) {
    walk_ = false;
    return 0;
  }
  // Type sizes are per block: 64 elements, at 18 bytes per block of 32, take 64 * 18 / 32 = 36
  // bytes.
  data_left_ = bytes / block;
  record_.clear();
  return 0;
}

}  // namespace lexaro::transcribe
