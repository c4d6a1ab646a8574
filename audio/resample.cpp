#include "audio/resample.h"

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/thread_name.h"

namespace lexaro::audio {

namespace {

// Above this many distinct output positions a filter per phase would cost more memory than it saves.
constexpr std::uint64_t max_phase_filters = 1024;

// Rates in use at a time are few; beyond this many tables the cache starts afresh.
constexpr std::size_t max_cached_tables = 16;

// Keeps position arithmetic within 64 bits for any pair of 32-bit rates.
constexpr std::size_t max_chunk_len = std::size_t{1} << 24;

// Eight partial sums in lanes: GCC vectorises this without reassociating a single float sum.
float dot_plain(const float* x, const float* h, std::size_t n) {
  float acc[8] = {};
  for (std::size_t i = 0; i < n; i += 8)
    for (std::size_t l = 0; l < 8; ++l) acc[l] += x[i + l] * h[i + l];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* x, const float* h, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(h + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(h + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(h + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(h + i + 24), a3);
  }
  for (; i < n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(h + i), a0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
  return _mm_cvtss_f32(q);
}

__attribute__((target("avx2,fma"))) float lane_sum(__m256 s) {
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
  return _mm_cvtss_f32(q);
}

// Two dot products of dot_avx2 side by side, each summed in exactly its order: the second hides
// the latency of the first's accumulators.
__attribute__((target("avx2,fma"))) void dot2_avx2(const float* x0, const float* h0, const float* x1,
                                                   const float* h1, std::size_t n, float* o0, float* o1) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(),
         b3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), _mm256_loadu_ps(h0 + i), a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), _mm256_loadu_ps(h1 + i), b0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 8), _mm256_loadu_ps(h0 + i + 8), a1);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 8), _mm256_loadu_ps(h1 + i + 8), b1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 16), _mm256_loadu_ps(h0 + i + 16), a2);
    b2 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 16), _mm256_loadu_ps(h1 + i + 16), b2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 24), _mm256_loadu_ps(h0 + i + 24), a3);
    b3 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 24), _mm256_loadu_ps(h1 + i + 24), b3);
  }
  for (; i < n; i += 8) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), _mm256_loadu_ps(h0 + i), a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), _mm256_loadu_ps(h1 + i), b0);
  }
  *o0 = lane_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  *o1 = lane_sum(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
}

// GCC 12's 512-bit intrinsics trip its own uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// dot_avx2 and dot2_avx2 with 16 lanes: the low and high halves of each register are two of
// dot_avx2's accumulators, so every lane sees the same fused operations in the same order and the
// sums are bit for bit those of the 8-lane code.
__attribute__((target("avx512f,avx2,fma"))) void halves(__m512 v, __m256* lo, __m256* hi) {
  *lo = _mm512_castps512_ps256(v);
  *hi = _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0xEE));
}

__attribute__((target("avx512f,avx2,fma"))) float dot_avx512(const float* x, const float* h, std::size_t n) {
  __m512 a01 = _mm512_setzero_ps(), a23 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a01 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(h + i), a01);
    a23 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(h + i + 16), a23);
  }
  __m256 a0, a1, a2, a3;
  halves(a01, &a0, &a1);
  halves(a23, &a2, &a3);
  for (; i < n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(h + i), a0);
  return lane_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

__attribute__((target("avx512f,avx2,fma"))) void dot2_avx512(const float* x0, const float* h0,
                                                             const float* x1, const float* h1, std::size_t n,
                                                             float* o0, float* o1) {
  __m512 a01 = _mm512_setzero_ps(), a23 = _mm512_setzero_ps();
  __m512 b01 = _mm512_setzero_ps(), b23 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a01 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + i), _mm512_loadu_ps(h0 + i), a01);
    b01 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + i), _mm512_loadu_ps(h1 + i), b01);
    a23 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + i + 16), _mm512_loadu_ps(h0 + i + 16), a23);
    b23 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + i + 16), _mm512_loadu_ps(h1 + i + 16), b23);
  }
  __m256 a0, a1, a2, a3, b0, b1, b2, b3;
  halves(a01, &a0, &a1);
  halves(a23, &a2, &a3);
  halves(b01, &b0, &b1);
  halves(b23, &b2, &b3);
  for (; i < n; i += 8) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), _mm256_loadu_ps(h0 + i), a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), _mm256_loadu_ps(h1 + i), b0);
  }
  *o0 = lane_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  *o1 = lane_sum(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
}

