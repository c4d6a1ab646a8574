#pragma once
// The program's one JSON writer and the reading rules shared by every module.
//
// Two kinds of JSON: a value (`Value`, objects keep their members in key byte order) and a record,
// written field by field in declaration order through `Writer`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "common/result.h"

namespace lexaro::json {

using Value = nlohmann::json;

// Nesting deeper than this is refused by `parse` instead of exhausting the stack.
inline constexpr int max_depth = 128;

// A quoted JSON string: tab -> \t, U+0001 -> \u0001, non-ASCII as its UTF-8 bytes.
void append_string(std::string& out, std::string_view s);
// Writing in place, for text written into room made beforehand: each answers the end of what it
// wrote, which is at most the `_max_bytes` figure beside it (numbers: `numbers.h`).
constexpr std::size_t string_max_bytes(std::size_t n) { return 6 * n + 2; }  // every byte as \u00XX
// append_string's text at `p`.
char* write_string(char* p, std::string_view s);
// Whether any of the 8 bytes of `x` is below 0x20, '"' or '\\': a word of string text that is
// more than a plain copy, in JSON text read or written.
inline bool word_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t quote = x ^ (ones * '"');
  const std::uint64_t backslash = x ^ (ones * '\\');
  const std::uint64_t below = (x - ones * 0x20) & ~x;
  const std::uint64_t zero_q = (quote - ones) & ~quote;
  const std::uint64_t zero_b = (backslash - ones) & ~backslash;
  return ((below | zero_q | zero_b) & highs) != 0;
}

// Room for `n` more bytes of `out` in one allocation. A large buffer is asked for in huge pages,
// so that filling it takes a few page faults rather than one per 4 KiB.
void reserve_text(std::string& out, std::size_t n);

// A JSON value, compact ("{"a":1}") or pretty (2-space indent, "{}" and "[]" when empty).
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

// Streams records and values in call order, compact or pretty.
//   Writer w(out); w.begin_object(); w.key("id").string("f1"); w.key("n").null(); w.end_object();
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The member name; the next call writes its value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& int64(std::int64_t n);
  Writer& uint64(std::uint64_t n);
  Writer& f64(double v);
  Writer& f32(float v);
  // An array of floats, each widened to a double (append_widened_f32), written in one pass.
  Writer& widened_f32_array(std::span<const float> values);
  Writer& string(std::string_view s);
  // Absent -> null.
  Writer& opt_string(const std::optional<std::string>& s);
  Writer& opt_boolean(const std::optional<bool>& b);
  // A whole JSON value, laid out like the rest of the output.
  Writer& value(const Value& v);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// One JSON text: white space around the value is allowed, anything else after it fails.
// Repeated keys keep their last value. Fails with the parser's message.
Result<Value> parse(std::string_view text);

// Reader error texts of record arguments.
// describe: null -> "null", true -> "boolean `true`", -1 -> "integer `-1`",
// 1.0 -> "floating point `1.0`", "a" -> "string \"a\"", [] -> "sequence", {} -> "map".
std::string describe(const Value& v);
std::string invalid_type(const Value& found, std::string_view expected);  // "invalid type: map, expected f64"
std::string invalid_value(const Value& found,
                          std::string_view expected);  // "invalid value: integer `256`, expected u8"
std::string invalid_length(std::size_t count, std::string_view expected);  // "invalid length 3, expected ..."
std::string missing_field(std::string_view key);                           // "missing field `text`"

// Field conversions: each fails with the invalid-type (or invalid-value) text above.
Result<double> read_f64(const Value& v);                             // any number; expected "f64"
Result<std::string> read_string(const Value& v);                     // expected "a string"
Result<std::optional<std::string>> read_opt_string(const Value& v);  // null -> absent
Result<std::uint8_t> read_u8(const Value& v);                        // integers 0..255; expected "u8"

// A JSON array read element by element; the first failing element ends the read.
// Anything but an array fails with expected "a sequence".
template <class T, class F>
Result<std::vector<T>> read_seq(const Value& v, F&& read_element) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    Result<T> r = read_element(e);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// One field of a record: its key and a converter that stores the value or answers an error text.
struct Field {
  std::string_view name;
  bool required;
  // Stores the value (usually into a captured record); answers an empty text or the error text.
  std::function<std::string(const Value& v)> convert;
};

// Moves a converted value into `out` and answers "", or answers the error text: the usual body of
// a Field's converter.
template <class T>
std::string store(Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(r).value();
  return {};
}

// Reads a record from an object (by key, members visited in key byte order, unknown keys skipped,
// then the first missing required field in declaration order fails) or from an array (fields by
// position; too short: "invalid length N, expected struct <name> with K elements"; too long, after
// every field was converted: "invalid length N, expected fewer elements in array"). Any other value
// fails with the invalid-type text, expected "struct <name>". An optional field that is missing is
// not converted.
Status read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields);
// The two halves of read_record: the object form only, and the array form only; any other value
// fails with the invalid-type text.
Status read_record_map(const Value& v, std::string_view struct_name, std::span<const Field> fields);
Status read_record_seq(const Value& v, std::string_view struct_name, std::span<const Field> fields);

}  // namespace lexaro::json
