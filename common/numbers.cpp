#include "common/numbers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/digits.h"
#include "common/shortest.h"

namespace lexaro::json {

namespace {

// Lays out shortest round-trip digits as the program writes numbers: plain notation from 1e-5 up to
// 1e16, exponent notation outside. `sci` is std::to_chars' scientific form, e.g. "-1.25e-07".
char* write_shortest(char* p, std::string_view sci) {
  if (sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  // "d.ddde+XX" or "de-XX": the digits without the point, then the exponent.
  const std::size_t e_pos = sci.find('e');
  // At most 17 significant digits for a double.
  char digits[32];
  digits[0] = sci[0];
  std::size_t n = 1;
  if (e_pos > 2) {
    n = std::min<std::size_t>(e_pos - 1, sizeof digits);
    std::memcpy(digits + 1, sci.data() + 2, n - 1);
  }
  int exp = 0;
  for (std::size_t i = e_pos + 2; i < sci.size(); ++i) exp = 10 * exp + (sci[i] - '0');
  if (sci[e_pos + 1] == '-') exp = -exp;

  const auto put = [&p](const char* from, std::size_t count) {
    std::memcpy(p, from, count);
    p += count;
  };
  const auto zeros = [&p](std::size_t count) {
    std::memset(p, '0', count);
    p += count;
  };
  if (n == 1 && digits[0] == '0') {
    put("0.0", 3);
  } else if (exp >= -5 && exp < 16) {
    if (exp < 0) {
      put("0.", 2);
      zeros(static_cast<std::size_t>(-exp - 1));
      put(digits, n);
    } else if (n <= static_cast<std::size_t>(exp) + 1) {
      put(digits, n);
      zeros(static_cast<std::size_t>(exp) + 1 - n);
      put(".0", 2);
    } else {
      const std::size_t whole = static_cast<std::size_t>(exp) + 1;
      put(digits, whole);
      *p++ = '.';
      put(digits + whole, n - whole);
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      put(digits + 1, n - 1);
    }
    put(exp < 0 ? "e-" : "e+", 2);
    p = std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
  }
  return p;
}

// Floats still go through std::to_chars.
template <class F>
char* write_float(char* p, F v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return write_shortest(p, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// 16 bytes of text as one number, the first byte lowest, so that a point can be put in by shifts.
__extension__ typedef unsigned __int128 text128;

// Not __builtin_bswap128: clang 14 (and so clang-tidy) lacks it.
text128 bswap128(text128 v) {
  return (static_cast<text128>(__builtin_bswap64(static_cast<std::uint64_t>(v))) << 64) |
         __builtin_bswap64(static_cast<std::uint64_t>(v >> 64));
}

text128 load16(const char* p) {
  text128 v;
  std::memcpy(&v, p, 16);
  if constexpr (std::endian::native == std::endian::big) v = bswap128(v);
  return v;
}

void store16(char* p, text128 v) {
  if constexpr (std::endian::native == std::endian::big) v = bswap128(v);
  std::memcpy(p, &v, 16);
}

// Doubles take the own shortest conversion, the same text at a fraction of std::to_chars' cost.
// Each layout is a few stores of 16 bytes that may run past the text, never past f64_max_bytes.
char* write_float(char* p, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if ((~bits & 0x7ff0000000000000) == 0) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (bits >> 63) *p++ = '-';
  if ((bits << 1) == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const Decimal d = shortest_decimal(v);
  const Digits digits = digits_of(d.digits);
  const text128 text = load16(digits.text);
  const auto n = static_cast<std::size_t>(digits.count);
  const int exp = d.exponent + digits.count - 1;
  if (exp >= 0 && exp < 16) {
    const auto whole = static_cast<std::size_t>(exp) + 1;
    if (n <= whole) {
      // "1200.0": the text's '0's fill up to the point.
      store16(p, text);
      p[whole] = '.';
      p[whole + 1] = '0';
      return p + whole + 2;
    }
    // "12.5": the digits after the point move up one place.
    store16(p, text);
    if (whole <= 6) {
      store16(p + whole + 1, text >> (8 * whole));
    } else if (whole < 16) {
      const text128 before = (text128{1} << (8 * whole)) - 1;
      store16(p, (text & before) | ((text << 8) & ~((before << 8) | 0xff)));
      p[16] = digits.text[15];
    }
    p[whole] = '.';
    if (n > 16) p[17] = digits.last;
    return p + n + 1;
  }
  if (exp < 0 && exp >= -5) {
    // "0.00012"
    char* const at = p + 1 - exp;
    std::memcpy(p, "0.00000000000000", 16);
    store16(at, text);
    at[16] = digits.last;
    return at + n;
  }
  // "1.25e-7", "1e+100"
  store16(p + 1, text);
  if (n > 16) p[17] = digits.last;
  p[0] = digits.text[0];
  p[1] = '.';
  p += n == 1 ? 1 : n + 1;
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  auto e = static_cast<unsigned>(exp < 0 ? -exp : exp);
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    e %= 100;
    *p++ = static_cast<char>('0' + e / 10);
  } else if (e >= 10) {
    *p++ = static_cast<char>('0' + e / 10);
  }
  *p++ = static_cast<char>('0' + e % 10);
  return p;
}

template <class F>
void append_float(std::string& out, F v) {
  char buf[f64_max_bytes];
  out.append(buf, write_float(buf, v));
}

// The widened-float path. A float's value v, read as a double, is m2 / 2^q with m2 even, and
// every decimal within 1 / 2^q of it reads back as that double (the ends included, since m2 is
// even). With x = m2 * 10^k for k places after the point, the n-digit candidate is x / 2^q rounded
// to nearest (ties to even) and it reads back when it lies within 10^k of x, in units of 1 / 2^q.
// 17 significant digits always read back; fewer are tried until one does not. All of it is exact
// in 128 bits for 1e-5 <= |v| < 1, where the text is "0." followed by the digits.
__extension__ typedef unsigned __int128 u128;

template <unsigned Base>
struct Powers {
  u128 v[23];
  constexpr Powers() : v() {
    u128 p = 1;
    for (u128& e : v) {
      e = p;
      p *= Base;
    }
  }
};
constexpr Powers<10> pow10{};
constexpr Powers<5> pow5{};

// "0." and the `n` digits of `digits` after the zeros that 10^e10 needs, with the sign of `bits`.
// All 17 places are written straight to `p` (the digits followed by zeros); the end is after `n`.
char* write_widened_digits(char* p, std::uint64_t bits, int e10, std::uint64_t digits, int n) {
  if (digits >= static_cast<std::uint64_t>(pow10.v[n]) || digits < static_cast<std::uint64_t>(pow10.v[n - 1]))
    return nullptr;
  // Signs are random in audio: written always, kept when negative.
  *p = '-';
  p += bits >> 63;
  std::memcpy(p, "0.00000", 8);
  p += 1 - e10;
  const std::uint64_t places = digits * static_cast<std::uint64_t>(pow10.v[17 - n]);
  *p = static_cast<char>('0' + places / 10000000000000000ull);
  const std::uint64_t low = places % 10000000000000000ull;
  write16(p + 1, static_cast<std::uint32_t>(low / 100000000), static_cast<std::uint32_t>(low % 100000000));
  return p + n;
}

// A 16-bit sample k / 32768 with 0 < |k| < 32768 is exactly |k| * 5^15 / 10^15: its 15 places after
// the point, less one trailing zero per factor 2 of k, are its shortest text (see below). Answers
// nullptr for any other value.
[[gnu::always_inline]] inline char* write_s16_sample(char* p, float f) {
  const float scaled = f * 32768.0f;
  if (!(std::fabs(scaled) < 32768.0f)) return nullptr;
  const int k = static_cast<int>(scaled);
  if (k == 0 || static_cast<float>(k) != scaled) return nullptr;
  *p = '-';
  p += k < 0;
  const auto a = static_cast<std::uint32_t>(k < 0 ? -k : k);
  // |k| * 5^15 split at 1e8 without a division, since 5^15 / 1e8 = 78125 / 2^8.
  const std::uint32_t t = a * 78125u;
  // "0" and 16 digits, the first of them a 0 that the point then replaces.
  p[0] = '0';
  write16(p + 1, t >> 8, (t & 255) * 390625u);
  p[1] = '.';
  return p + 17 - std::countr_zero(a);
}

// 10^e10 <= a < 10^(e10 + 1) for 1e-5 <= a < 1; a double just below a power of ten is caught by the
// digit check of write_widened_digits.
// The binary exponent gives it to within one: floor(e2 * log10(2)), or one more.
int decimal_exponent(double a) {
  static constexpr double next_power[] = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0};
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  const int below = (e2 * 1233) >> 12;
  return below + (a >= next_power[below + 6]);
}

// The search in 128 bits down to one digit, for what the 64-bit one below leaves.
char* write_widened_wide(char* p, std::uint64_t bits, double a) {
  const std::uint64_t m2 = ((bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)) << 1;
  const int q = 1076 - static_cast<int>((bits >> 52) & 0x7ff);
  const int e10 = decimal_exponent(a);
  const int k = 16 - e10;
  const u128 allow = pow10.v[k];
  const u128 x = u128{m2} * allow;
  u128 unit = u128{1} << q;
  std::uint64_t d = static_cast<std::uint64_t>(x >> q);
  u128 rem = x & (unit - 1);
  u128 up = unit - rem;
  std::uint64_t best = d + (rem > up || (rem == up && (d & 1)));
  int best_n = 17;
  for (int n = 16; n >= 1; --n) {
    rem += (d % 10) * unit;
    d /= 10;
    unit *= 10;
    up = unit - rem;
    const bool round_up = rem > up || (rem == up && (d & 1));
    if ((round_up ? up : rem) > allow) break;
    best = d + round_up;
    best_n = n;
  }
  return write_widened_digits(p, bits, e10, best, best_n);
}

// A float of the fast range is v = m / 2^(150 - e), with biased exponent e and 24-bit mantissa m.
// For its decimal exponent e10, y = m * 5^(8 - e10) is v * 10^(8 - e10) * 2^shift exactly, with
// shift = 150 - e - (8 - e10): y's top is the first 9 digits, its low `shift` bits the rest as a
// fraction, less than 2^27 for every binade, so the rest times 10^8 still fits in 64 bits.
// Half a double's spacing there is 5^(8 - e10) / 2^30 of y's units.
struct WidenedScale {
  std::uint64_t pow5;
  // The shift in the low 6 bits (all that a shift by it reads), above them the bytes of "0." and
  // the zeros before the first digit.
  std::uint64_t shift_lead;
  std::uint64_t mask;
  std::uint64_t half;  // 2^(shift - 1) - 1
  // For the 16th and 15th digit: half a double's spacing in units of 2^-shift of that digit
  // (rounded down, it is never whole), and twice that.
  std::uint64_t tol16, limit16, tol15, limit15;
};
static_assert(sizeof(WidenedScale) == 64);

// The binade of 1e-5, [2^-17, 2^-16), is the first of the fast range; [0.5, 1) is the last.
constexpr int widened_first_binade = 110;
constexpr int widened_binades = 127 - widened_first_binade;

struct WidenedTable {
  // Per binade, the scales of its lower and upper decimal exponent.
  WidenedScale scale[2 * widened_binades] = {};
  // Per binade the first mantissa of the upper decimal exponent (2^24 where the binade holds no
  // power of ten), and the bits of the first float of the fast range.
  std::uint32_t threshold[widened_binades] = {};
  std::uint32_t lowest = 0;
  // The bits of the first float at or above 1e-5, 1e-4, ... 1e-1.
  std::uint32_t first_above[5] = {};

  constexpr WidenedTable() {
    for (int i = 0; i < widened_binades; ++i) {
      const int e = widened_first_binade + i;
      // The binade starts at 2^-a and its decimal exponent is -b: 10^b >= 2^a > 10^(b-1).
      const int a = 127 - e;
      int b = 0;
      while (static_cast<std::uint64_t>(pow10.v[b]) < (std::uint64_t{1} << a)) ++b;
      const auto power = static_cast<std::uint64_t>(pow10.v[b - 1]);
      const bool has_power = (std::uint64_t{1} << (a - 1)) < power;
      const std::uint64_t one = std::uint64_t{1} << (150 - e);
      threshold[i] = has_power ? static_cast<std::uint32_t>((one + power - 1) / power) : 1u << 24;
      if (has_power) first_above[6 - b] = static_cast<std::uint32_t>(e) << 23 | (threshold[i] - (1u << 23));
      for (int upper = 0; upper < 2; ++upper) {
        const int e10 = -b + upper;
        const int k = 8 - e10;
        const int shift = 150 - e - k;
        WidenedScale& s = scale[2 * i + upper];
        s.pow5 = static_cast<std::uint64_t>(pow5.v[k]);
        s.shift_lead = static_cast<std::uint64_t>(shift) | static_cast<std::uint64_t>(1 - e10) << 6;
        s.mask = (std::uint64_t{1} << shift) - 1;
        s.half = (std::uint64_t{1} << (shift - 1)) - 1;
        s.tol16 = (10000000 * s.pow5) >> 30;
        s.limit16 = 2 * s.tol16;
        s.tol15 = (1000000 * s.pow5) >> 30;
        s.limit15 = 2 * s.tol15;
      }
    }
    lowest = first_above[0];
  }
};
constexpr WidenedTable widened{};
static_assert(static_cast<double>(std::bit_cast<float>(widened.lowest)) >= 1e-5 &&
              static_cast<double>(std::bit_cast<float>(widened.lowest - 1)) < 1e-5);
static_assert((widened.scale[1].shift_lead & 63) <= 27);

// Writes the text of the float with `bits` at `p` and answers its end, or nullptr when it is
// outside the fast range. The nearest 17, 16 and 15 digits come from the rest of y times 10^8, 10^7
// and 10^6, rounded half to even; the shortest of them that lies within half a double's spacing of
// v reads back, and 17 always do. The few values that 14 digits or fewer can write, or whose
// rounding carries into the first 9 digits, take the 128-bit search.
[[gnu::always_inline]] inline char* write_widened_fast(char* p, std::uint32_t bits) {
  // Only a float with its low 8 bits clear can be k / 32768 or zero.
  if ((bits & 0xff) == 0) [[unlikely]] {
    if (char* end = write_s16_sample(p, std::bit_cast<float>(bits))) return end;
    if ((bits << 1) == 0) {
      *p = '-';
      p += bits >> 31;
      std::memcpy(p, "0.0", 3);
      return p + 3;
    }
  }
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude - widened.lowest >= 0x3f800000u - widened.lowest) return nullptr;
  const std::uint32_t binade = (magnitude >> 23) - widened_first_binade;
  const std::uint64_t m = (magnitude & 0x7fffffu) | 0x800000u;
  const WidenedScale& s = widened.scale[2 * binade + (m >= widened.threshold[binade])];
  const std::uint64_t shift = s.shift_lead & 63;
  const std::uint64_t y = m * s.pow5;
  const std::uint64_t rest = y & s.mask;
  const auto nearest = [&](std::uint64_t g) { return (g + s.half + ((g >> shift) & 1)) >> shift; };
  // Whether g is within tol of a multiple of 2^shift (always, where 2 * tol passes mask).
  const auto near = [&](std::uint64_t g, std::uint64_t tol, std::uint64_t limit) {
    return ((g + tol) & s.mask) <= limit;
  };
  const bool has16 = near(rest * 10000000, s.tol16, s.limit16);
  const bool has15 = near(rest * 1000000, s.tol15, s.limit15);
  // Both are rounded, then one is picked without a branch: has16 is as good as random.
  const std::uint64_t pick = std::uint64_t{0} - has16;
  std::uint64_t low = (nearest(rest * 10000000) * 10 & pick) | (nearest(rest * 100000000) & ~pick);
  if (has15) [[unlikely]] {
    const std::uint64_t tol14 = (100000 * s.pow5) >> 30;
    if (near(rest * 100000, tol14, 2 * tol14))
      low = ~std::uint64_t{0};
    else
      low = nearest(rest * 1000000) * 100;
  }
  if (low >= 100000000) [[unlikely]] {
    const double v = std::bit_cast<float>(bits);
    return write_widened_wide(p, std::bit_cast<std::uint64_t>(v), std::fabs(v));
  }
  const auto head = static_cast<std::uint32_t>(y >> shift);
  const std::uint32_t lead = head / 100000000;
  *p = '-';
  p += bits >> 31;
  std::memcpy(p, "0.00000", 8);
  p += s.shift_lead >> 6;
  *p = static_cast<char>('0' + lead);
  write16(p + 1, head - lead * 100000000, static_cast<std::uint32_t>(low));
  return p + 17 - has16 - has15;
}

// The values with a comma before each (and before the first when `comma`), through the fast
// path or append_f64; answers the end. At most widened_room bytes per value.
[[gnu::always_inline]] inline char* write_widened_run(char* p, const float* values, std::size_t n,
                                                      bool comma) {
  for (std::size_t i = 0; i < n; ++i) {
    *p = ',';
    p += comma;
    comma = true;
    std::uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    char* next = write_widened_fast(p, bits);
    if (next == nullptr) [[unlikely]] {
      std::string slow;
      append_f64(slow, values[i]);
      std::memcpy(p, slow.data(), slow.size());
      next = p + slow.size();
    }
    p = next;
  }
  return p;
}

char* write_widened_plain(char* p, const float* values, std::size_t n, bool comma) {
  return write_widened_run(p, values, n, comma);
}

#if defined(__x86_64__)
// What write_widened_fast takes from WidenedScale for 1e-4 <= v < 1, by decimal exponent e10 + 4,
// as 64-bit lanes; tol and twice it plus one for the 16th, 15th and 14th digit.
struct WidenedLanes {
  alignas(32) std::uint64_t five[4];
  alignas(32) std::uint64_t tol[3][4];
  alignas(32) std::uint64_t over[3][4];
  constexpr WidenedLanes() : five(), tol(), over() {
    for (int i = 0; i < 4; ++i) {
      five[i] = static_cast<std::uint64_t>(pow5.v[12 - i]);
      for (int j = 0; j < 3; ++j) {
        tol[j][i] = (static_cast<std::uint64_t>(pow10.v[7 - j]) * five[i]) >> 30;
        over[j][i] = 2 * tol[j][i] + 1;
      }
    }
  }
};
constexpr WidenedLanes widened_lanes{};

// write16's steps for two values at once, one in each 128-bit half.
[[gnu::target("avx2")]] inline __m256i digits16x2(__m256i x) {
  const __m256i q = _mm256_srli_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(0xd1b71759)), 45);
  const __m256i r = _mm256_sub_epi32(x, _mm256_mul_epu32(q, _mm256_set1_epi64x(10000)));
  const __m256i quads = _mm256_or_si256(q, _mm256_slli_epi64(r, 32));
  const __m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(quads, _mm256_set1_epi16(5243)), 3);
  // Hidden from the compiler, as in write16, so that the products stay single multiplications.
  __m256i k100 = _mm256_set1_epi16(100), k10 = _mm256_set1_epi16(10);
  __asm__("" : "+x"(k100), "+x"(k10));
  const __m256i pairs = _mm256_or_si256(
      hundreds, _mm256_slli_epi32(_mm256_sub_epi16(quads, _mm256_mullo_epi16(hundreds, k100)), 16));
  const __m256i tens = _mm256_mulhi_epu16(pairs, _mm256_set1_epi16(6554));
  const __m256i ones = _mm256_sub_epi16(pairs, _mm256_mullo_epi16(tens, k10));
  return _mm256_or_si256(_mm256_or_si256(tens, _mm256_slli_epi16(ones, 8)), _mm256_set1_epi8('0'));
}

