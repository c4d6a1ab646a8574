#pragma once
// Text helpers: Unicode white space, UTF-8 checks and decoding, ASCII case, percent-decoding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lexaro {

// Whether the code point has the Unicode White_Space property (U+0020, U+00A0, U+2003, U+3000, ...).
bool is_unicode_white_space(char32_t c);

// Removes Unicode white space at both ends of UTF-8 text: "\u3000 a b\t" -> "a b".
std::string_view trim(std::string_view s);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD: "a\xff" -> "a\uFFFD".
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 of at most the first `max_bytes` bytes, cut before a code point, with "…" when cut:
// what an error text shows of an argument of any length.
std::string shortened_text(std::string_view bytes, std::size_t max_bytes = 64);

// The code points of valid UTF-8 text: "a\xC3\xA9" -> U"a\u00E9"; none for invalid bytes.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// ASCII case folding; other bytes stay as they are: 'Q' -> 'q', "Content-Type" -> "content-type".
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Position of `needle` in `hay` at or after `from`, ignoring ASCII case; npos when absent.
std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Decodes %XX escapes: "%2Fa%20b" -> "/a b", "a+b" stays; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// A whole non-negative decimal number: "250" -> 250; none for "", "-1", "2x" or an overflow.
std::optional<long> parse_count(std::string_view text);
// Decimal digits with an optional leading "+", at most `max`: "+80" -> 80; none for "", "+", "8a".
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);

// Whether a library entry id may become a file name: 1 to 64 characters of [A-Za-z0-9+_-].
bool is_safe_file_id(std::string_view id);

// Standard base64 with padding: "ab" -> "YWI=".
std::string base64(std::string_view bytes);

// A path as shown in messages and results: its bytes as lossy UTF-8.
std::string path_text(const std::filesystem::path& p);

}  // namespace lexaro
