#include "common/shortest.h"

#include <bit>
#include <cstring>

#include "common/digits.h"

namespace lexaro {

namespace {

// Schubfach's way (R. Giulietti): with v = c * 2^q, scale the rounding interval of v by 10^-k, for
// the k that leaves between one and ten integers in it, through a 126-bit approximation of 10^-k;
// the shortest decimal is then a multiple of 10 in it, or else the integer closest to v.
__extension__ typedef unsigned __int128 u128;

constexpr int k_min = -324;  // floor(log10(2^-1074))
constexpr int k_max = 292;   // floor(log10(2^971))

// floor(e * log2(10)), floor(q * log10(2)) and floor(log10(3/4 * 2^q)) in fixed point, exact well
// past the range used; the first is checked against the table below, the others by the tests'
// sweep over every exponent.
constexpr int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t{e} * 913124641741) >> 38); }
constexpr int floor_log10_pow2(int q) { return static_cast<int>((std::int64_t{q} * 661971961083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((std::int64_t{q} * 661971961083 - 274743187321) >> 41);
}

// A big number for building the table at compile time: 14 limbs hold 2^832 and 5^324.
struct Big {
  static constexpr int limbs = 14;
  std::uint64_t limb[limbs] = {};

  constexpr void mul(std::uint64_t m) {
    u128 carry = 0;
    for (std::uint64_t& l : limb) {
      const u128 t = static_cast<u128>(l) * m + carry;
      l = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
  }
  constexpr void div(std::uint64_t d) {
    u128 rem = 0;
    for (int i = limbs - 1; i >= 0; --i) {
      const u128 cur = (rem << 64) | limb[i];
      limb[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
  }
  constexpr int bit_length() const {
    for (int i = limbs - 1; i >= 0; --i)
      if (limb[i] != 0) return 64 * i + 64 - std::countl_zero(limb[i]);
    return 0;
  }
  // floor(this / 2^from) for from >= 0, this * 2^-from below it; the low 128 bits.
  constexpr u128 window(int from) const {
    if (from < 0) return ((static_cast<u128>(limb[1]) << 64) | limb[0]) << -from;
    u128 r = 0;
    for (int i = 127; i >= 0; --i) {
      const int b = from + i;
      const bool bit = b < 64 * limbs && ((limb[b / 64] >> (b % 64)) & 1) != 0;
      r = (r << 1) | static_cast<u128>(bit);
    }
    return r;
  }
};

// g[k - k_min] = floor(10^-k * 2^(125 - floor_log2_pow10(-k))) + 1, in [2^125, 2^126]: 10^-k
// scaled to 126 bits and rounded up. log2[] is floor_log2_pow10(-k) as the big numbers give it.
struct Powers {
  u128 g[k_max - k_min + 1];
  int log2[k_max - k_min + 1];

  constexpr Powers() : g(), log2() {
    Big five;  // 5^e, 10^e = 5^e * 2^e
    five.limb[0] = 1;
    for (int e = 0; e <= -k_min; ++e) {
      if (e > 0) five.mul(5);
      const int bits = five.bit_length();
      g[-e - k_min] = five.window(bits - 126) + 1;
      log2[-e - k_min] = bits + e - 1;
    }
    // floor(2^832 / 5^m), divided by 5 once a step: a floor of a floor is the floor of the quotient.
    Big inverse;
    inverse.limb[13] = 1;
    five = Big();
    five.limb[0] = 1;
    for (int m = 1; m <= k_max; ++m) {
      inverse.div(5);
      five.mul(5);
      // 2^(b-1) < 5^m < 2^b, so 10^-m = 2^(125 + b) / 5^m / 2^(125 + b + m) has 126 bits above 2^-(b+m).
      const int bits = five.bit_length();
      g[m - k_min] = inverse.window(832 - 125 - bits) + 1;
      log2[m - k_min] = -(bits + m);
    }
  }
};

constexpr Powers powers{};

// The table as the multiplication takes it: g in two 63-bit halves.
struct Halves {
  std::uint64_t hi, lo;
};
struct SplitPowers {
  Halves g[k_max - k_min + 1];
  constexpr SplitPowers() : g() {
    for (int i = 0; i <= k_max - k_min; ++i)
      g[i] = {static_cast<std::uint64_t>(powers.g[i] >> 63),
              static_cast<std::uint64_t>(powers.g[i]) & ((std::uint64_t{1} << 63) - 1)};
  }
};
constexpr SplitPowers split_powers{};

constexpr bool log2_formula_holds() {
  for (int k = k_min; k <= k_max; ++k)
    if (floor_log2_pow10(-k) != powers.log2[k - k_min]) return false;
  return true;
}
static_assert(log2_formula_holds());
static_assert(powers.g[0 - k_min] == (u128{1} << 125) + 1);    // 10^0
static_assert(powers.g[-1 - k_min] == (u128{10} << 122) + 1);  // 10^1
static_assert(powers.g[1 - k_min] == ~u128{0} / 5 + 1);        // 10^-1: floor(2^128 / 5) + 1

// g * cp / 2^127 rounded to odd (the floor, its lowest bit set when anything was cut off), leaving
// out what falls below 2^64 of the product: the method's error bounds are for this sum, and it keeps
// the +1 of an exact power of ten from breaking a tie.
inline std::uint64_t round_to_odd(Halves g, std::uint64_t cp) {
  constexpr std::uint64_t low63 = (std::uint64_t{1} << 63) - 1;
  const u128 y = static_cast<u128>(g.hi) * cp;
  const auto x1 = static_cast<std::uint64_t>((static_cast<u128>(g.lo) * cp) >> 64);
  const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + x1;
  const std::uint64_t floor = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
  return floor | (((z & low63) + low63) >> 63);
}

// At most 17 digits come in, so up to 16 trailing zeros; most shortest forms have none.
inline Decimal without_trailing_zeros(std::uint64_t d, int e) {
  if (d % 10 != 0) return {d, e};
  d /= 10;
  e += 1;
  if (d % 100000000 == 0) {
    d /= 100000000;
    e += 8;
  }
  if (d % 10000 == 0) {
    d /= 10000;
    e += 4;
  }
  if (d % 100 == 0) {
    d /= 100;
    e += 2;
  }
  if (d % 10 == 0) {
    d /= 10;
    e += 1;
  }
  return {d, e};
}

// The 16 digits of x < 10^16 at p.
inline void put_sixteen_digits(char* p, std::uint64_t x) {
  const std::uint64_t high = x / 100000000;
  write16(p, static_cast<std::uint32_t>(high), static_cast<std::uint32_t>(x - high * 100000000));
}

}  // namespace

Decimal shortest_decimal(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t c = fraction;
  int q = -1074;
  if (biased != 0) {
    c |= std::uint64_t{1} << 52;
    q = biased - 1075;
  }
  // A whole number below 2^53 is its own shortest form: its rounding interval holds no other.
  if (q < 0 && q > -53 && (c << (64 + q)) == 0) return without_trailing_zeros(c >> -q, 0);

  // The ends of the interval read back as v only when c is even.
  const std::uint64_t open = c & 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (fraction != 0 || biased <= 1) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // At a power of two the double below is half as far away as the one above.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const Halves g = split_powers.g[k - k_min];
  // 4 * v / 10^k and the interval's ends, each rounded to odd.
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);

  const std::uint64_t s = vb >> 2;
  const std::uint64_t sp10 = s / 10 * 10;
  const std::uint64_t tp10 = sp10 + 10;
  const bool up10_in = vbl + open <= sp10 << 2;
  const bool down10_in = (tp10 << 2) + open <= vbr;
  if (up10_in != down10_in) return without_trailing_zeros(up10_in ? sp10 : tp10, k);

  const std::uint64_t t = s + 1;
  const bool s_in = vbl + open <= s << 2;
  const bool t_in = (t << 2) + open <= vbr;
  if (s_in != t_in) return without_trailing_zeros(s_in ? s : t, k);
  // Both read back: the closer, the even one on a tie (vb is exact only when it is even).
  const std::uint64_t mid = (s + t) << 1;
  return without_trailing_zeros(vb < mid || (vb == mid && (s & 1) == 0) ? s : t, k);
}

Digits digits_of(std::uint64_t x) {
  static constexpr std::uint64_t pow10[18] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000,
                                              10000000000000000,
                                              100000000000000000};
  Digits d;
  const int guess = (64 - std::countl_zero(x)) * 1233 >> 12;
  d.count = guess + (x >= pow10[guess]);
  d.last = '0';
  if (d.count <= 16) {
    // Scaled up to 16 digits, so the text comes out left-aligned with its '0's.
    put_sixteen_digits(d.text, x * pow10[16 - d.count]);
  } else {
    d.last = static_cast<char>('0' + x % 10);
    put_sixteen_digits(d.text, x / 10);
  }
  return d;
}

}  // namespace lexaro
