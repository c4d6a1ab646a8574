/*
 * Checks that a transcription file entry turns into JSON and back without loss, and that bad input
 * is refused with fixed error texts. Two implementations are held against each other in each
 * direction: the direct writer against serialize_file_entry on a json::Writer, and
 * parse_file_entry against parse_file_entry_tree. varied_entries supplies the entries for the
 * writer comparison, while the reader comparison uses handwritten and generated texts. The
 * remaining tests cover save and reload, keys the program does not know, the file-type and size
 * checks made before parsing, and the object and array forms of a segment.
 */
#include "transcribe/project_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/fifo_util.h"
#include "tests/project_util.h"
#include "tests/test_util.h"
#include "transcribe/library.h"

namespace fs = std::filesystem;
using lexaro::Result;
using lexaro::testing::make_entry;
using lexaro::testing::project_json;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;

namespace {

// Pins the exact bytes, key order included. An empty missing leaves its key out altogether,
// whereas an empty speaker, error or summary is written as null.
TEST(FileEntryJson, CompactFormWithAndWithoutMissing) {
  FileEntry e = make_entry("f1", "/m/a.wav");
  e.segments = {{2.0, 2.5, "x", std::nullopt}};
  const std::string head = R"({"id":"f1","name":"a.wav","path":"/m/a.wav","status":"queued","error":null,)"
                           R"("segments":[{"startS":2.0,"endS":2.5,"text":"x","speaker":null}],)"
                           R"("playbackPath":null,"isVideo":null,"summary":null,"updatedAt":null,)";
  EXPECT_EQ(file_entry_json(e), head + R"("appRecording":false})");
  e.missing = false;
  EXPECT_EQ(file_entry_json(e), head + R"("missing":false,"appRecording":false})");
  // The revision is an argument, not part of the entry, and lands as the last key after
  // appRecording.
  EXPECT_EQ(file_entry_json(e, 1734470000123),
            head + R"("missing":false,"appRecording":false,"revision":1734470000123})");
  EXPECT_EQ(project_file_text(e).find("revision"), std::string::npos) << "a project file has none";
}

// Entries that reach every branch of the entry's JSON: escapes at every place in a word, non-ASCII
// and invalid UTF-8 bytes, each optional field absent and present, every status, numbers of every
// form, texts that need an escape in every byte.
std::vector<FileEntry> varied_entries() {
  std::string every_byte;
  // The counter is an int because an 8-bit char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<FileEntry> out;
  out.push_back(make_entry("f1"));
  // Every text field long and escaped in every byte: room made for one field but not another shows.
  const auto escaped = [](std::string head) {
    return head + std::string(300, '\x01') + std::string(300, '"');
  };
  // The id keeps its f2 prefix in front of the escaped filler, and the writer test picks the
  // revision by that prefix.
  FileEntry full = make_entry(escaped("f2"), "/m/caf\xC3\xA9 \"q\" \\ \xE4\xB8\xAD\xF0\x9F\x8E\xA4.mp4");
  full.name = escaped("name");
  full.path = escaped("/m/path");
  full.status = FileStatus::done;
  full.error = escaped("tab\there\x7F");
  full.playback_path = escaped("/cache/c\nopy.wav");
  full.is_video = true;
  // The NUL is added as a one-character std::string because a C string literal would end at it and
  // lose the rest.
  full.summary = "Line one\r\nLine \"two\"\x1F" + std::string(1, '\0') + "end";
  full.updated_at = escaped("1765900000");
  // Nested values and a long escaped one, so the writer has to carry whole JSON trees after the
  // known fields and not just short scalars.
  full.unknown_fields = lexaro::json::Value::parse(R"({"note":"keep me","later":{"a":[1,2.5,null,true]}})");
  full.unknown_fields["long"] = escaped("x");
  full.app_recording = true;
  // Times cover negative zero, NaN, both infinities and the smallest and largest positive doubles.
  // The texts "12345678\"" and "1234567\\" put the character to escape just after eight plain
  // bytes and on the eighth byte, the two sides of an eight-byte boundary. Speakers are absent,
  // empty and filled, since absent and empty must be written differently.
  full.segments = {{0.0, -0.0, "", std::nullopt},
                   {0.1, 1.0 / 3.0, "caf\xC3\xA9 \xFF\xFE broken", "Speaker 1"},
                   {1e16, 1.5e-7, "12345678\"", "\x01"},
                   {std::nan(""), inf, "1234567\\", ""},
                   {-inf, 5e-324, every_byte, every_byte},
                   {1.7976931348623157e308, 123.456, std::string(300, '\n'), "Ann"},
                   {3.9800000000000004, 597.01000000000005, "plain text of a segment, long enough", "S"}};
  out.push_back(full);
  FileEntry failed = make_entry("f3", "/m/b.wav");
  failed.status = FileStatus::error;
  // An error that is present but empty has to come out as "" and not as null.
  failed.error = "";
  failed.is_video = false;
  // Nothing but quotes, so 5000 bytes of text become 10000 when escaped.
  failed.summary = std::string(5000, '"');
  out.push_back(failed);
  FileEntry running = make_entry("f10", "");
  running.status = FileStatus::transcribing;
  // Many short segments make the entry long by count instead of by field length, so space has to
  // be found again and again while the array is written.
  for (int i = 0; i < 2000; ++i)
    running.segments.push_back({i * 0.01, i * 0.01 + 0.005, "w\u00e8 " + std::to_string(i), std::nullopt});
  out.push_back(running);
  return out;
}

// The text from serialize_file_entry is the reference. The direct writer must match it byte for
// byte for each entry, each state of missing and each buffer size, so a change of format has to be
// made in both writers.
TEST(FileEntryJson, TheDirectWriterWritesTheRecordWritersText) {
  const std::vector<FileEntry> entries = varied_entries();
  using Revision = std::optional<std::uint64_t>;
  for (const std::optional<bool> missing :
       {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    for (const FileEntry& e : entries) {
      // Covers no revision, zero and the largest value. Zero must not be mistaken for absent, and
      // UINT64_MAX has 20 digits, the longest number the field can hold. The id f1 is compared
      // whole, so f10 falls into the last group.
      const Revision revision = e.id == "f1"             ? Revision()
                                : e.id.starts_with("f2") ? Revision(0)
                                                         : Revision(UINT64_MAX);
      std::string want;
      lexaro::json::Writer w(want);
      serialize_file_entry(w, e, missing, revision);
      // file_entry_json takes missing from the entry itself, and these entries leave it empty, so
      // the two texts can only agree in the round where missing is absent.
      if (!missing) {
        EXPECT_EQ(file_entry_json(e, revision), want);
      }
      // After text already there, in a buffer too small for it and one far too large.
      for (const std::size_t size : {std::size_t{8}, std::size_t{1} << 20}) {
        // Writing starts at offset 5, so the 8-byte buffer has room for three bytes and must grow.
        // In the large one '#' filler may remain after the text, which is why only the returned
        // end, not the buffer's size, marks where the text stops.
        std::string buf(size, '#');
        const std::size_t end = write_file_entry_json(buf, 5, e, missing, revision);
        // Must stop the test on failure, because the comparisons below read up to end.
        ASSERT_GE(buf.size(), end);
        EXPECT_EQ(buf.substr(0, 5), "#####");
        EXPECT_TRUE(buf.compare(5, end - 5, want) == 0)
            << e.id << " (missing " << (missing ? *missing ? "true" : "false" : "absent") << "):\n"
            << buf.substr(5, end - 5) << "\nexpected\n"
            << want;
      }
    }
  }

  std::string want_all;
  lexaro::json::Writer w(want_all);
  w.begin_array();
  std::vector<EntryPtr> stored;
  std::vector<ListedEntry> listed;
  for (const FileEntry& e : entries) {
    auto s = std::make_shared<StoredEntry>(e);
    // The size is read before the push, so the revisions run from 1734470000000 to 1734470000003.
    // Being distinct, they would show entries written in the wrong order or with another's
    // revision.
    s->revision = 1734470000000 + stored.size();
    serialize_file_entry(w, e, e.missing, s->revision);
    stored.push_back(std::move(s));
    // Uses stored.back() because s was moved from on the line above. The size now includes this
    // entry, so the flag runs false, true, false, true.
    listed.push_back({stored.back(), stored.size() % 2 == 0, false});
  }
  w.end_array();
  EXPECT_TRUE(entries_json(stored) == want_all)
      << entries_json(stored).size() << " bytes, " << want_all.size() << " expected";
  std::string want_listing;
  lexaro::json::Writer lw(want_listing);
  lw.begin_array();
  // The missing state comes from the listing record here, not from the entry, unlike in the array
  // of stored entries above.
  for (const ListedEntry& l : listed) serialize_file_entry(lw, *l.entry, l.missing, l.entry->revision);
  lw.end_array();
  EXPECT_TRUE(listing_json(listed) == want_listing);
  EXPECT_EQ(listing_json({}), "[]");
  EXPECT_EQ(entries_json({}), "[]");
}

// Comparing the two saved texts covers the written fields at once, but a time damaged the same way
// on each pass could still match itself. Two times whose size invites exponent notation, 1e16 and
// 1e-6, are therefore also checked as numbers.
TEST(FileEntryJson, SavedTextReadsBackAsTheSameEntry) {
  FileEntry e = make_entry("f7", "/m/\xE4\xB8\xAD.wav");
  e.status = FileStatus::transcribing;
  e.segments = {{0.1, 1e16, "a\x01", "Ann"}, {1e-6, 3.0, "", std::nullopt}};
  e.summary = "line\nbreak";
  e.is_video = false;
  e.missing = false;
  e.app_recording = true;
  Result<FileEntry> back = parse_file_entry(project_file_text(e));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(project_file_text(*back), project_file_text(e));
  EXPECT_EQ(back->segments[0].end_s, 1e16);
  EXPECT_EQ(back->segments[1].start_s, 1e-6);
}

// A newer program's keys survive a save here, after the known ones; a file this program wrote
// reads and writes back byte for byte; a listing's revision is never taken into the file.
TEST(ParseFileEntry, KeysThisProgramDoesNotKnowSurviveASave) {
  const struct {
    const char* what;
    std::string text;
    std::string kept;  // unknown_fields after the read, as compact JSON
  } cases[] = {
      {"a note", project_json("f1", R"(,"note":"keep me")"), R"({"note":"keep me"})"},
      {"nested and escaped", project_json("f1", R"(,"z":{"a":[1,{"b":"\u0001\"q"}]},"a0":null,"n":-1.5)"),
       R"({"a0":null,"n":-1.5,"z":{"a":[1,{"b":"\u0001\"q"}]}})"},
      {"a listing's revision", project_json("f1", R"(,"revision":1734470000000,"note":1)"), R"({"note":1})"},
      {"none", project_json("f1"), "null"},
  };
  // Each text goes through read, save, read, save. The unknown keys must be equal after both reads
  // and the second save must equal the first, so repeated saving cannot drift.
  for (const auto& c : cases) {
    Result<FileEntry> read = parse_file_entry(c.text);
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error();
    EXPECT_EQ(lexaro::json::dump(read->unknown_fields), c.kept) << c.what;
    const std::string saved = project_file_text(*read);
    Result<FileEntry> again = parse_file_entry(saved);
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error();
    EXPECT_EQ(lexaro::json::dump(again->unknown_fields), c.kept) << c.what << ":\n" << saved;
    EXPECT_EQ(project_file_text(*again), saved) << c.what;
    EXPECT_EQ(saved.find("revision"), std::string::npos) << c.what;
    // With no unknown keys the value is null and has no first item to look up.
    if (read->unknown_fields.is_object()) {
      // find returns the first occurrence, so the key looked up must not appear earlier in the
      // known part. The nested case works because its first item is a0; a key such as n would
      // already be found inside "name".
      EXPECT_GT(saved.find(read->unknown_fields.items().begin().key()), saved.find("appRecording")) << c.what;
    }
    // The answer's form keeps them too, before the revision.
    const std::string answer = file_entry_json(*read, 7);
    EXPECT_TRUE(answer.ends_with(",\"revision\":7}")) << answer;
    // The revision 7 just written is dropped again on reading and does not turn into an unknown
    // key.
    EXPECT_EQ(lexaro::json::dump(parse_file_entry(answer)->unknown_fields), c.kept) << c.what;
  }
}

