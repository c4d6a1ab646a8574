/*
 * Runs the project library against real folders and checks both what it answers and what is left
 * on disk. Each fixture points the environment at a temporary folder before its Library is built,
 * plants files there by hand, then drives load, edits, deletes and saves. Edits change the entries
 * in memory at once, while a writer thread saves them later, so tests call flush before reading a
 * project file, or hold the writer inside an event callback to look at the state in between. A
 * journal beside the project files keeps edits that have not reached their own file, and load
 * replays it before it reads the folder.
 */
#include "transcribe/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/event_emitter.h"
#include "common/text.h"
#include "core/folders.h"
#include "tests/event_recorder.h"
#include "tests/fifo_util.h"
#include "tests/project_util.h"
#include "tests/test_util.h"
#include "transcribe/edit_journal.h"

namespace fs = std::filesystem;
using lexaro::EventEmitter;
using lexaro::is_safe_file_id;
using lexaro::Result;
using lexaro::Status;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::Gate;
using lexaro::testing::make_entry;
using lexaro::testing::names_in;
using lexaro::testing::project_json;
using lexaro::testing::read_text;
using lexaro::testing::Recorder;
using lexaro::testing::state_line;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Keeps order and duplicates, so comparing the result with ElementsAre checks the sort order and
// repeated ids at once.
std::vector<std::string> ids_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The members are built from top to bottom and destroyed in reverse, and the tests rely on that.
// The folder must exist before the variables name it, the variables must be set before the Library
// is built, and the Library must go first at the end, because its destructor still writes queued
// saves into the folder.
class LibraryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path projects = tmp.path() / "projects";
  EnvVar override_dir{"LEXARO_PROJECTS_DIR", projects.string()};
  EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  // With no user profile there is no legacy folder to migrate from, so these tests see just the
  // files they plant themselves.
  EnvVar profile{"USERPROFILE", std::nullopt};
  Library library;

  // Writes the text as it stands, past the library's own save path, which is how the tests plant
  // malformed files, odd names and unusual ids. The folder is made here because the fixture leaves
  // it missing on purpose.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(projects);
    write_text(projects / file, text);
  }
};

// Pins the stored format down to the byte: key order, two-space indentation, no newline at the
// end, and null for an optional value that is not set. A change to the writer that still gives
// valid JSON fails here.
TEST_F(LibraryTest, ProjectFileIsWrittenByteExact) {
  FileEntry e = make_entry("f3", "/media/take one.wav");
  e.name = "take\tone \xC3\xA9.wav";
  e.status = FileStatus::done;
  // NAN stands for an end that is not known and has to come out as null, since JSON has no NaN.
  // The start of 4.0 keeps its decimal, so the number reads back as a floating-point one.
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

  // The counterpart of the first entry, with the optional values filled in. The key "missing"
  // shows up here and not in the first file, while "appRecording" is written in both, false as
  // well as true. An empty segment list stays on one line.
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
  // The exact listing also shows that two saves left no temporary file behind.
  EXPECT_THAT(names_in(projects), ElementsAre("f3.json", "f4.json"));
}

