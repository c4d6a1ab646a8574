/*
 * Checks the JSON writers, the parser, the UTF-8 test and the typed readers of common/json.h,
 * together with the digit helpers of common/shortest.h. Small tables fix the expected texts, and
 * the number writers also run over large generated sets that are compared with a second way to the
 * same result: reading back with strtod or strtof, append_f64 for widened floats, and
 * std::to_chars for append_f64 itself. The widened-float tests therefore lean on the ShortestTest
 * cases, which check their reference. The generators have fixed seeds, so a run can be repeated
 * with the same values.
 */
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/shortest.h"
#include "common/text.h"

namespace lexaro::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The append functions add to what a string already holds, so this helper and the two after it
// start from an empty one.
std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string string_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

// Parses text the test itself wrote; a failure here is a broken test, not a finding.
Value value_of(std::string_view text) {
  Result<Value> r = parse(text);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one. After a failure the caller goes on with a null Value. The message is built
  // only on failure, so error() is not asked of a good result.
  EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  return r.ok() ? *r : Value();
}

// Numbers

TEST(F64Test, WritesShortestDigitsInPlainOrExponentNotation) {
  // Plain notation runs from 0.00001 up to just below 1e16, and whole numbers keep a ".0" there.
  // Outside that range the exponent has a sign and no padding, and a single digit stands without a
  // point: "1e+16", "1e-6". NaN and the infinities have no JSON form and become null.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1234500.0, "1234500.0"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "1e-6"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << "for " << c.text;
}

// Whether the text is plain ("12.5") or exponent notation ("1.25e+1"), and that it is a JSON number.
void expect_layout(const std::string& text, double magnitude) {
  // Expects the absolute value. Zero is named apart because it lies below 1e-5 but is still
  // written plainly.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
  if (plain) {
    EXPECT_THAT(text, Not(HasSubstr("e"))) << text;
    EXPECT_THAT(text, HasSubstr(".")) << text;
    EXPECT_NE(text.back(), '.') << text;
  } else {
    // One non-zero digit in front, no trailing zero in the fraction, a signed exponent without
    // leading zeros: "1.5e-7" matches, "1.50e-7" and "1e+016" do not.
    EXPECT_THAT(text, ::testing::MatchesRegex("-?[1-9](\\.[0-9]*[1-9])?e[-+][1-9][0-9]*")) << text;
  }
  Result<Value> parsed = parse(text);
  // Leaves this helper only; the calling loop goes on with its next value.
  ASSERT_TRUE(parsed.ok()) << text;
  // The text has to keep its kind: without the ".0" or the exponent a whole number would come back
  // as an integer.
  EXPECT_TRUE(parsed->is_number_float()) << text;
}

TEST(F64Test, RandomValuesReadBackExactly) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // Patterns with every exponent bit set are NaN or infinity. They are written as null and
    // cannot be read back.
    if (!std::isfinite(v)) continue;
    const std::string text = f64_text(v);
    // Compares bits and not values, since 0.0 == -0.0 would let a lost sign pass.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(v))
        << text;
    expect_layout(text, std::fabs(v));
  }
  // Values near the notation boundaries, where random bit patterns rarely land.
  std::uniform_real_distribution<double> exponent(-7.0, 18.0);
  for (int i = 0; i < 20000; ++i) {
    // Exponents from -7 to 18 reach past both switches of notation, 1e-5 and 1e16, on either side.
    const double v = std::pow(10.0, exponent(rng));
    const std::string text = f64_text(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    expect_layout(text, v);
  }
}

// Counts the digits between the first and the last non-zero one, leaving out the exponent and the
// point. "0.00001" gives "000001" and so 1; "16777216.0" gives "167772160" and so 8. Zero has
// none.
std::size_t significant_digits(std::string_view number) {
  std::string digits;
  for (char c : number.substr(0, number.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  return digits.find_last_not_of('0') - first + 1;
}

// The digits need only tell a float from its neighbouring floats, so 0.1f is "0.1" here, while the
// same value widened to double takes "0.10000000149011612".
TEST(F32Test, WritesFloatsShortestDigitsNotTheWidenedDouble) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-0.75f, "-0.75"},
      {0.33333334f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {1e10f, "10000000000.0"},
      {0.00001f, "0.00001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.1754944e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << "for " << c.text;

  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    const std::string text = f32_text(v);
    // Read back with strtof, because the short text identifies the float and not the double it
    // widens to.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)),
              std::bit_cast<std::uint32_t>(v))
        << text;
    // A float never needs more than 9 significant digits; the widened double would show 17.
    EXPECT_LE(significant_digits(text), 9u) << text;
    expect_layout(text, std::fabs(v));
  }
}

// The widened-float writer against append_f64 of the same value widened: one text per value, and
// arrays as the writer lays out f64 elements.
std::string widened_text(float v) {
  std::string out;
  append_widened_f32(out, v);
  return out;
}

// The slow reference for arrays: one f64 call per element. The key after the array shows whether
// the writer's comma and indentation state is right once the array has ended.
std::string array_as_f64(std::span<const float> values, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  w.begin_object().key("a").begin_array();
  for (const float v : values) w.f64(v);
  w.end_array().key("b").boolean(true).end_object();
  return out;
}

// Starts behind six characters of other text, so the array writer has to append rather than assume
// an empty string. They are cut off again before the comparison.
std::string array_widened(std::span<const float> values, bool pretty) {
  std::string out = "prefix";
  Writer w(out, pretty);
  w.begin_object().key("a").widened_f32_array(values).key("b").boolean(true).end_object();
  return out.substr(6);
}

