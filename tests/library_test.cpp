#include "transcribe/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/event_emitter.h"
#include "common/text.h"
#include "core/folders.h"
#include "tests/fifo_util.h"
#include "tests/test_util.h"
#include "transcribe/edit_journal.h"
#include "transcribe/project_writer.h"

namespace fs = std::filesystem;
using lexaro::EventEmitter;
using lexaro::is_safe_file_id;
using lexaro::Result;
using lexaro::Status;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Collects what an emitter delivers, from any thread.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::string, Value>> events;

  EventEmitter emitter() {
    return EventEmitter([this](std::string_view name, Value payload) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(name), std::move(payload));
    });
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return events.size();
  }
};

std::vector<std::string> ids_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator(dir)) out.push_back(d.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

FileEntry make_entry(std::string id, std::string path = "/media/a.wav") {
  FileEntry e;
  e.id = std::move(id);
  e.name = display_name(path);
  e.path = std::move(path);
  return e;
}

// A project file's text as a test writes it by hand: `extra` goes in before the last member.
std::string project_json(const std::string& id, const std::string& extra = "",
                         const std::string& status = "queued") {
  return R"({"id":")" + id + R"(","name":"a.wav","path":"/media/a.wav","status":")" + status +
         R"(","segments":[{"startS":1,"endS":2.5,"text":"hi","speaker":null}])" + extra +
         R"(,"updatedAt":null})";
}

class LibraryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path projects = tmp.path() / "projects";
  EnvVar override_dir{"LEXARO_PROJECTS_DIR", projects.string()};
  EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  EnvVar profile{"USERPROFILE", std::nullopt};
  Library library;

  void put(const std::string& file, const std::string& text) {
    fs::create_directories(projects);
    write_text(projects / file, text);
  }
};

TEST_F(LibraryTest, ProjectFileIsWrittenByteExact) {
  FileEntry e = make_entry("f3", "/media/take one.wav");
  e.name = "take\tone \xC3\xA9.wav";
  e.status = FileStatus::done;
  e.segments = {{4.0, 12.34, "Hello \"world\"", std::nullopt}, {12.34, NAN, "second", "Speaker 1"}};
  e.updated_at = "1700000000";
  ASSERT_TRUE(save_entry(projects, e).ok());
  EXPECT_EQ(read_text(projects / "f3.json"), R"({
  "id": "f3",
  "name": "take\tone é.wav",
  "path": "/media/take one.wav",
  "status": "done",
  "error": null,
  "segments": [
    {
      "startS": 4.0,
      "endS": 12.34,
      "text": "Hello \"world\"",
      "speaker": null
    },
    {
      "startS": 12.34,
      "endS": null,
      "text": "second",
      "speaker": "Speaker 1"
    }
  ],
  "playbackPath": null,
  "isVideo": null,
  "summary": null,
  "updatedAt": "1700000000",
  "appRecording": false
})");

  FileEntry full = make_entry("f4", "/v.mp4");
  full.status = FileStatus::error;
  full.error = "whisper error: x";
  full.playback_path = "/cache/f4.wav";
  full.is_video = true;
  full.summary = "s";
  full.missing = true;
  full.app_recording = true;
  ASSERT_TRUE(save_entry(projects, full).ok());
  EXPECT_EQ(read_text(projects / "f4.json"), R"({
  "id": "f4",
  "name": "v.mp4",
  "path": "/v.mp4",
  "status": "error",
  "error": "whisper error: x",
  "segments": [],
  "playbackPath": "/cache/f4.wav",
  "isVideo": true,
  "summary": "s",
  "updatedAt": null,
  "missing": true,
  "appRecording": true
})");
  EXPECT_THAT(names_in(projects), ElementsAre("f3.json", "f4.json"));
}

TEST(FileEntryJson, CompactFormWithAndWithoutMissing) {
  FileEntry e = make_entry("f1", "/m/a.wav");
  e.segments = {{2.0, 2.5, "x", std::nullopt}};
  const std::string head = R"({"id":"f1","name":"a.wav","path":"/m/a.wav","status":"queued","error":null,)"
                           R"("segments":[{"startS":2.0,"endS":2.5,"text":"x","speaker":null}],)"
                           R"("playbackPath":null,"isVideo":null,"summary":null,"updatedAt":null,)";
  EXPECT_EQ(file_entry_json(e), head + R"("appRecording":false})");
  e.missing = false;
  EXPECT_EQ(file_entry_json(e), head + R"("missing":false,"appRecording":false})");
}

// Entries that reach every branch of the entry's JSON: escapes at every place in a word, non-ASCII
// and invalid UTF-8 bytes, each optional field absent and present, every status, numbers of every
// form, texts that need an escape in every byte.
std::vector<FileEntry> varied_entries() {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<FileEntry> out;
  out.push_back(make_entry("f1"));
  FileEntry full = make_entry("f2", "/m/caf\xC3\xA9 \"q\" \\ \xE4\xB8\xAD\xF0\x9F\x8E\xA4.mp4");
  full.status = FileStatus::done;
  full.error = "tab\there\x7F";
  full.playback_path = "/cache/c\nopy.wav";
  full.is_video = true;
  full.summary = "Line one\r\nLine \"two\"\x1F" + std::string(1, '\0') + "end";
  full.updated_at = "1765900000";
  full.app_recording = true;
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
  failed.error = "";
  failed.is_video = false;
  failed.summary = std::string(5000, '"');
  out.push_back(failed);
  FileEntry running = make_entry("f10", "");
  running.status = FileStatus::transcribing;
  for (int i = 0; i < 2000; ++i)
    running.segments.push_back({i * 0.01, i * 0.01 + 0.005, "w\u00e8 " + std::to_string(i), std::nullopt});
  out.push_back(running);
  return out;
}