// Four dot products with one filter, each summed exactly as dot_avx512 sums it; every coefficient
// load serves all four.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void dot4_core(
    const float* x0, const float* x1, const float* x2, const float* x3, const float* h, std::size_t n,
    float* o0, float* o1, float* o2, float* o3) {
  __m512 a01 = _mm512_setzero_ps(), a23 = _mm512_setzero_ps();
  __m512 b01 = _mm512_setzero_ps(), b23 = _mm512_setzero_ps();
  __m512 c01 = _mm512_setzero_ps(), c23 = _mm512_setzero_ps();
  __m512 d01 = _mm512_setzero_ps(), d23 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 lo = _mm512_loadu_ps(h + i);
    const __m512 hi = _mm512_loadu_ps(h + i + 16);
    a01 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + i), lo, a01);
    b01 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + i), lo, b01);
    c01 = _mm512_fmadd_ps(_mm512_loadu_ps(x2 + i), lo, c01);
    d01 = _mm512_fmadd_ps(_mm512_loadu_ps(x3 + i), lo, d01);
    a23 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + i + 16), hi, a23);
    b23 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + i + 16), hi, b23);
    c23 = _mm512_fmadd_ps(_mm512_loadu_ps(x2 + i + 16), hi, c23);
    d23 = _mm512_fmadd_ps(_mm512_loadu_ps(x3 + i + 16), hi, d23);
  }
  __m256 a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3;
  halves(a01, &a0, &a1);
  halves(a23, &a2, &a3);
  halves(b01, &b0, &b1);
  halves(b23, &b2, &b3);
  halves(c01, &c0, &c1);
  halves(c23, &c2, &c3);
  halves(d01, &d0, &d1);
  halves(d23, &d2, &d3);
  for (; i < n; i += 8) {
    const __m256 t = _mm256_loadu_ps(h + i);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), t, a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), t, b0);
    c0 = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + i), t, c0);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(x3 + i), t, d0);
  }
  *o0 = lane_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  *o1 = lane_sum(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
  *o2 = lane_sum(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)));
  *o3 = lane_sum(_mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3)));
}

// Four outputs of one filter: output j reads its taps at x + j * x_step and goes to out[j * out_step].
__attribute__((target("avx512f,avx2,fma"))) void dot4_avx512(const float* x, std::size_t x_step,
                                                             const float* h, std::size_t n, float* out,
                                                             std::size_t out_step) {
  dot4_core(x, x + x_step, x + 2 * x_step, x + 3 * x_step, h, n, out, out + out_step, out + 2 * out_step,
            out + 3 * out_step);
}

// Four outputs of one filter at any four places of the input.
__attribute__((target("avx512f,avx2,fma"))) void dot4_gather_avx512(const float* const* x, const float* h,
                                                                    std::size_t n, float* const* out) {
  dot4_core(x[0], x[1], x[2], x[3], h, n, out[0], out[1], out[2], out[3]);
}

#pragma GCC diagnostic pop

void dot2_plain(const float* x0, const float* h0, const float* x1, const float* h1, std::size_t n, float* o0,
                float* o1) {
  *o0 = dot_plain(x0, h0, n);
  *o1 = dot_plain(x1, h1, n);
}