// One load over a folder of good, odd and broken files. Seven entries load, five files are set
// aside as unreadable, and the names that do not end in a plain project extension are neither read
// nor counted.
TEST_F(LibraryTest, LoadSkipsBadFilesSortsByIdNumberAndSetsNextId) {
  // This path lies in the recordings folder under the configuration folder. That is what makes the
  // entry an app recording after the load, although its file stores false.
  const std::string rec = (tmp.path() / "cfg" / "recordings" / "take.wav").string();
  const std::string playback = (tmp.path() / "copy.wav").string();
  // The copy has to exist: load keeps a playback path whose file is there and drops one whose file
  // is gone, as with /gone.wav below.
  write_text(playback, "RIFF");
  put("f10.json", project_json("f10", R"(,"playbackPath":")" + playback + R"(","appRecording":true)"));
  put("f9.json", project_json("f9"));
  // A second file with an id already in use. Both load, so "f9" is expected twice and nothing
  // merges or drops the duplicate.
  put("f9 copy.json", project_json("f9", R"(,"summary":"copy")"));
  // Three rules meet in this file: the extension is matched without regard to case, "f+2" counts
  // as number 2, and a status of transcribing loads as queued.
  put("plus.JSON",
      R"({"id":"f+2","name":"t","path":")" + rec +
          R"(","status":"transcribing","segments":[],"playbackPath":"/gone.wav","appRecording":false})");
  put("f007.json", project_json("f007"));
  put("x5.json", project_json("x5"));
  put("f.json", project_json("f"));
  put("malformed.json", project_json("f50") + ",");
  put("escape.json", project_json("../f60"));
  // One letter and 64 digits make 65 characters, one more than an id may have.
  put("long.json", project_json("f" + std::string(64, '1')));
  // The largest unsigned 64-bit number. The next id would be one more and wrap to 0, so load
  // refuses the file, although compare_file_ids can still order such an id.
  put("wrap.json", project_json("f18446744073709551615"));
  // Had this name or the two after it been read, the next id would come from f70, f71 or f72
  // instead of being f11.
  put("f70.json.123.0.tmp", project_json("f70"));
  put("f71.json.bak", project_json("f71"));
  put(".json", project_json("f72"));
  // A folder with a project's name cannot be read as a project. It is renamed and counted like a
  // broken file.
  fs::create_directories(projects / "folder.json");

  const std::vector<FileEntry> loaded = library.load();
  const std::vector<std::string> ids = ids_of(loaded);
  ASSERT_EQ(ids.size(), 7u) << ::testing::PrintToString(ids);
  // Neither "x5" nor "f" has a number, so both sort as 0, ahead of the rest. Their order between
  // themselves is not fixed, hence the unordered match.
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 2),
              ::testing::UnorderedElementsAre("x5", "f"));
  // By number these are 2, 7, 9, 9 and 10. Sorted as text, "f10" would come before "f9".
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 2, ids.end()),
              ElementsAre("f+2", "f007", "f9", "f9", "f10"));
  EXPECT_EQ(ids_of(library.list()), ids);
  // One more than the highest number loaded, 10. The f50 inside the malformed file has no say,
  // because its content could not be parsed and its file name holds no number.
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
  EXPECT_FALSE(library.load_report().journal_damaged);
}

// A file that cannot be read may still hold someone's transcript, so it is renamed rather than
// deleted, and the number in its name stays taken.
TEST_F(LibraryTest, UnreadableProjectFilesAreKeptAsideAndTheirIdsNeverReused) {
  put("f1.json", project_json("f1"));
  // Opening a FIFO for reading waits for a writer, and none will come, so a plain open would hang
  // the start.
  lexaro::testing::make_fifo(projects / "f3.json");
  // A read to the end of /dev/zero never finishes. Loading has to turn the target down by its kind
  // instead of trying its content.
  fs::create_symlink("/dev/zero", projects / "f4.json");
  // The highest id: its number must never be given again.
  put("f9.json", "{\"id\":\"f9\",");
  // The first choice of name for f8 is taken, so the new file must move on to ".bad.2" and leave
  // the earlier one as it was.
  put("f8.json.bad", "kept from an earlier start");
  put("f8.json", "garbage");
  const std::vector<FileEntry> loaded =
      lexaro::testing::answer_within(projects / "f3.json", [&] { return library.load(); });
  EXPECT_THAT(ids_of(loaded), ElementsAre("f1"));
  // Counts f3, f4, f8 and f9. The f8.json.bad from before was not set aside by this load and does
  // not count.
  EXPECT_EQ(library.load_report().unreadable, 4u);
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f3.json.bad", "f4.json.bad", "f8.json.bad",
                                              "f8.json.bad.2", "f9.json.bad"));
  EXPECT_EQ(read_text(projects / "f8.json.bad"), "kept from an earlier start");
  EXPECT_EQ(read_text(projects / "f9.json.bad"), "{\"id\":\"f9\",");

  fs::create_directories(tmp.path() / "media");
  write_text(tmp.path() / "media" / "new.wav", "RIFF");
  const auto imported = library.import_paths({(tmp.path() / "media" / "new.wav").string()});
  ASSERT_EQ(imported.entries.size(), 2u);
  // Number 9 survives just in the name f9.json.bad, and the import still gets f10. Handing out f9
  // again would give two different projects the same id.
  EXPECT_EQ(imported.entries.back()->id, "f10");

  // A later start counts the names kept aside too, and has nothing new to tell.
  Library again;
  EXPECT_THAT(ids_of(again.load()), ElementsAre("f1", "f10"));
  EXPECT_EQ(again.load_report().unreadable, 0u);
  // With f10 gone, the highest number left is again the 9 in f9.json.bad, so the third start hands
  // out f10 and not f2.
  fs::remove(projects / "f10.json");
  Library third;
  third.load();
  EXPECT_EQ(third.next_file_id(), "f10");
}

