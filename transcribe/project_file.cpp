/*
 * Turns file entries into JSON and back, and saves, reads and deletes the `{id}.json` files that
 * hold them. Parsing first tries a direct reader of the program's own layout; whatever that one
 * declines goes from the start through a general parse, which builds a JSON tree and words the
 * failures. Writing has two routes that must keep the same members in the same order: one over
 * json::Writer, which makes the file's text, and one that fills a caller's buffer by hand. A new
 * field therefore belongs in both readers and both writers; one that is written but missing from
 * the general reader's table would land in `unknown_fields` and be written twice.
 */
#include "transcribe/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/durable.h"
#include "common/fs.h"
#include "common/text.h"
#include "core/config.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

// Both readers look a word up in this list, so a status left out of it could be written but not
// read back. The failure text in read_status spells the words out separately.
constexpr FileStatus all_statuses[] = {FileStatus::queued, FileStatus::transcribing, FileStatus::done,
                                       FileStatus::error};

// Compares against file_status_word, the same words the writers use, so reading and writing cannot
// drift apart in spelling.
Result<FileStatus> read_status(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "variant identifier"));
  const auto& word = v.get_ref<const std::string&>();
  for (FileStatus s : all_statuses) {
    if (word == file_status_word(s)) return s;
  }
  std::string msg = "unknown variant ";
  json::append_string(msg, word);
  return fail(msg + ", expected one of queued, transcribing, done, error");
}