TEST(FileEntryJson, TheDirectWriterWritesTheRecordWritersText) {
  const std::vector<FileEntry> entries = varied_entries();
  for (const std::optional<bool> missing :
       {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    for (const FileEntry& e : entries) {
      std::string want;
      lexaro::json::Writer w(want);
      serialize_file_entry(w, e, missing);
      if (!missing) {
        EXPECT_EQ(file_entry_json(e), want);
      }
      // After text already there, in a buffer too small for it and one far too large.
      for (const std::size_t size : {std::size_t{8}, std::size_t{1} << 20}) {
        std::string buf(size, '#');
        const std::size_t end = write_file_entry_json(buf, 5, e, missing);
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
    serialize_file_entry(w, e);
    stored.push_back(std::make_shared<const StoredEntry>(e));
    listed.push_back({stored.back(), stored.size() % 2 == 0, false});
  }
  w.end_array();
  EXPECT_TRUE(entries_json(stored) == want_all)
      << entries_json(stored).size() << " bytes, " << want_all.size() << " expected";
  std::string want_listing;
  lexaro::json::Writer lw(want_listing);
  lw.begin_array();
  for (const ListedEntry& l : listed) serialize_file_entry(lw, *l.entry, l.missing);
  lw.end_array();
  EXPECT_TRUE(listing_json(listed) == want_listing);
  EXPECT_EQ(listing_json({}), "[]");
  EXPECT_EQ(entries_json({}), "[]");
}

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

TEST(ParseFileEntry, FollowsTheReadingRules) {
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
  Result<FileEntry> dup = parse_file_entry(project_json("f1", R"(,"name":"b.wav")"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `name`");
}

// The direct reader takes the usual files and leaves the rest to the tree reader: either way
// the entry, or the failure text, must be the tree reader's.
TEST(ParseFileEntry, DirectReaderAnswersAsTheTreeReader) {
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
    if (!tree.ok()) {
      EXPECT_EQ(direct.error(), tree.error()) << text;
      continue;
    }
    EXPECT_EQ(project_file_text(*direct), project_file_text(*tree)) << text;
    EXPECT_EQ(direct->missing, tree->missing) << text;
    ASSERT_EQ(direct->segments.size(), tree->segments.size()) << text;
    for (std::size_t i = 0; i < tree->segments.size(); ++i) {
      // Bit for bit: -0.0 and 0.0, and NaN, print alike in some places.
      const auto bits = [](double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
      };
      EXPECT_EQ(bits(direct->segments[i].start_s), bits(tree->segments[i].start_s)) << text;
      EXPECT_EQ(bits(direct->segments[i].end_s), bits(tree->segments[i].end_s)) << text;
    }
  }
}

TEST_F(LibraryTest, LoadSkipsBadFilesSortsByIdNumberAndSetsNextId) {
  const std::string rec = (tmp.path() / "cfg" / "recordings" / "take.wav").string();
  const std::string playback = (tmp.path() / "copy.wav").string();
  write_text(playback, "RIFF");
  put("f10.json", project_json("f10", R"(,"playbackPath":")" + playback + R"(","appRecording":true)"));
  put("f9.json", project_json("f9"));
  put("f9 copy.json", project_json("f9", R"(,"summary":"copy")"));
  put("plus.JSON",
      R"({"id":"f+2","name":"t","path":")" + rec +
          R"(","status":"transcribing","segments":[],"playbackPath":"/gone.wav","appRecording":false})");
  put("f007.json", project_json("f007"));
  put("x5.json", project_json("x5"));
  put("f.json", project_json("f"));
  put("malformed.json", project_json("f50") + ",");
  put("escape.json", project_json("../f60"));
  put("long.json", project_json("f" + std::string(64, '1')));
  put("wrap.json", project_json("f18446744073709551615"));
  put("f70.json.123.0.tmp", project_json("f70"));
  put("f71.json.bak", project_json("f71"));
  put(".json", project_json("f72"));
  fs::create_directories(projects / "folder.json");

  const std::vector<FileEntry> loaded = library.load();
  const std::vector<std::string> ids = ids_of(loaded);
  ASSERT_EQ(ids.size(), 7u) << ::testing::PrintToString(ids);
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 2),
              ::testing::UnorderedElementsAre("x5", "f"));
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 2, ids.end()),
              ElementsAre("f+2", "f007", "f9", "f9", "f10"));
  EXPECT_EQ(ids_of(library.list()), ids);
  EXPECT_EQ(library.next_file_id(), "f11");

  const FileEntry& plus = loaded[2];
  EXPECT_EQ(plus.status, FileStatus::queued);
  EXPECT_EQ(plus.playback_path, std::nullopt);
  EXPECT_TRUE(plus.app_recording);
  EXPECT_THAT(read_text(projects / "plus.JSON"), HasSubstr(R"("status":"transcribing")"))
      << "load writes nothing";
  const FileEntry& f10 = loaded.back();
  EXPECT_EQ(f10.playback_path, playback);
  EXPECT_FALSE(f10.app_recording) << "the stored flag is ignored";

  // The files that could not be read are kept aside, counted for every page that asks.
  EXPECT_THAT(names_in(projects),
              ::testing::IsSupersetOf({"escape.json.bad", "folder.json.bad", "long.json.bad",
                                       "malformed.json.bad", "wrap.json.bad"}));
  EXPECT_EQ(library.load_report().unreadable, 5u);
  EXPECT_EQ(library.load_report().unreadable, 5u);
  EXPECT_FALSE(library.load_report().journal_kept_aside);
}

