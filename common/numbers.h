#pragma once
// Number text as the program's JSON writes it: shortest round-trip doubles and floats, floats
// widened to doubles, integers. The JSON writer (`json.h`) writes its numbers through these.

#include <charconv>
#include <cstddef>
#include <string>

namespace lexaro::json {

// Shortest text that reads back as the same double: 2 -> "2.0", 1e16 -> "1e+16", 1e-6 -> "1e-6";
// NaN and infinities -> "null".
void append_f64(std::string& out, double v);
// The same for 32-bit floats (waveform peaks): 0.1f -> "0.1".
void append_f32(std::string& out, float v);
// A float widened to a double, exactly as append_f64 writes it: 0.1f -> "0.10000000149011612",
// NaN -> "null". Values from 1e-5 to 1 in size (audio samples) take a fast exact path.
void append_widened_f32(std::string& out, float v);
// Writing in place, for text written into room made beforehand: answers the end of what it wrote,
// which is at most the `_max_bytes` figure beside it.
inline constexpr std::size_t f64_max_bytes = 24;  // "-1.7976931348623157e+308"
// append_f64's text at `p`.
char* write_f64(char* p, double v);

// Room for one value of an array and its comma: the fast paths write at most a sign, "0.0000" and
// 17 digits, append_f64 at most 23 bytes for a float ("-1.1754943508222875e-38").
constexpr std::size_t widened_room = 25;
// Writes `n` floats widened to doubles at `p`, a comma before each (and before the first when the
// last argument is true); answers the end. At most widened_room bytes per value.
using WidenedRun = char* (*)(char*, const float*, std::size_t, bool);
// The fastest run this processor has: four values at a time with AVX2 and BMI2 (unless
// LEXARO_NO_AVX2 is set), else one by one.
WidenedRun widened_run();

template <class I>
void append_integer(std::string& out, I n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace lexaro::json