// A missing folder and one that cannot be listed both load as empty, but they treat the entries
// already in memory differently. The steps build on one another, so their order matters.
TEST_F(LibraryTest, EmptyMissingAndUnlistableFolders) {
  EXPECT_TRUE(library.load().empty()) << "no folder";
  fs::create_directories(projects);
  EXPECT_TRUE(library.load().empty()) << "empty folder";
  put("x5.json", project_json("x5"));
  put("f.json", project_json("f"));
  EXPECT_EQ(library.load().size(), 2u);
  // Both ids count as number 0, so numbering starts at 1. Each call uses up a number even when no
  // entry is made with it, which is why the next call gives f2.
  EXPECT_EQ(library.next_file_id(), "f1") << "ids without a number leave next_id alone";
  EXPECT_EQ(library.next_file_id(), "f2");

  fs::remove_all(projects);
  EXPECT_TRUE(library.load().empty());
  EXPECT_EQ(library.size(), 2u) << "a missing folder keeps the entries";

  // A plain file where the folder should be makes the listing fail with something other than "not
  // there", and that clears the entries.
  write_text(projects, "not a folder");
  EXPECT_TRUE(library.load().empty());
  EXPECT_EQ(library.size(), 0u) << "an unlistable folder empties them";
}

// compare_file_ids is a strict less-than on the number after the "f". Equal numbers must answer
// false both ways, as f007 and f7 do, or sorting with it would be undefined.
TEST(FileIds, NumbersAndSafety) {
  EXPECT_TRUE(compare_file_ids("f9", "f10"));
  EXPECT_FALSE(compare_file_ids("f10", "f9"));
  EXPECT_TRUE(compare_file_ids("f+2", "f3"));
  EXPECT_FALSE(compare_file_ids("f007", "f7"));
  EXPECT_FALSE(compare_file_ids("f7", "f007"));
  // Each of these counts as number 0: a wrong or capital first letter, no digits, a second sign, a
  // minus, trailing text, nothing at all, and 2 to the power of 64, which no longer fits. Zero is
  // below f1 but not below x0, which is 0 too.
  for (const char* zero : {"x5", "f", "f+", "f++1", "f-1", "f1a", "F1", "f18446744073709551616", ""}) {
    EXPECT_TRUE(compare_file_ids(zero, "f1")) << zero;
    EXPECT_FALSE(compare_file_ids(zero, "x0")) << zero;
  }
  // The two highest numbers that fit. As doubles both would round to the same value, so this
  // passes just when the comparison stays in unsigned 64-bit integers.
  EXPECT_TRUE(compare_file_ids("f18446744073709551614", "f18446744073709551615"));

  // Letters, digits, plus, underscore and hyphen are accepted, up to 64 characters.
  for (const std::string& good :
       {std::string("f1"), std::string("f+2"), std::string("a_b-C9"), std::string(64, 'f')})
    EXPECT_TRUE(is_safe_file_id(good)) << good;
  // An id becomes part of a file name, so a slash, a dot, a space, a byte outside ASCII, an empty
  // id and a 65th character are each refused.
  for (const std::string& bad :
       {std::string(), std::string(65, 'f'), std::string("../f1"), std::string("a/b"), std::string("f 1"),
        std::string("f1.json"), std::string("f\xC3\xA9")})
    EXPECT_FALSE(is_safe_file_id(bad)) << bad;
}

