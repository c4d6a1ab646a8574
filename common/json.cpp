/*
 * Writes JSON text from values and records, parses it back, and supplies the error texts and
 * readers that records use. Output goes through Writer, which appends to the caller's string and
 * keeps one flag per open container to decide commas and pretty line breaks. String text is copied
 * in runs that need no escape, with the escaped bytes written between them. On the way in, parse()
 * checks for a byte-order mark and for depth before nlohmann sees the text, and turns its
 * exceptions into failed results. The record readers then pass members to the converters of a
 * Field table and stop at the first error text.
 */
#include "common/json.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lexaro::json {

namespace {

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
        // With max_depth at 128, the 128th open bracket still passes and the 129th is refused.
        if (++depth > max_depth) {
          // Columns count bytes, not characters: a bracket that comes right after a newline has i
          // == line_start and so column 1.
          column = i - line_start + 1;
          return true;
        }
        break;
      case ']':
      case '}':
        // Bracket kinds are not matched, and a stray closer can take the depth below zero. The
        // parser stops with an error at such a closer, so what follows it is never nested.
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
std::string json_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string msg(what);
  const std::size_t start = msg.find("; last read: '");
  if (start != std::string::npos) {
    // Searched from the end, because the excerpt itself may contain this text. The erase takes the
    // excerpt and its closing quote but keeps the rest: "error; last read: 'ab'; expected ']'"
    // becomes "error; expected ']'".
    const std::size_t expected = msg.rfind("'; expected ");
    if (expected != std::string::npos && expected > start) {
      msg.erase(start, expected + 1 - start);
    } else {
      // No expectation follows, so the excerpt is the tail of the message and goes with everything
      // after it.
      msg.erase(start);
    }
  }
  return msg;
}

}  // namespace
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
  // The maximum is taken on unsigned bytes, so UTF-8 bytes from 0x80 up stay above 0x1f and count
  // as plain.
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Only whole blocks of 16 are loaded, so no read passes the end of the text; the loop further
  // down takes the remainder.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // max(x, 0x1f) == 0x1f: a byte below 0x20.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, control), control),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit: at
    // i = 16 a mask of binary 1000 gives 19.
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (;;) {
    // Whole words are skipped while they are plain. A flagged word holds a byte to escape, so the
    // single-byte steps below reach it within that word; they also cover a tail shorter than 8
    // bytes.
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

// Alternates plain runs and single escapes. Nothing checks the room at `p`: the caller must
// provide string_max_bytes(s.size()) bytes. No terminating NUL is added, so the end is known only
// from the returned pointer.
char* write_string(char* p, std::string_view s) {
  *p++ = '"';
  while (!s.empty()) {
    const std::size_t plain = plain_run(s);
    std::memcpy(p, s.data(), plain);
    p += plain;
    // The run reached the end of the text, so there is no byte at s[plain] left to escape.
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
    // Large enough for the longest escape, which is six bytes.
    char buf[8];
    out.append(buf, write_escape(buf, static_cast<unsigned char>(s[plain])));
    s.remove_prefix(plain + 1);
  }
  out += '"';
}

void reserve_text(std::string& out, std::size_t n) {
  // 2 MiB, the huge page size assumed here. Requests under four of them, 8 MiB, get the plain
  // reservation only.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  out.reserve(out.size() + n);
  if (n < 4 * huge) return;
  // Only the whole huge pages inside the buffer; the hint is dropped where the system has none.
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  // Start rounded up and end rounded down to 2 MiB: a buffer from 5 MiB to 15 MiB gives the range
  // 6 to 14 MiB. Memory shared with neighbours of the buffer is thus left out.
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(huge - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the advice wants page-aligned addresses, made as integers.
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

// Keeps a reference to `out`, which must outlive the writer. Text is added after whatever the
// string already holds.
Writer::Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

// The indent follows the number of open containers, two spaces each, so closing calls must pop
// their entry first to line up with the opening line.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// Runs ahead of each key and value to place the separator. In {"a":1,"b":2} the key "a" finds the
// flag false and sets it, its value returns early through after_key_, and the key "b" finds the
// flag true and writes the comma. At the top level nothing is written.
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
  // Pushed only after before_value(), which has to read and mark the entry of the enclosing
  // container.
  has_items_.push_back(false);
  return *this;
}

// Needs an open container, since back() and pop_back() on an empty vector are undefined. The kind
// of bracket is not recorded, so callers must pair begin and end calls themselves.
Writer& Writer::end_object() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  // An empty container gets no line break, which gives "{}" in pretty output as well.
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
  // Makes the next before_value() skip the comma and indent, which were already written for the
  // key.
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

// Pretty output takes the ordinary path value by value, because each element needs its own line.
// Compact output hands whole blocks to the function from widened_run().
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
  const WidenedRun run = widened_run();
  constexpr std::size_t block_values = 256;
  char block[block_values * widened_room];
  // 600 values go out as blocks of 256, 256 and 88. The last argument of run is true from the
  // second block on, where a comma must separate the block from the previous one.
  for (std::size_t i = 0; i < values.size(); i += block_values) {
    const std::size_t n = std::min(block_values, values.size() - i);
    out_.append(block, run(block, values.data() + i, n, i != 0));
  }
  // The blocks bypass before_value(), so the flag is brought up to date by hand.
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

// Recurses once per level of nesting and uses the same calls as hand-written records, so a value
// placed inside a record gets the right commas and indent.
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
    // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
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
  // Must come before the parse: its purpose is to refuse deep text before any nested value is
  // built.
  if (nesting_too_deep(text, line, column)) {
    return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                ": nesting deeper than " + std::to_string(max_depth) + " levels");
  }
  // The caught type is the base of nlohmann's exceptions, so a number out of range is reported the
  // same way as a syntax error.
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return fail(json_error_text(e.what()));
  }
}