// Blackman-Harris, squared, over [0, 1].
double blackman_harris2(double x) {
  constexpr double tau = 2.0 * std::numbers::pi;
  const double w = 0.35875 - 0.48829 * std::cos(tau * x) + 0.14128 * std::cos(2 * tau * x) -
                   0.01168 * std::cos(3 * tau * x);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The coefficients for one ratio (in_units input frames per `phases` output frames): a filter per
// phase when there are few phases, else the oversampled kernel in rows, both in tap order.
std::vector<float> make_table(std::uint64_t in_units, std::uint64_t phases, std::size_t taps, std::size_t os,
                              double f_cutoff) {
  const bool per_phase = phases <= max_phase_filters;
  std::vector<float> table;
  // The kernel over the taps, sampled `oversampling` times per tap: point i stands at
  // t = i / os - taps / 2 input frames from the output position, both ends included.
  const std::size_t points = taps * os;
  const double fc = f_cutoff * std::min(1.0, static_cast<double>(phases) / static_cast<double>(in_units));
  std::vector<double> h(points + 1);
  double sum = 0;
  const std::size_t centre = taps / 2;  // whole frames, also for an odd count of taps
  for (std::size_t i = 0; i <= points; ++i) {
    const double t = static_cast<double>(i) / os - static_cast<double>(centre);
    h[i] = fc * sinc(fc * t) * blackman_harris2(static_cast<double>(i) / points);
    if (i < points) sum += h[i];
  }
  // Unit gain at DC, averaged over the positions between two input frames.
  const double gain = sum / os;
  for (double& v : h) v /= gain;

  // Tap m of an output whose position lies `frac` past an input frame is h at
  // t = frac + taps/2 - 1 - m, i.e. point frac * os + (taps - 1 - m) * os.
  const auto coefficient = [&](std::size_t row, std::size_t m) { return h[row + (taps - 1 - m) * os]; };
  if (per_phase) {
    table.resize(phases * taps);
    for (std::uint64_t ph = 0; ph < phases; ++ph) {
      const std::uint64_t scaled = ph * os;
      const std::size_t row = scaled / phases;
      const double w = static_cast<double>(scaled % phases) / static_cast<double>(phases);
      for (std::size_t m = 0; m < taps; ++m)
        table[ph * taps + m] =
            static_cast<float>((1.0 - w) * coefficient(row, m) + w * coefficient(row + 1, m));
    }
  } else {
    table.resize((os + 1) * taps);
    for (std::size_t row = 0; row <= os; ++row)
      for (std::size_t m = 0; m < taps; ++m) table[row * taps + m] = static_cast<float>(coefficient(row, m));
  }

  return table;
}

struct TableKey {
  std::uint64_t in_units, phases;
  std::size_t taps, os;
  double f_cutoff;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted comparison.
  auto operator<=>(const TableKey&) const = default;
};

// Tables are made once per ratio and shared: the live transcriber resamples window after window.
std::shared_ptr<const std::vector<float>> filter_table(std::uint64_t in_units, std::uint64_t phases,
                                                       std::size_t taps, std::size_t os, double f_cutoff) {
  static std::mutex lock;
  static std::map<TableKey, std::shared_ptr<const std::vector<float>>> tables;
  const TableKey key{in_units, phases, taps, os, f_cutoff};
  std::lock_guard guard(lock);
  if (const auto it = tables.find(key); it != tables.end()) return it->second;
  if (tables.size() >= max_cached_tables) tables.clear();
  auto table = std::make_shared<const std::vector<float>>(make_table(in_units, phases, taps, os, f_cutoff));
  tables.emplace(key, table);
  return table;
}

}  // namespace

