/*
 * Checks, decodes and rewrites text held as raw bytes, where broken UTF-8 is an expected input.
 * utf8_sequence is the one decoder: trim, the validity check, the lossy copy and decode_utf8 step
 * through their input by the length it returns, each with its own answer to a bad byte. The ASCII
 * helpers change only A to Z, so they can run over UTF-8 without harming it. The parsers take the
 * whole input or give none, and nothing here keeps state between calls.
 */
#include "common/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace lexaro {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run ends at U+200A: U+200B, the zero width space, lacks the White_Space property, so
      // trim stops at it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` = bytes of its maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // One byte is the least a caller may skip, so lossy_utf8 moves on even when the first byte can
  // start nothing.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Bounds for the second byte alone; later ones take the full 80 to BF. After E0, a second byte
  // below A0 would be an overlong form of a code point under U+0800.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 upwards
    // would pass U+10FFFF.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char first_lo = k == 1 ? lo : 0x80, first_hi = k == 1 ? hi : 0xBF;
    if (t < first_lo || t > first_hi) return 0;
    cp = (cp << 6) | (t & 0x3F);
    // Counts the bytes accepted so far: E2 82 41 fails at 41 with `bad` = 2, so lossy_utf8 writes
    // one U+FFFD for E2 82 and then keeps the "A".
    bad = k + 1;
  }
  return len;
}

// Decodes the code point ending just before `end`, or returns false when it is not valid UTF-8.
bool last_code_point(std::string_view s, std::size_t end, char32_t& cp, std::size_t& start) {
  // Backs over continuation bytes to a possible first byte, four bytes at most, as no sequence is
  // longer.
  std::size_t i = end;
  while (i > 0 && end - i < 4) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  std::size_t bad;
  const std::size_t n = utf8_sequence(s, i, cp, bad);
  // The sequence must also reach `end`: in 41 80 the step back lands on 41, which decodes as one
  // byte and leaves 80 uncovered.
  if (n == 0 || i + n != end) return false;
  start = i;
  return true;
}

}  // namespace

// The result is a view into `s` and lasts no longer than the bytes behind it. Invalid bytes count
// as text and stop the trimming at either end; all-blank input is used up by the first loop and
// gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_sequence(s, begin, cp, bad);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t cp;
    std::size_t start;
    if (!last_code_point(s, end, cp, start) || start < begin || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Index of the first byte at or after `i` that is not ASCII, taking 8 bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // Copied, since the text may start at an address not aligned for a 64-bit read.
    std::memcpy(&word, s.data() + i, 8);
    // Some byte of the eight is not ASCII; the byte loop below finds which.
    if ((word & high_bits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_sequence(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_sequence(bytes, i, cp, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string shortened_text(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return lossy_utf8(bytes);
  // A continuation byte at the cut means its character began earlier, so the cut moves back to
  // that first byte: 61 E2 82 AC with max_bytes 3 goes from 3 to 1 and gives "a…".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return lossy_utf8(bytes.substr(0, cut)) + "\u2026";
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_sequence(bytes, i, cp, bad);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // "%2F" has its last digit at i + 2 = 2, inside its 3 bytes; "%2" ends too early and is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    // A NUL would cut the path short where the system reads it.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool is_safe_file_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    // Neither "." nor "/" is in the set, so ".." and "a/b" are refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::optional<long> parse_count(std::string_view text) {
  long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first byte that is no digit, so "2x" shows only in `end`; it
  // takes no leading blank or "+" either.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot overflow. With max 255 and v = 25, digit 5 gives
    // 250 / 10 = 25 and passes; digit 6 gives 249 / 10 = 24 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written through a pointer into room made once: a recording's chunk is 32 KB, 12 times a second.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  // Through unsigned char, as a negative char would spread its sign bits over the other bytes of
  // the group.
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *p++ = digits[n >> 18];
    *p++ = digits[(n >> 12) & 63];
    *p++ = digits[(n >> 6) & 63];
    *p++ = digits[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left != 0) {
    // Missing bytes count as zero bits, and the places not written keep the "=" the string was
    // filled with: one for two bytes left, two for one.
    const std::uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    *p++ = digits[n >> 18];
    *p++ = digits[(n >> 12) & 63];
    if (left == 2) *p = digits[(n >> 6) & 63];
  }
  return out;
}

}  // namespace lexaro