TEST_F(LibraryTest, UnsafeIdsAreNeverSavedOrDeleted) {
  fs::create_directories(projects);
  // This is the file that "../victim" would reach from the projects folder. If the id check were
  // dropped, the save would overwrite it or the delete would remove it, and the last checks would
  // show it.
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

// Saving the same id twice leaves one file with the later content, and deleting is repeatable: the
// goal is that the file is gone, not that this call removed it.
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

  // Error 21 is what Linux answers when unlink is given a folder. A delete must report it, since
  // something still stands at the project's path.
  fs::create_directories(projects / "f2.json" / "inside");
  Status d = delete_project_file(projects, "f2");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "delete " + (projects / "f2.json").string() + ": Is a directory (os error 21)");
}

// Follows one edit through two kinds of failure to its final save. Throughout, the entry in memory
// holds the edit, and an event goes out when the error is new or when the save succeeds at last,
// not for each attempt.
TEST_F(LibraryTest, FailedSaveEmitsOnceKeepsTheChangeAndLeavesNoTemporaryFile) {
  Recorder rec;
  library.set_emitter(rec.emitter());
  library.set_entries({make_entry("f1")});

  // A folder in the way of the target makes the rename fail.
  fs::create_directories(projects / "f1.json" / "inside");
  ASSERT_TRUE(library.set_summary("f1", "edited").ok()) << "a failed save fails no edit";
  // The background save and the retry made by flush fail with the same error, so two failures give
  // a single event.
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
  // Tried again, the same state fails another way: the new error is told.
  EXPECT_FALSE(library.flush());
  EXPECT_EQ(rec.size(), 2u) << "a new error is told";

  // The next good save writes the change, and says so.
  fs::remove(projects);
  // Queues the entry as it now stands. The flush that follows waits for the writer, and its true
  // answer means nothing is left unsaved.
  library.persist(*library.find("f1"));
  ASSERT_TRUE(library.flush());
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.events[2].first, "project-saved");
  EXPECT_EQ(lexaro::json::dump(rec.events[2].second), R"({"files":[{"fileId":"f1","name":"a.wav"}]})");
  EXPECT_THAT(read_text(projects / "f1.json"), HasSubstr(R"("summary": "edited")"));
}

// A status change lives in memory and is not saved. The duplicate id shows that the first match
// alone changes, and the unknown id f9 is passed over without an error.
TEST_F(LibraryTest, SetStatusAndEmitterReplacement) {
  library.set_entries({make_entry("f1"), make_entry("f1", "/other.wav")});
  library.set_status("f1", FileStatus::transcribing);
  library.set_status("f9", FileStatus::done);
  EXPECT_EQ(library.list()[0].status, FileStatus::transcribing);
  EXPECT_EQ(library.list()[1].status, FileStatus::queued) << "first match only";
  ASSERT_TRUE(library.flush());
  // The whole temporary folder is still empty, so not even the projects folder or a journal was
  // created.
  EXPECT_TRUE(fs::is_empty(tmp.path()))
      << "nothing is saved" << ::testing::PrintToString(names_in(tmp.path()));

  // The callback holds a copy of the token. Once the local one is reset, the weak pointer tells
  // whether the library still keeps that callback alive.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  library.set_emitter(EventEmitter([token](std::string_view, const Value&) {}));
  token.reset();
  EXPECT_FALSE(watch.expired());
  Recorder rec;
  library.set_emitter(rec.emitter());
  EXPECT_TRUE(watch.expired()) << "the earlier emitter is released";
}

// Four threads queue saves of one id while drawing new ids. 4 times 25 draws must give 100
// distinct ids, f1 to f100, so a lost update in the counter shows up as a smaller set.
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
        // Guards the test's own set. The two library calls above stay outside the lock, or the
        // threads would take turns and the test would prove nothing.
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
  // Which of the 100 summaries wins depends on timing, so the test asks just for one whole,
  // parsable file with nothing from two saves mixed together.
  EXPECT_TRUE(parse_file_entry(read_text(projects / "f1.json")).ok());
}

// Two home folders under one temporary folder: HOME leads to the projects folder in use, the user
// profile to the legacy one. The override is left unset because it would switch the migration off.
// The variables come before the Library, as they must be in place when it loads.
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