Result<SincResampler> SincResampler::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                            const SincParams& params, std::size_t chunk_len,
                                            std::size_t channels) {
  if (from_rate == 0 || to_rate == 0)
    return fail("cannot resample from " + std::to_string(from_rate) + " Hz to " + std::to_string(to_rate) +
                " Hz: sample rates must be above 0");
  if (params.sinc_len == 0 || params.sinc_len % 8 != 0 || params.sinc_len > 1024)
    return fail("sinc length " + std::to_string(params.sinc_len) + " is not a multiple of 8 from 8 to 1024");
  if (!(params.f_cutoff > 0.0 && params.f_cutoff <= 1.0))
    return fail("cutoff " + std::to_string(params.f_cutoff) + " is not in (0, 1]");
  if (params.oversampling == 0 || params.oversampling > 1024)
    return fail("oversampling factor " + std::to_string(params.oversampling) + " is not from 1 to 1024");
  if (chunk_len == 0 || chunk_len > max_chunk_len)
    return fail("chunk length " + std::to_string(chunk_len) + " is not from 1 to " +
                std::to_string(max_chunk_len));
  if (channels == 0) return fail("channel count must be above 0");

  SincResampler r;
  r.taps_ = params.sinc_len;
  r.chunk_len_ = chunk_len;
  r.oversampling_ = params.oversampling;
  const std::uint64_t g = std::gcd(from_rate, to_rate);
  const std::uint64_t in_units = from_rate / g;  // input frames per `phases_` output frames
  r.phases_ = to_rate / g;
  r.step_whole_ = in_units / r.phases_;
  r.step_rem_ = in_units % r.phases_;
  r.per_phase_ = r.phases_ <= max_phase_filters;

  r.table_ = filter_table(in_units, r.phases_, r.taps_, params.oversampling, params.f_cutoff);
  r.history_.assign(channels, std::vector<float>(r.taps_ + chunk_len, 0.0f));
  r.next_floor_ = -static_cast<std::int64_t>(r.taps_ / 2);
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && !getenv("LEXARO_NO_AVX512");
  r.dot_ = avx512 ? dot_avx512 : avx2 ? dot_avx2 : dot_plain;
  r.dot2_ = avx512 ? dot2_avx512 : avx2 ? dot2_avx2 : dot2_plain;
  r.dot4_ = avx512 ? dot4_avx512 : nullptr;
  return r;
}

void prefault(const std::vector<float>& v, std::size_t old_size, std::size_t size) {
  constexpr std::uintptr_t piece = std::uintptr_t{2} << 20;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (size <= old_size || size > v.capacity()) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t cap_end = (begin + v.capacity() * sizeof(float)) & ~(page - 1);
  const auto piece_end = [&](std::size_t n) {
    return (begin + n * sizeof(float) + piece - 1) & ~(piece - 1);
  };
  // Up to the piece boundary past the old size everything was made present by the earlier call.
  const std::uintptr_t from = old_size == 0 ? begin & ~(page - 1) : piece_end(old_size);
  const std::uintptr_t to = std::min(piece_end(size), cap_end);
  if (to <= from) return;
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse the advice; the pages then come by faults as before.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the advice wants page-aligned addresses, made as integers.
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}

