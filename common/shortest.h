#pragma once
// The shortest decimal that reads back as a given double, as std::to_chars' shortest form finds it.

#include <cstdint>

namespace lexaro {

// digits * 10^exponent, with no trailing zeros in digits: 0.3 -> {3, -1}, 1200.0 -> {12, 2}.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// For a finite nonzero `v`, the sign left out: the fewest digits that read back as `v`, the closest
// to it among those and even on a tie.
Decimal shortest_decimal(double v);

// A Decimal's digits as text: the first 16 with '0's after them, and a 17th apart.
//   1207 -> text "1207000000000000", count 4; 12345678901234567 -> "1234567890123456", last '7'.
struct Digits {
  char text[16];
  char last;
  int count;
};
// For 0 < x < 10^17, which every Decimal of a double is.
Digits digits_of(std::uint64_t x);

}  // namespace lexaro