// The target exists but is empty, which a rename of a folder may replace. The legacy folder is
// therefore moved as a whole and is gone afterwards.
TEST_F(Migration, MovesTheLegacyFolderWhenTheProjectsFolderHasNone) {
  // Checks that the path spelled out in the fixture is the one the program computes. Otherwise the
  // files would be planted in a folder nobody reads.
  ASSERT_EQ(lexaro::core::projects_dir(), target);
  put(legacy, "f1.json", project_json("f1"));
  fs::create_directories(target);
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f1"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_THAT(names_in(target), ElementsAre("f1.json"));
}

// Two separate reasons to leave the legacy folder alone: the target already holds a project, or
// the user has chosen another folder. In the second case the default target must not even be
// created.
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

// The fallback copies files that end in the project extension, in either case, and skips
// notes.txt. The originals stay where they are, and so does the file that blocked the rename.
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

TEST(DisplayNameAndStamp, Cases) {
  // Trailing slashes and a final "/." are dropped before the last part is taken. Where no name
  // remains, as for "/" or "/a/..", the path itself is shown. A byte that is not valid UTF-8
  // becomes the replacement character, so the name can go into JSON.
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
  // The stamp is taken between two readings of the clock and must lie within them, ends included.
  // An exact comparison would fail now and then when the second changes.
  const long long before = seconds_now();
  const std::string stamp = now_stamp();
  const long long after = seconds_now();
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_LE(std::stoll(stamp), after);
}

// Shows that an edit returns without waiting for the disk and that a later delete wins over saves
// still in the queue. If a queued save ran after the delete, the project would come back at the
// next start.
TEST_F(LibraryTest, EditsAnswerBeforeTheirSaveAndADeleteOverridesQueuedSaves) {
  library.set_entries({make_entry("f1"), make_entry("f2", "/media/b.wav")});
  // f1's save fails; its event holds the writer while the edits of f2 queue up.
  fs::create_directories(projects / "f1.json" / "inside");
  Gate gate;
  library.set_emitter(EventEmitter([&](std::string_view, const Value&) { gate.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "hold").ok());
  // The edits of f2 must not begin before the writer is held. Otherwise it could save f2 early and
  // the check that no file exists would depend on timing.
  gate.wait_held();
  for (int i = 0; i < 5; ++i) {
    Result<FileEntry> edited = library.set_summary("f2", "s" + std::to_string(i));
    ASSERT_TRUE(edited.ok()) << edited.error();
  }
  EXPECT_FALSE(fs::exists(projects / "f2.json")) << "saved on the caller's thread";
  ASSERT_TRUE(library.delete_entry("f2").ok());
  // The gate has to open before flush, which waits for the very thread the gate holds. The folder
  // in the way of f1 is removed too, so that its retry can succeed and flush can answer true.
  gate.release();
  fs::remove_all(projects / "f1.json");
  ASSERT_TRUE(library.flush());
  EXPECT_FALSE(fs::exists(projects / "f2.json"));
  EXPECT_THAT(ids_of(library.list()), ElementsAre("f1"));
}

TEST_F(LibraryTest, TheDestructorWritesWhatIsQueued) {
  {
    // A Library of its own, in an inner scope, because the fixture's one is destroyed after the
    // test body and its last writes could not be checked.
    Library other;
    other.set_entries({make_entry("f1")});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.set_summary("f1", "v" + std::to_string(i)).ok());
  }
  EXPECT_EQ(parse_file_entry(read_text(projects / "f1.json"))->summary, "v19");
}