// write_widened_fast's steps in 64-bit lanes: entry count - 1 of a table of 4 (`pick` has the
// 32-bit halves), the test of near and the rounding of nearest.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lanes_lookup(const std::uint64_t* table,
                                                                        __m256i pick) {
  return _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(table)), pick);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lanes_near(__m256i g, __m256i tol, __m256i over,
                                                                      __m256i mask) {
  return _mm256_cmpgt_epi64(over, _mm256_and_si256(_mm256_add_epi64(g, tol), mask));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lanes_nearest(__m256i g, __m256i half,
                                                                         __m256i shift) {
  const __m256i odd = _mm256_and_si256(_mm256_srlv_epi64(g, shift), _mm256_set1_epi64x(1));
  return _mm256_srlv_epi64(_mm256_add_epi64(_mm256_add_epi64(g, half), odd), shift);
}

// write_s16_sample for four values in lanes, or nullptr (having written nothing) unless all four
// are 16-bit samples.
[[gnu::target("avx2,bmi,bmi2")]] inline char* write_s16_lanes(char* p, const float* values, bool comma) {
  const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(values), _mm_set1_ps(32768.0f));
  const __m128i k = _mm_cvttps_epi32(scaled);
  const __m128i a = _mm_abs_epi32(k);
  // The size is checked on the float: -65536 converts to the one k that |k| leaves negative.
  const __m128 size = _mm_andnot_ps(_mm_set1_ps(-0.0f), scaled);
  const __m128i fits = _mm_castps_si128(
      _mm_and_ps(_mm_cmpeq_ps(_mm_cvtepi32_ps(k), scaled), _mm_cmplt_ps(size, _mm_set1_ps(32768.0f))));
  if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi32(a, _mm_setzero_si128()), fits)) != 0xffff)
    return nullptr;
  const __m128i t = _mm_mullo_epi32(a, _mm_set1_epi32(78125));
  const __m256i high = _mm256_cvtepu32_epi64(_mm_srli_epi32(t, 8));
  const __m256i low =
      _mm256_cvtepu32_epi64(_mm_mullo_epi32(_mm_and_si128(t, _mm_set1_epi32(255)), _mm_set1_epi32(390625)));
  const __m256i even = digits16x2(_mm256_unpacklo_epi64(high, low));
  const __m256i odd = digits16x2(_mm256_unpackhi_epi64(high, low));
  // The trailing zeros of |k| from the exponent of its lowest set bit as a float.
  const __m128i lowest = _mm_and_si128(a, _mm_sub_epi32(_mm_setzero_si128(), a));
  const __m128i zeros =
      _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(lowest)), 23), _mm_set1_epi32(127));
  alignas(16) std::uint32_t length[4], negative[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(length), _mm_sub_epi32(_mm_set1_epi32(17), zeros));
  _mm_store_si128(reinterpret_cast<__m128i*>(negative), _mm_srli_epi32(k, 31));
  const __m128i digits[4] = {_mm256_castsi256_si128(even), _mm256_castsi256_si128(odd),
                             _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1)};
  for (int j = 0; j < 4; ++j) {
    *p = ',';
    p += comma;
    comma = true;
    *p = '-';
    p += negative[j];
    p[0] = '0';
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), digits[j]);
    p[1] = '.';
    p += length[j];
  }
  return p;
}