TEST(WidenedF32Test, AwkwardValuesWriteAsTheirDoubles) {
  // The smallest positive float, the far end of the subnormals.
  const float denormal_min = std::numeric_limits<float>::denorm_min();
  const float cases[] = {
      0.0f,
      -0.0f,
      0.1f,
      -0.1f,
      0.5f,
      1.0f,
      -1.0f,
      -65536.0f,
      65536.0f,
      0.99999994f,
      0.9999999f,
      1e-5f,
      -1e-5f,
      0.00001f,
      9.999999e-6f,
      1.0000001e-5f,
      1e-7f,
      1e-4f,
      1e-3f,
      0.01f,
      0.099999994f,
      0.3f,
      1.0f / 3.0f,
      2.0f / 3.0f,
      1.0f / 32768.0f,
      32767.0f / 32768.0f,
      -32768.0f / 32768.0f,
      12345.0f / 32768.0f,
      1.5f,
      100.0f,
      16777216.0f,
      1e10f,
      1e16f,
      3.4028235e38f,
      -3.4028235e38f,
      1.1754944e-38f,
      1.1754942e-38f,
      denormal_min,
      -denormal_min,
      1e-40f,
      std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
  };
  // The argument of f64_text widens to double without loss, so both sides write the same number.
  for (const float v : cases)
    EXPECT_EQ(widened_text(v), f64_text(v)) << "for " << std::bit_cast<std::uint32_t>(v);
  // Fixed texts besides the comparison, so that a change made to both writers at once still shows.
  // 1/32768 is 2 to the power of -15, and its exact decimal expansion is short enough to be
  // written in full.
  EXPECT_EQ(widened_text(0.1f), "0.10000000149011612");
  EXPECT_EQ(widened_text(1.0f / 32768.0f), "0.000030517578125");
  EXPECT_EQ(widened_text(-0.0f), "-0.0");
  EXPECT_EQ(widened_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(array_widened(cases, false), array_as_f64(cases, false));
  EXPECT_EQ(array_widened(cases, true), array_as_f64(cases, true));
  // An empty array has its own layout, "[]" in both forms, and gives the writer no first element
  // to start from.
  EXPECT_EQ(array_widened({}, false), array_as_f64({}, false));
  EXPECT_EQ(array_widened({}, true), array_as_f64({}, true));
  // Each case also in every place among 16-bit samples, as the arrays are written four at a time.
  for (const float v : cases) {
    for (std::size_t place = 0; place < 4; ++place) {
      // The neighbours are exact multiples of 1/32768, so v is the one value in the group that may
      // need another path.
      float group[4] = {0.5f, -12345.0f / 32768.0f, 1.0f / 32768.0f, 0.25f};
      group[place] = v;
      EXPECT_EQ(array_widened(group, false), array_as_f64(group, false))
          << "for " << std::bit_cast<std::uint32_t>(v);
    }
  }
}

TEST(WidenedF32Test, SamplesOfEveryKindWriteAsTheirDoubles) {
  std::vector<float> values;
  // Every 16-bit sample as a float, and a stride through every float of the fast range.
  for (int i = -32768; i < 32768; ++i) values.push_back(static_cast<float>(i) / 32768.0f);
  // For positive floats, counting up the bit pattern steps through the values in order. The walk
  // starts 500 floats below 1e-5 and runs until 500 above 1.0, so it crosses both ends of the
  // range. The odd step changes the low mantissa bits from one value to the next.
  for (std::uint32_t b = std::bit_cast<std::uint32_t>(1e-5f) - 500;
       b < std::bit_cast<std::uint32_t>(1.0f) + 500; b += 997)
    values.push_back(std::bit_cast<float>(b));
  std::mt19937 rng(20261217);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (int i = 0; i < 100000; ++i) values.push_back(sample(rng));
  // Raw bit patterns bring in huge values, subnormals, infinities and NaNs, which the range from
  // -1 to 1 hardly offers.
  for (int i = 0; i < 100000; ++i) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  std::size_t wrong = 0;
  for (const float v : values) {
    const std::string fast = widened_text(v);
    const std::string slow = f64_text(v);
    // Counts every mismatch but reports the first ten, so that a broken writer does not print
    // hundreds of thousands of lines.
    if (fast != slow && ++wrong <= 10)
      ADD_FAILURE() << std::hex << std::bit_cast<std::uint32_t>(v) << ": " << fast << " instead of " << slow;
  }
  EXPECT_EQ(wrong, 0u);
  // One long array in one pass, as a chunk of samples is written.
  EXPECT_EQ(array_widened(values, false), array_as_f64(values, false));
}

// Every value of a 16-bit or 24-bit source, a stride through every bit pattern (subnormals, both
// zeros, infinities and NaNs among them) and the floats around each power of ten and of two in the
// samples' range, where the number of digits changes.
template <class F>
void for_each_awkward_sample(std::uint32_t stride, F check) {
  // Runs up to and including 32768, so 1.0 itself is checked as well as -1.0.
  for (int k = -32768; k <= 32768; ++k) check(static_cast<float>(k) / 32768.0f);
  // Whole numbers up to 2^23 fit a float exactly and the factor is a power of two, so each product
  // is an exact 24-bit sample. The step of 3 visits a third of them.
  for (int k = -(1 << 23); k <= (1 << 23); k += 3) check(static_cast<float>(k) * 0x1p-23f);
  // The counter has 64 bits because a 32-bit one would wrap around before passing 0xffffffff and
  // the loop would not end.
  for (std::uint64_t b = 0; b <= 0xffffffffu; b += stride)
    check(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  std::vector<float> edges;
  // Repeated multiplication may leave p a rounding step away from the true power of ten. The 4096
  // patterns checked on either side of each edge make up for that.
  for (float p = 1e-6f; p <= 1.0f; p *= 10.0f) edges.push_back(p);
  for (int e = -18; e <= 0; ++e) edges.push_back(std::ldexp(1.0f, e));
  for (const float edge : edges) {
    // Signed and wide, so that going 4096 below the pattern of a small edge cannot wrap.
    const auto mid = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(edge));
    for (std::int64_t b = mid - 4096; b <= mid + 4096; ++b) {
      check(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
      check(-std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    }
  }
}

// A stride of 1021 over the 2^32 patterns gives about 4.2 million values, besides the samples and
// the edges.
TEST(WidenedF32Test, FastPathsWriteWhatTheGeneralWriterWrites) {
  std::size_t wrong = 0, checked = 0;
  std::string fast, slow;
  for_each_awkward_sample(1021, [&](float v) {
    // Both writers append, so the strings shared between calls have to be emptied first.
    fast.clear();
    slow.clear();
    append_widened_f32(fast, v);
    append_f64(slow, v);
    ++checked;
    if (fast != slow && ++wrong <= 10)
      ADD_FAILURE() << std::hex << std::bit_cast<std::uint32_t>(v) << ": " << fast << " instead of " << slow;
  });
  EXPECT_EQ(wrong, 0u) << "of " << checked;
}

// Arrays are written four values at a time where the processor can (LEXARO_NO_AVX2 turns that
// off): each value goes in turn into every place of a group of ordinary samples (16-bit ones for a
// 16-bit sample), so that it takes the lanes' path unless it needs the one-by-one path itself.
TEST(WidenedF32Test, ArraysInGroupsOfFourWriteWhatTheGeneralWriterWrites) {
  // The first value is no multiple of 1/32768 and the second is one; the index is the "kind"
  // worked out further down.
  const float ordinary[] = {0.3f, 12345.0f / 32768.0f};
  const std::string ordinary_text[] = {f64_text(ordinary[0]), f64_text(ordinary[1])};
  for (const bool vector_path : {true, false}) {
    if (!vector_path) setenv("LEXARO_NO_AVX2", "1", 1);
    std::size_t wrong = 0, checked = 0;
    std::vector<float> values;
    // The expected array grows in step with values. A length above 1 means that an element already
    // follows the bracket, so a comma is due.
    std::string want = "[", slow;
    // Closes the expected text, writes the collected values as one array and compares. It then
    // resets both to their starting state, so the caller can go on collecting at once.
    const auto compare = [&] {
      std::string out;
      Writer(out).widened_f32_array(values);
      want += ']';
      if (out != want && ++wrong <= 10) {
        const std::size_t at =
            static_cast<std::size_t>(std::mismatch(out.begin(), out.end(), want.begin()).first - out.begin());
        // Shows up to 40 characters before the first difference, since a whole array is far too
        // long to print.
        const std::size_t from = at < 40 ? 0 : at - 40;
        ADD_FAILURE() << "at " << at << ": " << out.substr(from, 80) << " instead of "
                      << want.substr(from, 80);
      }
      values.clear();
      want = "[";
    };
    for_each_awkward_sample(4099, [&](float v) {
      slow.clear();
      append_f64(slow, v);
      // Scaling by 2^15 turns a 16-bit sample into a whole number: 0.5 becomes 16384 and is of
      // kind 1, 0.3 becomes about 9830.4 and is of kind 0. 1.0 becomes 32768, fails the range test
      // and is of kind 0, as is NaN, for which the comparisons are false.
      const float scaled = v * 32768.0f;
      const int kind = std::fabs(scaled) < 32768.0f && scaled == std::trunc(scaled);
      // The running count also moves the place: the first value goes to place 0, the second to 1,
      // and the fifth to 0 again.
      const std::size_t place = checked++ % 4;
      // Adds exactly four values per call, which keeps the groups aligned with the start of the
      // array.
      for (std::size_t i = 0; i < 4; ++i) {
        values.push_back(i == place ? v : ordinary[kind]);
        if (want.size() > 1) want += ',';
        want += i == place ? slow : ordinary_text[kind];
      }
      // 1024 calls fill one array. Smaller arrays would mean more writer starts, larger ones more
      // text to hold.
      if (values.size() >= 4096) compare();
    });
    // And an odd count, so that the last values are left over from the groups.
    values.push_back(0.25f);
    // When the last full array has just been compared, want is a bare "[" and this value stands
    // alone without a comma.
    want += (want.size() > 1 ? "," : "") + f64_text(0.25f);
    compare();
    // The variable holds for the whole process, so it has to go before other tests write arrays.
    unsetenv("LEXARO_NO_AVX2");
    EXPECT_EQ(wrong, 0u) << "of " << checked << (vector_path ? "" : " without AVX2");
  }
}

// Strings

TEST(StringTest, EscapesQuotesBackslashesAndControlCharactersOnly) {
  using namespace std::string_literals;
  // Quote, backslash and the bytes below 0x20 are escaped, with short forms where JSON has them
  // and lower-case hex otherwise. 0x7f and characters beyond ASCII go out as they are. The input
  // is a std::string because one row contains a NUL.
  const struct {
    std::string in;
    const char* text;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"Caf\u00e9\tnoir", "\"Caf\u00e9\\tnoir\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01", R"("\u0001")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x1f", R"("\u001f")"},
      {"tail\"", R"("tail\"")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"/ \u20ac \U0001F600", "\"/ \u20ac \U0001F600\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.in), c.text);
    // Reading the text back gives the original bytes.
    Result<Value> back = parse(string_text(c.in));
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->get<std::string>(), c.in);
  }
}

// Long texts are scanned a word at a time: each byte that needs an escape is found at every place of
// a run, whatever bytes surround it (the boundary 0x20, bytes with the high bit set).
TEST(StringTest, FindsEveryEscapeAtEveryPlaceOfALongRun) {
  const auto escaped = [](unsigned char b) -> std::string {
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        break;
    }
    // Bytes from 0x80 up pass unchanged even where they are not valid UTF-8: the string writer
    // does not check the encoding.
    if (b >= 0x20) return std::string(1, static_cast<char>(b));
    static constexpr char hex[] = "0123456789abcdef";
    return std::string("\\u00") + hex[b >> 4] + hex[b & 0xf];
  };
  // Longer than two 8-byte words with three bytes left over, so an escape falls into whole words
  // as well as into the tail.
  constexpr std::size_t length = 19;
  for (const char filler : {'a', ' ', '\x80', '\xff'}) {
    for (int b = 0; b < 256; ++b) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string in(length, filler);
        in[at] = static_cast<char>(b);
        std::string want = "\"";
        for (const char c : in) want += escaped(static_cast<unsigned char>(c));
        want += '"';
        // Stops at the first mismatch; the loops build 19456 strings, and one broken byte would
        // otherwise fail many times over.
        ASSERT_EQ(string_text(in), want) << "byte " << b << " at " << at << " among " << int(filler);
      }
    }
  }
  // Two escapes in one word, and runs longer than a word on both sides.
  EXPECT_EQ(string_text("0123456789\"\n0123456789abcdef\\"), R"("0123456789\"\n0123456789abcdef\\")");
}