TEST(ParseFileEntry, FollowsTheReadingRules) {
  // Only success or failure is compared here. Unknown keys are accepted, but a repeated key is
  // refused whether it is known, unknown or inside a segment. An array nested 100 deep under an
  // unknown key reads and one nested 200 deep does not, so the depth limit lies between them.
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", project_json("f1"), true},
      {"extra keys of any kind", project_json("f1", R"(,"foo":{"a":[1,{"b":2}]},"bar":null)"), true},
      {"appRecording and optionals given",
       project_json("f1", R"(,"appRecording":true,"isVideo":null,"missing":false,"error":"e")"), true},
      {"segment in array form",
       R"({"id":"f1","name":"n","path":"p","status":"done","segments":[[1,2,"x",null]]})", true},
      {"white space after", project_json("f1") + " \n\t", true},
      {"duplicated key", project_json("f1", R"(,"name":"b.wav")"), false},
      {"duplicated unknown key", project_json("f1", R"(,"foo":1,"foo":2)"), false},
      {"duplicated key in a segment",
       R"({"id":"f1","name":"n","path":"p","status":"done","segments":[{"startS":1,"endS":2,"text":"a","text":"b"}]})",
       false},
      {"unknown status", project_json("f1", "", "paused"), false},
      {"number as name", R"({"id":"f1","name":5,"path":"p","status":"done","segments":[]})", false},
      {"appRecording null", project_json("f1", R"(,"appRecording":null)"), false},
      {"isVideo as text", project_json("f1", R"(,"isVideo":"yes")"), false},
      {"text after the object", project_json("f1") + "x", false},
      {"two objects", project_json("f1") + "{}", false},
      {"invalid UTF-8",
       R"({"id":"f1","name":"a)"
       "\xFF"
       R"(","path":"p","status":"done","segments":[]})",
       false},
      {"byte-order mark", "\xEF\xBB\xBF" + project_json("f1"), false},
      {"no segments", R"({"id":"f1","name":"n","path":"p","status":"done"})", false},
      {"segment without text",
       R"({"id":"f1","name":"n","path":"p","status":"done","segments":[{"startS":1,"endS":2}]})", false},
      // A non-finite time is written as null and must read back, or the entry would be lost.
      {"segment start null",
       R"({"id":"f1","name":"n","path":"p","status":"done","segments":[{"startS":null,"endS":2,"text":""}]})",
       true},
      {"array instead of object", R"(["f1","n","p","done",[]])", false},
      {"empty file", "", false},
      {"nesting too deep", project_json("f1", R"(,"deep":)" + std::string(200, '[') + std::string(200, ']')),
       false},
      {"nesting within bounds",
       project_json("f1", R"(,"deep":)" + std::string(100, '[') + std::string(100, ']')), true},
  };
  for (const auto& c : cases) {
    Result<FileEntry> r = parse_file_entry(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? std::string("read") : r.error());
  }
  // The exact wording matters too: the message names the repeated key in backticks.
  Result<FileEntry> dup = parse_file_entry(project_json("f1", R"(,"name":"b.wav")"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `name`");
}

// The direct reader takes the usual files and leaves the rest to the tree reader: either way
// the entry, or the failure text, must be the tree reader's.
TEST(ParseFileEntry, DirectReaderAnswersAsTheTreeReader) {
  // Ends inside the open segments array. seg appends a body and closes both array and object, so a
  // case only has to spell out the segment under test.
  const std::string head = R"({"id":"f1","name":"n","path":"p","status":"done","segments":[)";
  const auto seg = [&](const std::string& body) { return head + body + "]}"; };
  FileEntry full = make_entry("f9", "/m/\xE4\xB8\xAD \"q\"\\.wav");
  full.segments = {{0.1, 1e16, "tab\there\nand \"quotes\" \\ \x01", "Ann"}, {1e-6, 3.0, "", std::nullopt}};
  full.summary = "s";
  full.error = "e";
  full.playback_path = "/c/x.wav";
  full.is_video = true;
  full.missing = false;
  full.app_recording = true;
  const std::string texts[] = {
      project_file_text(full),
      file_entry_json(full),
      project_json("f1"),
      project_json("f1", R"(,"isVideo":null,"missing":true,"error":null,"playbackPath":null)"),
      " \r\n\t" + project_json("f1") + " \n",
      seg(R"({"startS":-0,"endS":-0.0,"text":"a"})"),
      seg(R"({"startS":1E2,"endS":1.5e-3,"text":"a","speaker":"b"})"),
      seg(R"({"startS":9007199254740993,"endS":18446744073709551615,"text":"a"})"),
      seg(R"({"startS":18446744073709551616,"endS":-9223372036854775809,"text":"a"})"),
      seg(R"({"startS":1e400,"endS":1,"text":"a"})"),
      seg(R"({"startS":1e-400,"endS":4.9e-324,"text":"a"})"),
      seg(R"({"startS":null,"endS":2,"text":"\u00e9\ud83d\ude00\/\b\f\r"})"),
      seg(R"({"startS":01,"endS":2,"text":"a"})"),
      seg(R"({"startS":1.,"endS":2,"text":"a"})"),
      seg(R"({"startS":-,"endS":2,"text":"a"})"),
      seg(R"({"startS":1,"endS":2,"text":"a\x"})"),
      seg(R"({"startS":1,"endS":2,"text":"a","text":"b"})"),
      seg(R"({"startS":1,"endS":2})"),
      seg(R"({"startS":1,"endS":2,"text":"a","extra":[1]})"),
      seg(R"([1,2,"a",null])"),
      seg(R"({"startS":1,"endS":2,"text":"a"},)"),
      seg(R"({"startS":true,"endS":2,"text":"a"})"),
      seg(R"({"startS":1,"endS":2,"text":"a","speaker":nul})"),
      seg("{\"startS\":1,\"endS\":2,\"text\":\"a\tb\"}"),
      project_json("f1", R"(,"appRecording":null)"),
      project_json("f1", R"(,"isVideo":"yes")"),
      project_json("f1", R"(,"name":"b.wav")"),
      project_json("f1", "", "paused"),
      project_json("f1") + "x",
      project_json("f1") + "{}",
      R"({"id":"f1","name":"n","path":"p","status":"done"})",
      R"({"name":"n","path":"p","status":"done","segments":[]})",
      R"({"id":"f1","name":"n","path":"p","status":"done","segments":[],"id":"f2"})",
      R"({"id":"f1","name":"n","path":"p","status":"done","segments":[]} )",
      R"({"id":"f1","name":"n","path":"p","status":"done","segments":[ ] ,"summary" : "x" })",
      R"({"id":"f1","name":"n","path":"p","status":"done","segments":[],})",
      R"({"id":"f1","n\u0061me":"n","path":"p","status":"done","segments":[]})",
      "{}",
      "",
  };
  for (const std::string& text : texts) {
    const Result<FileEntry> direct = parse_file_entry(text);
    const Result<FileEntry> tree = parse_file_entry_tree(text);
    ASSERT_EQ(direct.ok(), tree.ok()) << text;
    // A refused text has no entry to compare, so the error texts are matched and the loop moves
    // on. Both readers must word a failure alike, whichever one produced it.
    if (!tree.ok()) {
      EXPECT_EQ(direct.error(), tree.error()) << text;
      continue;
    }
    EXPECT_EQ(project_file_text(*direct), project_file_text(*tree)) << text;
    EXPECT_EQ(direct->missing, tree->missing) << text;
    // Equal lengths are required before the loop indexes both lists by the tree reader's count.
    ASSERT_EQ(direct->segments.size(), tree->segments.size()) << text;
    for (std::size_t i = 0; i < tree->segments.size(); ++i) {
      // Bit for bit: -0.0 and 0.0, and NaN, print alike in some places.
      const auto bits = [](double d) {
        // Compared as doubles, NaN would differ from itself and -0.0 would equal 0.0. memcpy gives
        // the raw bits without the undefined behaviour of reading a double through an integer
        // pointer.
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
      };
      EXPECT_EQ(bits(direct->segments[i].start_s), bits(tree->segments[i].start_s)) << text;
      EXPECT_EQ(bits(direct->segments[i].end_s), bits(tree->segments[i].end_s)) << text;
    }
  }
}

// Opening a fifo for reading normally waits for a writer, and /dev/zero never reaches an end, so
// an ordinary read of either could hang. Each read therefore runs through answer_within.
TEST(ReadProjectFile, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  // An object without the required fields is enough, because read_project_file hands back the raw
  // text and leaves parsing to others.
  write_text(dir / "good.json", "{}");
  lexaro::testing::make_fifo(dir / "fifo.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directories(dir / "folder.json");
  // Sparse: one byte over the limit costs no disk.
  write_text(dir / "big.json", "");
  // resize_file needs an existing file, hence the empty write before it. The limit is 268435456
  // bytes, 256 times 1024 times 1024, so this file has 268435457, the smallest size that must be
  // refused.
  fs::resize_file(dir / "big.json", max_project_file_bytes + 1);
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"good.json", "ok {}"},
      {"fifo.json", "not a regular file"},
      {"zero.json", "not a regular file"},
      {"folder.json", "Is a directory (os error 21)"},
      {"big.json", "too large: 268435457 bytes (the limit is 268435456)"},
      {"missing.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const Result<std::string> r =
        lexaro::testing::answer_within(dir / "fifo.json", [&] { return read_project_file(dir / c.name); });
    // The "ok " prefix keeps content apart from an error text in the single string compared.
    EXPECT_EQ(r ? "ok " + *r : r.error(), c.answer) << c.name;
  }
}

TEST(SegmentReader, ObjectAndArrayFormsWithTheReaderTexts) {
  // The object form may leave speaker out, but the array form needs all four elements, so
  // [1,2,"x"] fails while [1,2,"x",null] reads. Too few and too many elements have different
  // messages. When startS and endS are both of the wrong type, the error is about endS although
  // startS comes first in the text.
  const struct {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"text":"hi","startS":1,"endS":2.5,"other":[1]})", nullptr},
      {R"({"startS":1,"endS":2,"text":"a","speaker":"Speaker 1"})", nullptr},
      {R"([1,2,"x",null])", nullptr},
      {R"({"endS":2,"text":"a"})", "missing field `startS`"},
      {R"({"startS":1,"endS":2})", "missing field `text`"},
      {R"({"startS":"1","endS":true,"text":"a"})", "invalid type: boolean `true`, expected f64"},
      {R"({"startS":1,"endS":2,"text":"a","speaker":7})", "invalid type: integer `7`, expected a string"},
      {R"([1,2,"x"])", "invalid length 3, expected struct SegmentDto with 4 elements"},
      {R"([])", "invalid length 0, expected struct SegmentDto with 4 elements"},
      {R"([1,2,"x",null,0])", "invalid length 5, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct SegmentDto"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so the json of each case must be well formed,
    // even where the segment itself is wrong.
    Result<SegmentDto> r = deserialize_segment_dto(*lexaro::json::parse(c.json));
    if (c.error) {
      // The placeholder makes an unexpected success show up as a mismatch, without asking a good
      // result for its error.
      EXPECT_EQ(r.ok() ? std::string("(read)") : r.error(), c.error) << c.json;
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // segment that was read.
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
    }
  }
  // Relies on the first case staying first. It shows that the integer 1 becomes 1.0, that the
  // unknown key is ignored and that an absent speaker reads as nullopt.
  Result<SegmentDto> hi = deserialize_segment_dto(*lexaro::json::parse(cases[0].json));
  ASSERT_TRUE(hi.ok());
  EXPECT_EQ(hi->start_s, 1.0);
  EXPECT_EQ(hi->end_s, 2.5);
  EXPECT_EQ(hi->text, "hi");
  EXPECT_EQ(hi->speaker, std::nullopt);

  EXPECT_EQ(deserialize_segments(*lexaro::json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  // One bad element fails the whole list, even after a good one, and its message is passed on
  // without a position.
  EXPECT_EQ(deserialize_segments(*lexaro::json::parse(R"([[1,2,"a",null],5])")).error(),
            "invalid type: integer `5`, expected struct SegmentDto");
  EXPECT_EQ(deserialize_segments(*lexaro::json::parse("[]"))->size(), 0u);
}

}  // namespace