// Refuses null, unlike read_opt_bool: `appRecording` may be left out of a file, but where it
// stands it must be true or false.
Result<bool> read_bool(const json::Value& v) {
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::optional<bool>> read_opt_bool(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

// Builds the parsed value in one pass while it refuses what a project file must not hold: a key
// given twice in one object (the value alone would keep only the last) and nesting deeper than the
// program's JSON reader allows.
class ProjectFileParser {
 public:
  using Value = json::Value;

  // The `false` turns exceptions off in the inner tree builder; a failure travels as a handler's
  // false answer, which ends the parse, with its reason in `failure`.
  explicit ProjectFileParser(Value& root) : dom_(root, false) {}

  std::string failure;

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Value::number_float_t n, const Value::string_t& s) { return dom_.number_float(n, s); }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  // Depth is tested before the builder hears of the array, so a level that is refused is not added
  // to the tree.
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // `levels_` is a stack whose first `open_` items belong to the open objects. Items past that are
  // kept and cleared on reuse, so in {"a":{},"b":{}} the second inner object takes over levels_[1]
  // with the memory the first one left.
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    if (open_ == levels_.size()) levels_.emplace_back();
    levels_[open_++].clear();
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    --open_;
    return dom_.end_object();
  }
  // A key arrives only inside an open object, so `open_` is at least 1 here. Once an inner object
  // ends, the outer object's keys are on top again, and a repeat after the inner one is still
  // caught.
  bool key(Value::string_t& k) {
    if (!levels_[open_ - 1].insert(k)) {
      failure = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure = e.what();
    return false;
  }

 private:
  // Arrays and objects count together. The count goes up before the test, so exactly
  // json::max_depth levels pass and the next one fails.
  bool deeper() {
    if (++depth_ <= json::max_depth) return true;
    failure = "nesting deeper than " + std::to_string(json::max_depth) + " levels";
    return false;
  }

  // The keys of one open object: a short list, a hash set once it grows.
  struct Keys {
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
    bool big = false;

    // `many` is emptied only if this object used it; `few` still holds the first sixteen keys even
    // after the switch, so it is always cleared.
    void clear() {
      few.clear();
      if (big) many.clear();
      big = false;
    }
    bool insert(const std::string& k) {
      // The first sixteen different keys stay in `few` and are searched in turn. A seventeenth is
      // looked for there, then all sixteen move to `many` and it joins them; from then on only
      // `many` is asked.
      if (!big) {
        if (std::find(few.begin(), few.end(), k) != few.end()) return false;
        if (few.size() < 16) {
          few.push_back(k);
          return true;
        }
        many.insert(few.begin(), few.end());
        big = true;
      }
      return many.insert(k).second;
    }
  };

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::vector<Keys> levels_;
  std::size_t open_ = 0;
  int depth_ = 0;
};

// A project file writes a time that is not finite as null; it reads back as NaN so the file loads.
Result<double> read_project_time(const json::Value& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::read_f64(v);
}

// Differs from the SegmentDto argument readers further down in its times: null is accepted here as
// NaN, while those hand the value straight to json::read_f64.
Result<SegmentDto> read_project_segment(const json::Value& v) {
  using json::store;
  SegmentDto s;
  const json::Field fields[] = {
      {"startS", true, [&](const json::Value& x) { return store(read_project_time(x), s.start_s); }},
      {"endS", true, [&](const json::Value& x) { return store(read_project_time(x), s.end_s); }},
      {"text", true, [&](const json::Value& x) { return store(json::read_string(x), s.text); }},
      {"speaker", false, [&](const json::Value& x) { return store(json::read_opt_string(x), s.speaker); }},
  };
  if (auto r = json::read_record(v, "SegmentDto", fields); !r) return std::move(r).take_error();
  return s;
}

Result<FileEntry> read_file_entry(const json::Value& v) {
  // Needed before the loop over `v.items()` below, which would name a list's elements "0", "1" and
  // so on and keep them as unknown fields.
  if (!v.is_object()) return fail(json::invalid_type(v, "struct FileEntry"));
  using json::store;
  FileEntry e;
  // These helpers build readers that hold a reference to a member of `e`, so the table must not
  // outlive `e`.
  const auto opt_text = [](std::optional<std::string>& out) {
    return [&out](const json::Value& x) { return store(json::read_opt_string(x), out); };
  };
  const auto opt_flag = [](std::optional<bool>& out) {
    return [&out](const json::Value& x) { return store(read_opt_bool(x), out); };
  };
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& x) { return store(json::read_string(x), e.id); }},
      {"name", true, [&](const json::Value& x) { return store(json::read_string(x), e.name); }},
      {"path", true, [&](const json::Value& x) { return store(json::read_string(x), e.path); }},
      {"status", true, [&](const json::Value& x) { return store(read_status(x), e.status); }},
      {"error", false, opt_text(e.error)},
      {"segments", true,
       [&](const json::Value& x) {
         return store(json::read_seq<SegmentDto>(x, read_project_segment), e.segments);
       }},
      {"playbackPath", false, opt_text(e.playback_path)},
      {"isVideo", false, opt_flag(e.is_video)},
      {"summary", false, opt_text(e.summary)},
      {"updatedAt", false, opt_text(e.updated_at)},
      {"missing", false, opt_flag(e.missing)},
      {"appRecording", false, [&](const json::Value& x) { return store(read_bool(x), e.app_recording); }},
  };
  if (auto r = json::read_record(v, "FileEntry", fields); !r) return std::move(r).take_error();
  // A second pass keeps the keys that no field in the table claims, so that a file written by a
  // newer program does not lose them when this one saves it again.
  for (const auto& [key, value] : v.items()) {
    // A revision belongs to the listing that carried it, never to the file.
    if (key == "revision" || std::any_of(std::begin(fields), std::end(fields),
                                         [&k = key](const json::Field& f) { return f.name == k; }))
      continue;
    e.unknown_fields[key] = value;
  }
  return e;
}