TEST(ReadProjectFile, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_text(dir / "good.json", "{}");
  lexaro::testing::make_fifo(dir / "fifo.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directories(dir / "folder.json");
  // Sparse: one byte over the limit costs no disk.
  write_text(dir / "big.json", "");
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
    EXPECT_EQ(r ? "ok " + *r : r.error(), c.answer) << c.name;
  }
}

TEST_F(LibraryTest, UnreadableProjectFilesAreKeptAsideAndTheirIdsNeverReused) {
  put("f1.json", project_json("f1"));
  lexaro::testing::make_fifo(projects / "f3.json");
  fs::create_symlink("/dev/zero", projects / "f4.json");
  // The highest id: its number must never be given again.
  put("f9.json", "{\"id\":\"f9\",");
  put("f8.json.bad", "kept from an earlier start");
  put("f8.json", "garbage");
  const std::vector<FileEntry> loaded =
      lexaro::testing::answer_within(projects / "f3.json", [&] { return library.load(); });
  EXPECT_THAT(ids_of(loaded), ElementsAre("f1"));
  EXPECT_EQ(library.load_report().unreadable, 4u);
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f3.json.bad", "f4.json.bad", "f8.json.bad",
                                              "f8.json.bad.2", "f9.json.bad"));
  EXPECT_EQ(read_text(projects / "f8.json.bad"), "kept from an earlier start");
  EXPECT_EQ(read_text(projects / "f9.json.bad"), "{\"id\":\"f9\",");

  fs::create_directories(tmp.path() / "media");
  write_text(tmp.path() / "media" / "new.wav", "RIFF");
  const auto imported = library.import_paths({(tmp.path() / "media" / "new.wav").string()});
  ASSERT_EQ(imported.entries.size(), 2u);
  EXPECT_EQ(imported.entries.back()->id, "f10");

  // A later start counts the names kept aside too, and has nothing new to tell.
  Library again;
  EXPECT_THAT(ids_of(again.load()), ElementsAre("f1", "f10"));
  EXPECT_EQ(again.load_report().unreadable, 0u);
  fs::remove(projects / "f10.json");
  Library third;
  third.load();
  EXPECT_EQ(third.next_file_id(), "f10");
}

TEST_F(LibraryTest, EmptyMissingAndUnlistableFolders) {
  EXPECT_TRUE(library.load().empty()) << "no folder";
  fs::create_directories(projects);
  EXPECT_TRUE(library.load().empty()) << "empty folder";
  put("x5.json", project_json("x5"));
  put("f.json", project_json("f"));
  EXPECT_EQ(library.load().size(), 2u);
  EXPECT_EQ(library.next_file_id(), "f1") << "ids without a number leave next_id alone";
  EXPECT_EQ(library.next_file_id(), "f2");

  fs::remove_all(projects);
  EXPECT_TRUE(library.load().empty());
  EXPECT_EQ(library.size(), 2u) << "a missing folder keeps the entries";

  write_text(projects, "not a folder");
  EXPECT_TRUE(library.load().empty());
  EXPECT_EQ(library.size(), 0u) << "an unlistable folder empties them";
}

TEST(FileIds, NumbersAndSafety) {
  EXPECT_TRUE(compare_file_ids("f9", "f10"));
  EXPECT_FALSE(compare_file_ids("f10", "f9"));
  EXPECT_TRUE(compare_file_ids("f+2", "f3"));
  EXPECT_FALSE(compare_file_ids("f007", "f7"));
  EXPECT_FALSE(compare_file_ids("f7", "f007"));
  for (const char* zero : {"x5", "f", "f+", "f++1", "f-1", "f1a", "F1", "f18446744073709551616", ""}) {
    EXPECT_TRUE(compare_file_ids(zero, "f1")) << zero;
    EXPECT_FALSE(compare_file_ids(zero, "x0")) << zero;
  }
  EXPECT_TRUE(compare_file_ids("f18446744073709551614", "f18446744073709551615"));

  for (const std::string& good :
       {std::string("f1"), std::string("f+2"), std::string("a_b-C9"), std::string(64, 'f')})
    EXPECT_TRUE(is_safe_file_id(good)) << good;
  for (const std::string& bad :
       {std::string(), std::string(65, 'f'), std::string("../f1"), std::string("a/b"), std::string("f 1"),
        std::string("f1.json"), std::string("f\xC3\xA9")})
    EXPECT_FALSE(is_safe_file_id(bad)) << bad;
}

TEST_F(LibraryTest, UnsafeIdsAreNeverSavedOrDeleted) {
  fs::create_directories(projects);
  write_text(tmp.path() / "victim.json", "keep");
  for (const std::string& bad : {std::string("../victim"), std::string(), std::string("a/b")}) {
    Status saved = save_entry(projects, make_entry(bad));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "invalid file id: " + bad);
    Status deleted = delete_project_file(projects, bad);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), "invalid file id: " + bad);
  }
  EXPECT_EQ(read_text(tmp.path() / "victim.json"), "keep");
  EXPECT_TRUE(names_in(projects).empty());
}