Result<std::size_t> SincResampler::process(std::span<const std::span<const float>> chunk,
                                           std::vector<std::vector<float>>& out, std::size_t max_frames) {
  const std::size_t channels = history_.size();
  if (chunk.size() != channels || out.size() != channels)
    return fail("expected " + std::to_string(channels) + " channel(s), got " + std::to_string(chunk.size()) +
                " in and " + std::to_string(out.size()) + " out");
  for (std::size_t c = 0; c < channels; ++c)
    if (chunk[c].size() != chunk_len_)
      return fail("channel " + std::to_string(c) + " holds " + std::to_string(chunk[c].size()) +
                  " frames, expected a chunk of " + std::to_string(chunk_len_));

  for (std::size_t c = 0; c < channels; ++c)
    std::copy(chunk[c].begin(), chunk[c].end(), history_[c].begin() + taps_);
  // history_[c][0] is input frame `base`; an output needs the taps up to its floor + taps / 2.
  const std::int64_t base = consumed_ - static_cast<std::int64_t>(taps_);
  consumed_ += static_cast<std::int64_t>(chunk_len_);
  const std::int64_t half = static_cast<std::int64_t>(taps_ / 2);
  const std::int64_t last_floor = consumed_ - 1 - half;

  // Positions in units of 1 / phases_ input frames: output k of this call stands at start + k * step.
  // The distance to the end stays below (chunk_len + taps) * phases_, far from overflowing.
  const std::uint64_t step = step_whole_ * phases_ + step_rem_;
  std::uint64_t ready = 0;
  if (next_floor_ <= last_floor) {
    const std::uint64_t room =
        static_cast<std::uint64_t>(last_floor + 1 - next_floor_) * phases_ - next_phase_;
    ready = (room + step - 1) / step;
  }
  const std::size_t produced = static_cast<std::size_t>(std::min<std::uint64_t>(ready, max_frames));

  const float* coeffs = table_->data();
  for (std::size_t c = 0; c < channels; ++c) {
    const std::size_t size = out[c].size() + produced;
    // Unreserved output grows by doubling before it is written, so prefault covers the new buffer too.
    if (size > out[c].capacity()) out[c].reserve(std::max(size, 2 * out[c].capacity()));
    prefault(out[c], out[c].size(), size);
    out[c].resize(size);
    const float* x = history_[c].data();
    float* o = out[c].data() + (out[c].size() - produced);
    std::int64_t f = next_floor_;
    std::uint64_t ph = next_phase_;
    const auto advance = [&] {
      f += static_cast<std::int64_t>(step_whole_);
      ph += step_rem_;
      if (ph >= phases_) ph -= phases_, ++f;
    };
    std::size_t k = 0;
    if (per_phase_ && dot4_) {
      // Outputs k + j, k + j + P, k + j + 2P and k + j + 3P share a phase and lie `step` input
      // frames apart: one pass over the phase's filter gives all four.
      const std::size_t group = 4 * phases_;
      const auto x_step = static_cast<std::size_t>(step);
      for (; k + group <= produced; k += group) {
        const std::int64_t f0 = f;
        const std::uint64_t ph0 = ph;
        for (std::size_t j = 0; j < phases_; ++j) {
          dot4_(x + (f - half + 1 - base), x_step, coeffs + ph * taps_, taps_, o + k + j, phases_);
          advance();
        }
        f = f0 + 4 * static_cast<std::int64_t>(step);
        ph = ph0;
      }
    }
    if (per_phase_) {
      for (; k + 2 <= produced; k += 2) {
        const float* taps0 = x + (f - half + 1 - base);
        const float* h0 = coeffs + ph * taps_;
        advance();
        dot2_(taps0, h0, x + (f - half + 1 - base), coeffs + ph * taps_, taps_, &o[k], &o[k + 1]);
        advance();
      }
    }
    if (!per_phase_ && dot4_) {
      // Outputs in blocks whose dot products are taken row by row of the table, four per pass over
      // a row; each sum is the one dot_ gives.
      constexpr std::size_t block = 4096;
      const std::size_t rows = oversampling_ + 1;
      lo_.resize(block), hi_.resize(block), w_.resize(block), row_.resize(block);
      taps_at_.resize(block), by_row_x_.resize(2 * block), by_row_out_.resize(2 * block);
      start_.assign(rows + 1, 0);
      for (; k < produced; k += block) {
        const std::size_t m = std::min(block, produced - k);
        std::fill(start_.begin(), start_.end(), 0);
        for (std::size_t j = 0; j < m; ++j) {
          taps_at_[j] = x + (f - half + 1 - base);
          const std::uint64_t scaled = ph * oversampling_;
          row_[j] = static_cast<std::uint32_t>(scaled / phases_);
          w_[j] = static_cast<float>(static_cast<double>(scaled % phases_) / static_cast<double>(phases_));
          ++start_[row_[j]], ++start_[row_[j] + 1];
          advance();
        }
        std::uint32_t at = 0;
        for (std::size_t r = 0; r <= rows; ++r) {
          const std::uint32_t n = start_[r];
          start_[r] = at;
          at += n;
        }
        // start_[r] now fills row r's entries; afterwards it marks their end.
        for (std::size_t j = 0; j < m; ++j) {
          const std::uint32_t a = start_[row_[j]]++;
          by_row_x_[a] = taps_at_[j], by_row_out_[a] = &lo_[j];
          const std::uint32_t b = start_[row_[j] + 1]++;
          by_row_x_[b] = taps_at_[j], by_row_out_[b] = &hi_[j];
        }
        std::uint32_t from = 0;
        for (std::size_t r = 0; r < rows; ++r) {
          const std::uint32_t to = start_[r];
          const float* h = coeffs + r * taps_;
          for (; from + 4 <= to; from += 4)
            dot4_gather_avx512(&by_row_x_[from], h, taps_, &by_row_out_[from]);
          for (; from < to; ++from) *by_row_out_[from] = dot_(by_row_x_[from], h, taps_);
        }
        for (std::size_t j = 0; j < m; ++j) o[k + j] = lo_[j] + w_[j] * (hi_[j] - lo_[j]);
      }
    }
    for (; k < produced; ++k) {
      const float* taps = x + (f - half + 1 - base);
      if (per_phase_) {
        o[k] = dot_(taps, coeffs + ph * taps_, taps_);
      } else {
        const std::uint64_t scaled = ph * oversampling_;
        const std::size_t row = scaled / phases_;
        const float w =
            static_cast<float>(static_cast<double>(scaled % phases_) / static_cast<double>(phases_));
        const float lo = dot_(taps, coeffs + row * taps_, taps_);
        const float hi = dot_(taps, coeffs + (row + 1) * taps_, taps_);
        o[k] = lo + w * (hi - lo);
      }
      advance();
    }
  }
  // Frames past the limit are skipped, not kept for later.
  const std::uint64_t moved = next_phase_ + ready * step;
  next_floor_ += static_cast<std::int64_t>(moved / phases_);
  next_phase_ = moved % phases_;

  // Keep the last `taps_` input frames as the history of the next chunk.
  for (auto& hist : history_)
    std::copy(hist.end() - static_cast<std::ptrdiff_t>(taps_), hist.end(), hist.begin());
  return produced;
}

