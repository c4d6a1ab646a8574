#pragma once
// Our windowed-sinc resampler: fixed input chunks, any ratio of two integer sample rates.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lexaro::audio {

// The sinc filter: `sinc_len` taps (a multiple of 8), the cutoff relative to the Nyquist frequency
// of the lower rate, and `oversampling` table points per tap read with linear interpolation.
// The window is always Blackman-Harris squared.
struct SincParams {
  std::size_t sinc_len = 256;
  double f_cutoff = 0.95;
  std::size_t oversampling = 256;
};

class SincResampler {
 public:
  // From `from_rate` to `to_rate` Hz, `chunk_len` frames of each of `channels` channels per call.
  static Result<SincResampler> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                      const SincParams& params, std::size_t chunk_len, std::size_t channels);

  // Takes one chunk of every channel, appends the frames it completes to out[c] (at most
  // `max_frames`; the others are skipped) and gives their count. Output frame k stands for input
  // time k * from / to - sinc_len / 2 (the start delay is kept), so after n input frames
  // ceil(n * to / from) frames are complete.
  Result<std::size_t> process(std::span<const std::span<const float>> chunk,
                              std::vector<std::vector<float>>& out, std::size_t max_frames = SIZE_MAX);

 private:
  SincResampler() = default;

  std::size_t taps_ = 0;
  std::size_t chunk_len_ = 0;
  std::uint64_t step_whole_ = 0;  // input frames per output frame, whole part
  std::uint64_t step_rem_ = 0;    // and remainder, in units of 1 / phases_
  std::uint64_t phases_ = 0;      // output positions repeat every phases_ frames
  bool per_phase_ = false;        // table holds one interpolated filter per phase
  std::size_t oversampling_ = 0;
  std::shared_ptr<const std::vector<float>> table_;  // rows of taps_ coefficients, shared per ratio
  std::vector<std::vector<float>> history_;          // per channel: taps_ frames of history, then the chunk
  std::int64_t consumed_ = 0;                        // input frames taken so far
  std::int64_t next_floor_ = 0;                      // floor of the next output's input position
  std::uint64_t next_phase_ = 0;                     // and its fraction, in units of 1 / phases_
  float (*dot_)(const float*, const float*, std::size_t) = nullptr;
  void (*dot2_)(const float*, const float*, const float*, const float*, std::size_t, float*,
                float*) = nullptr;
  void (*dot4_)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t) = nullptr;
  // Scratch of the interpolated kernel's blocks: per output its taps, table row, weight and two sums;
  // per table row where its entries start.
  std::vector<float> lo_, hi_, w_;
  std::vector<std::uint32_t> row_, start_;
  std::vector<const float*> taps_at_, by_row_x_;
  std::vector<float*> by_row_out_;
};

// Mono samples at any rate to 16 kHz, handed over piece by piece: the input is walked in chunks of
// 65536 from the start and a shorter last chunk is padded with zeros and cut to what stands for
// real input, so the result is value for value that of resampling the whole list in one go.
// With `background` the chunks are resampled on a thread of its own while the caller goes on.
class MonoTo16k {
 public:
  // 2^31 samples at 16 kHz are more than 37 hours.
  static constexpr std::size_t max_output_samples = std::size_t{1} << 31;

  static Result<MonoTo16k> create(std::uint32_t rate, bool background = false);
  MonoTo16k(MonoTo16k&&) noexcept;
  MonoTo16k& operator=(MonoTo16k&&) noexcept;
  ~MonoTo16k();

  // Room for `output_samples` (capped at max_output_samples), so the output never grows by copying.
  void reserve(std::size_t output_samples);
  // Room for 1.1 times the output of `input_samples`.
  void reserve_for_input(std::size_t input_samples);

  // Takes the next samples; fails when the output would pass max_output_samples.
  Status push(std::span<const float> samples);

  // The whole output; the object is spent.
  Result<std::vector<float>> finish();

 private:
  struct Impl;
  explicit MonoTo16k(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes v's storage present up to `size` samples (rounded up to a 2 MiB piece, within its
// capacity) before they are written: one system call per piece costs less than a page fault per
// 4 KiB. Give it the size before and after each growth; it does nothing once v must reallocate.
void prefault(const std::vector<float>& v, std::size_t old_size, std::size_t size);

// Samples beyond this are made this (with their sign): 60 dB above full scale, which real audio
// never reaches, and small enough that the recogniser's squares of them stay finite.
inline constexpr float max_sample_magnitude = 1000.0f;

// Replaces NaN and infinities by 0 and bounds the rest to +-max_sample_magnitude where samples go
// to the recogniser or the waveform: float input is passed on as delivered everywhere else, but the
// recogniser spends minutes on such values.
void zero_non_finite(std::span<float> samples);

// Below this source rate a few kilobytes would swell to gigabytes at 16 kHz.
inline constexpr std::uint32_t min_source_rate = 1000;

// Whether `frames` samples at `rate` Hz may be resampled to 16 kHz, checked before any is decoded:
// "sample rate of 7 Hz is below the lowest supported 1000 Hz", or the output would pass
// MonoTo16k::max_output_samples.
Status check_16k_source(std::uint32_t rate, std::uint64_t frames);

}  // namespace lexaro::audio