// Values: dump and dump_pretty

TEST(DumpTest, CompactFormHasNoWhiteSpaceAndSortsKeysByByte) {
  const Value v = value_of(R"({"theme": "dark", "cpuThreads": 4, "z": [1, 2.0, null, true],
                                "\u00e9": {}, "B": [], "a": {"y": false, "x": "s"}})");
  EXPECT_EQ(dump(v),
            "{\"B\":[],\"a\":{\"x\":\"s\",\"y\":false},\"cpuThreads\":4,\"theme\":\"dark\","
            "\"z\":[1,2.0,null,true],\"\u00e9\":{}}");
}

TEST(DumpTest, PrettyFormIndentsTwoSpacesPerLevel) {
  // Empty containers stay on one line at any depth, a filled one puts each member on its own line,
  // and no line feed follows the last bracket.
  const Value v = value_of(R"({"b": [1, {"k": "v"}, [], {}], "a": {"x": null, "y": [true]}, "c": -0.5})");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": [\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": -0.5\n"
            "}");
}

// Scalars and empty containers read the same in both forms; the pretty form differs once a
// container has members.
TEST(DumpTest, TopLevelValuesOfEveryKind) {
  const struct {
    Value v;
    const char* compact;
    const char* pretty;
  } cases[] = {
      {Value::object(), "{}", "{}"},
      {Value::array(), "[]", "[]"},
      {Value(), "null", "null"},
      {Value("x\ty"), R"("x\ty")", R"("x\ty")"},
      {Value(false), "false", "false"},
      {Value::array({1, 2}), "[1,2]", "[\n  1,\n  2\n]"},
      {Value::array({Value::array({Value::array()})}), "[[[]]]", "[\n  [\n    []\n  ]\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.v), c.compact);
    EXPECT_EQ(dump_pretty(c.v), c.pretty);
  }
}

TEST(DumpTest, NumbersUseTheProgramsOwnNotation) {
  Value v = Value::array();
  // Above the largest signed value, so it comes out right only if the Value keeps it as unsigned.
  v.push_back(std::numeric_limits<std::uint64_t>::max());
  v.push_back(std::numeric_limits<std::int64_t>::min());
  // An integer zero, as negation has no effect on it; it is written "0", unlike the double -0.0.
  v.push_back(-0);
  v.push_back(2.0);
  v.push_back(1e16);
  v.push_back(1e-6);
  v.push_back(0.1);
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  v.push_back(std::numeric_limits<double>::infinity());
  EXPECT_EQ(dump(v), "[18446744073709551615,-9223372036854775808,0,2.0,1e+16,1e-6,0.1,null,null]");
  // Parsed numbers keep their kind: 1.0 stays a float, 1 an integer.
  EXPECT_EQ(dump(value_of("[1.0, 1, -1, 1e2, 18446744073709551616]")),
            "[1.0,1,-1,100.0,1.8446744073709552e+19]");
}

TEST(DumpTest, ParseOfDumpGivesTheSameValue) {
  const Value v = value_of(R"({"s": "\u0001\"\\\u00e9\u007f", "n": [0.1, -7, 123456789012, 1e-300],
                                "o": {"deep": [[{"x": [null]}]]}, "e": {}, "a": []})");
  // Works for values without NaN or infinity, which are dumped as null and would come back as
  // something else.
  EXPECT_EQ(value_of(dump(v)), v);
  EXPECT_EQ(value_of(dump_pretty(v)), v);
}