// write_widened_run with AVX2, four values at a time through write_widened_fast's steps in the
// lanes of a register, or four 16-bit samples through write_s16_lanes; a group with any value that
// needs more (zero, a value outside 1e-4 <= |v| < 1, 14 digits or a carry into the first 9) is
// written one by one.
[[gnu::target("avx2,bmi,bmi2")]] char* write_widened_avx2(char* p, const float* values, std::size_t n,
                                                          bool comma) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
    // The powers 1e-4 ... 1e-1 at or below each value: e10 + 4 of the others.
    __m128i count = _mm_setzero_si128();
    for (int k = 1; k < 5; ++k)
      count = _mm_sub_epi32(
          count, _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(static_cast<int>(widened.first_above[k] - 1))));
    const __m128i other = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(0xff)), _mm_setzero_si128()),
                     _mm_cmpeq_epi32(count, _mm_setzero_si128())),
        _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x3f7fffff)));
    if (_mm_movemask_epi8(other) != 0) {
      char* end = write_s16_lanes(p, values + i, comma);
      p = end != nullptr ? end : write_widened_run(p, values + i, 4, comma);
      comma = true;
      continue;
    }
    // shift = 150 - e - (8 - e10), with e10 = count - 5.
    const __m128i shift32 =
        _mm_sub_epi32(_mm_add_epi32(count, _mm_set1_epi32(137)), _mm_srli_epi32(magnitude, 23));
    const __m256i m = _mm256_cvtepu32_epi64(
        _mm_or_si128(_mm_and_si128(magnitude, _mm_set1_epi32(0x7fffff)), _mm_set1_epi32(0x800000)));
    const __m256i shift = _mm256_cvtepu32_epi64(shift32);
    // The 32-bit halves of entry count - 1 of a table of 4.
    const __m256i pick =
        _mm256_or_si256(_mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm_sub_epi32(count, _mm_set1_epi32(1))), 1),
                        _mm256_set1_epi64x(std::int64_t{1} << 32));
    const __m256i unit = _mm256_sllv_epi64(_mm256_set1_epi64x(1), shift);
    const __m256i mask = _mm256_sub_epi64(unit, _mm256_set1_epi64x(1));
    const __m256i half = _mm256_sub_epi64(_mm256_srli_epi64(unit, 1), _mm256_set1_epi64x(1));
    const __m256i y = _mm256_mul_epu32(m, lanes_lookup(widened_lanes.five, pick));
    const __m256i rest = _mm256_and_si256(y, mask);
    const __m256i g7 = _mm256_mul_epu32(rest, _mm256_set1_epi64x(10000000));
    const __m256i g6 = _mm256_mul_epu32(rest, _mm256_set1_epi64x(1000000));
    const __m256i has16 = lanes_near(g7, lanes_lookup(widened_lanes.tol[0], pick),
                                     lanes_lookup(widened_lanes.over[0], pick), mask);
    const __m256i has15 = lanes_near(g6, lanes_lookup(widened_lanes.tol[1], pick),
                                     lanes_lookup(widened_lanes.over[1], pick), mask);
    const __m256i has14 =
        lanes_near(_mm256_mul_epu32(rest, _mm256_set1_epi64x(100000)),
                   lanes_lookup(widened_lanes.tol[2], pick), lanes_lookup(widened_lanes.over[2], pick), mask);
    __m256i low =
        _mm256_blendv_epi8(lanes_nearest(_mm256_mul_epu32(rest, _mm256_set1_epi64x(100000000)), half, shift),
                           _mm256_mul_epu32(lanes_nearest(g7, half, shift), _mm256_set1_epi64x(10)), has16);
    low = _mm256_blendv_epi8(low, _mm256_mul_epu32(lanes_nearest(g6, half, shift), _mm256_set1_epi64x(100)),
                             has15);
    const __m256i more = _mm256_or_si256(has14, _mm256_cmpgt_epi64(low, _mm256_set1_epi64x(99999999)));
    if (_mm256_movemask_epi8(more) != 0) {
      p = write_widened_run(p, values + i, 4, comma);
      comma = true;
      continue;
    }
    const __m256i head = _mm256_srlv_epi64(y, shift);
    const __m256i lead = _mm256_srli_epi64(_mm256_mul_epu32(head, _mm256_set1_epi64x(1441151881)), 57);
    const __m256i high = _mm256_sub_epi64(head, _mm256_mul_epu32(lead, _mm256_set1_epi64x(100000000)));
    // Values 0 and 2, then 1 and 3.
    const __m256i even = digits16x2(_mm256_unpacklo_epi64(high, low));
    const __m256i odd = digits16x2(_mm256_unpackhi_epi64(high, low));
    alignas(32) std::uint64_t first[4], length[4];
    alignas(16) std::uint32_t sign_lead[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(first), _mm256_add_epi64(lead, _mm256_set1_epi64x('0')));
    _mm256_store_si256(reinterpret_cast<__m256i*>(length),
                       _mm256_add_epi64(_mm256_add_epi64(has16, has15), _mm256_set1_epi64x(17)));
    // The sign in bit 0, the bytes of "0." and the zeros (1 - e10 = 6 - count) above it.
    _mm_store_si128(
        reinterpret_cast<__m128i*>(sign_lead),
        _mm_or_si128(_mm_srli_epi32(bits, 31), _mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(6), count), 1)));
    const __m128i digits[4] = {_mm256_castsi256_si128(even), _mm256_castsi256_si128(odd),
                               _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1)};
    for (int j = 0; j < 4; ++j) {
      *p = ',';
      p += comma;
      comma = true;
      *p = '-';
      p += sign_lead[j] & 1;
      std::memcpy(p, "0.00000", 8);
      p += sign_lead[j] >> 1;
      *p = static_cast<char>(first[j]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), digits[j]);
      p += length[j];
    }
  }
  return write_widened_run(p, values + i, n - i, comma);
}
#endif

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }

void append_f32(std::string& out, float v) { append_float(out, v); }

void append_widened_f32(std::string& out, float v) {
  char buf[widened_room];
  out.append(buf, write_widened_plain(buf, &v, 1, false));
}

char* write_f64(char* p, double v) { return write_float(p, v); }

WidenedRun widened_run() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && !std::getenv("LEXARO_NO_AVX2"))
    return write_widened_avx2;
#endif
  return write_widened_plain;
}

}  // namespace lexaro::json