// A direct reader of the project file as the program writes it: the known keys once each, segments
// as objects, strings without \u escapes. It answers nothing for anything else, and the general
// reader then decides, so what is read and every failure text stay those of the general reader.
class DirectReader {
 public:
  // Only pointers into `text` are kept, so the text must stay alive and unchanged until entry()
  // returns.
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Only white space may follow the object. On failure the half-filled entry is dropped, which is
  // why the methods below may leave their outputs partly written when they answer false.
  std::optional<FileEntry> entry() {
    FileEntry e;
    if (!entry_object(e)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return e;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // A failed take still moves past white space but not past the character, so another take can be
  // tried at the same place, as object() does with '}' and then a key.
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Does not skip white space, so callers do that first, and does not look at what follows the
  // word: in `nullx` the word is taken and the `x` then fails the next test for ',' or '}'.
  bool take_word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A string's body after its opening quote. The text is valid UTF-8 already.
  bool string_body(std::string& out) {
    out.clear();
    // Each round copies one run of plain bytes and then meets the closing quote or one escape. For
    // `a\nb"` the first round adds `a` and a line feed, the second adds `b` and ends.
    for (;;) {
      const char* run = p_;
      // Steps over eight bytes at a time. This depends on json::word_needs_escape flagging a word
      // that holds a quote, a backslash or a control byte; one it let through could carry the read
      // past the end of the string. The byte loop below then finds the exact place and handles the
      // last few bytes.
      while (p_ + 8 <= end_) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        if (json::word_needs_escape(word)) break;
        p_ += 8;
      }
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(run, p_);
      // JSON allows no raw control characters in a string. The cast matters where char is signed:
      // the bytes of a non-ASCII letter would otherwise be negative and count as below 0x20.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      // Only a quote or a backslash can stand here, so whatever is not the quote begins an escape.
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;  // \u and anything else: the general reader
      }
    }
  }
  bool string(std::string& out) { return take('"') && string_body(out); }