TEST_F(LibraryTest, SaveReplacesAndDeleteRemoves) {
  FileEntry e = make_entry("f1");
  ASSERT_TRUE(save_entry(projects, e).ok()) << "creates the folder";
  e.summary = "second";
  ASSERT_TRUE(save_entry(projects, e).ok());
  EXPECT_THAT(read_text(projects / "f1.json"), HasSubstr(R"("summary": "second")"));
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json"));

  EXPECT_TRUE(delete_project_file(projects, "f1").ok());
  EXPECT_TRUE(delete_project_file(projects, "f1").ok()) << "a missing file counts as deleted";
  EXPECT_TRUE(names_in(projects).empty());

  fs::create_directories(projects / "f2.json" / "inside");
  Status d = delete_project_file(projects, "f2");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "delete " + (projects / "f2.json").string() + ": Is a directory (os error 21)");
}

TEST_F(LibraryTest, FailedSaveEmitsOnceKeepsTheChangeAndLeavesNoTemporaryFile) {
  Recorder rec;
  library.set_emitter(rec.emitter());
  library.set_entries({make_entry("f1")});

  // A folder in the way of the target makes the rename fail.
  fs::create_directories(projects / "f1.json" / "inside");
  ASSERT_TRUE(library.set_summary("f1", "edited").ok()) << "a failed save fails no edit";
  EXPECT_FALSE(library.flush()) << "tried again at once, it failed again";
  EXPECT_EQ(library.unsaved(), 1u) << "kept for another try";
  EXPECT_EQ(library.find("f1")->summary, "edited");
  ASSERT_EQ(rec.size(), 1u) << "told once";
  const std::string target = (projects / "f1.json").string();
  EXPECT_EQ(rec.events[0].first, "project-save-failed");
  EXPECT_EQ(
      lexaro::json::dump(rec.events[0].second),
      R"({"error":"save )" + target + R"x(: Is a directory (os error 21)","fileId":"f1","name":"a.wav"})x");
  EXPECT_THAT(names_in(projects), ElementsAre(".journal", "f1.json")) << "the journal keeps the failed save";

  // A file in the way of the folder makes its creation fail.
  fs::remove_all(projects);
  write_text(projects, "");
  Status s = save_entry(projects, make_entry("f1"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "create " + projects.string() + ": File exists (os error 17)");
  library.persist(make_entry("f1"));
  EXPECT_FALSE(library.flush());
  EXPECT_EQ(rec.size(), 2u) << "a new error is told";

  // The next good save writes the change, and says so.
  fs::remove(projects);
  library.persist(*library.find("f1"));
  ASSERT_TRUE(library.flush());
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.events[2].first, "project-saved");
  EXPECT_EQ(lexaro::json::dump(rec.events[2].second), R"({"files":[{"fileId":"f1","name":"a.wav"}]})");
  EXPECT_THAT(read_text(projects / "f1.json"), HasSubstr(R"("summary": "edited")"));
}

TEST_F(LibraryTest, SetStatusAndEmitterReplacement) {
  library.set_entries({make_entry("f1"), make_entry("f1", "/other.wav")});
  library.set_status("f1", FileStatus::transcribing);
  library.set_status("f9", FileStatus::done);
  EXPECT_EQ(library.list()[0].status, FileStatus::transcribing);
  EXPECT_EQ(library.list()[1].status, FileStatus::queued) << "first match only";
  ASSERT_TRUE(library.flush());
  EXPECT_TRUE(fs::is_empty(tmp.path()))
      << "nothing is saved" << ::testing::PrintToString(names_in(tmp.path()));

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  library.set_emitter(EventEmitter([token](std::string_view, Value) {}));
  token.reset();
  EXPECT_FALSE(watch.expired());
  Recorder rec;
  library.set_emitter(rec.emitter());
  EXPECT_TRUE(watch.expired()) << "the earlier emitter is released";
}

TEST_F(LibraryTest, ConcurrentSavesAndIds) {
  Recorder rec;
  library.set_emitter(rec.emitter());
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        FileEntry e = make_entry("f1");
        e.summary = std::to_string(t) + "/" + std::to_string(i);
        library.persist(e);
        const std::string id = library.next_file_id();
        std::lock_guard lock(m);
        ids.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(library.flush());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_TRUE(ids.count("f1") && ids.count("f100"));
  EXPECT_EQ(rec.size(), 0u);
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json"));
  EXPECT_TRUE(parse_file_entry(read_text(projects / "f1.json")).ok());
}

class Migration : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvVar override_dir{"LEXARO_PROJECTS_DIR", std::nullopt};
  EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  EnvVar home{"HOME", (tmp.path() / "home").string()};
  EnvVar xdg{"XDG_CONFIG_HOME", std::nullopt};
  EnvVar profile{"USERPROFILE", (tmp.path() / "profile").string()};
  fs::path target = tmp.path() / "home" / "Documents" / "Orvane Lexaro" / "Projects";
  fs::path legacy = tmp.path() / "profile" / "Documents" / "Orvane Lexaro" / "Projects";
  Library library;

  void put(const fs::path& dir, const std::string& file, const std::string& text) {
    fs::create_directories(dir);
    write_text(dir / file, text);
  }
};

TEST_F(Migration, MovesTheLegacyFolderWhenTheProjectsFolderHasNone) {
  ASSERT_EQ(lexaro::core::projects_dir(), target);
  put(legacy, "f1.json", project_json("f1"));
  fs::create_directories(target);
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f1"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_THAT(names_in(target), ElementsAre("f1.json"));
}

