/*
 * Runs the library's operations against real files in a temporary tree: import, listing, rename,
 * delete, speaker, text and summary edits, and reloading. A fixture points the library at that
 * tree through environment variables, and tests compare what a call returned, what the library
 * lists and what the project file holds once the queued saves are flushed. The concurrency tests
 * stop one operation at a chosen log record and act from another thread meanwhile. The kill test
 * starts this same program again with a special argument, so main is both the test runner and the
 * child that renames until it is killed.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "common/log.h"
#include "common/text.h"
#include "tests/test_util.h"
#include "transcribe/edit_journal.h"
#include "transcribe/library.h"
#include "transcribe/transcribe.h"

namespace fs = std::filesystem;
using lexaro::Result;
using lexaro::Status;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

const fs::path fixtures_dir = LEXARO_FIXTURES_DIR;

// GoogleTest builds a new fixture object for each test, so files do not carry over and entry ids
// start again at f1, which many tests rely on.
class LibraryOps : public ::testing::Test {
 protected:
  // The order of the members matters. The paths are built from tmp, and the environment variables
  // are set before the library is constructed. Destruction runs backwards, so the library goes
  // while its folders and variables are still in place.
  TempDir tmp;
  fs::path projects = tmp / "projects";
  fs::path config = tmp / "cfg";
  fs::path recordings = config / "recordings";
  fs::path cache = config / "playback_cache";
  fs::path media = tmp / "media";
  EnvVar projects_env{"LEXARO_PROJECTS_DIR", projects.string()};
  EnvVar config_env{"LEXARO_CONFIG_DIR", config.string()};
  EnvVar profile{"USERPROFILE", std::nullopt};
  Library library;
  // Numbers the files of with_segments. A repeated name would be a known path, which an import
  // skips, so no new entry would come of it.
  int made = 0;

  // The projects folder is left out on purpose: saving works without it, and tests that write
  // project files by hand create it themselves.
  void SetUp() override {
    fs::create_directories(recordings);
    fs::create_directories(cache);
    fs::create_directories(media);
  }

  // A file of the given name in `dir` holding a copy of a fixture, or a few bytes.
  std::string file(const fs::path& dir, const std::string& name, const std::string& fixture = "") {
    const fs::path p = dir / name;
    // The few bytes are no audio, which is enough where only names and paths count, and is what
    // the undecodable take needs.
    if (fixture.empty())
      write_text(p, "data");
    else
      fs::copy_file(fixtures_dir / fixture, p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  // An import answers with the whole library, not just the new entries, so the new one is the
  // last. For a path already known this gives whichever entry is last. The result is a copy and
  // does not follow later changes.
  FileEntry import_one(const std::string& path) {
    auto r = library.import_paths({path});
    EXPECT_FALSE(r.entries.empty());
    return r.entries.empty() ? FileEntry{} : FileEntry(*r.entries.back());
  }

  // Once the queued saves are written.
  bool project_exists(const std::string& id) {
    EXPECT_TRUE(library.flush());
    return fs::exists(projects / (id + ".json"));
  }
  // Reads the entry back from its project file rather than from the library, so that a test proves
  // an edit has reached the disk.
  FileEntry saved(const std::string& id) {
    EXPECT_TRUE(library.flush());
    Result<FileEntry> e = parse_file_entry(read_text(projects / (id + ".json")));
    EXPECT_TRUE(e.ok()) << id << ": " << e.error();
    return e.ok() ? *e : FileEntry{};
  }
  // Changes the last entry in memory, as a finished job or a playback copy would.
  void change_last(const std::function<void(FileEntry&)>& f) {
    // Replaces the whole list with an edited copy. The library must hold at least one entry, since
    // back() of an empty vector is undefined.
    std::vector<FileEntry> all = library.list();
    f(all.back());
    library.set_entries(std::move(all));
  }

  // Segment i runs from second i to i + 1 with the text "s" and i, so {"A", "B"} gives "s0" at 0
  // to 1 by A and "s1" at 1 to 2 by B. The returned entry was copied before the segments went in:
  // use it for its id, not for its segments.
  FileEntry with_segments(std::vector<std::optional<std::string>> speakers) {
    std::vector<SegmentDto> segs;
    for (std::size_t i = 0; i < speakers.size(); ++i)
      segs.push_back(SegmentDto{double(i), double(i) + 1, "s" + std::to_string(i), speakers[i]});
    FileEntry e = import_one(file(media, "talk" + std::to_string(++made) + ".mp3"));
    change_last([&](FileEntry& last) { last.segments = segs; });
    return e;
  }

  std::vector<std::optional<std::string>> speakers_of(const FileEntry& e) {
    std::vector<std::optional<std::string>> out;
    for (const auto& s : e.segments) out.push_back(s.speaker);
    return out;
  }
};

TEST_F(LibraryOps, ImportSkipsKnownPathsAndSaysWhichNeedACopy) {
  const std::string video = file(media, "clip.mp4", "video.mp4");
  const std::string mp3 = file(media, "talk.mp3", "speech.mp3");
  // A dictation file is found by its content, whatever its name.
  const std::string dictation = file(media, "memo.wav", "speech-gsm.wav");
  const std::string take = file(recordings, "take.wav", "speech-16k.wav");

  // Five paths with the video given twice make four entries, numbered in the order given: f1 the
  // video, f2 the mp3, f3 the dictation, f4 the take.
  auto first = library.import_paths({video, mp3, video, dictation, take});
  ASSERT_EQ(first.entries.size(), 4u);
  EXPECT_THAT(first.needs_playback, ElementsAre(Pair("f1", video), Pair("f3", dictation)));
  const auto& es = first.entries;
  EXPECT_EQ(es[0]->is_video, std::optional<bool>(true));
  // For sound files the mark is left unset rather than set to false.
  EXPECT_EQ(es[1]->is_video, std::nullopt);
  EXPECT_EQ(es[2]->is_video, std::nullopt);
  EXPECT_EQ(es[0]->name, "clip.mp4");
  EXPECT_EQ(es[1]->status, FileStatus::queued);
  EXPECT_FALSE(es[1]->updated_at->empty());
  EXPECT_FALSE(es[1]->missing.has_value());
  EXPECT_FALSE(es[0]->app_recording);
  EXPECT_TRUE(es[3]->app_recording);
  for (const auto& e : es) EXPECT_TRUE(project_exists(e->id)) << e->id;

  // A second call with a known path and a new spelling of the same file: only the spelling is new.
  auto second = library.import_paths({mp3, (media / "." / "talk.mp3").string()});
  ASSERT_EQ(second.entries.size(), 5u);
  // Known paths are compared as text. Joining with "." keeps the dot in the string, so it differs
  // from the path of f2 and the same file gets a second entry.
  EXPECT_EQ(second.entries[4]->id, "f5");
  EXPECT_TRUE(second.needs_playback.empty());
}

TEST_F(LibraryOps, ImportRefusesSpecialFilesWithoutBlocking) {
  const fs::path fifo = media / "pipe.mp4";
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so looking
  // into either as if it were media would hang the import.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = library.import_paths({fifo.string(), "/dev/zero", (media / "gone.wav").string()});
  // A path that does not exist (yet) is still imported; it lists as missing.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0]->path, (media / "gone.wav").string());
  EXPECT_TRUE(r.needs_playback.empty());
}

TEST_F(LibraryOps, ListSetsMissingOnCopiesOnly) {
  const std::string here = file(media, "here.mp3");
  const std::string gone = file(media, "gone.mp3");
  library.import_paths({here, gone, media.string()});
  fs::remove(gone);
  const auto listed = library.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].missing, std::optional<bool>(false));
  EXPECT_EQ(listed[1].missing, std::optional<bool>(true));
  EXPECT_EQ(listed[2].missing, std::optional<bool>(false));  // a folder exists
  // An import of nothing returns the stored entries. They carry no missing mark, so list() put it
  // on its own copies only.
  for (const auto& e : library.import_paths({}).entries) EXPECT_FALSE(e->missing.has_value());
}

TEST_F(LibraryOps, RecordedTakeKeepsGivenSpeakersAndLabelsUnlabelledOnes) {
  const std::string take = file(recordings, "take.wav", "speech-16k.wav");
  // One given speaker is enough to leave the whole take alone: the second segment stays without a
  // label instead of getting a made-up one next to Alice.
  FileEntry labelled = library.add_recorded_take(
      take, label_take_speakers(take, {SegmentDto{0, 1, "a", "Alice"}, SegmentDto{1, 2, "b", std::nullopt}}));
  EXPECT_EQ(labelled.status, FileStatus::done);
  EXPECT_TRUE(labelled.app_recording);
  EXPECT_EQ(labelled.playback_path, std::nullopt);
  EXPECT_THAT(speakers_of(labelled), ElementsAre("Alice", std::nullopt));

  FileEntry unlabelled = library.add_recorded_take(
      take, label_take_speakers(
                take, {SegmentDto{0, 1.2, "a", std::nullopt}, SegmentDto{1.2, 2.5, "b", std::nullopt}}));
  EXPECT_NE(unlabelled.id, labelled.id);  // the same take twice gives two entries
  ASSERT_EQ(unlabelled.segments.size(), 2u);
  EXPECT_EQ(unlabelled.segments[0].speaker, std::optional<std::string>("Speaker 1"));
  ASSERT_TRUE(unlabelled.segments[1].speaker.has_value());
  // Only the prefix is checked: whether the second segment gets the same speaker or another is
  // left open.
  EXPECT_THAT(*unlabelled.segments[1].speaker, ::testing::StartsWith("Speaker "));

  // Audio that cannot be decoded leaves the segments as they came; no segments, nothing to do.
  const std::string broken = file(recordings, "broken.wav");
  FileEntry kept =
      library.add_recorded_take(broken, label_take_speakers(broken, {SegmentDto{0, 1, "a", std::nullopt}}));
  EXPECT_THAT(speakers_of(kept), ElementsAre(std::nullopt));
  FileEntry empty = library.add_recorded_take(take, {});
  EXPECT_EQ(empty.status, FileStatus::done);
  EXPECT_TRUE(empty.segments.empty());

  // A dictation take gets its playback copy at once.
  const std::string memo = file(media, "memo.wav", "speech-gsm.wav");
  FileEntry dictation = library.add_recorded_take(memo, {});
  // The copy is named after the entry's id, not after the media file, so takes with equal file
  // names do not share one.
  EXPECT_EQ(dictation.playback_path, std::optional<std::string>((cache / (dictation.id + ".wav")).string()));
  EXPECT_TRUE(fs::exists(cache / (dictation.id + ".wav")));

  // The same take went in three times, plus the broken one and the dictation: five entries, as a
  // recorded take is not matched against known paths.
  EXPECT_EQ(library.list().size(), 5u);
  for (const auto& e : library.list()) EXPECT_TRUE(project_exists(e.id)) << e.id;
}

TEST_F(LibraryOps, DeleteRemovesOnlyWhatLiesInsideItsFolder) {
  const std::string victim = file(tmp.path(), "victim.wav");
  const fs::path outside_dir = tmp / "outside";
  fs::create_directories(outside_dir);
  const std::string linked_target = file(outside_dir, "linked.wav");
  fs::create_symlink(linked_target, recordings / "link.wav");
  fs::create_directories(recordings / "folder.wav");

  struct Case {
    std::string path;
    // Whether something still stands at the path after the delete. It is false as well for the
    // take already gone, where there was nothing to remove and the delete must still succeed.
    bool media_stays;
    std::string what;
  };
  // Only a regular file that really lies in the recordings folder may go. From tmp/cfg/recordings
  // the two ".." steps lead to tmp, so that path names tmp/victim.wav although its text begins
  // with the recordings folder.
  const std::vector<Case> cases = {
      {file(media, "imported.wav"), true, "an imported file"},
      {file(recordings, "take.wav"), false, "a take"},
      {(recordings / "already-gone.wav").string(), false, "a take gone from disk"},
      {(recordings / ".." / ".." / "victim.wav").string(), true, "a path climbing out with .."},
      {(recordings / "link.wav").string(), true, "a link out of the recordings folder"},
      {(recordings / "folder.wav").string(), true, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileEntry e = import_one(c.path);
    // Each entry gets a playback copy inside the cache folder. It has to go with the entry in all
    // the cases, also where the media file stays.
    const std::string copy = file(cache, e.id + ".wav");
    change_last([&](FileEntry& last) { last.playback_path = copy; });
    ASSERT_TRUE(project_exists(e.id));

    ASSERT_TRUE(library.delete_entry(e.id).ok());
    // symlink_status looks at the link itself. Following it would answer for the target, which is
    // checked on its own after the loop.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.media_stays);
    EXPECT_FALSE(project_exists(e.id));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(library.list().empty());
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(linked_target));
  EXPECT_TRUE(fs::is_directory(recordings / "folder.wav"));
  EXPECT_EQ(library.delete_entry("f1").error(), "unknown file id: f1");
}

TEST_F(LibraryOps, CraftedPlaybackPathInAProjectFileIsNeverDeleted) {
  const std::string victim = file(tmp.path(), "settings.json");
  // As text this path begins with the cache folder, yet it resolves to keep.wav one level above,
  // so comparing prefixes is not enough to decide what may be deleted.
  const std::string inside_but_climbing = (cache / ".." / "keep.wav").string();
  file(config, "keep.wav");
  fs::create_directories(projects);
  for (const auto& [id, copy] : {std::pair{"f1", victim}, std::pair{"f2", inside_but_climbing}}) {
    FileEntry e;
    e.id = id;
    e.name = "a.wav";
    e.path = (media / "a.wav").string();
    e.playback_path = copy;
    // The entries are written by hand and then loaded, because here the playback path comes from
    // the project file and not from a copy the library made.
    write_text(projects / (std::string(id) + ".json"), project_file_text(e));
  }
  ASSERT_EQ(library.load().size(), 2u);
  ASSERT_TRUE(library.delete_entry("f1").ok());
  ASSERT_TRUE(library.delete_entry("f2").ok());
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(config / "keep.wav"));
  EXPECT_TRUE(library.list().empty());
}

TEST_F(LibraryOps, DeleteFailsAndKeepsTheEntryWhenTheProjectFileCannotGo) {
  const FileEntry e = import_one(file(media, "a.wav"));
  ASSERT_TRUE(project_exists(e.id));
  // A non-empty folder takes the place of the project file. The delete then fails at this step,
  // after the entry itself was found.
  fs::remove(projects / "f1.json");
  fs::create_directories(projects / "f1.json" / "x");  // unlink of a non-empty folder fails
  const auto r = library.delete_entry(e.id);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("delete " + (projects / "f1.json").string() + ": "));
  EXPECT_EQ(library.list().size(), 1u);
  // What a kill right after the answer would leave: the kept entry, not its delete.
  const fs::path killed = tmp / "killed";
  fs::create_directories(killed);
  fs::copy_file(projects / ".journal", killed / ".journal");
  ASSERT_FALSE(lexaro::transcribe::replay_journal(killed).kept_aside);
  // Replaying the copied journal into a folder without project files writes f1.json again. Had the
  // journal ended with the delete, there would be none.
  EXPECT_TRUE(fs::is_regular_file(killed / "f1.json"));
  // The kept entry is saved again from then on: tried until the folder is out of the way.
  EXPECT_FALSE(library.flush());
  // A save that cannot be written stays counted, and flush() reports false for as long as it is
  // pending.
  EXPECT_EQ(library.unsaved(), 1u);
  fs::remove_all(projects / "f1.json");
  // With the folder gone the next flush succeeds, and the new summary shows that the entry kept
  // after the failed delete can still be edited.
  ASSERT_TRUE(library.set_summary(e.id, "kept").ok());
  EXPECT_EQ(saved(e.id).summary, std::optional<std::string>("kept"));
}

TEST_F(LibraryOps, DeleteClearsTheFailedMarkAndStopsARunningJob) {
  const FileEntry e = import_one(file(media, "a.mp4"));
  // Ending the copy with false marks it as failed, and the next begin is refused. This makes sure
  // the mark is there before the delete is expected to clear it.
  ASSERT_TRUE(library.begin_playback_cache(e.id));
  library.playback_copies().end(e.id, false);
  ASSERT_FALSE(library.begin_playback_cache(e.id));

  auto flag = lexaro::make_cancel();
  ASSERT_TRUE(library.jobs().start(e.id, flag));
  ASSERT_TRUE(library.delete_entry(e.id).ok());
  // Nothing ever ends this job, so the delete must signal it and return rather than wait for it to
  // finish.
  EXPECT_TRUE(flag->triggered());
  EXPECT_FALSE(library.playback_copies().failed(e.id));
}

TEST_F(LibraryOps, CancelSetsOnlyARegisteredFlag) {
  EXPECT_FALSE(library.jobs().cancel("f1"));
  auto flag = lexaro::make_cancel();
  ASSERT_TRUE(library.jobs().start("f1", flag));
  EXPECT_FALSE(library.jobs().start("f1", flag)) << "one job per entry";
  // Cancelling an id without a job reports false and leaves the flags of other entries alone.
  EXPECT_FALSE(library.jobs().cancel("f2"));
  EXPECT_FALSE(flag->triggered());
  EXPECT_TRUE(library.jobs().cancel("f1"));
  EXPECT_TRUE(flag->triggered());
}

TEST_F(LibraryOps, RenameRefusesBadNames) {
  const FileEntry e = import_one(file(media, "a.mp3"));
  const std::string bad = R"( is not a valid file name (not allowed: / \ : * ? " < > |))";
  // Besides separators and reserved characters the list has control characters and broken text:
  // 0x7f is DEL, U+0085 and the bytes c2 9f (U+009F) are C1 controls in UTF-8, and 0xff cannot
  // occur in valid UTF-8.
  for (const std::string name : {"x/y", "con:", "?", "a\tb", ".", "..", "a\\b", "a*b", "a\"b", "<a>", "a|b",
                                 "a\x7f", "a\u0085b", "a\xc2\x9f", "a\xff"}) {
    SCOPED_TRACE(name);
    const auto r = library.rename(e.id, "  " + name + " ");
    ASSERT_FALSE(r.ok());
    // The message quotes the name without the blanks around it and as valid UTF-8, so the 0xff
    // case also gives printable text.
    EXPECT_EQ(r.error(), "\"" + lexaro::lossy_utf8(lexaro::trim(name)) + "\"" + bad);
  }
  EXPECT_EQ(library.rename(e.id, "   ").error(), "File name cannot be empty");
  // These bytes are U+3000, the ideographic space: trimming covers Unicode blanks, not only ASCII
  // ones.
  EXPECT_EQ(library.rename(e.id, "\xe3\x80\x80").error(), "File name cannot be empty");
  EXPECT_EQ(library.rename("f9", "b").error(), "unknown file id: f9");
  EXPECT_TRUE(fs::exists(media / "a.mp3"));
  EXPECT_EQ(library.list()[0].name, "a.mp3");
}

TEST_F(LibraryOps, RenameKeepsTheExtensionAndMovesTheFile) {
  struct Case {
    std::string old_name, new_name, final_name;
  };
  // The file's extension is kept unless the new name already ends in it, in any letter case:
  // "b.MP3" stays as typed, while "b.wav" becomes "b.wav.mp3". ".hidden" counts as a name without
  // an extension and gets ".mp3" too. A file that had none takes the new name whole, so "noext"
  // may become "b.txt".
  const std::vector<Case> cases = {
      {"a.mp3", " b ", "b.mp3"},           {"a.mp3", "b.MP3", "b.MP3"}, {"a.mp3", "b.wav", "b.wav.mp3"},
      {"a.mp3", ".hidden", ".hidden.mp3"}, {"a.mp3", "a.mp3", "a.mp3"}, {"noext", "b.txt", "b.txt"},
      {"Talk.mp3", "talk", "talk.mp3"},  // only the letter case changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_name + " -> " + c.new_name);
    // A folder of its own for each case: the same names come up again, and a leftover b.mp3 or a
    // known path would change the outcome.
    TempDir dir;
    const std::string old_path = file(dir.path(), c.old_name, "speech.mp3");
    const std::string before = read_text(old_path);
    const FileEntry e = import_one(old_path);
    const auto r = library.rename(e.id, c.new_name);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, c.final_name);
    EXPECT_EQ(r->path, (dir.path() / c.final_name).string());
    EXPECT_EQ(read_text(dir.path() / c.final_name), before);
    // Renaming a.mp3 to itself must succeed with the file still there, so the old path is only
    // expected to be gone when the name differs.
    if (c.final_name != c.old_name) {
      EXPECT_FALSE(fs::exists(old_path));
    }
    EXPECT_FALSE(r->missing.has_value());
    const FileEntry on_disk = saved(e.id);
    EXPECT_EQ(on_disk.path, r->path);
    EXPECT_EQ(on_disk.name, c.final_name);
  }
}

TEST_F(LibraryOps, RenameNeverReplacesAnotherFile) {
  const std::string a = file(media, "a.mp3", "speech.mp3");
  const std::string b = file(media, "b.mp3");
  const FileEntry e = import_one(a);
  const auto r = library.rename(e.id, "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "A file named \"b.mp3\" already exists in " + media.string());
  // The four bytes written at the start show that b.mp3 was not overwritten before the error came.
  EXPECT_EQ(read_text(b), "data");
  EXPECT_TRUE(fs::exists(a));
  // A folder and a dangling link are in the way too.
  fs::create_directories(media / "dir.mp3");
  // The link points nowhere, so a check that follows links would find the name free.
  fs::create_symlink(media / "nowhere", media / "link.mp3");
  EXPECT_EQ(library.rename(e.id, "dir").error(),
            "A file named \"dir.mp3\" already exists in " + media.string());
  EXPECT_EQ(library.rename(e.id, "link").error(),
            "A file named \"link.mp3\" already exists in " + media.string());
  EXPECT_EQ(library.list()[0].path, a);
}

TEST_F(LibraryOps, RenameOntoAnotherNameOfTheSameFileIsAllowed) {
  // Two names of one file, as a letter-case change looks on a case-folding file system.
  const std::string a = file(media, "a.mp3", "speech.mp3");
  // The target name exists, but it is the same file, so nothing would be lost. Whether a.mp3
  // remains is left open, since POSIX rename() keeps both names when they are links to one file.
  fs::create_hard_link(a, media / "b.mp3");
  const FileEntry e = import_one(a);
  const auto r = library.rename(e.id, "b");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, (media / "b.mp3").string());
  EXPECT_EQ(read_text(media / "b.mp3"), read_text(fixtures_dir / "speech.mp3"));
}

TEST_F(LibraryOps, RenameOfAMissingFileChangesOnlyTheName) {
  const FileEntry e = import_one((media / "gone.mp3").string());
  const auto r = library.rename(e.id, "Interview");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Interview.mp3");
  // With no file to move, the path must stay as it was. Name and path differ from here on, which
  // is what keeps the entry pointing at the place where the file may turn up again.
  EXPECT_EQ(r->path, (media / "gone.mp3").string());
  EXPECT_FALSE(fs::exists(media / "Interview.mp3"));
}

TEST_F(LibraryOps, RenameIntoAndOutOfTheRecordingsFolderSetsAppRecording) {
  const FileEntry e = import_one(file(recordings, "take.wav"));
  EXPECT_TRUE(e.app_recording);
  const auto r = library.rename(e.id, "meeting");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->app_recording);
  EXPECT_EQ(r->path, (recordings / "meeting.wav").string());
  // The root has no parent folder to stay in.
  const FileEntry root = import_one("/");
  EXPECT_EQ(library.rename(root.id, "x").error(), "/ has no parent folder");
}

TEST_F(LibraryOps, SpeakerAndTextEdits) {
  using S = std::optional<std::string>;
  struct Case {
    std::vector<S> before;
    std::size_t index;
    S speaker;
    // With true, each segment whose speaker equals the one at index changes along with it. Having
    // no speaker counts as equal too: {none, "Speaker 1", none} at index 0 with "Ann" gives
    // {"Ann", "Speaker 1", "Ann"}.
    bool all;
    std::vector<S> after;
  };
  // The last case shows that labels are compared and stored exactly, blanks included: changing "A"
  // leaves " A" alone, and " Spaced " keeps its blanks.
  const std::vector<Case> cases = {
      {{"Speaker 1", "Speaker 2", "Speaker 2", std::nullopt},
       1,
       "Bob",
       true,
       {"Speaker 1", "Bob", "Bob", std::nullopt}},
      {{"Speaker 1", "Speaker 2", "Speaker 2"}, 1, "Bob", false, {"Speaker 1", "Bob", "Speaker 2"}},
      {{std::nullopt, "Speaker 1", std::nullopt}, 0, "Ann", true, {"Ann", "Speaker 1", "Ann"}},
      {{"A", "A", "B"}, 0, std::nullopt, true, {std::nullopt, std::nullopt, "B"}},
      {{" A", "A"}, 1, " Spaced ", true, {" A", " Spaced "}},
  };
  for (const Case& c : cases) {
    const FileEntry e = with_segments(c.before);
    const auto r = library.set_speaker(e.id, c.index, c.speaker, c.all);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(speakers_of(*r), c.after);
    EXPECT_EQ(speakers_of(saved(e.id)), c.after);
  }
  const FileEntry e = with_segments({"A", "B"});
  // The entry has two segments, so 2 is the first index past the end.
  EXPECT_EQ(library.set_speaker(e.id, 2, "X", true).error(), "segment index 2 out of bounds");
  EXPECT_EQ(library.set_segment_text(e.id, 2, "x").error(), "segment index 2 out of bounds");
  EXPECT_EQ(library.set_speaker("f99", 0, "X", false).error(), "unknown file id: f99");
  EXPECT_EQ(library.set_segment_text("f99", 0, "x").error(), "unknown file id: f99");

  const auto t = library.set_segment_text(e.id, 1, "  new text ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->segments[1].text, "  new text ");
  EXPECT_EQ(t->segments[0].text, "s0");
  EXPECT_EQ(saved(e.id).segments[1].text, "  new text ");
}

TEST_F(LibraryOps, SummaryIsClearedByBlankTextAndOtherwiseStoredAsGiven) {
  const FileEntry e = import_one(file(media, "a.mp3"));
  auto r = library.set_summary(e.id, " Notes \n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->summary, std::optional<std::string>(" Notes \n"));
  EXPECT_EQ(saved("f1").summary, r->summary);
  r = library.set_summary(e.id, "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->summary, std::nullopt);
  // Sets a summary again, so that the call with no value has something to clear.
  library.set_summary(e.id, "x").value();
  EXPECT_EQ(library.set_summary(e.id, std::nullopt)->summary, std::nullopt);
  EXPECT_EQ(library.set_summary("f7", "x").error(), "unknown file id: f7");
}

// Holds the thread that logs a record containing `text` until released, so that a test can act
// while an operation stands at that point.
class HeldAtLog {
 public:
  // Replaces the process-wide log sink, so only one such guard can work at a time. It must exist
  // before the operation starts, or the record may pass unnoticed.
  explicit HeldAtLog(std::string text) : state_(std::make_shared<State>()) {
    state_->text = std::move(text);
    // The sink keeps the state alive for a thread still inside it after the guard is gone.
    lexaro::log::install_sink([st = state_](lexaro::log::Level, std::string_view, std::string_view message) {
      // The exchange lets only the first matching record hold its thread. A second one would set
      // the holding promise again, which throws.
      if (message.find(st->text) == std::string_view::npos || st->entered.exchange(true)) return;
      st->holding.set_value();
      st->released.wait();
    });
  }
  ~HeldAtLog() {
    // Releases before the sink is taken out, so that a test that fails early does not leave a
    // thread waiting for ever.
    release();
    lexaro::log::install_sink({});
  }
  // Whether the record came within the time (a deadlock guard, not a measurement).
  bool wait_held() { return state_->held.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  void release() {
    // Tests release by hand and the destructor does so again. The flag makes the second call do
    // nothing, as setting a promise twice throws.
    if (!state_->release_done.exchange(true)) state_->release.set_value();
  }

 private:
  struct State {
    std::string text;
    std::atomic<bool> entered{false};
    std::promise<void> holding;
    // Members are initialised in the order they are declared, so each promise has to stand before
    // the future taken from it.
    std::future<void> held = holding.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> release_done{false};
  };
  std::shared_ptr<State> state_;
};

TEST_F(LibraryOps, EditsAndListingsGoOnWhileAnImportLooksAtItsFiles) {
  const FileEntry first = import_one(file(media, "a.mp3"));
  ASSERT_TRUE(library.flush());
  // The second library shares all folders but projects, so its thousands of project files do not
  // mix with those of the fixture's library.
  lexaro::core::DataFolders folders = library.folders();
  folders.projects = tmp / "big";
  Library big(folders);
  big.set_entries(library.list());

  std::vector<std::string> paths;
  // None of these files exist. Missing paths are imported all the same, which makes a long import
  // without creating any media.
  for (int i = 0; i < 12000; ++i) paths.push_back((media / ("n" + std::to_string(i) + ".mp3")).string());
  const fs::path fifo = media / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is refused with a log record, and there the import is held: 9000 paths lie before it
  // and 2999 after it.
  paths[9000] = fifo.string();

  HeldAtLog held("not a regular file");
  std::thread importer([&] { big.import_paths(paths); });
  ASSERT_TRUE(held.wait_held());
  // The import now stands at the FIFO, part way through its paths.
  auto during = std::async(std::launch::async, [&] {
    const bool edited = big.set_summary(first.id, "during").ok();
    return std::pair{edited, big.list().size()};
  });
  const bool answered = during.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Releases and joins before looking at the answer: if the edit did wait for the import, both can
  // now finish and the test fails with its message instead of hanging.
  held.release();
  importer.join();
  ASSERT_TRUE(answered) << "an edit waited for the import";
  const auto [edited, listed] = during.get();
  EXPECT_TRUE(edited);
  EXPECT_EQ(listed, 1u) << "an import's entries go in together once all its project files are written";
  // 12000 paths less the FIFO are 11999 new entries, and with the first entry that makes 12000
  // again.
  EXPECT_EQ(big.size(), paths.size()) << "every path but the FIFO, and the first entry";
  EXPECT_EQ(big.find(first.id)->summary, std::optional<std::string>("during"));
}

TEST_F(LibraryOps, RenameMovesTheFileWithoutTheLockAndKeepsEditsMadeMeanwhile) {
  const FileEntry e = import_one(file(media, "a.mp3", "speech.mp3"));
  // The record comes after the file has moved and before the entry is updated, the one stretch in
  // which file and entry disagree.
  HeldAtLog held("moved ");
  auto renamed = std::async(std::launch::async, [&] { return library.rename(e.id, "b"); });
  ASSERT_TRUE(held.wait_held()) << "no record of the move";
  // The file has moved; the entry is not yet updated.
  EXPECT_TRUE(fs::exists(media / "b.mp3"));
  auto during = std::async(std::launch::async, [&] {
    const bool edited = library.set_summary(e.id, "meanwhile").ok();
    const Status deleted = library.delete_entry(e.id);
    return std::pair{edited, deleted.ok() ? std::string("deleted") : deleted.error()};
  });
  const bool answered = during.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.release();
  const Result<FileEntry> r = renamed.get();
  ASSERT_TRUE(answered) << "an edit waited for the move";
  const auto [edited, deleted] = during.get();
  EXPECT_TRUE(edited);
  // The id stays reserved for the whole rename. A delete let through here would take the entry
  // away while its file is changing names.
  EXPECT_EQ(deleted, "file f1 is being renamed or deleted");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, (media / "b.mp3").string());
  // The rename must put name and path into the entry as it is now. Writing back the copy it
  // started from would lose this summary.
  EXPECT_EQ(r->summary, std::optional<std::string>("meanwhile"));
  const FileEntry on_disk = saved(e.id);
  EXPECT_EQ(on_disk.name, "b.mp3");
  EXPECT_EQ(on_disk.summary, std::optional<std::string>("meanwhile"));
  ASSERT_TRUE(library.delete_entry(e.id).ok());
  EXPECT_TRUE(fs::exists(media / "b.mp3")) << "an imported file stays on disk";
}

TEST_F(LibraryOps, ListingJsonIsTheRecordFormWithMissingAndPicksTheEntriesThatNeedACopy) {
  const std::string mp3 = file(media, "talk.mp3", "speech.mp3");
  const std::string later = (media / "later.wav").string();
  const std::string video = file(media, "clip.mp4", "video.mp4");
  library.import_paths({mp3, later, video});
  change_last([&](FileEntry& e) {
    // The entry names a playback copy that is not on disk, so the video has to be listed as
    // needing one again.
    e.playback_path = (cache / "gone.wav").string();
    e.segments = {SegmentDto{0, 1.5, "say \"hi\"\n", "A"}, SegmentDto{1.5, 4, "", std::nullopt}};
    e.summary = "s";
  });
  // Not there when it came in; a dictation file once it appears.
  fs::copy_file(fixtures_dir / "speech-gsm.wav", later);
  fs::remove(mp3);

  const std::vector<ListedEntry> listed = library.listing();
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::tuple<std::string, bool, bool>> seen;
  for (const ListedEntry& l : listed) seen.emplace_back(l.entry->id, l.missing, l.needs_copy);
  using T = std::tuple<std::string, bool, bool>;
  // f1 is gone, and a missing file is never asked for a copy. f2 appeared after its import and is
  // now recognised by its content. f3 has lost its copy.
  EXPECT_THAT(seen, ElementsAre(T{"f1", true, false}, T{"f2", false, true}, T{"f3", false, true}));

  std::string expected;
  lexaro::json::Writer w(expected);
  w.begin_array();
  for (const ListedEntry& l : listed) serialize_file_entry(w, *l.entry, l.missing, l.entry->revision);
  w.end_array();
  EXPECT_EQ(listing_json(listed), expected);
  EXPECT_NE(expected.find(R"("updatedAt":)"), std::string::npos);
  EXPECT_NE(expected.find(R"(,"missing":false,"appRecording":false,"revision":)"), std::string::npos);

  // The file that appeared is resolved now and kept so.
  const auto again = library.listing();
  EXPECT_EQ(again[1].entry->real_path, fs::canonical(later).string());
  EXPECT_TRUE(again[1].needs_copy);
}

TEST_F(LibraryOps, ResolvedPathsFollowRenamesAndLinks) {
  const fs::path real_dir = tmp / "real";
  fs::create_directories(real_dir);
  file(real_dir, "a.mp3");
  fs::create_directory_symlink(real_dir, tmp / "link");
  const FileEntry e = import_one((tmp / "link" / "a.mp3").string());
  EXPECT_EQ(library.listing().at(0).entry->real_path, (fs::canonical(real_dir) / "a.mp3").string());
  ASSERT_TRUE(library.rename(e.id, "b").ok());
  const auto listed = library.listing();
  // The path keeps the spelling through the link, while real_path names the file in the real
  // folder. After a rename both must carry the new name.
  EXPECT_EQ(listed.at(0).entry->path, (tmp / "link" / "b.mp3").string());
  EXPECT_EQ(listed.at(0).entry->real_path, (fs::canonical(real_dir) / "b.mp3").string());
  EXPECT_FALSE(listed.at(0).missing);
}

// A process id that no longer runs.
long dead_pid() {
  pid_t child = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
  ::waitpid(child, nullptr, 0);
  // The child has been waited for by now. As a zombie it would still hold its id and look like a
  // running process.
  return child;
}

TEST_F(LibraryOps, LoadRemovesOnlyTheTemporaryFilesOfSavesThatCannotGoOn) {
  fs::create_directories(projects);
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool stays;
  };
  // A leftover goes only if its name is exactly an id, ".json", a process id, a counter and
  // ".tmp", and that process is gone or the file is older than this process. A name without a
  // counter, with "x" for one, with a blank in the id or with a further ending is left alone.
  const std::vector<Case> cases = {
      {"f2.json." + dead + ".0.tmp", false},
      {"f2.json." + self + ".3.tmp", false},  // made old below: from before this process
      {"f2.json." + self + ".4.tmp", true},   // this process may be writing it
      {"f3.json.1.0.tmp", true},              // a process that runs
      {"f4.json." + dead + ".tmp", true},
      {"f4.json." + dead + ".x.tmp", true},
      {"a b.json." + dead + ".0.tmp", true},
      {"f5.json." + dead + ".0.tmp.bak", true},
      {"settings.json." + dead + ".tmp", true},
      {"f6.rename.tmp", true},
  };
  for (const Case& c : cases) write_text(projects / c.name, "{");
  const fs::path old_one = projects / cases[1].name;
  // Sets access and modification time one hour back, before this process started: its own id in
  // the name must then belong to an earlier process with the same number.
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_one.c_str(), times, 0), 0);
  FileEntry e;
  e.id = "f1";
  e.name = e.path = "a.mp3";
  ASSERT_TRUE(save_entry(projects, e).ok());

  // One entry, f1: the leftovers with "{" in them are not read as project files.
  ASSERT_EQ(library.load_entries().size(), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(projects / c.name), c.stays) << c.name;
}

// A child renames the entries over and over and is killed at some moment; each load must then find
// every entry with its media file and no media file without its entry.
TEST_F(LibraryOps, RenameKilledAtAnyMomentKeepsEntriesAndFilesTogether) {
  {
    // The block ends the seeding library before the first child starts, so two libraries do not
    // work on the same folders at once.
    Library seed;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) seed.import_paths({file(media, name)});
    ASSERT_TRUE(seed.flush());
  }
  int settled_rounds = 0;
  // The wait before the kill varies by round: 100 microseconds in round 0, 897 in round 1, 5679 in
  // round 7, then 476 in round 8, where the product wraps at 6000. Each round goes on from what
  // the last one left.
  for (int round = 0; round < 24; ++round) {
    // Both ends stay open across exec, so the child can write to the descriptor whose number it
    // gets as an argument.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A new program rather than a bare fork: a fork of this threaded process may not start
    // threads of its own (ThreadSanitizer refuses it), and the library's saves do.
    const std::string round_arg = std::to_string(round), fd_arg = std::to_string(ready[1]);
    char self[] = "/proc/self/exe";
    char mode[] = "--rename-until-killed";
    char* argv[] = {self, mode, const_cast<char*>(round_arg.c_str()), const_cast<char*>(fd_arg.c_str()),
                    nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, environ), 0);
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end. If the child ends without a word, the read
    // therefore returns 0 instead of blocking.
    const bool renaming = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Somewhere in the first few renames or well after them.
    ::usleep(static_cast<useconds_t>(100 + (round * 797) % 6000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(renaming) << "round " << round << ": the child never loaded the library";

    // A new library on the same folders has to settle whatever the kill left half done, before the
    // entries are compared with the files.
    Library check;
    const auto entries = check.load_entries();
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> named;
    for (const auto& e : entries) {
      EXPECT_TRUE(fs::exists(e->path)) << "round " << round << ": " << e->id << " names " << e->path;
      EXPECT_EQ(e->name, fs::path(e->path).filename().string()) << "round " << round;
      named.insert(e->path);
    }
    // The other direction: a file no entry names would be one that was moved while its entry was
    // lost or kept the old path.
    for (const auto& f : fs::directory_iterator(media))
      EXPECT_TRUE(named.contains(f.path().string())) << "round " << round << ": orphaned " << f.path();
    for (const auto& f : fs::directory_iterator(projects)) {
      // Counts rename records still there after the load that should have settled them.
      if (f.path().extension() == ".rename") ++settled_rounds;
      EXPECT_NE(f.path().extension(), ".tmp") << "round " << round << ": the killed save's " << f.path();
    }
    // Later rounds build on the same folders, so after a failure they would only report its
    // consequences.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(settled_rounds, 0) << "a load leaves no rename record behind";
}

// The child of RenameKilledAtAnyMomentKeepsEntriesAndFilesTogether: loads the library of the
// inherited folders, says so on `ready_fd`, and renames its entries until it is killed.
[[noreturn]] void rename_until_killed(const std::string& round, int ready_fd) {
  Library lib;
  const auto entries = lib.load_entries();
  // Leaving without writing closes the pipe, which the parent sees as a child that never got
  // ready.
  if (entries.empty()) ::_exit(1);
  (void)!::write(ready_fd, "r", 1);
  // Round and counter make each name new: round 2 gives r2-0, r2-1 and so on, with the extension
  // kept, so no rename fails on a name already taken. With three entries, n = 3 comes back to the
  // first. The list from the load stays usable because a rename does not change the id.
  for (unsigned n = 0;; ++n) {
    const auto& e = entries[n % entries.size()];
    (void)lib.rename(e->id, "r" + round + "-" + std::to_string(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before GoogleTest sees the arguments, so the child only renames and never runs the
  // tests itself.
  if (argc == 4 && std::string(argv[1]) == "--rename-until-killed")
    rename_until_killed(argv[2], std::stoi(argv[3]));
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