  // A string or null.
  bool opt_string(std::optional<std::string>& out) {
    skip_space();
    if (take_word("null")) {
      out.reset();
      return true;
    }
    out.emplace();
    return string(*out);
  }
  bool boolean(bool& out) {
    skip_space();
    if (take_word("true")) {
      out = true;
      return true;
    }
    if (take_word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  bool opt_boolean(std::optional<bool>& out) {
    skip_space();
    if (take_word("null")) {
      out.reset();
      return true;
    }
    bool b;
    if (!boolean(b)) return false;
    out = b;
    return true;
  }

  // A number as the general reader turns it into a double (integers through their 64-bit value),
  // or null as NaN.
  bool time(double& out) {
    skip_space();
    if (take_word("null")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    // The number is first walked by JSON's own grammar, because std::from_chars alone would also
    // take forms JSON forbids, such as `inf` or `007`.
    const char* start = p_;
    const char* q = p_;
    if (q != end_ && *q == '-') ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    // A leading zero ends the whole part: of `012` only the `0` is taken, and the `1` left behind
    // fails the next test for ',' or '}'.
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    bool integer = true;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    p_ = q;
    // The conversion must use the whole walked text. A value out of a double's range, such as
    // 1e999, is declined here and left to the general reader.
    if (!integer) {
      const auto r = std::from_chars(start, q, out);
      return r.ec == std::errc() && r.ptr == q && std::isfinite(out);
    }
    // Whole numbers go through a 64-bit integer, so `-0` becomes the integer 0 and loses its sign.
    // One that does not fit, such as 18446744073709551616 in the unsigned case below, is declined.
    if (*start == '-') {
      std::int64_t n = 0;
      const auto r = std::from_chars(start, q, n);
      out = static_cast<double>(n);
      return r.ec == std::errc() && r.ptr == q;
    }
    std::uint64_t n = 0;
    const auto r = std::from_chars(start, q, n);
    out = static_cast<double>(n);
    return r.ec == std::errc() && r.ptr == q;
  }

  // The members of an object, each key handed to `member` (which reads the value) once; a key
  // seen twice or unknown (`member` answers false) ends the read.
  // Known keys of one object, each taken once.
  struct KeysSeen {
    unsigned bits = 0;
    // A repeated key ends the direct read, and the general reader then reports it as a duplicate
    // field.
    bool once(unsigned bit) {
      if (bits & bit) return false;
      bits |= bit;
      return true;
    }
  };

  // `member` receives a reference to `key_`, which a nested object overwrites: while "segments" is
  // read, it becomes "startS". So `member` must finish comparing the key before it reads the
  // value. An empty object answers true here and is turned down by the callers' test for required
  // keys. After a comma another key must follow, so a trailing comma fails.
  template <class Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      if (!string(key_) || !take(':') || !member(key_)) return false;
    } while (take(','));
    return take('}');
  }

  bool segment(SegmentDto& s) {
    KeysSeen seen;
    const auto once = [&seen](unsigned bit) { return seen.once(bit); };
    const bool ok = object([&](const std::string& k) {
      if (k == "startS") return once(1) && time(s.start_s);
      if (k == "endS") return once(2) && time(s.end_s);
      if (k == "text") return once(4) && string(s.text);
      if (k == "speaker") return once(8) && opt_string(s.speaker);
      return false;
    });
    // startS, endS and text have the bits 1, 2 and 4, together 7; speaker's 8 is optional. With
    // startS, text and speaker the bits are 13, and 13 & 7 is 5, so the segment is declined.
    return ok && (seen.bits & 7) == 7;
  }

  bool segments(std::vector<SegmentDto>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      skip_space();
      if (!segment(out.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  bool status(FileStatus& out) {
    if (!string(word_)) return false;
    for (FileStatus s : all_statuses)
      if (word_ == file_status_word(s)) {
        out = s;
        return true;
      }
    return false;
  }

  // A key outside this list, "revision" included, answers false and leaves the file to the general
  // reader, the one that knows how to drop or keep it.
  bool entry_object(FileEntry& e) {
    KeysSeen seen;
    const auto once = [&seen](unsigned bit) { return seen.once(bit); };
    const bool ok = object([&](const std::string& k) {
      if (k == "segments") return once(1u << 0) && segments(e.segments);
      if (k == "id") return once(1u << 1) && string(e.id);
      if (k == "name") return once(1u << 2) && string(e.name);
      if (k == "path") return once(1u << 3) && string(e.path);
      if (k == "status") return once(1u << 4) && status(e.status);
      if (k == "error") return once(1u << 5) && opt_string(e.error);
      if (k == "playbackPath") return once(1u << 6) && opt_string(e.playback_path);
      if (k == "isVideo") return once(1u << 7) && opt_boolean(e.is_video);
      if (k == "summary") return once(1u << 8) && opt_string(e.summary);
      if (k == "updatedAt") return once(1u << 9) && opt_string(e.updated_at);
      if (k == "missing") return once(1u << 10) && opt_boolean(e.missing);
      if (k == "appRecording") return once(1u << 11) && boolean(e.app_recording);
      return false;
    });
    // The five required keys hold bits 0 to 4, which add up to 0x1f. They must match the fields
    // marked true in read_file_entry, and another required key would have to widen this mask.
    return ok && (seen.bits & 0x1f) == 0x1f;
  }

  const char* p_;
  const char* end_;
  std::string key_;
  std::string word_;
};

}  // namespace

// These words are part of the file format: with one changed, files already saved with the old word
// no longer load.
std::string_view file_status_word(FileStatus status) {
  switch (status) {
    case FileStatus::queued:
      return "queued";
    case FileStatus::transcribing:
      return "transcribing";
    case FileStatus::done:
      return "done";
    case FileStatus::error:
      return "error";
  }
  // Reached only by a value outside the four named ones.
  return "queued";
}

void serialize_file_status_field(json::Writer& w, FileStatus status) { w.string(file_status_word(status)); }

void serialize_segment_dto(json::Writer& w, const SegmentDto& segment) {
  w.begin_object();
  w.key("startS").f64(segment.start_s);
  w.key("endS").f64(segment.end_s);
  w.key("text").string(segment.text);
  w.key("speaker").opt_string(segment.speaker);
  w.end_object();
}

void serialize_segments_field(json::Writer& w, const std::vector<SegmentDto>& segments) {
  w.begin_array();
  for (const SegmentDto& s : segments) serialize_segment_dto(w, s);
  w.end_array();
}

void serialize_file_entry(json::Writer& w, const FileEntry& entry) {
  serialize_file_entry(w, entry, entry.missing);
}

// `missing` comes as its own argument so that a caller can state it without changing the entry.
// Unset, it is left out altogether, unlike the other optional members, which are written as null.
// Unknown fields follow the known ones, and the revision comes last.
void serialize_file_entry(json::Writer& w, const FileEntry& entry, const std::optional<bool>& missing,
                          const std::optional<std::uint64_t>& revision) {
  w.begin_object();
  w.key("id").string(entry.id);
  w.key("name").string(entry.name);
  w.key("path").string(entry.path);
  w.key("status");
  serialize_file_status_field(w, entry.status);
  w.key("error").opt_string(entry.error);
  w.key("segments");
  serialize_segments_field(w, entry.segments);
  w.key("playbackPath").opt_string(entry.playback_path);
  w.key("isVideo").opt_boolean(entry.is_video);
  w.key("summary").opt_string(entry.summary);
  w.key("updatedAt").opt_string(entry.updated_at);
  if (missing) w.key("missing").boolean(*missing);
  w.key("appRecording").boolean(entry.app_recording);
  if (entry.unknown_fields.is_object())
    for (const auto& [key, value] : entry.unknown_fields.items()) w.key(key).value(value);
  if (revision) w.key("revision").uint64(*revision);
  w.end_object();
}

namespace {

// Text written into `buf`, each piece making its own room first (one comparison): the string's size
// runs ahead of the text and only grows, so that its bytes are zeroed once, not at every write.
class Room {
 public:
  // Text before `at` is kept. The pointers look into `buf`, so nothing else may resize it while
  // this object is in use.
  Room(std::string& buf, std::size_t at) : buf_(buf) {
    if (buf_.size() < at) buf_.resize(at);
    p_ = buf_.data() + at;
    end_ = buf_.data() + buf_.size();
  }

  // The true end of the text; the string's own size usually lies beyond it.
  std::size_t at() const { return static_cast<std::size_t>(p_ - buf_.data()); }

  void make(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    // The offset is taken before the resize, which may move the bytes and leave `p_` dangling.
    // With size 100, 90 bytes written and 50 wanted, the new size is max(140, 200) = 200; on an
    // empty string the first piece sets the size.
    const std::size_t at = this->at();
    buf_.resize(std::max(at + n, 2 * buf_.size()));
    p_ = buf_.data() + at;
    end_ = buf_.data() + buf_.size();
  }

  // For string literals: N counts the closing zero byte, which must not reach the text.
  template <std::size_t N>
  void put(const char (&text)[N]) {
    put_raw(std::string_view(text, N - 1));
  }
  void put_raw(std::string_view text) {
    make(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void put_string(std::string_view s) {
    // json::write_string is given no end to stop at, so room for the longest possible result must
    // be made beforehand.
    make(json::string_max_bytes(s.size()));
    p_ = json::write_string(p_, s);
  }
  void put_opt_string(const std::optional<std::string>& s) {
    if (s)
      put_string(*s);
    else
      put("null");
  }
  void put_boolean(bool b) {
    if (b)
      put("true");
    else
      put("false");
  }
  void put_f64(double v) {
    make(json::f64_max_bytes);
    p_ = json::write_f64(p_, v);
  }
  void put_u64(std::uint64_t v) {
    // The largest value, 18446744073709551615, has 20 digits, so std::to_chars cannot run out of
    // room and its error code needs no test.
    make(20);
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }

 private:
  std::string& buf_;
  char* p_;
  char* end_;
};

}  // namespace

// Writes from offset `at` and answers the offset just past the text. `buf` may be longer than
// that, with leftover bytes behind it, so a caller cuts it there or passes the answer as the next
// `at` to put more text after this.
std::size_t write_file_entry_json(std::string& buf, std::size_t at, const FileEntry& entry,
                                  const std::optional<bool>& missing,
                                  const std::optional<std::uint64_t>& revision) {
  Room r(buf, at);
  r.put("{\"id\":");
  r.put_string(entry.id);
  r.put(",\"name\":");
  r.put_string(entry.name);
  r.put(",\"path\":");
  r.put_string(entry.path);
  r.put(",\"status\":");
  r.put_string(file_status_word(entry.status));
  r.put(",\"error\":");
  r.put_opt_string(entry.error);
  r.put(",\"segments\":[");
  bool first = true;
  for (const SegmentDto& s : entry.segments) {
    if (first)
      r.put("{\"startS\":");
    else
      r.put(",{\"startS\":");
    first = false;
    r.put_f64(s.start_s);
    r.put(",\"endS\":");
    r.put_f64(s.end_s);
    r.put(",\"text\":");
    r.put_string(s.text);
    r.put(",\"speaker\":");
    r.put_opt_string(s.speaker);
    r.put("}");
  }
  r.put("],\"playbackPath\":");
  r.put_opt_string(entry.playback_path);
  r.put(",\"isVideo\":");
  if (entry.is_video)
    r.put_boolean(*entry.is_video);
  else
    r.put("null");
  r.put(",\"summary\":");
  r.put_opt_string(entry.summary);
  r.put(",\"updatedAt\":");
  r.put_opt_string(entry.updated_at);
  if (missing) {
    r.put(",\"missing\":");
    r.put_boolean(*missing);
  }
  r.put(",\"appRecording\":");
  r.put_boolean(entry.app_recording);
  // The test for an empty object is needed: "{}" would become a lone comma below and break the
  // JSON.
  if (entry.unknown_fields.is_object() && !entry.unknown_fields.empty()) {
    // Rare (only a newer program's files have them): through the record writer, as it writes them.
    std::string rest;
    json::Writer w(rest);
    w.begin_object();
    for (const auto& [key, value] : entry.unknown_fields.items()) w.key(key).value(value);
    w.end_object();
    // The object's own braces are traded for a leading comma: {"color":"red"} becomes
    // ,"color":"red" and fits behind the members already written.
    rest.front() = ',';
    rest.pop_back();
    r.put_raw(rest);
  }
  if (revision) {
    r.put(",\"revision\":");
    r.put_u64(*revision);
  }
  r.put("}");
  return r.at();
}

std::string file_entry_json(const FileEntry& entry, const std::optional<std::uint64_t>& revision) {
  std::string out;
  // The text is written first, then the string is cut to the length that came back, which drops
  // the spare room.
  out.resize(write_file_entry_json(out, 0, entry, entry.missing, revision));
  return out;
}

std::string project_file_text(const FileEntry& entry) {
  std::string out;
  json::Writer w(out, true);
  serialize_file_entry(w, entry);
  return out;
}

namespace {

// The readers of a SegmentDto argument's fields, into `s`.
std::array<json::Field, 4> segment_dto_fields(SegmentDto& s) {
  using json::store;
  // Each reader holds a reference to `s`, so the array may be used only while the caller's `s`
  // lives.
  return {{
      {"startS", true, [&s](const json::Value& x) { return store(json::read_f64(x), s.start_s); }},
      {"endS", true, [&s](const json::Value& x) { return store(json::read_f64(x), s.end_s); }},
      {"text", true, [&s](const json::Value& x) { return store(json::read_string(x), s.text); }},
      {"speaker", false, [&s](const json::Value& x) { return store(json::read_opt_string(x), s.speaker); }},
  }};
}

}  // namespace

Result<SegmentDto> deserialize_segment_dto_map(const json::Value& v) {
  SegmentDto s;
  if (auto r = json::read_record_map(v, "SegmentDto", segment_dto_fields(s)); !r)
    return std::move(r).take_error();
  return s;
}

Result<SegmentDto> deserialize_segment_dto_seq(const json::Value& v) {
  SegmentDto s;
  if (auto r = json::read_record_seq(v, "SegmentDto", segment_dto_fields(s)); !r)
    return std::move(r).take_error();
  return s;
}

// Whatever is not a list goes to the map reader, even a number or null, so the failure for such a
// value is worded there.
Result<SegmentDto> deserialize_segment_dto(const json::Value& v) {
  return v.is_array() ? deserialize_segment_dto_seq(v) : deserialize_segment_dto_map(v);
}

Result<std::vector<SegmentDto>> deserialize_segments(const json::Value& v) {
  return json::read_seq<SegmentDto>(v, deserialize_segment_dto);
}

// The UTF-8 test must come first, because the direct reader copies string bytes without checking
// them.
Result<FileEntry> parse_file_entry(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not valid UTF-8");
  // The parser would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark");
  if (std::optional<FileEntry> e = DirectReader(text).entry()) return std::move(*e);
  return parse_file_entry_tree(text);
}

// Repeats the two tests on the text because it can also be called without going through
// parse_file_entry.
Result<FileEntry> parse_file_entry_tree(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not valid UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark");
  json::Value doc;
  ProjectFileParser parser(doc);
  if (!json::Value::sax_parse(text.begin(), text.end(), &parser)) return fail(parser.failure);
  return read_file_entry(doc);
}

Status save_entry(const fs::path& dir, const FileEntry& entry) {
  // One entry in gives exactly one status back, so front() has something to answer.
  std::vector<Status> saved = save_entries(dir, {&entry});
  return std::move(saved.front());
}

// Answers one status per entry, in the order given; one entry's failure does not keep the others
// from being tried.
std::vector<Status> save_entries(const fs::path& dir, const std::vector<const FileEntry*>& entries,
                                 ReplaceRound* round) {
  std::vector<Status> out(entries.size());
  // Maps each file to be written back to its entry. If the second of three entries has a refused
  // id, `index` is {0, 2}, and a failure of file 1 is reported at out[2].
  std::vector<std::size_t> index;
  std::vector<fs::path> files;
  // Unset while the folder has not been tried, empty once it is there, otherwise the failure text.
  // The folder is thus made at most once per call, and not at all when every id is refused.
  std::optional<std::string> dir_error;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& entry = *entries[i];
    // The id becomes part of a path below, so it has to pass this test before it is joined to
    // `dir`.
    if (!is_safe_file_id(entry.id)) {
      out[i] = fail("invalid file id: " + lossy_utf8(entry.id));
      continue;
    }
    if (!dir_error) {
      Status made = core::create_dir_all(dir);
      dir_error = made ? std::string() : "create " + path_text(dir) + ": " + made.error();
    }
    if (!dir_error->empty()) {
      out[i] = fail(*dir_error);
      continue;
    }
    index.push_back(i);
    files.push_back(dir / (entry.id + ".json"));
  }
  // The text is produced inside the callback, so the entries must stay valid and unchanged until
  // replace_files returns.
  const std::vector<ReplaceStatus> saved = replace_files(
      files, [&](std::size_t k) { return project_file_text(*entries[index[k]]); }, TempForm::counted, round);
  for (std::size_t k = 0; k < index.size(); ++k)
    if (!saved[k]) out[index[k]] = fail("save " + path_text(files[k]) + ": " + saved[k].cause);
  return out;
}

// `err` receives the system's error number when opening, fstat or reading fails. A refusal for
// size leaves it untouched, so a caller that looks at it should set it beforehand.
Result<std::string> read_project_file(const fs::path& path, int* err, std::uint64_t limit) {
  const auto os_failure = [err](int e) {
    if (err) *err = e;
    return fail(os_error_text(e));
  };
  // Left 0 when the file is there but refused (not regular, a folder).
  errno = 0;
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) {
    if (err) *err = errno;
    return std::move(fd).take_error();
  }
  const auto too_large = [limit](std::uint64_t n) {
    return fail("too large: " + std::to_string(n) + " bytes (the limit is " + std::to_string(limit) + ")");
  };
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  // Turns a large file away before memory is reserved for it; a file of exactly `limit` bytes is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(st.st_size);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // A file that grows while it is read is held to the same limit.
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so `out` can pass the limit by one buffer at most, 65536 bytes,
    // before the read gives up.
    if (out.size() > limit) return too_large(out.size());
  }
  return out;
}

// A file that is already gone counts as deleted, so the call can be repeated.
Status delete_project_file(const fs::path& dir, std::string_view id) {
  if (!is_safe_file_id(id)) return fail("invalid file id: " + lossy_utf8(id));
  const fs::path file = dir / (std::string(id) + ".json");
  if (::unlink(file.c_str()) != 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    if (err != ENOENT) return fail("delete " + path_text(file) + ": " + os_error_text(err));
  }
  return {};
}

}  // namespace lexaro::transcribe