// Writer

TEST(WriterTest, RecordsKeepDeclarationOrderAndWriteAbsentAsNull) {
  std::string out;
  Writer w(out);
  w.begin_array();
  // The calls return the writer, so a chain may stop anywhere and go on in the next statement: the
  // open containers and the pending comma belong to w. Whole numbers passed to f64 still get their
  // ".0".
  w.begin_object().key("startS").f64(2).key("endS").f64(2.5).key("text").string("hi");
  w.key("speaker").opt_string(std::nullopt).end_object();
  w.begin_object().key("startS").f64(0).key("endS").f64(std::nan("")).key("text").string("");
  w.key("speaker").opt_string("Ann").end_object();
  w.end_array();
  EXPECT_EQ(out, R"([{"startS":2.0,"endS":2.5,"text":"hi","speaker":null},)"
                 R"({"startS":0.0,"endS":null,"text":"","speaker":"Ann"}])");
}

TEST(WriterTest, ScalarsOfEveryKind) {
  std::string out;
  Writer w(out);
  w.begin_object();
  // Keys come out in call order, "z" before "a", where dump would sort them. They are escaped like
  // strings, as the key with a quote shows.
  w.key("z").int64(-3).key("a").uint64(18446744073709551615u).key("t").boolean(true);
  w.key("f").f32(0.1f).key("b").opt_boolean(std::nullopt).key("c").opt_boolean(false);
  w.key("n").null().key("q\"").string("\\");
  w.end_object();
  EXPECT_EQ(out,
            R"({"z":-3,"a":18446744073709551615,"t":true,"f":0.1,"b":null,"c":false,"n":null,"q\"":"\\"})");
}

TEST(WriterTest, PrettyRecordWithEmbeddedValueAndEmptyContainers) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.key("id").string("f1");
  w.key("segments").begin_array().end_array();
  // An embedded Value takes on the indentation of the place where it is written. Its own keys are
  // sorted, so "a" precedes "b", while the record around it keeps call order.
  w.key("meta").value(value_of(R"({"b": [1, 2], "a": {}})"));
  w.key("list").begin_array();
  w.begin_object().end_object();
  w.begin_object().key("x").f64(1).end_object();
  w.end_array();
  w.key("missing").null();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"id\": \"f1\",\n"
            "  \"segments\": [],\n"
            "  \"meta\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"list\": [\n"
            "    {},\n"
            "    {\n"
            "      \"x\": 1.0\n"
            "    }\n"
            "  ],\n"
            "  \"missing\": null\n"
            "}");
}

TEST(WriterTest, WritesValuesExactlyAsDumpDoes) {
  const Value v = value_of(R"({"k": [1, {"a": null, "b": [[], {}]}, "s", 0.5], "e": {}})");
  for (bool pretty : {false, true}) {
    std::string out;
    Writer(out, pretty).value(v);
    EXPECT_EQ(out, pretty ? dump_pretty(v) : dump(v));
  }
}

TEST(WriterTest, AppendsToExistingText) {
  std::string out = "x=";
  // Text in front of the first value does not count as an earlier element, so no comma is written.
  Writer(out).begin_array().int64(1).end_array();
  EXPECT_EQ(out, "x=[1]");
}

// parse

TEST(ParseTest, AcceptsOneValueWithWhiteSpaceAround) {
  // White space is space, tab, carriage return and line feed, at both ends and between tokens.
  // Dumping shows that it leaves no trace in the value.
  const struct {
    const char* text;
    const char* dumped;
  } cases[] = {
      {" \t\r\n{} \n", "{}"}, {"[1,2]", "[1,2]"}, {"\"a\"", "\"a\""},
      {"\n-0.5\r\n", "-0.5"}, {"null", "null"},   {"{\"a\" : [ true , false ] }", "{\"a\":[true,false]}"},
  };
  for (const auto& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(dump(*r), c.dumped);
  }
}

