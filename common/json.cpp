#include "common/json.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

text128 load16(const char* p) {
  text128 v;
  std::memcpy(&v, p, 16);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap128(v);
  return v;
}

void store16(char* p, text128 v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap128(v);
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

// Room for one value of an array and its comma: the fast paths write at most a sign, "0.0000" and
// 17 digits, append_f64 at most 23 bytes for a float ("-1.1754943508222875e-38").
constexpr std::size_t widened_room = 25;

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
  write8(p + 1, static_cast<std::uint32_t>(low / 100000000));
  write8(p + 9, static_cast<std::uint32_t>(low % 100000000));
  return p + n;
}

// A 16-bit sample k / 32768 with 0 < |k| < 32768 is exactly |k| * 5^15 / 10^15: its 15 places after
// the point, less one trailing zero per factor 2 of k, are its shortest text (see below). Answers
// nullptr for any other value.
char* write_s16_sample(char* p, float f) {
  const float scaled = f * 32768.0f;
  if (!(std::fabs(scaled) < 32768.0f)) return nullptr;
  const int k = static_cast<int>(scaled);
  if (k == 0 || static_cast<float>(k) != scaled) return nullptr;
  *p = '-';
  p += k < 0;
  const auto a = static_cast<std::uint32_t>(k < 0 ? -k : k);
  const std::uint64_t d = a * 30517578125ull;
  // The first 7 places as 8 digits after a "0" that the point then replaces.
  *p = '0';
  write8(p + 1, static_cast<std::uint32_t>(d / 100000000));
  p[1] = '.';
  write8(p + 9, static_cast<std::uint32_t>(d % 100000000));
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

// Whether the 17 digits `d` (with `rem` of `unit` beyond them) rounded to a multiple of `scale`
// read back, that is lie within `allow` / 2^30 units; `kept` gets the rounded digits.
template <std::uint64_t scale>
int widened_reads_back(std::uint64_t d, std::uint64_t rem, std::uint64_t unit, std::uint64_t allow,
                       std::uint64_t& kept) {
  const std::uint64_t head = d / scale;
  const std::uint64_t r = rem + (d - head * scale) * unit;
  const std::uint64_t u = unit * scale - r;
  const bool round_up = (r > u) | ((r == u) & ((head & 1) != 0));
  kept = head + round_up;
  return ((round_up ? u : r) << 30) <= allow;
}

// Writes the text of `f` at `p` and answers its end, or nullptr when `f` is outside the fast range
// (or in the one case it leaves to append_f64, a candidate that rounds up to a new digit).
// A float's mantissa m has 24 bits, so x, unit and allow above share the factor 2^(30 + k): without
// it x = m * 5^k, unit = 2^s, and a distance reads back when it is at most 5^k / 2^30. That is exact
// in 64 bits down to 14 digits, which nearly every sample needs; an exact value of at most 15
// digits is its own shortest text, since dropping a digit that is not zero moves it
// by far more than a double's spacing.
char* write_widened_fast(char* p, float f) {
  if (char* end = write_s16_sample(p, f)) return end;
  const double v = f;
  const double a = std::fabs(v);
  if (!(a >= 1e-5 && a < 1.0)) return nullptr;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint64_t m = ((bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)) >> 29;
  const int q = 1076 - static_cast<int>((bits >> 52) & 0x7ff);
  const int e10 = decimal_exponent(a);
  const int k = 16 - e10;
  // 4 <= s <= 23 over the range.
  const int s = q - k - 30;
  const std::uint64_t allow = static_cast<std::uint64_t>(pow5.v[k]);
  const u128 x = u128{m} * allow;
  std::uint64_t d = static_cast<std::uint64_t>(x >> s);
  std::uint64_t unit = std::uint64_t{1} << s;
  std::uint64_t rem = static_cast<std::uint64_t>(x) & (unit - 1);
  std::uint64_t up = unit - rem;
  std::uint64_t best = d + ((rem > up) | ((rem == up) & ((d & 1) != 0)));
  int best_n = 17;
  if (rem == 0) {
    std::uint64_t exact = d;
    int n = 17;
    for (; exact % 10 == 0; --n) exact /= 10;
    if (n <= 15) return write_widened_digits(p, bits, e10, exact, n);
  }
  // 16 and 15 digits are tried side by side, without branches: a nearer multiple of 10^j is also
  // one of 10^(j-1), so the ones that read back are the first `drop` of them; 14 and fewer are
  // rare. A distance below unit <= 1000 * 2^23 times 2^30 stays below 2^63.
  std::uint64_t kept[3] = {best, 0, 0};
  const int drop = widened_reads_back<10>(d, rem, unit, allow, kept[1]) +
                   widened_reads_back<100>(d, rem, unit, allow, kept[2]);
  if (drop == 2) {
    std::uint64_t third = 0;
    if (widened_reads_back<1000>(d, rem, unit, allow, third)) return write_widened_wide(p, bits, a);
  }
  return write_widened_digits(p, bits, e10, kept[drop], best_n - drop);
}

template <class I>
void append_integer(std::string& out, I n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The deepest nesting of the text, counting brackets outside strings; stops early past max_depth.
// Gives the 1-based line and column of the first bracket that goes too deep.
bool nesting_too_deep(std::string_view text, std::size_t& line, std::size_t& column) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          column = i - line_start + 1;
          return true;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default:
        break;
    }
  }
  return false;
}

// nlohmann's message without its "[json.exception...] " tag and without the "last read" excerpt,
// which can hold the offending bytes raw (invalid UTF-8 would then leak into our own output).
std::string parse_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string msg(what);
  const std::size_t start = msg.find("; last read: '");
  if (start != std::string::npos) {
    const std::size_t expected = msg.rfind("'; expected ");
    if (expected != std::string::npos && expected > start) {
      msg.erase(start, expected + 1 - start);
    } else {
      msg.erase(start);
    }
  }
  return msg;
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }

void append_f32(std::string& out, float v) { append_float(out, v); }

void append_widened_f32(std::string& out, float v) {
  char buf[32];
  if (char* end = write_widened_fast(buf, v))
    out.append(buf, end);
  else
    append_f64(out, v);
}

namespace {

// The escape of a byte below 0x20, '"' or '\\' at `p`: tab -> \t, U+0001 -> \u0001.
char* write_escape(char* p, unsigned char u) {
  static constexpr char hex[] = "0123456789abcdef";
  char short_form = 0;
  switch (u) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  *p++ = '\\';
  if (short_form != 0) {
    *p++ = short_form;
    return p;
  }
  std::memcpy(p, "u00", 3);
  p[3] = hex[u >> 4];
  p[4] = hex[u & 0xf];
  return p + 5;
}

// The length of the run at the start of `s` that needs no escape, found 16 bytes at a time.
std::size_t plain_run(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // max(x, 0x1f) == 0x1f: a byte below 0x20.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, control), control),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (;;) {
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word_needs_escape(word)) break;
      i += 8;
    }
    if (i >= s.size()) return s.size();
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == '"' || u == '\\') return i;
    ++i;
  }
}

}  // namespace

char* write_f64(char* p, double v) { return write_float(p, v); }

char* write_string(char* p, std::string_view s) {
  *p++ = '"';
  while (!s.empty()) {
    const std::size_t plain = plain_run(s);
    std::memcpy(p, s.data(), plain);
    p += plain;
    if (plain == s.size()) break;
    p = write_escape(p, static_cast<unsigned char>(s[plain]));
    s.remove_prefix(plain + 1);
  }
  *p++ = '"';
  return p;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const std::size_t plain = plain_run(s);
    out.append(s.data(), plain);
    if (plain == s.size()) break;
    char buf[8];
    out.append(buf, write_escape(buf, static_cast<unsigned char>(s[plain])));
    s.remove_prefix(plain + 1);
  }
  out += '"';
}

void reserve_text(std::string& out, std::size_t n) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  out.reserve(out.size() + n);
  if (n < 4 * huge) return;
  // Only the whole huge pages inside the buffer; the hint is dropped where the system has none.
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string dump(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

Writer::Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::int64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::uint64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}

Writer& Writer::widened_f32_array(std::span<const float> values) {
  begin_array();
  if (pretty_) {
    for (const float v : values) {
      before_value();
      append_widened_f32(out_, v);
    }
    return end_array();
  }
  // Written in blocks through a small buffer, each value and its comma in widened_room, and
  // appended to room made once: nothing is zeroed or written twice in `out_`.
  reserve_text(out_, values.size() * widened_room + 1);
  constexpr std::size_t block_values = 256;
  char block[block_values * widened_room];
  std::string slow;
  for (std::size_t i = 0; i < values.size();) {
    char* p = block;
    for (const std::size_t end = std::min(values.size(), i + block_values); i < end; ++i) {
      if (i != 0) *p++ = ',';
      char* next = write_widened_fast(p, values[i]);
      if (next == nullptr) {
        slow.clear();
        append_f64(slow, values[i]);
        std::memcpy(p, slow.data(), slow.size());
        next = p + slow.size();
      }
      p = next;
    }
    out_.append(block, p);
  }
  if (!values.empty()) has_items_.back() = true;
  return end_array();
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

Writer& Writer::opt_boolean(const std::optional<bool>& b) { return b ? boolean(*b) : null(); }

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) key(k).value(member);
      return end_object();
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::binary:
      begin_array();
      for (std::uint8_t b : v.get_binary()) uint64(b);
      return end_array();
    case Value::value_t::string:
      return string(v.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return boolean(v.get<bool>());
    case Value::value_t::number_integer:
      return int64(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return uint64(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return f64(v.get<double>());
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
  }
  return null();
}

Result<Value> parse(std::string_view text) {
  // nlohmann skips a byte-order mark silently; a JSON text must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("parse error at line 1, column 1: unexpected byte-order mark");
  }
  std::size_t line = 0;
  std::size_t column = 0;
  if (nesting_too_deep(text, line, column)) {
    return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                ": nesting deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return fail(parse_message(e.what()));
  }
}

std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      out = "integer `";
      append_integer(out, v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out = "integer `";
      append_integer(out, v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      out = "floating point `";
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        append_f64(out, d);
      }
      break;
    }
    case Value::value_t::string:
      out = "string ";
      append_string(out, v.get_ref<const std::string&>());
      return out;
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  out += '`';
  return out;
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Result<double> read_f64(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  // The conversion rounds to nearest, so large integers become the closest double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return fail(invalid_type(v, "f64"));
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::uint8_t> read_u8(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  } else {
    return fail(invalid_type(v, "u8"));
  }
  return fail(invalid_value(v, "u8"));
}

Status read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The object's own order is key byte order, which decides which bad field is reported.
    for (const auto& [k, member] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != k) continue;
        std::string err = fields[i].convert(member);
        if (!err.empty()) return fail(std::move(err));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t count = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= count) {
        const std::size_t k = fields.size();
        return fail(invalid_length(count, "struct " + std::string(struct_name) + " with " +
                                              std::to_string(k) + (k == 1 ? " element" : " elements")));
      }
      std::string err = fields[i].convert(v[i]);
      if (!err.empty()) return fail(std::move(err));
    }
    if (count > fields.size()) return fail(invalid_length(count, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, "struct " + std::string(struct_name)));
}

}  // namespace lexaro::json
