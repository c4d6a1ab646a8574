#pragma once
// Decimal digits written a word or a register at a time, for the number writers.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexaro {

// Eight digits of x < 1e8, with leading zeros, in one word: the halves of 4 digits, then pairs,
// then single digits, each split in its own lane by a multiplication ("abcdefgh" -> "abcd" "efgh").
[[gnu::always_inline]] inline void write8(char* p, std::uint32_t x) {
  std::uint64_t v = (std::uint64_t{x % 10000} << 32) | (x / 10000);
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007f0000007full;
  v = ((v - hundreds * 100) << 16) | hundreds;
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000f000f000f000full;
  v = ((v - tens * 10) << 8) | tens;
  v |= 0x3030303030303030ull;
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The 8 digits of `hi` and then of `lo` (each below 1e8, with leading zeros) in one 16-byte store:
// write8's splits, with all 16 digits in the lanes of one register.
[[gnu::always_inline]] inline void write16(char* p, std::uint32_t hi, std::uint32_t lo) {
#if defined(__SSE2__)
  // The multipliers come from memory as they are: a product by a known 100 or 10 would otherwise be
  // spelled out in shifts and adds.
  alignas(16) static constexpr std::uint16_t k[6][8] = {
      {0x1759, 0xd1b7, 0, 0, 0x1759, 0xd1b7, 0, 0},     {10000, 0, 0, 0, 10000, 0, 0, 0},
      {5243, 5243, 5243, 5243, 5243, 5243, 5243, 5243}, {100, 100, 100, 100, 100, 100, 100, 100},
      {6554, 6554, 6554, 6554, 6554, 6554, 6554, 6554}, {10, 10, 10, 10, 10, 10, 10, 10},
  };
  const auto* kp = reinterpret_cast<const __m128i*>(k);
  __asm__("" : "+r"(kp));
  const auto K = [kp](int i) { return _mm_load_si128(kp + i); };
  const __m128i x = _mm_set_epi64x(lo, hi);
  const __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, K(0)), 45);
  const __m128i r = _mm_sub_epi32(x, _mm_mul_epu32(q, K(1)));
  // 32-bit lanes of 4 digits: hi / 1e4, hi % 1e4, lo / 1e4, lo % 1e4.
  const __m128i quads = _mm_or_si128(q, _mm_slli_epi64(r, 32));
  // x / 100 is (x * 5243) >> 19 below 43699, x / 10 is (x * 6554) >> 16 below 16384.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(quads, K(2)), 3);
  const __m128i pairs =
      _mm_or_si128(hundreds, _mm_slli_epi32(_mm_sub_epi16(quads, _mm_mullo_epi16(hundreds, K(3))), 16));
  const __m128i tens = _mm_mulhi_epu16(pairs, K(4));
  const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, K(5)));
  const __m128i digits = _mm_or_si128(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digits);
#else
  write8(p, hi);
  write8(p + 8, lo);
#endif
}

}  // namespace lexaro