TEST(ParseTest, RejectsAnythingButOneValue) {
  // Form feed and vertical tab are not JSON white space. 1e400 fits the grammar but no double, and
  // is refused rather than turned into infinity or null. The last row holds a raw line feed inside
  // a string.
  const char* cases[] = {
      "",    " ",        "{}x",     "[1] [2]",   "{} {}", "1 2",   "{\"a\":1,}", "[1,]",   "nul",
      "01",  "+1",       "1.",      ".5",        "0x10",  "'a'",   "{a:1}",      "[1]\f",  "\v1",
      "NaN", "Infinity", "// c\n1", "/* c */ 1", "[",     "\"abc", "1e400",      "-1e400", "\"a\nb\"",
  };
  for (const char* text : cases) {
    Result<Value> r = parse(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    // EXPECT lets the loop go on after a wrongly accepted text, which has no error to look at.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(ParseTest, RejectsALeadingByteOrderMark) {
  Result<Value> r = parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("byte-order mark"));
  // The mark is refused behind white space as well, not just as the very first bytes.
  EXPECT_FALSE(parse(" \xEF\xBB\xBF{}").ok());
  // Inside a string the same bytes are just U+FEFF.
  EXPECT_EQ(value_of("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

TEST(ParseTest, RepeatedKeysKeepTheLastValue) {
  EXPECT_EQ(dump(value_of(R"({"a": 1, "b": 2, "a": [3]})")), R"({"a":[3],"b":2})");
  // The later object replaces the earlier one whole: the two are not merged, so "x" is gone. A
  // later null replaces a value in the same way and does not remove the key.
  EXPECT_EQ(dump(value_of(R"({"o": {"x": 1}, "o": {"y": 2}})")), R"({"o":{"y":2}})");
  EXPECT_EQ(dump(value_of(R"({"a": {"b": 1, "b": null}})")), R"({"a":{"b":null}})");
}

TEST(ParseTest, IntegersBeyondSixtyFourBitsBecomeDoubles) {
  // The second number is 2^64, the first that no longer fits unsigned; the fourth is one below the
  // smallest signed value. The "-0" stays an integer.
  const Value v = value_of(
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, -0, "
      "100000000000000000000000]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_EQ(v[1].get<double>(), 18446744073709551616.0);
  // Both conditions are needed to say "signed": the unsigned kind is not excluded by the first
  // alone.
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[3].is_number_float());
  // The nearest double is -2^63, so the last unit of the text is lost in the conversion.
  EXPECT_EQ(v[3].get<double>(), -9223372036854775808.0);
  EXPECT_TRUE(v[4].is_number_integer());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_EQ(v[5].get<double>(), 1e23);
}

TEST(ParseTest, RejectsInvalidUtf8AndLoneSurrogates) {
  const char* bad[] = {
      "\"\xff\"",           "\"\x80\"",         "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",   "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",       "\"\\ud800\"",      "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\ud83dx\"",     "[\"\xc3\"]",
      "{\"\xfe\":1}",
  };
  for (const char* text : bad) {
    Result<Value> r = parse(text);
    // The checks below read the error, which a wrongly accepted text would not have.
    ASSERT_FALSE(r.ok()) << "accepted: " << text;
    // The message never carries the offending bytes back out.
    EXPECT_TRUE(is_valid_utf8(r.error())) << r.error();
    EXPECT_THAT(r.error(), Not(StartsWith("[json.exception")));
  }
  // A proper pair is joined: 0xD83D contributes 0x3D shifted left by 10, which is 0xF400, 0xDE00
  // contributes 0x200, and adding 0x10000 gives U+1F600.
  EXPECT_EQ(value_of(R"("\ud83d\ude00 \u00e9")").get<std::string>(), "\U0001F600 \u00e9");
  EXPECT_EQ(value_of("\"\xf4\x8f\xbf\xbf\"").get<std::string>(), "\U0010FFFF");
}

TEST(ParseTest, ErrorMessagesSayWhereAndWhat) {
  // Lines and columns count from 1, so the "x" behind the two braces stands at column 3.
  Result<Value> r = parse("{}x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
            "expected end of input");
  r = parse("[1,\n  2,\n  \"a\nb\"]");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("parse error at line 4"));
  EXPECT_THAT(r.error(), HasSubstr("control character U+000A (LF) must be escaped"));
}

// Alternates arrays and objects, beginning with an array: depth 3 gives [{"k":[0]}]. An empty
// inner text stands for the number 0.
std::string nested(std::size_t depth, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner.empty() ? "0" : inner;
  // Runs backwards so that each level is closed by the bracket that matches it. The test before
  // the decrement lets the unsigned counter stop at 0.
  for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

TEST(ParseTest, NestingUpToMaxDepthParses) {
  const Value v = value_of(nested(max_depth));
  // nested() writes no white space and one key per object, so the compact dump has to equal the
  // input exactly.
  EXPECT_EQ(dump(v), nested(max_depth));
  Result<Value> r = parse(nested(max_depth + 1));
  ASSERT_FALSE(r.ok());
  // Two levels open with "[" and {"k": , 6 characters together, so 3 per level on average. The 128
  // permitted levels take 384 characters, and the bracket that goes too deep is at column 385.
  EXPECT_EQ(r.error(), "parse error at line 1, column " + std::to_string(max_depth * 3 + 1) +
                           ": nesting deeper than 128 levels");
}

TEST(ParseTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // A parser that called itself for each level would need a million nested calls here.
  const std::string brackets(1000000, '[');
  // Unclosed, closed, made of objects and placed behind a long run of blanks. Two opening braces
  // in a row are already a syntax error, yet the depth is what has to be reported, so it is judged
  // ahead of the syntax.
  for (const std::string& text :
       {brackets, brackets + std::string(1000000, ']'), std::string(500000, '{') + "\"",
        std::string(300000, ' ') + "[{\"a\":" + brackets}) {
    Result<Value> r = parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("nesting deeper than 128 levels"));
  }
}

TEST(ParseTest, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string many(1000, '[');
  // A thousand brackets are far more than the 128 levels permitted, so counting those inside the
  // string would refuse this text.
  EXPECT_EQ(value_of("\"" + many + "\"").get<std::string>(), many);
  // An escaped quote does not end the string.
  EXPECT_EQ(value_of(R"(["\"[[[)" + many + R"(", "\\"])")[0].get<std::string>(), "\"[[[" + many);
  // The inner string ends in an escaped backslash, and its closing quote must still be recognised.
  // The brackets in it come on top of the full depth, so counting a single one would fail.
  EXPECT_TRUE(parse(nested(max_depth, "\"" + many + "\\\\\"")).ok());
  // A backslash pair before the closing quote ends the string, so what follows is nesting again.
  EXPECT_FALSE(parse(R"(["\\",)" + nested(max_depth) + "]").ok());
}

// is_valid_utf8

TEST(Utf8Test, AcceptsWellFormedAndRejectsIllFormedSequences) {
  using namespace std::string_literals;
  // The valid rows are the first and last characters of each length and around the surrogate gap.
  // The invalid ones lie just beyond: 0xC0 and 0xC1 are overlong, after 0xE0 the second byte
  // starts at 0xA0, after 0xED it ends at 0x9F, after 0xF0 it starts at 0x90, and after 0xF4 it
  // ends at 0x8F. The rest are cut short or broken by an ASCII byte.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc"s + '\0' + "\x7f", true},
      {"\xc2\x80 \xdf\xbf", true},
      {"\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc3\x28", false},
      {"\xe2\x28\xa1", false},
      {"\xf0\x9f\x98\x28", false},
      {"a\xc3\xa9\xc3", false},
  };
  // PrintToString escapes the raw bytes, so that the failure message stays readable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// Packs a code point into one to four bytes: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
// It does not check for surrogates, because the test below needs them encoded.
std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8Test, EveryScalarValueIsValidAndEverySurrogateIsNot) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    // Equal means wrong either way: a surrogate that was accepted, or a proper character that was
    // refused. FAIL leaves the test at the first one.
    if (is_valid_utf8(encode(c)) == surrogate) FAIL() << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

// The JSON parser has its own UTF-8 check; both must agree on every short byte sequence.
TEST(Utf8Test, AgreesWithTheParserOnShortSequences) {
  // The bytes become the content of a JSON string, so that the parser's verdict on the text is its
  // verdict on the encoding.
  auto check = [](const std::string& bytes) {
    const bool parses = parse("\"" + bytes + "\"").ok();
    if (is_valid_utf8(bytes) != parses) ADD_FAILURE() << ::testing::PrintToString(bytes);
  };
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0x20; b < 0x100; ++b) {
      // A quote would end the JSON string and a backslash would start an escape; the parser would
      // then be judging something other than the encoding.
      if (b == '"' || b == '\\') continue;
      check({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // The values on both sides of the limits for a second byte (0x80, 0x90, 0xA0 and 0xBF), plus
  // some that cannot continue a character. Quote and backslash are not among them, so these loops
  // need no exception.
  const int edges[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  // Starts with the lead bytes of three-byte sequences and goes on past the last permitted lead
  // byte of four-byte ones.
  for (int a = 0xe0; a < 0x100; ++a) {
    for (int b : edges) {
      for (int c : edges) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (int d : edges)
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
    }
  }
}

// Reader texts and conversions

TEST(ReaderTest, DescribesEachKindOfValue) {
  // Numbers appear in the writer's notation and not as they were typed: 1e2 becomes 100.0 and
  // 0.0000015 becomes 1.5e-6. Strings are quoted and escaped like JSON, and containers are named
  // without their contents.
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-1", "integer `-1`"},
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e16", "floating point `1e+16`"},
      {"0.0000015", "floating point `1.5e-6`"},
      {"\"a\"", "string \"a\""},
      {R"("say \"hi\"\\\n\u0001")", R"(string "say \"hi\"\\\n\u0001")"},
      {"\"\u00e9\"", "string \"\u00e9\""},
      {"[]", "sequence"},
      {"[1, 2]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(value_of(c.json)), c.text) << c.json;
}

TEST(ReaderTest, ErrorTexts) {
  // invalid_type is for a value of the wrong kind, invalid_value for one of the right kind but out
  // of range, as 256 is for a u8.
  EXPECT_EQ(invalid_type(value_of("{}"), "f64"), "invalid type: map, expected f64");
  EXPECT_EQ(invalid_value(value_of("256"), "u8"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(invalid_length(3, "struct SegmentDto with 4 elements"),
            "invalid length 3, expected struct SegmentDto with 4 elements");
  EXPECT_EQ(missing_field("text"), "missing field `text`");
}

TEST(ReaderTest, ReadF64TakesAnyNumber) {
  // Integers are accepted and rounded where a double cannot hold them: 9007199254740993 is 2^53 +
  // 1, halfway between two doubles, and goes to the even one, 2^53.
  const struct {
    const char* json;
    double v;
  } ok[] = {
      {"1", 1.0},
      {"-3", -3.0},
      {"2.5", 2.5},
      {"1e2", 100.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"9007199254740993", 9007199254740992.0},
      {"-9223372036854775807", -9223372036854775808.0},
  };
  for (const auto& c : ok) {
    Result<double> r = read_f64(value_of(c.json));
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(*r, c.v) << c.json;
  }
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"\"1\"", "invalid type: string \"1\", expected f64"},
      {"true", "invalid type: boolean `true`, expected f64"},
      {"null", "invalid type: null, expected f64"},
      {"[1]", "invalid type: sequence, expected f64"},
      {"{}", "invalid type: map, expected f64"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_f64(value_of(c.json)).error(), c.error);
}

TEST(ReaderTest, ReadStringAndOptionalString) {
  EXPECT_EQ(*read_string(value_of("\"hi\"")), "hi");
  EXPECT_EQ(*read_string(value_of("\"\"")), "");
  EXPECT_EQ(read_string(value_of("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string(value_of("7")).error(), "invalid type: integer `7`, expected a string");

  // The outer result says that reading worked, the inner optional whether there was a string. An
  // empty string is a value and not the same as null.
  EXPECT_EQ(*read_opt_string(value_of("null")), std::nullopt);
  EXPECT_EQ(*read_opt_string(value_of("\"Ann\"")), "Ann");
  EXPECT_EQ(*read_opt_string(value_of("\"\"")), "");
  EXPECT_EQ(read_opt_string(value_of("7")).error(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_opt_string(value_of("false")).error(), "invalid type: boolean `false`, expected a string");
}

TEST(ReaderTest, ReadU8TakesOnlyIntegersFromZeroTo255) {
  EXPECT_EQ(*read_u8(value_of("0")), 0);
  EXPECT_EQ(*read_u8(value_of("255")), 255);
  EXPECT_EQ(*read_u8(value_of("-0")), 0);
  // An integer out of range is an invalid value, while a float is an invalid type even when it is
  // whole, like 1.0. 2^64 counts as a float because the parser has already made it one.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {"1e2", "invalid type: floating point `100.0`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u8"},
      {"\"1\"", "invalid type: string \"1\", expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"[]", "invalid type: sequence, expected u8"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_u8(value_of(c.json)).error(), c.error) << c.json;
}

TEST(ReaderTest, ReadSeqReadsElementsInOrderAndStopsAtTheFirstBadOne) {
  Result<std::vector<std::uint8_t>> bytes = read_seq<std::uint8_t>(value_of("[0, 255, 7]"), read_u8);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_TRUE(read_seq<std::uint8_t>(value_of("[]"), read_u8)->empty());

  int visited = 0;
  auto counting = [&](const Value& v) {
    ++visited;
    return read_u8(v);
  };
  EXPECT_EQ((read_seq<std::uint8_t>(value_of("[1, 256, -1, 2]"), counting).error()),
            "invalid value: integer `256`, expected u8");
  // The bad 256 is the second element; -1 and 2 behind it are not visited, so the error is that of
  // the first bad element.
  EXPECT_EQ(visited, 2);

  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"3", "invalid type: integer `3`, expected a sequence"},
  };
  for (const auto& c : bad) EXPECT_EQ((read_seq<std::uint8_t>(value_of(c.json), read_u8).error()), c.error);
}

// Records, on a segment-shaped record of the kind the command arguments use

struct Segment {
  // The defaults remain in place for members whose converter does not run, such as speaker when
  // its key is missing.
  double start_s = 0;
  double end_s = 0;
  std::string text;
  std::optional<std::string> speaker;
};

// Reads one record through a table of fields. The order of the table is the element order of the
// array form and the order in which missing fields are looked for, so moving a row changes what is
// accepted. The converters write into s by reference and run before it is returned.
Result<Segment> read_segment(const Value& v) {
  Segment s;
  const Field fields[] = {
      {"startS", true, [&](const Value& x) { return store(read_f64(x), s.start_s); }},
      {"endS", true, [&](const Value& x) { return store(read_f64(x), s.end_s); }},
      {"text", true, [&](const Value& x) { return store(read_string(x), s.text); }},
      {"speaker", false, [&](const Value& x) { return store(read_opt_string(x), s.speaker); }},
  };
  // The name appears in error texts, as "struct SegmentDto".
  Status st = read_record(v, "SegmentDto", fields);
  if (!st) return std::move(st).take_error();
  return s;
}

// Expects the reading to fail and returns the reason. If it succeeds, the failure is recorded and
// the empty result also differs from the expected text.
std::string segment_error(std::string_view json) {
  Result<Segment> r = read_segment(value_of(json));
  EXPECT_FALSE(r.ok()) << json;
  return r.ok() ? std::string() : r.error();
}

TEST(RecordTest, ReadsTheObjectFormByKey) {
  // The unknown key "other" is skipped whatever it holds, and the keys need not follow the order
  // of the table.
  Result<Segment> r = read_segment(value_of(R"({"text": "hi", "startS": 1, "endS": 2.5, "other": [{}]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->start_s, 1.0);
  EXPECT_EQ(r->end_s, 2.5);
  EXPECT_EQ(r->text, "hi");
  EXPECT_EQ(r->speaker, std::nullopt);

  r = read_segment(value_of(R"({"speaker": "Ann", "text": "", "startS": 0.5, "endS": 1})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->speaker, "Ann");
  // An explicit null leaves speaker empty, just like the missing key above.
  r = read_segment(value_of(R"({"speaker": null, "text": "", "startS": 0.5, "endS": 1})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->speaker, std::nullopt);
}

TEST(RecordTest, ObjectFormErrors) {
  // Of several missing fields the first in table order is named: with "text" alone that is startS,
  // not endS. Keys have to match in case. The last row is an array, so its first element is read
  // as startS and an object is no number.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `startS`"},
      {R"({"endS": 2, "text": "x"})", "missing field `startS`"},
      {R"({"startS": 1, "endS": 2})", "missing field `text`"},
      {R"({"text": "x"})", "missing field `startS`"},
      {R"({"StartS": 1, "endS": 2, "text": "x"})", "missing field `startS`"},
      // Members are converted in key byte order: endS before startS, speaker before text.
      {R"({"startS": "1", "endS": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"text": 1, "speaker": 7, "startS": 0, "endS": 0})",
       "invalid type: integer `7`, expected a string"},
      {R"({"startS": 0, "endS": 0, "text": 5})", "invalid type: integer `5`, expected a string"},
      // A bad value fails before the missing field is noticed.
      {R"({"speaker": 7})", "invalid type: integer `7`, expected a string"},
      {R"([{"startS": 1}])", "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_error(c.json), c.error) << c.json;
}

TEST(RecordTest, ReadsTheArrayFormByPosition) {
  Result<Segment> r = read_segment(value_of(R"([1, 2, "x", null])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->start_s, 1.0);
  EXPECT_EQ(r->end_s, 2.0);
  EXPECT_EQ(r->text, "x");
  EXPECT_EQ(r->speaker, std::nullopt);
  // An exponent number is fine for a time: 1e1 reads as 10.0.
  r = read_segment(value_of(R"([0.5, 1e1, "", "Bo"])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->end_s, 10.0);
  EXPECT_EQ(r->speaker, "Bo");
}

TEST(RecordTest, ArrayFormErrors) {
  // The array form needs all four elements, even the optional speaker, which has to be given as
  // null. Too many elements get a different text from too few.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1, 2, "x"])", "invalid length 3, expected struct SegmentDto with 4 elements"},
      {R"([])", "invalid length 0, expected struct SegmentDto with 4 elements"},
      {R"([1, 2, "x", null, 0])", "invalid length 5, expected fewer elements in array"},
      // Each element is converted when it is reached, before the length is judged.
      {R"([true])", "invalid type: boolean `true`, expected f64"},
      {R"([1, 2, 3])", "invalid type: integer `3`, expected a string"},
      {R"([1, 2, "x", 5, 0])", "invalid type: integer `5`, expected a string"},
      {R"([1, "2", "x", null])", "invalid type: string \"2\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_error(c.json), c.error) << c.json;
}

TEST(RecordTest, OtherValuesAreNotRecords) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct SegmentDto"},
      {"null", "invalid type: null, expected struct SegmentDto"},
      {"\"x\"", "invalid type: string \"x\", expected struct SegmentDto"},
      {"2.5", "invalid type: floating point `2.5`, expected struct SegmentDto"},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_error(c.json), c.error) << c.json;
}

TEST(RecordTest, ListOfRecords) {
  // The two forms may be mixed in one list, as each element is judged by itself.
  Result<std::vector<Segment>> list = read_seq<Segment>(
      value_of(R"([{"text": "a", "startS": 0, "endS": 1}, [1, 2, "b", "Ann"]])"), read_segment);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].text, "a");
  EXPECT_EQ((*list)[1].speaker, "Ann");

  // An element's error is passed on unchanged, without its position. In the last row the first
  // element is good, the second lacks endS, and the 5 behind it does not come into play.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[5]", "invalid type: integer `5`, expected struct SegmentDto"},
      {R"({"startS": 0})", "invalid type: map, expected a sequence"},
      {R"("abc")", "invalid type: string \"abc\", expected a sequence"},
      {R"([[0, 1, "a", null], {"startS": 0}, 5])", "missing field `endS`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_seq<Segment>(value_of(c.json), read_segment).error(), c.error) << c.json;
  }
}

// Which converters run, and in which order, for the two forms.
TEST(RecordTest, ConvertsFieldsInVisitOrderAndSkipsMissingOptionals) {
  std::vector<std::string> calls;
  // Builds a field whose converter notes its name and refuses null. A converter reports success
  // with an empty string and failure with the error text. The name is a view of a literal, so the
  // copy in the lambda stays valid.
  auto field = [&](std::string_view name, bool required) {
    return Field{name, required, [&calls, name](const Value& v) {
                   calls.emplace_back(name);
                   return v.is_null() ? "bad " + std::string(name) : std::string();
                 }};
  };
  // Declared as z, a, opt, so that table order and byte order of the keys can be told apart.
  const Field fields[] = {field("z", true), field("a", true), field("opt", false)};

  EXPECT_TRUE(read_record(value_of(R"({"z": 1, "a": 2, "x": null})"), "R", fields).ok());
  // In the object form the members are visited in key order. The unknown "x" has no converter, and
  // that of the absent "opt" is not called.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "z"}));

  calls.clear();
  EXPECT_EQ(read_record(value_of(R"({"z": null, "a": null})"), "R", fields).error(), "bad a");
  // The first error ends the reading, so "z" is not converted.
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));

  calls.clear();
  EXPECT_EQ(read_record(value_of(R"([1, 2, 3, 4])"), "R", fields).error(),
            "invalid length 4, expected fewer elements in array");
  // In the array form the converters follow table order, and the surplus fourth element is noticed
  // after the three fields have been read.
  EXPECT_EQ(calls, (std::vector<std::string>{"z", "a", "opt"}));

  calls.clear();
  EXPECT_EQ(read_record(value_of(R"([1])"), "R", fields).error(),
            "invalid length 1, expected struct R with 3 elements");
  EXPECT_EQ(calls, (std::vector<std::string>{"z"}));

  // One field, to check the singular "element" in the message.
  const Field one[] = {field("only", true)};
  EXPECT_EQ(read_record(value_of("[]"), "One", one).error(),
            "invalid length 0, expected struct One with 1 element");
}

// The shortest conversion of doubles, against std::to_chars' shortest digits laid out by hand.

std::string to_chars_text(double v) {
  // Builds the expected text from the scientific form. 1234500.0 gives "1.2345e+06": digits
  // "12345" and exponent 6, so 7 places before the point, filled up to "1234500" and followed by
  // ".0".
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // The part behind the 'e' carries a sign and may be padded, as in "+06"; stoi accepts both.
  const int exp = std::stoi(sci.substr(e + 1));
  std::string text = negative ? "-" : "";
  // Zero would otherwise pass through the layout for whole numbers; the sign set above still gives
  // "-0.0".
  if (digits == "0") return text + "0.0";
  // The same limits as for append_f64: exponent -5 is still plain, 16 is not.
  if (exp < -5 || exp >= 16) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    return text + (exp < 0 ? "e-" : "e+") + std::to_string(std::abs(exp));
  }
  // For 1e-5 this puts four zeros between the point and the digit: "0.00001".
  if (exp < 0) return text + "0." + std::string(-exp - 1, '0') + digits;
  const auto whole = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= whole) return text + digits + std::string(whole - digits.size(), '0') + ".0";
  // The point falls inside the digits: 123.456 has exponent 2, so three digits stand before it.
  return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

TEST(ShortestTest, HardCasesWriteAsStdToCharsDoes) {
  const double max = std::numeric_limits<double>::max();
  const double min_normal = std::numeric_limits<double>::min();
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {min_subnormal, "5e-324"},
      {2 * min_subnormal, "1e-323"},
      {3 * min_subnormal, "1.5e-323"},
      {18 * min_subnormal, "9e-323"},  // the one digit, not the closer "8.9e-323"
      {std::nextafter(min_normal, 0.0), "2.225073858507201e-308"},
      {min_normal, "2.2250738585072014e-308"},
      {std::ldexp(1.0, -1021), "4.450147717014403e-308"},
      {max, "1.7976931348623157e+308"},
      {std::ldexp(1.0, 1023), "8.98846567431158e+307"},
      {1e23, "1e+23"},
      {1e22, "1e+22"},
      {5e-324 * 1e10, "4.9406564584e-314"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      // The notation boundaries and their neighbours.
      {1e-5, "0.00001"},
      {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
      {std::nextafter(1e-5, 1.0), "0.000010000000000000003"},
      {1e16, "1e+16"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {std::nextafter(1e16, 1e17), "1.0000000000000002e+16"},
      // Whole numbers up to 2^53 and past it, where the spacing grows above 1.
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740994.0, "9007199254740994.0"},
      {18014398509481988.0, "1.8014398509481988e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {4503599627370497.0, "4503599627370497.0"},
      {-1200.0, "-1200.0"},
      // Ties between two 17-digit candidates go to the even one.
      {1125899906842624.25, "1125899906842624.2"},
      {1125899906842624.75, "1125899906842624.8"},
      {-1316436775194682.25, "-1316436775194682.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_text(c.v), c.text) << "for " << c.text;
    // The reference has to give the fixed text too, so that the large comparisons below rest on
    // something checked.
    EXPECT_EQ(to_chars_text(c.v), c.text) << "the reference, for " << c.text;
  }
  // Every power of two and ten, and the doubles on either side.
  std::vector<double> around;
  // From the smallest subnormal, 2^-1074, to the largest power of two a double holds.
  for (int e = -1074; e <= 1023; ++e) around.push_back(std::ldexp(1.0, e));
  // Read from text, as that gives the double nearest to the power of ten; repeated multiplication
  // would drift.
  for (int e = -323; e <= 308; ++e)
    around.push_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  for (const double v : around) {
    // The spacing of doubles changes at a power of two, so the neighbours on its two sides are not
    // equally far away. Below the smallest subnormal the neighbour is 0.0, which both sides can
    // write.
    for (const double x : {v, std::nextafter(v, 0.0), std::nextafter(v, max), -v})
      ASSERT_EQ(f64_text(x), to_chars_text(x)) << std::hexfloat << x;
  }
}

// Random bit patterns, and some mantissas of every exponent so that every power of ten in the
// table is used. LEXARO_SHORTEST_SWEEP=400000000 makes the random part a long local run.
TEST(ShortestTest, SampledDoublesWriteAsStdToCharsDoes) {
  const char* sweep = std::getenv("LEXARO_SHORTEST_SWEEP");
  // Text that is not a number makes atol return 0; the random part is then skipped and the fixed
  // parts still run.
  const long count = sweep != nullptr ? std::atol(sweep) : 1'000'000;
  std::mt19937_64 rng(20250611);
  long mismatches = 0;
  // Takes a bit pattern, not a number, so that the loops can set exponent and mantissa directly.
  // NaN and infinity need no exception, since both sides write null.
  const auto check = [&mismatches](std::uint64_t bits) {
    const double v = std::bit_cast<double>(bits);
    const std::string got = f64_text(v), want = to_chars_text(v);
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": " << got << " not " << want;
  };
  for (long i = 0; i < count; ++i) check(rng());
  // Exponent field 0 holds zero and the subnormals, 2046 the largest finite values; 2047 would be
  // infinity and NaN.
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (std::uint64_t m = 0; m < 8; ++m) {
      // The eight smallest mantissas, and below them the eight largest, counted down from all 52
      // bits set. These lie next to the power of two at either end.
      check(exponent << 52 | m);
      check(exponent << 52 | ((std::uint64_t{1} << 52) - 1 - m));
    }
    // Shifting by 12 leaves 52 random bits, just the mantissa, so the exponent stays the one under
    // test.
    for (int i = 0; i < 200; ++i) check(exponent << 52 | (rng() >> 12));
  }
  // Small subnormals, whole numbers, and short decimals whose doubles sit between two candidates.
  for (std::uint64_t c = 1; c < 100000; ++c) check(c);
  for (std::uint64_t n = 1; n < 100000; ++n) {
    check(std::bit_cast<std::uint64_t>(static_cast<double>(n)));
    // Whole numbers just below 2^53, which a double still holds exactly and which need 16 digits.
    check(std::bit_cast<std::uint64_t>(static_cast<double>((std::uint64_t{1} << 53) - n)));
    check(std::bit_cast<std::uint64_t>(static_cast<double>(n) / 100.0));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ShortestTest, DecimalsAndDigits) {
  // A value equals digits times ten to the exponent, with trailing zeros moved into the exponent:
  // 1200 is 12 and 2, not 1200 and 0. The sum 0.1 + 0.2 needs all 17 digits.
  const struct {
    double v;
    std::uint64_t digits;
    int exponent;
  } decimals[] = {
      {0.3, 3, -1},      {1200.0, 12, 2}, {1.0, 1, 0},
      {5e-324, 5, -324}, {1e23, 1, 23},   {0.1 + 0.2, 30000000000000004, -17},
  };
  for (const auto& c : decimals) {
    const Decimal d = shortest_decimal(c.v);
    EXPECT_EQ(d.digits, c.digits) << c.v;
    EXPECT_EQ(d.exponent, c.exponent) << c.v;
  }
  // Digits of every length, left-aligned with '0's after them, the 17th apart.
  std::vector<std::uint64_t> values = {99999999999999999};
  // Lengths from 1 to 17 digits: 10 * p - 1 is all nines, the longest number before the length
  // changes, and p the shortest after it. The last step makes p 10^17, which still fits 64 bits.
  for (std::uint64_t p = 1; p <= 10'000'000'000'000'000; p *= 10) {
    for (const std::uint64_t x : {p, p + 1, 7 * p + 3, 10 * p - 1}) values.push_back(x);
  }
  for (const std::uint64_t x : values) {
    const Digits d = digits_of(x);
    const std::string want = std::to_string(x);
    ASSERT_EQ(d.count, static_cast<int>(want.size())) << x;
    // The length is passed explicitly because the sixteen characters are taken as a block. For x =
    // 120 they are "120" and thirteen zeros, with a count of 3.
    EXPECT_EQ(std::string(d.text, 16), (want + std::string(16, '0')).substr(0, 16)) << x;
    // Holds the 17th digit where there is one and '0' for shorter numbers.
    EXPECT_EQ(d.last, want.size() > 16 ? want[16] : '0') << x;
  }
}

}  // namespace
}  // namespace lexaro::json
