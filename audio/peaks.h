#pragma once
// Waveform levels of a media file in buckets, for the front end's bars, cached per file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace lexaro::audio {

// More levels than this are never computed: a larger request is answered with this many.
inline constexpr std::size_t max_waveform_buckets = 100000;

// Up to 1024 consecutive mono samples.
struct PeakBlock {
  double sum_sq = 0;
  float peak = 0;
  std::uint32_t count = 0;
};

// Samples folded into blocks as they arrive.
struct PeakAccumulator {
  std::vector<PeakBlock> blocks;
  PeakBlock current;

  void add(std::span<const float> samples);
};

// The raw level of bucket i of `buckets` over the blocks (at least one): peak * 0.7 + min(2 * rms, 1) * 0.3.
float bucket_level(std::span<const PeakBlock> blocks, std::size_t i, std::size_t buckets);

// max(buckets, 1) levels in [0.02, 1], the loudest at 0.95; all 0 without samples.
std::vector<float> reduce_peaks(PeakAccumulator acc, std::size_t buckets);
std::vector<float> peak_blocks(std::span<const float> samples, std::size_t buckets);

// Levels per (path text, buckets), kept while the file's length and last-write time stay the same.
class WaveformCache {
 public:
  // The levels of the file, or "decode waveform {path}: {decode error}".
  Result<std::vector<float>> peaks(const std::string& path, std::size_t buckets);

  // The number of keys held.
  std::size_t size() const;

 private:
  struct Stamp {
    std::uint64_t length = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct WaveformEntry {
    std::mutex lock;
    Stamp stamp;
    std::optional<std::vector<float>> peaks;  // none until a computation succeeded
  };

  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::size_t>, std::shared_ptr<WaveformEntry>> entries_;
};

// The process-wide cache, made on first use.
WaveformCache& waveform_cache();

// waveform_cache().peaks(path, buckets).
Result<std::vector<float>> waveform_peaks(const std::string& path, std::size_t buckets);

}  // namespace lexaro::audio