namespace {

constexpr std::size_t to16k_chunk = 65536;
// Chunks queued for the background thread: enough to ride out an uneven decoder, 2 MiB at most.
constexpr std::size_t queued_chunks = 8;

}  // namespace

struct MonoTo16k::Impl {
  // A chunk to resample (keeping at most `keep` of its output), or with no samples a reservation.
  struct Job {
    std::vector<float> samples;
    std::size_t keep = SIZE_MAX;
    std::size_t reserve = 0;
  };

  Impl(SincResampler r, std::uint32_t from) : resampler(std::move(r)), ratio(16000.0 / from), rate(from) {
    pending.reserve(to16k_chunk);
  }

  ~Impl() {
    stop.store(true, std::memory_order_relaxed);
    to_worker.reset();
    if (worker.joinable()) worker.join();
  }

  Status process(std::span<const float> chunk, std::size_t keep) {
    const std::span<const float> channels[1] = {chunk};
    auto produced = resampler.process(channels, out, keep);
    if (!produced) return std::move(produced).take_error();
    return {};
  }

  void reserve_output(std::size_t n) {
    try {
      out[0].reserve(n);
    } catch (const std::bad_alloc&) {
      // Without the room the output grows as it goes.
    }
  }

  void start_worker() {
    auto [tx, rx] = make_channel<Job>(queued_chunks);
    auto [spare_tx, spare_rx] = make_channel<std::vector<float>>();
    to_worker.emplace(std::move(tx));
    spare.emplace(std::move(spare_rx));
    worker = std::thread([this, rx = std::move(rx), spare_tx = std::move(spare_tx)]() mutable {
      set_current_thread_name("audio-resample");
      while (auto job = rx.recv()) {
        if (stop.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed)) continue;
        try {
          if (job->samples.empty()) {
            reserve_output(job->reserve);
            continue;
          }
          if (auto r = process(job->samples, job->keep); !r) {
            worker_error = r.error();
            failed.store(true, std::memory_order_release);
          }
          spare_tx.try_send(std::move(job->samples));
        } catch (const std::bad_alloc&) {
          worker_error = "out of memory";
          failed.store(true, std::memory_order_release);
        }
      }
    });
  }

  // Hands a full or padded last chunk over: to the worker, or resampled here.
  Status hand_over(std::vector<float>& chunk, std::size_t keep) {
    if (!to_worker) {
      auto r = process(chunk, keep);
      chunk.clear();
      return r;
    }
    // The worker writes its error before it raises the flag, and never again after.
    if (failed.load(std::memory_order_acquire)) return fail(worker_error);
    std::vector<float> next;
    if (auto reused = spare->try_recv()) next = std::move(*reused);
    next.clear();
    next.reserve(to16k_chunk);
    std::swap(next, chunk);
    to_worker->send(Job{std::move(next), keep, 0});
    return {};
  }

  SincResampler resampler;
  double ratio;
  std::uint32_t rate;
  std::uint64_t taken = 0;
  std::vector<float> pending;
  std::vector<std::vector<float>> out = std::vector<std::vector<float>>(1);

  std::optional<Sender<Job>> to_worker;
  std::optional<Receiver<std::vector<float>>> spare;  // chunk buffers the worker is done with
  std::thread worker;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::string worker_error;
};