// Scalars shown in backticks break out of the switch to get their closing one at the end; the
// other cases return their finished text directly.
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
      // Parsed text cannot hold NaN or infinity, but a value built in code can, and JSON has no
      // notation for either.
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
  // Tested after the unsigned case because is_number_integer() is true for unsigned numbers too.
  // Read as signed, 18446744073709551615 would turn into -1.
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

// Integers outside the range, such as 256 or -1, fall through to the invalid-value text. Anything
// else is an invalid type, and that includes 1.0, which is stored as floating point.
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

// Converters run as members are visited, so after a failure the target record may already hold
// some of the new values.
Status read_record_map(const Value& v, std::string_view struct_name, std::span<const Field> fields) {
  if (!v.is_object()) return fail(invalid_type(v, "struct " + std::string(struct_name)));
  std::vector<bool> seen(fields.size(), false);
  // The object's own order is key byte order, which decides which bad field is reported.
  for (const auto& [k, member] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field runs through the whole loop and is ignored.
      if (fields[i].name != k) continue;
      std::string err = fields[i].convert(member);
      if (!err.empty()) return fail(std::move(err));
      seen[i] = true;
      break;
    }
  }
  // Checked after all members were converted, so a bad value is reported ahead of a missing field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
  }
  return {};
}

// Position alone decides here and `required` is not consulted: optional fields need an element
// too.
Status read_record_seq(const Value& v, std::string_view struct_name, std::span<const Field> fields) {
  if (!v.is_array()) return fail(invalid_type(v, "struct " + std::string(struct_name)));
  const std::size_t count = v.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Tested before v[i] is touched. With two elements for three fields, the first two are
    // converted and the third reports length 2.
    if (i >= count) {
      const std::size_t k = fields.size();
      return fail(invalid_length(count, "struct " + std::string(struct_name) + " with " + std::to_string(k) +
                                            (k == 1 ? " element" : " elements")));
    }
    std::string err = fields[i].convert(v[i]);
    if (!err.empty()) return fail(std::move(err));
  }
  if (count > fields.size()) return fail(invalid_length(count, "fewer elements in array"));
  return {};
}

Status read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields) {
  // Scalars and null also go to the map form, whose type check refuses them.
  return v.is_array() ? read_record_seq(v, struct_name, fields) : read_record_map(v, struct_name, fields);
}

}  // namespace lexaro::json