TEST_F(Migration, LeavesItAloneWhenProjectsExistOrTheOverrideIsSet) {
  put(legacy, "f1.json", project_json("f1"));
  put(target, "f2.json", project_json("f2"));
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f2"));
  EXPECT_THAT(names_in(legacy), ElementsAre("f1.json"));

  fs::remove_all(target);
  EnvVar set{"LEXARO_PROJECTS_DIR", (tmp.path() / "elsewhere").string()};
  Library overridden;
  EXPECT_TRUE(overridden.load().empty());
  EXPECT_THAT(names_in(legacy), ElementsAre("f1.json"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Migration, CopiesTheProjectFilesWhenTheMoveFails) {
  put(legacy, "f1.json", project_json("f1"));
  put(legacy, "F3.JSON", project_json("f3"));
  put(legacy, "notes.txt", "x");
  // A projects folder that is not empty (but holds no project) cannot be replaced by a rename.
  put(target, "readme.txt", "mine");
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f1", "f3"));
  EXPECT_THAT(names_in(target), ElementsAre("F3.JSON", "f1.json", "readme.txt"));
  EXPECT_THAT(names_in(legacy), ElementsAre("F3.JSON", "f1.json", "notes.txt"));
}

TEST(ProjectsDir, FollowsOverrideUserDirsAndHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path xdg = tmp.path() / "xdg";
  fs::create_directories(home / ".config");
  fs::create_directories(xdg);
  const std::string tail = "/Orvane Lexaro/Projects";
  const std::string account_home = getpwuid(getuid())->pw_dir;
  const struct {
    std::optional<std::string> override_dir, home_dir, xdg_config;
    std::optional<std::string> user_dirs;  // written to the config home that applies
    std::string expected;
  } cases[] = {
      {" /srv/p ", home.string(), std::nullopt, std::nullopt, "/srv/p"},
      {std::nullopt, home.string(), std::nullopt, std::nullopt, home.string() + "/Documents" + tail},
      {std::nullopt, home.string(), std::nullopt, "# c\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       home.string() + "/Docs" + tail},
      {std::nullopt, home.string(), std::nullopt,
       "XDG_DOCUMENTS_DIR=\"$HOME/a\"\n  XDG_DOCUMENTS_DIR = \"/srv/d/\"", "/srv/d" + tail},
      {std::nullopt, home.string(), std::nullopt, "XDG_DOCUMENTS_DIR=\"docs\"\n",
       home.string() + "/Documents" + tail},
      {std::nullopt, home.string(), xdg.string(), "XDG_DOCUMENTS_DIR=\"/x/docs\"\n", "/x/docs" + tail},
      {std::nullopt, std::nullopt, xdg.string(), "XDG_DOCUMENTS_DIR=\"/x/docs\"\n", "/x/docs" + tail},
      // Without HOME the account's home folder is the one.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, account_home + "/Documents" + tail},
  };
  EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  for (const auto& c : cases) {
    EnvVar a{"LEXARO_PROJECTS_DIR", c.override_dir}, b{"HOME", c.home_dir},
        x{"XDG_CONFIG_HOME", c.xdg_config};
    const fs::path file = (c.xdg_config ? xdg : home / ".config") / "user-dirs.dirs";
    fs::remove(file);
    if (c.user_dirs) write_text(file, *c.user_dirs);
    EXPECT_EQ(lexaro::core::projects_dir().string(), c.expected)
        << c.user_dirs.value_or("(no user-dirs.dirs)");
  }
}

TEST(DisplayNameAndStamp, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.wav", "b.wav"},
      {"b.wav", "b.wav"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"/a/..", "/a/.."},
      {"/", "/"},
      {"", ""},
      {".", "."},
      {"a\xFF.wav", "a\xEF\xBF\xBD.wav"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(display_name(path), name) << path;

  // The system clock itself: time() reads a coarse clock that can still show the second before.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = seconds_now();
  const std::string stamp = now_stamp();
  const long long after = seconds_now();
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_LE(std::stoll(stamp), after);
}

TEST(SegmentReader, ObjectAndArrayFormsWithTheReaderTexts) {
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
    Result<SegmentDto> r = deserialize_segment_dto(*lexaro::json::parse(c.json));
    if (c.error) {
      EXPECT_EQ(r.ok() ? std::string("(read)") : r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
    }
  }
  Result<SegmentDto> hi = deserialize_segment_dto(*lexaro::json::parse(cases[0].json));
  ASSERT_TRUE(hi.ok());
  EXPECT_EQ(hi->start_s, 1.0);
  EXPECT_EQ(hi->end_s, 2.5);
  EXPECT_EQ(hi->text, "hi");
  EXPECT_EQ(hi->speaker, std::nullopt);

  EXPECT_EQ(deserialize_segments(*lexaro::json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(deserialize_segments(*lexaro::json::parse(R"([[1,2,"a",null],5])")).error(),
            "invalid type: integer `5`, expected struct SegmentDto");
  EXPECT_EQ(deserialize_segments(*lexaro::json::parse("[]"))->size(), 0u);
}

TEST(EventEmitterTest, NameCheck) {
  for (const char* good : {"rec-chunk", "a/b:c_d", "", "\xC3\xA9v\xC3\xA9nement",
                           "\xE4\xBA\x8B\xE4\xBB\xB6"
                           "1",
                           "\xD9\xA3"})
    EXPECT_TRUE(lexaro::is_valid_event_name(good)) << good;
  for (const char* bad : {"a b", "a.b", "a\n", "\xFF", "x\xF0\x9F\x98\x80", "a*"})
    EXPECT_FALSE(lexaro::is_valid_event_name(bad)) << bad;
}

TEST(EventEmitterTest, CopiesShareTheTargetAndFailuresAreDropped) {
  Recorder rec;
  const EventEmitter emit = rec.emitter();
  const EventEmitter copy = emit;
  copy("a-b", Value{{"k", 1}});
  emit("bad name", Value(1));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.events[0].first, "a-b");
  EXPECT_EQ(rec.events[0].second, (Value{{"k", 1}}));

  const EventEmitter throwing([](std::string_view, Value) { throw std::runtime_error("window gone"); });
  throwing("x", Value());  // must not throw

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy] {
      for (int i = 0; i < 200; ++i) copy("tick", Value(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(rec.size(), 801u);
}

std::shared_ptr<const FileEntry> state_of(const std::string& id, const std::string& summary) {
  auto e = std::make_shared<FileEntry>(make_entry(id));
  e->summary = summary;
  return e;
}

// Holds the thread of the first call until released; later calls go through.
class Gate {
 public:
  void pass() {
    bool first;
    {
      std::lock_guard lock(m_);
      first = !entered_;
      entered_ = true;
    }
    if (!first) return;
    holding_.set_value();
    released_.wait();
  }
  void wait_held() { holding_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::mutex m_;
  bool entered_ = false;
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(ProjectWriterTest, QueuedStatesCoalesceToTheNewestInQueuedOrder) {
  TempDir tmp;
  // A file where the folder should be: every save fails and reports the state it tried.
  const fs::path blocked = tmp.path() / "blocked";
  write_text(blocked, "");
  std::mutex m;
  std::vector<std::string> tried;
  Gate gate;
  ProjectWriter writer(blocked, [&](const FileEntry& e, const std::string& error) {
    {
      std::lock_guard lock(m);
      tried.push_back(e.id + ":" + e.summary.value_or("") + " " + error.substr(0, 7));
    }
    gate.pass();
  });
  writer.save(state_of("x", "hold"), 1);
  gate.wait_held();
  writer.save(state_of("c", "c1"), 2);
  writer.save(state_of("b", "b1"), 3);
  writer.save(state_of("c", "c2"), 4);
  writer.save(state_of("b", "older"), 1);
  writer.save(state_of("d", "d1"), 5);
  writer.forget("d");
  writer.save(state_of("d", "d2"), 6);
  writer.save(state_of("i1", "i1"), 7);
  writer.save(state_of("i2", "i2"), 8);
  writer.save(state_of("e", "e1"), 9);
  writer.save(state_of("i2", "edited"), 10);
  writer.save(state_of("e", "e2"), 11);
  EXPECT_EQ(writer.unsaved(), 6u) << "x being written, five queued";
  gate.release();
  EXPECT_FALSE(writer.flush(std::chrono::seconds(10))) << "every save failed again";
  EXPECT_EQ(writer.unsaved(), 6u) << "kept for another try";
  EXPECT_THAT(tried, ElementsAre("x:hold create ", "c:c2 create ", "b:b1 create ", "i1:i1 create ",
                                 "i2:edited create ", "e:e2 create "));
}

TEST(ProjectWriterTest, FlushWritesTheNewestStateAndAForgottenIdStaysGone) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "projects";
  ProjectWriter writer(
      dir, [](const FileEntry& e, const std::string& error) { ADD_FAILURE() << e.id << ": " << error; });
  for (int i = 1; i <= 50; ++i) writer.save(state_of("f1", std::to_string(i)), i);
  writer.save(state_of("f2", "x"), 51);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_EQ(parse_file_entry(read_text(dir / "f1.json"))->summary, "50");
  EXPECT_THAT(names_in(dir), ElementsAre("f1.json", "f2.json"));

  writer.forget("f2");
  ASSERT_TRUE(delete_project_file(dir, "f2").ok());
  writer.save(state_of("f2", "late"), 52);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_THAT(names_in(dir), ElementsAre("f1.json"));
  writer.allow("f2");
  writer.save(state_of("f2", "again"), 53);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_EQ(parse_file_entry(read_text(dir / "f2.json"))->summary, "again");
}

TEST_F(LibraryTest, EditsAnswerBeforeTheirSaveAndADeleteOverridesQueuedSaves) {
  library.set_entries({make_entry("f1"), make_entry("f2", "/media/b.wav")});
  // f1's save fails; its event holds the writer while the edits of f2 queue up.
  fs::create_directories(projects / "f1.json" / "inside");
  Gate gate;
  library.set_emitter(EventEmitter([&](std::string_view, Value) { gate.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "hold").ok());
  gate.wait_held();
  for (int i = 0; i < 5; ++i) {
    Result<FileEntry> edited = library.set_summary("f2", "s" + std::to_string(i));
    ASSERT_TRUE(edited.ok()) << edited.error();
  }
  EXPECT_FALSE(fs::exists(projects / "f2.json")) << "saved on the caller's thread";
  ASSERT_TRUE(library.delete_entry("f2").ok());
  gate.release();
  fs::remove_all(projects / "f1.json");
  ASSERT_TRUE(library.flush());
  EXPECT_FALSE(fs::exists(projects / "f2.json"));
  EXPECT_THAT(ids_of(library.list()), ElementsAre("f1"));
}

TEST_F(LibraryTest, TheDestructorWritesWhatIsQueued) {
  {
    Library other;
    other.set_entries({make_entry("f1")});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.set_summary("f1", "v" + std::to_string(i)).ok());
  }
  EXPECT_EQ(parse_file_entry(read_text(projects / "f1.json"))->summary, "v19");
}

// The journal of a folder as a killed process left it, and what a replay makes of it.
struct ReplayCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> project_files;  // id, summary
  std::string journal;
  std::map<std::string, std::string> after;  // id -> summary; ids not named have no file
  bool torn = false;
};

std::string state_line(const std::string& id, const std::string& summary, std::uint64_t seq) {
  return journal_state_line(*state_of(id, summary), seq);
}

TEST(EditJournalTest, ReplayWritesEachIdsNewestRecordAndIgnoresACutLastOne) {
  const std::string cut = state_line("f1", "v2", 2);
  const ReplayCase cases[] = {
      {"the highest number wins in any order",
       {{"f1", "old"}},
       state_line("f1", "v5", 5) + state_line("f1", "v4", 4) + state_line("f2", "x", 3),
       {{"f1", "v5"}, {"f2", "x"}}},
      {"a record cut by the kill is ignored",
       {{"f1", "old"}},
       state_line("f1", "v1", 1) + cut.substr(0, cut.size() - 9),
       {{"f1", "v1"}},
       true},
      {"a delete after an edit brings nothing back",
       {},
       state_line("f1", "edited", 1) + journal_delete_line("f1", 2),
       {}},
      {"a delete a kill cut short removes the project file",
       {{"f1", "old"}, {"f2", "kept"}},
       state_line("f1", "edited", 1) + journal_delete_line("f1", 2),
       {{"f2", "kept"}}},
      {"an edit after the delete counts",
       {},
       state_line("f1", "a", 1) + journal_delete_line("f1", 2) + state_line("f1", "b", 3),
       {{"f1", "b"}}},
      {"a journal of the previous version has no checksums",
       {},
       "4 s " + file_entry_json(*state_of("f1", "v4")) + "\n5 s " + file_entry_json(*state_of("f2", "v5")) +
           "\n6 d f2\n7 s " + file_entry_json(*state_of("f3", "v7")) + "\n",
       {{"f1", "v4"}, {"f3", "v7"}}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    for (const auto& [id, summary] : c.project_files)
      ASSERT_TRUE(save_entry(dir, *state_of(id, summary)).ok());
    write_text(dir / ".journal", c.journal);
    const JournalReplay r = replay_journal(dir);
    EXPECT_FALSE(r.kept_aside) << r.problem;
    EXPECT_EQ(r.torn, c.torn);
    std::map<std::string, std::string> after;
    for (const std::string& name : names_in(dir)) {
      ASSERT_TRUE(name.ends_with(".json")) << name << " left in the folder";
      const Result<FileEntry> e = parse_file_entry(read_text(dir / name));
      ASSERT_TRUE(e.ok()) << name;
      after[e->id] = e->summary.value_or("");
    }
    EXPECT_EQ(after, c.after);
  }
}

// What follows a journal's first damaged record is left out of the replay, as in a write-ahead log.
TEST(EditJournalTest, ReplayKeepsExactlyTheRecordsBeforeTheFirstDamagedOne) {
  // The standard check value of CRC-32C.
  EXPECT_EQ(journal_line("123456789"), "123456789 e3069283\n");
  std::string good;
  std::map<std::string, std::string> restored;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "f" + std::to_string(i);
    good += state_line(id, "v" + std::to_string(i), static_cast<std::uint64_t>(i));
    restored[id] = "v" + std::to_string(i);
  }
  // Newer than the good records: never replayed after a damaged one.
  const std::string later = state_line("f1", "later", 20) + journal_delete_line("f2", 21);
  const std::string record = state_line("f6", "the summary of f6", 6);
  const std::string other = state_line("f7", "what f7 says", 7);
  const auto summary_at = [](const std::string& line) { return line.find(R"("summary":")") + 11; };
  std::string flipped = record;
  flipped[summary_at(flipped)] = 'T';
  const std::string json6 = file_entry_json(*state_of("f6", "x"));
  std::string unsafe = json6;
  unsafe.replace(unsafe.find(R"("f6")"), 4, R"("../f6")");

  const struct {
    const char* what;
    std::string tail;
    bool kept;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"a garbage line", "Now is the winter of our discontent\n" + later, true, restored},
      {"bad JSON under a good checksum", journal_line(R"(6 s {"id":"f6",)") + later, true, restored},
      {"an unsafe id in a state", journal_line("6 s " + unsafe) + later, true, restored},
      {"an unsafe id in a delete", journal_line("6 d ../f1") + later, true, restored},
      {"a record torn inside, still JSON",
       record.substr(0, summary_at(record) + 4) + record.substr(summary_at(record) + 8) + later, true,
       restored},
      {"a record mixed from two",
       record.substr(0, summary_at(record)) + other.substr(summary_at(other)) + later, true, restored},
      {"a changed byte", flipped + later, true, restored},
      {"a record without a checksum after ones with it", "6 s " + json6 + "\n" + later, true, restored},
      {"4 KiB of NUL and a line end", std::string(4096, '\0') + "\n", false, restored},
      {"NUL padding that cut a record: the whole records after it count",
       record.substr(0, 30) + std::string(4096, '\0') + other.substr(40) + later,
       false,
       {{"f1", "later"}, {"f3", "v3"}, {"f4", "v4"}, {"f5", "v5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    const std::string journal = good + c.tail;
    write_text(dir / ".journal", journal);
    const JournalReplay r = replay_journal(dir);
    EXPECT_EQ(r.kept_aside, c.kept) << r.problem;
    std::map<std::string, std::string> after;
    for (const std::string& name : names_in(dir)) {
      if (name == ".journal.bad") continue;
      ASSERT_TRUE(name.ends_with(".json")) << name << " left in the folder";
      const Result<FileEntry> e = parse_file_entry(read_text(dir / name));
      ASSERT_TRUE(e.ok()) << name;
      after[e->id] = e->summary.value_or("");
    }
    EXPECT_EQ(after, c.after);
    if (c.kept) {
      EXPECT_EQ(r.kept_as, ".journal.bad");
      EXPECT_EQ(read_text(dir / ".journal.bad"), journal);
      EXPECT_EQ(r.records, 8u);
      EXPECT_EQ(r.restored, 5u);
    } else {
      EXPECT_TRUE(r.padded);
      EXPECT_FALSE(fs::exists(dir / ".journal.bad"));
    }
  }
}

TEST_F(LibraryTest, LoadReplaysTheJournalBeforeReadingAndKeepsAnUnreadableOneAside) {
  for (const char* id : {"f1", "f2"}) ASSERT_TRUE(save_entry(projects, make_entry(id)).ok());
  // f1 edited, f2 deleted after an edit, f3 known only to the journal (its import's save failed).
  write_text(projects / ".journal", state_line("f1", "newest", 7) + state_line("f3", "only here", 8) +
                                        state_line("f2", "gone", 9) + journal_delete_line("f2", 10));
  ::unlink((projects / "f2.json").c_str());
  std::vector<FileEntry> loaded = library.load();
  ASSERT_THAT(ids_of(loaded), ElementsAre("f1", "f3"));
  EXPECT_EQ(loaded[0].summary, "newest");
  EXPECT_EQ(loaded[1].summary, "only here");
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f3.json"));
  EXPECT_EQ(library.next_file_id(), "f4");

  EXPECT_FALSE(library.load_report().journal_kept_aside);

  // A damaged record in the middle: what precedes it is replayed, the journal is kept and told of,
  // and loading goes on.
  const std::string damaged =
      state_line("f1", "before", 11) + "11 s {\"id\":\n" + state_line("f3", "lost", 12);
  write_text(projects / ".journal", damaged);
  loaded = library.load();
  ASSERT_THAT(ids_of(loaded), ElementsAre("f1", "f3"));
  EXPECT_EQ(loaded[0].summary, "before");
  EXPECT_EQ(loaded[1].summary, "only here");
  EXPECT_EQ(read_text(projects / ".journal.bad"), damaged);
  const Library::LoadReport report = library.load_report();
  EXPECT_TRUE(report.journal_kept_aside);
  EXPECT_EQ(report.journal_kept_as, ".journal.bad");
  EXPECT_EQ(report.journal_records, 3u);
  EXPECT_EQ(report.journal_restored, 1u);

  // A FIFO in its place neither blocks the start nor stays in the way.
  lexaro::testing::make_fifo(projects / ".journal");
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f1", "f3"));
  EXPECT_THAT(names_in(projects), ElementsAre(".journal.bad", ".journal.bad.2", "f1.json", "f3.json"));
  EXPECT_EQ(library.load_report().journal_kept_as, ".journal.bad.2");
  EXPECT_EQ(library.load_report().journal_records, 0u);
}

TEST_F(LibraryTest, TheJournalHoldsEditsAndDeletesWhileTheWriterIsStuckAndGoesOnceItCaughtUp) {
  library.set_entries({make_entry("f1"), make_entry("f2", "/media/b.wav"), make_entry("f3", "/media/c.wav")});
  ASSERT_TRUE(save_entry(projects, make_entry("f2", "/media/b.wav")).ok());
  // f1's save fails and its event holds the writer, as a disk that takes long would.
  fs::create_directories(projects / "f1.json" / "inside");
  Gate gate;
  library.set_emitter(EventEmitter([&](std::string_view, Value) { gate.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "hold").ok());
  gate.wait_held();
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(library.set_summary("f2", s).ok());
  ASSERT_TRUE(library.set_summary("f3", "edited").ok());
  ASSERT_TRUE(library.delete_entry("f3").ok());

  std::string journal;
  for (int i = 0; i < 500 && journal.find(R"("summary":"s3")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal = fs::exists(projects / ".journal") ? read_text(projects / ".journal") : "";
  }
  ASSERT_THAT(journal, HasSubstr(R"("summary":"s3")"));
  EXPECT_EQ(parse_file_entry(read_text(projects / "f2.json"))->summary, std::nullopt) << "the writer is held";

  // What a kill now would leave: replayed elsewhere, f1's failed save is kept, f2 is newest and f3
  // stays deleted.
  TempDir killed;
  write_text(killed.path() / ".journal", journal);
  ASSERT_FALSE(replay_journal(killed.path()).kept_aside);
  EXPECT_THAT(names_in(killed.path()), ElementsAre("f1.json", "f2.json"));
  EXPECT_EQ(parse_file_entry(read_text(killed.path() / "f2.json"))->summary, "s3");

  gate.release();
  fs::remove_all(projects / "f1.json");
  ASSERT_TRUE(library.flush());
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f2.json"));
  EXPECT_EQ(parse_file_entry(read_text(projects / "f2.json"))->summary, "s3");
}

}  // namespace