namespace {

std::string too_long(std::uint64_t frames, std::uint32_t rate) {
  return std::to_string(frames) + " samples at " + std::to_string(rate) + " Hz would give more than " +
         std::to_string(MonoTo16k::max_output_samples) + " samples at 16 kHz";
}

}  // namespace

Status check_16k_source(std::uint32_t rate, std::uint64_t frames) {
  if (rate < min_source_rate)
    return fail("sample rate of " + std::to_string(rate) + " Hz is below the lowest supported " +
                std::to_string(min_source_rate) + " Hz");
  if (std::ceil(static_cast<double>(frames) * 16000.0 / rate) >
      static_cast<double>(MonoTo16k::max_output_samples))
    return fail(too_long(frames, rate));
  return {};
}

MonoTo16k::MonoTo16k(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MonoTo16k::MonoTo16k(MonoTo16k&&) noexcept = default;
MonoTo16k& MonoTo16k::operator=(MonoTo16k&&) noexcept = default;
MonoTo16k::~MonoTo16k() = default;

Result<MonoTo16k> MonoTo16k::create(std::uint32_t rate, bool background) {
  auto r = SincResampler::create(rate, 16000, SincParams{256, 0.95, 256}, to16k_chunk, 1);
  if (!r) return std::move(r).take_error();
  auto impl = std::make_unique<Impl>(std::move(r).value(), rate);
  if (background) impl->start_worker();
  return MonoTo16k(std::move(impl));
}

void MonoTo16k::reserve(std::size_t output_samples) {
  const std::size_t n = std::min(output_samples, max_output_samples);
  if (impl_->to_worker)
    impl_->to_worker->send(Impl::Job{{}, 0, n});
  else
    impl_->reserve_output(n);
}

void MonoTo16k::reserve_for_input(std::size_t input_samples) {
  const double expected = static_cast<double>(input_samples) * impl_->ratio * 1.1;
  if (expected <= static_cast<double>(max_output_samples)) reserve(static_cast<std::size_t>(expected));
}

Status MonoTo16k::push(std::span<const float> samples) {
  Impl& s = *impl_;
  s.taken += samples.size();
  if (std::ceil(static_cast<double>(s.taken) * s.ratio) > static_cast<double>(max_output_samples))
    return fail(too_long(s.taken, s.rate));
  while (!samples.empty()) {
    if (!s.to_worker && s.pending.empty() && samples.size() >= to16k_chunk) {
      if (auto r = s.process(samples.first(to16k_chunk), SIZE_MAX); !r) return r;
      samples = samples.subspan(to16k_chunk);
      continue;
    }
    const std::size_t n = std::min(to16k_chunk - s.pending.size(), samples.size());
    s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (s.pending.size() == to16k_chunk)
      if (auto r = s.hand_over(s.pending, SIZE_MAX); !r) return r;
  }
  return {};
}

Result<std::vector<float>> MonoTo16k::finish() {
  Impl& s = *impl_;
  if (!s.pending.empty()) {
    // Of the padded last chunk only what stands for real input is kept; the rest is never computed.
    const auto keep = static_cast<std::size_t>(std::ceil(static_cast<double>(s.pending.size()) * s.ratio));
    s.pending.resize(to16k_chunk, 0.0f);
    if (auto r = s.hand_over(s.pending, keep); !r) return std::move(r).take_error();
  }
  if (s.to_worker) {
    s.to_worker.reset();
    s.worker.join();
    if (s.failed.load()) return fail(s.worker_error);
  }
  return std::move(s.out[0]);
}

void zero_non_finite(std::span<float> samples) {
  for (float& x : samples) {
    if (!std::isfinite(x))
      x = 0.0f;
    else
      x = std::clamp(x, -max_sample_magnitude, max_sample_magnitude);
  }
}

}  // namespace lexaro::audio