// Four starts in a row on one folder: an intact journal, one with a zeroed tail, one damaged in
// the middle, and something that is no journal at all. Each start works on the files the one
// before left, so an unchanged f3 shows that a lost record did no harm.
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
  // The journal is gone once its records are in the project files. Left in place, it would be
  // replayed again over later edits.
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f3.json"));
  EXPECT_EQ(library.next_file_id(), "f4");

  EXPECT_FALSE(library.load_report().journal_damaged);

  // Appends a power cut left as NUL bytes: their records are lost, and told of as a damaged
  // journal's, though nothing is kept aside.
  write_text(projects / ".journal",
             state_line("f1", "kept", 11) + std::string(state_line("f3", "cut", 12).size(), '\0'));
  loaded = library.load();
  ASSERT_THAT(ids_of(loaded), ElementsAre("f1", "f3"));
  EXPECT_EQ(loaded[0].summary, "kept");
  EXPECT_EQ(loaded[1].summary, "only here");
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f3.json"));
  const Library::LoadReport cut = library.load_report();
  EXPECT_TRUE(cut.journal_damaged);
  EXPECT_EQ(cut.journal_kept_as, "");
  EXPECT_EQ(cut.journal_records, 2u);
  EXPECT_EQ(cut.journal_restored, 1u);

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
  EXPECT_TRUE(report.journal_damaged);
  EXPECT_EQ(report.journal_kept_as, ".journal.bad");
  EXPECT_EQ(report.journal_records, 3u);
  EXPECT_EQ(report.journal_restored, 1u);

  // A FIFO in its place neither blocks the start nor stays in the way.
  lexaro::testing::make_fifo(projects / ".journal");
  // The name .journal.bad is taken by the damaged journal from the step before, so this one gets
  // the next number. Nothing could be read from it, hence zero records.
  EXPECT_THAT(ids_of(library.load()), ElementsAre("f1", "f3"));
  EXPECT_THAT(names_in(projects), ElementsAre(".journal.bad", ".journal.bad.2", "f1.json", "f3.json"));
  EXPECT_EQ(library.load_report().journal_kept_as, ".journal.bad.2");
  EXPECT_EQ(library.load_report().journal_records, 0u);
}

// Checks that edits reach the journal while no project file can be written, that replaying it
// restores them, and that it disappears once the project files have caught up.
TEST_F(LibraryTest, TheJournalHoldsEditsAndDeletesWhileTheWriterIsStuckAndGoesOnceItCaughtUp) {
  library.set_entries({make_entry("f1"), make_entry("f2", "/media/b.wav"), make_entry("f3", "/media/c.wav")});
  // Puts f2 on disk without a summary, so the old content can be told from the edits that wait
  // behind the held writer.
  ASSERT_TRUE(save_entry(projects, make_entry("f2", "/media/b.wav")).ok());
  // f1's save fails and its event holds the writer, as a disk that takes long would.
  fs::create_directories(projects / "f1.json" / "inside");
  Gate gate;
  library.set_emitter(EventEmitter([&](std::string_view, const Value&) { gate.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "hold").ok());
  gate.wait_held();
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(library.set_summary("f2", s).ok());
  ASSERT_TRUE(library.set_summary("f3", "edited").ok());
  ASSERT_TRUE(library.delete_entry("f3").ok());

  std::string journal;
  // The record may reach the journal a little after the edit returns, so the test looks every 10
  // ms, for about 5 s at most. It waits for the last edit, s3, as the earlier ones prove nothing
  // about the newest state.
  for (int i = 0; i < 500 && journal.find(R"("summary":"s3")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal = fs::exists(projects / ".journal") ? read_text(projects / ".journal") : "";
  }
  ASSERT_THAT(journal, HasSubstr(R"("summary":"s3")"));
  EXPECT_EQ(parse_file_entry(read_text(projects / "f2.json"))->summary, std::nullopt) << "the writer is held";

  // What a kill now would leave: replayed elsewhere, f1's failed save is kept, f2 is newest and f3
  // stays deleted.
  TempDir killed;
  // A copy of the journal in an empty folder stands for a restart after a kill. The three results
  // follow from its records alone, since none of the project files are there to help.
  write_text(killed.path() / ".journal", journal);
  ASSERT_FALSE(replay_journal(killed.path()).kept_aside);
  EXPECT_THAT(names_in(killed.path()), ElementsAre("f1.json", "f2.json"));
  EXPECT_EQ(parse_file_entry(read_text(killed.path() / "f2.json"))->summary, "s3");

  gate.release();
  fs::remove_all(projects / "f1.json");
  ASSERT_TRUE(library.flush());
  // No .journal in the listing: with each change in its own file, there is nothing left for it to
  // protect.
  EXPECT_THAT(names_in(projects), ElementsAre("f1.json", "f2.json"));
  EXPECT_EQ(parse_file_entry(read_text(projects / "f2.json"))->summary, "s3");
}

}  // namespace
