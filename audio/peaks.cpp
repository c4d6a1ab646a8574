/*
 * Reduces an audio file to a row of waveform levels and caches them. Samples are summed up in
 * blocks of 1024, the blocks are spread over the requested buckets, and each bucket's level is
 * scaled against the loudest. The cache keeps one entry per path and bucket count, valid while the
 * file's size and modification time stay the same. Two locks serve it: one for the map, held
 * briefly, and one per entry, held while decoding.
 */
#include "audio/peaks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "audio/decode.h"
#include "audio/dictation.h"
#include "audio/vlc.h"
#include "common/fs.h"

namespace lexaro::audio {

namespace {

constexpr std::uint32_t block_samples = 1024;

// More keys than this and the next call starts the cache afresh.
constexpr std::size_t max_cache_keys = 256;

// Tries the dictation decoder when the content matches, otherwise the built-in decoders, and
// LibVLC last, for paths that are not videos. When LibVLC fails too, the built-in decoders' error
// is returned.
DecodeResult<std::vector<float>> compute_peaks(const std::string& path, std::size_t buckets) {
  using Kind = DecodeError::Kind;
  // One checked file for every road: a FIFO or device put at the path fails here, unread.
  Result<UniqueFd> file = open_regular_file(path);
  if (!file) return DecodeError{Kind::Io, file.error()};
  const int fd = file->get();
  const auto dictation = is_dictation_fd(fd);
  if (!dictation) return DecodeError{Kind::Io, dictation.error()};
  if (dictation.value()) {
    auto bytes = read_whole(fd);
    if (!bytes) return DecodeError{Kind::Io, bytes.error()};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    const DictationResult decoded = decode_dictation(std::span<const std::uint8_t>(data, bytes->size()));
    if (const auto* err = std::get_if<DctError>(&decoded)) return DecodeError{Kind::Decode, err->display()};
    const auto& pcm = std::get<DictationAudio>(decoded).samples;
    std::vector<float> samples(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return peak_blocks(samples, buckets);
  }

  PeakAccumulator acc;
  auto rate = decode_builtin_mono(fd, path, nullptr, [&](std::span<const float> mono) { acc.add(mono); });
  if (rate && rate.value()) return reduce_peaks(std::move(acc), buckets);
  DecodeError err = rate ? DecodeError{Kind::NoTrack, ""} : std::move(rate).take_error();
  // A video the built-in decoders cannot read is not worth a LibVLC run for a waveform.
  if (is_video_path(path)) return err;
  if (auto samples = vlc_decode_to_16k_mono(fd, path)) return peak_blocks(*samples, buckets);
  return err;
}

}  // namespace

// The unfinished block stays in current between calls, so how the samples are split over calls
// does not change the result.
void PeakAccumulator::add(std::span<const float> samples) {
  for (const float x : samples) {
    current.peak = std::fmax(current.peak, std::fabs(x));
    current.sum_sq += static_cast<double>(x) * static_cast<double>(x);
    if (++current.count == block_samples) {
      blocks.push_back(current);
      current = PeakBlock{};
    }
  }
}

// Needs at least one block and i < buckets. 10 blocks in 4 buckets give the ranges 0-2, 2-5, 5-7
// and 7-10, ends excluded; with fewer blocks than buckets, start + 1 makes neighbours share a
// block where a range would be empty.
float bucket_level(std::span<const PeakBlock> blocks, std::size_t i, std::size_t buckets) {
  const std::size_t n = blocks.size();
  const std::size_t start = i * n / buckets;
  const std::size_t end = std::min(std::max((i + 1) * n / buckets, start + 1), n);
  float peak = 0;
  double total = 0;
  std::uint64_t samples = 0;
  for (std::size_t k = start; k < end; ++k) {
    peak = std::fmax(peak, blocks[k].peak);
    total += blocks[k].sum_sq;
    samples += blocks[k].count;
  }
  const auto rms =
      static_cast<float>(std::sqrt(total / static_cast<double>(std::max<std::uint64_t>(samples, 1))));
  return std::fmin(2.0f * rms, 1.0f) * 0.3f + peak * 0.7f;
}

std::vector<float> reduce_peaks(PeakAccumulator acc, std::size_t buckets) {
  if (acc.current.count > 0) acc.blocks.push_back(acc.current);
  const std::size_t b = std::clamp<std::size_t>(buckets, 1, max_waveform_buckets);
  if (acc.blocks.empty()) return std::vector<float>(b, 0.0f);
  std::vector<float> levels(b);
  // The floor keeps near silence from being scaled up to full height and silence from dividing by
  // zero.
  float m = 0.001f;
  for (std::size_t i = 0; i < b; ++i) {
    levels[i] = bucket_level(acc.blocks, i, b);
    m = std::fmax(m, levels[i]);
  }
  // A loudest bucket above the floor becomes 0.95: with m = 0.5, a level of 0.25 becomes 0.475 and
  // 0 becomes 0.02.
  for (float& v : levels) v = std::fmin(std::fmax(v / m * 0.95f, 0.02f), 1.0f);
  return levels;
}

std::vector<float> peak_blocks(std::span<const float> samples, std::size_t buckets) {
  PeakAccumulator acc;
  acc.add(samples);
  return reduce_peaks(std::move(acc), buckets);
}

Result<std::vector<float>> WaveformCache::peaks(const std::string& path, std::size_t buckets) {
  buckets = std::min(buckets, max_waveform_buckets);
  std::optional<Stamp> stamp;
  struct stat st;
  // Taken before decoding: if the file's size or time changes meanwhile, the stored stamp is the
  // old one and the next call decodes again. Without a stamp nothing is cached.
  if (::stat(path.c_str(), &st) == 0)
    stamp = Stamp{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};

  std::shared_ptr<WaveformEntry> entry;
  {
    std::lock_guard guard(lock_);
    if (entries_.size() > max_cache_keys) entries_.clear();
    auto& slot = entries_[{path, buckets}];
    if (!slot) slot = std::make_shared<WaveformEntry>();
    // The shared pointer keeps the entry alive if another call clears the map.
    entry = slot;
  }

  // Calls for the same key wait here, and the later one finds the earlier one's result.
  std::lock_guard guard(entry->lock);
  if (stamp && entry->peaks && entry->stamp == *stamp) return *entry->peaks;
  auto levels = compute_peaks(path, buckets);
  // A failure is not stored, so the next call tries again.
  if (!levels) return fail("decode waveform " + path + ": " + levels.error().message());
  if (stamp) {
    entry->stamp = *stamp;
    entry->peaks = levels.value();
  }
  return std::move(levels).value();
}

std::size_t WaveformCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

WaveformCache& waveform_cache() {
  static WaveformCache cache;
  return cache;
}

Result<std::vector<float>> waveform_peaks(const std::string& path, std::size_t buckets) {
  return waveform_cache().peaks(path, buckets);
}

}  // namespace lexaro::audio
