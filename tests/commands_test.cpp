/*
 * Runs the desktop commands by name with JSON arguments, as a page would send them, and checks the
 * answers, the events and the files left on disk. A call goes through the dispatcher to the
 * library in `state_`, and whatever is emitted on the way is kept by the test shell. Config and
 * project folders lie in a private temporary folder reached through environment variables, which
 * must be set before the state is made. A second group of tests uses a shell with a library feed,
 * where edits name their page and the revision they were made on.
 */
#include "desktop/commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/peaks.h"
#include "desktop/app_setup.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "desktop/events.h"
#include "desktop/library_feed.h"
#include "tests/fifo_util.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
namespace transcribe = lexaro::transcribe;
using namespace lexaro::testing;

namespace {

// Children of this process that have exited but were not waited for.
int zombie_children() {
  int count = 0;
  // Processes may end while the folder is being walked, so errors end the loop through `ec`
  // instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator d("/proc", ec), end; !ec && d != end; d.increment(ec)) {
    const std::string pid = d->path().filename().string();
    // Of the entries in /proc just those with purely numeric names are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_text(d->path() / "stat");
    // A line reads like "12 (sh) Z 7": number, name, state, parent. The name may itself contain
    // blanks and brackets, so the search is for the last closing bracket; the state stands two
    // places after it and the parent four.
    const auto close = stat.rfind(')');
    // The length check makes sure that both offsets lie within the text, also when the process
    // ended before its file could be read.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (state == 'Z' && ppid == ::getpid()) ++count;
  }
  return count;
}

std::string fixture(const std::string& name) { return (fs::path(LEXARO_FIXTURES_DIR) / name).string(); }

// Members are built in the order of declaration: the folder first, then the variables that point
// into it, then the shell and the state, and last the pool. They are destroyed the other way
// round, so the pool goes before the state and the shell that its jobs refer to.
class Commands : public ::testing::Test {
 protected:
  Commands()
      : config_env_("LEXARO_CONFIG_DIR", (root_ / "config").string()),
        projects_env_("LEXARO_PROJECTS_DIR", (root_ / "projects").string()) {
    fs::create_directories(root_ / "media");
  }

  // Runs for each test after the constructor, so a derived class can still exchange `shell_`
  // before the hook receives it.
  void SetUp() override { ASSERT_TRUE(desktop::setup_hook(shell_, state_).ok()); }

  desktop::Answer call(const std::string& name, const json::Value& args) {
    // No answer at all means that the dispatcher does not know the name. That fails the test, and
    // a made-up failure is returned so that the caller still has an answer to look at.
    std::optional<desktop::Answer> a = dispatch_and_wait({shell_, &state_, &pool_}, name, args);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(desktop::Answer::failure("not a command"));
  }
  // The answer's JSON value; fails the test on an error answer.
  json::Value ok(const std::string& name, const json::Value& args = json::Value::object()) {
    desktop::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    // A failed expectation does not end the test, so an error answer is turned into a null value
    // here instead of being parsed.
    return a.ok ? *json::parse(a.value_json) : json::Value();
  }
  // The counterpart of `ok`: fails the test if the command succeeds, and shows just the first 200
  // characters of an answer that may be long.
  std::string err(const std::string& name, const json::Value& args) {
    desktop::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.value_json.substr(0, 200);
    return a.error;
  }

  // A copy of a fixture in the test's own media folder.
  std::string media(const std::string& name, const std::string& as = "") {
    const fs::path to = root_ / "media" / (as.empty() ? name : as);
    // Overwriting lets a test ask for the same file twice, and `as` gives several copies of one
    // fixture different names.
    fs::copy_file(fixture(name), to, fs::copy_options::overwrite_existing);
    return to.string();
  }
  fs::path config() const { return root_ / "config"; }
  void install_test_model() {
    fs::create_directories(config() / "models");
    // A link spares copying the model. Creating it again throws if the link is there, so a test
    // that may call this more than once has to check first.
    fs::create_symlink(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                       config() / "models" / "ggml-test-small.bin");
  }
  // Asks the shell's scope, which decides whether a page may load the path.
  bool granted(const std::string& path) { return shell_->scope.resolve(path).has_value(); }

  TempDir root_;
  EnvVar config_env_;
  EnvVar projects_env_;
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  desktop::AppState state_ = desktop::make_app_state();
  desktop::TaskPool pool_{4};
};

// Leaves out the setup hook so that these tests can put files in place first and call it
// themselves.
class SetUpHook : public Commands {
  void SetUp() override {}
};

TEST_F(SetUpHook, CreatesAndAllowsTheFoldersAndLoadsTheLibrary) {
  const std::string song = media("speech-16k.wav");
  const std::string copy = media("speech.wav", "copy.wav");
  fs::create_directories(root_ / "projects");
  // Stored as "transcribing", as a run that was cut off would leave it. Loading must turn that
  // into "queued", since no job is running for it.
  write_text(root_ / "projects" / "f4.json", R"({"id":"f4","name":"n","path":")" + song +
                                                 R"(","status":"transcribing","segments":[],)" +
                                                 R"("playbackPath":")" + copy + R"("})");
  ASSERT_TRUE(desktop::setup_hook(shell_, state_).ok());

  EXPECT_TRUE(fs::is_directory(config() / "recordings"));
  EXPECT_TRUE(fs::is_directory(config() / "playback_cache"));
  // These files are made after the hook ran, so their grants come from the folder and not from a
  // listing of what was there.
  write_text(config() / "recordings" / "a.wav", "x");
  write_text(config() / "recordings" / "B.WAV", "x");
  write_text(config() / "recordings" / "c.txt", "x");
  fs::create_directories(config() / "playback_cache" / "sub");
  write_text(config() / "playback_cache" / "sub" / "x.wav", "x");
  EXPECT_TRUE(granted((config() / "recordings" / "a.wav").string()));
  EXPECT_FALSE(granted((config() / "playback_cache" / "sub" / "x.wav").string()))
      << "grants are not recursive";
  EXPECT_TRUE(granted(song));
  EXPECT_TRUE(granted(copy));

  const json::Value files = ok("list_files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "queued");
  // The new id is one above the highest loaded id, f4. The answer is the whole library, hence
  // index 1.
  EXPECT_EQ(ok("import_files", {{"paths", {media("speech.flac")}}})[1]["id"], "f5");
  // The extension is compared without regard to case, so B.WAV is listed and c.txt is not.
  EXPECT_EQ(ok("list_saved_recordings"), json::Value({(config() / "recordings" / "a.wav").string(),
                                                      (config() / "recordings" / "B.WAV").string()}));

  // The library's emitter goes through the shell: a failed save arrives in key order.
  ASSERT_TRUE(state_.library->flush());
  // With a plain file in place of the projects folder nothing can be created below it. The flush
  // before this leaves no older save waiting, so the single failure event further down belongs to
  // the edit of f5.
  fs::remove_all(root_ / "projects");
  write_text(root_ / "projects", "in the way");
  // Neither the journal nor the project file can be written: the edit answers so, and is kept.
  EXPECT_EQ(err("set_file_summary", {{"fileId", "f5"}, {"summary", "kept"}})
                .rfind("save " + (root_ / "projects" / ".journal").string() + ": ", 0),
            0u);
  EXPECT_FALSE(state_.library->flush()) << "the save is kept for another try";
  const auto failed = shell_->named("project-save-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The keys are in alphabetical order: error, fileId, name.
  EXPECT_EQ(failed[0].json_text.rfind(R"({"error":"create )", 0), 0u) << failed[0].json_text;
  EXPECT_NE(failed[0].json_text.find(R"(","fileId":"f5","name":"speech.flac"})"), std::string::npos);
  // An import that cannot store its entry says so and adds none.
  EXPECT_EQ(err("import_files", {{"paths", {media("speech.ogg")}}}).rfind("create ", 0), 0u);
  // Still f4 and f5: the refused import of speech.ogg has left no entry behind in memory either.
  EXPECT_EQ(ok("list_files").size(), 2u);
}

TEST_F(SetUpHook, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  fs::create_directories(config());
  // A file with the folder's name makes the creation fail in the hook.
  write_text(config() / "recordings", "in the way");
  const lexaro::Status s = desktop::setup_hook(shell_, state_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
  EXPECT_EQ(desktop::setup_failure_text(s.error()),
            "Failed to setup app: error encountered during setup hook: " + s.error());
}

// Paths that name no file are entries too, marked missing by the next listing; the window's
// Import dialog is what keeps a mistyped path out.
TEST_F(Commands, ImportOfFivePathsOfWhichTwoAreMissingMakesFiveEntries) {
  const std::string a = media("speech-16k.wav", "a.wav");
  const std::string b = media("speech.flac", "b.flac");
  const std::string c = media("speech.ogg", "c.ogg");
  const std::string gone = (root_ / "media" / "clip.MP4").string();
  // Goes through a regular file as if it were a folder, which is another way for a path not to
  // exist than a name that is simply absent.
  const std::string under_a_file = a + "/x.wav";
  const std::vector<std::string> paths = {a, gone, b, under_a_file, c};
  const json::Value imported = ok("import_files", {{"paths", paths}});
  ASSERT_EQ(imported.size(), 5u) << imported.dump();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(imported[i]["path"], paths[i]);
    EXPECT_EQ(imported[i]["status"], "queued");
    EXPECT_FALSE(imported[i].contains("missing"));
    // Indexes 1 and 3 are the two missing paths. Whether those are granted is left open here; the
    // three existing files have to be.
    EXPECT_TRUE(granted(paths[i]) || i == 1 || i == 3) << paths[i];
  }
  const json::Value listed = ok("list_files");
  ASSERT_EQ(listed.size(), 5u);
  std::vector<bool> missing;
  for (const json::Value& e : listed) missing.push_back(e["missing"].get<bool>());
  EXPECT_EQ(missing, (std::vector<bool>{false, true, false, true, false}));
  // Again: nothing new, the same five.
  EXPECT_EQ(ok("import_files", {{"paths", paths}}).size(), 5u);
}

TEST_F(Commands, LibraryCommandsEndToEnd) {
  const std::string song = media("speech-16k.wav", "talk.wav");
  // The same path twice in one call makes one entry.
  json::Value imported = ok("import_files", {{"paths", {song, song}}});
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_FALSE(imported[0].contains("missing"));
  EXPECT_TRUE(imported[0]["playbackPath"].is_null());
  EXPECT_TRUE(granted(song));
  // An empty list adds nothing and still answers with the whole library.
  EXPECT_EQ(ok("import_files", {{"paths", json::Value::array()}}).size(), 1u);

  // Blanks around the new name are trimmed and the extension is kept, so " Interview " becomes
  // Interview.wav in the same folder.
  json::Value renamed = ok("rename_file", {{"id", "f1"}, {"newName", " Interview "}});
  const std::string moved = (root_ / "media" / "Interview.wav").string();
  EXPECT_EQ(renamed["path"], moved);
  EXPECT_EQ(renamed["name"], "Interview.wav");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(granted(moved));
  EXPECT_EQ(err("rename_file", {{"id", "f1"}, {"newName", "a/b"}}),
            "\"a/b\" is not a valid file name (not allowed: / \\ : * ? \" < > |)");
  EXPECT_EQ(ok("list_files")[0]["missing"], false);
  fs::remove(moved);
  // The flag is worked out anew for each listing, so it changes without any command having touched
  // the entry.
  EXPECT_EQ(ok("list_files")[0]["missing"], true);

  // A take in the recordings folder with labelled live segments.
  const fs::path take = config() / "recordings" / "take.wav";
  fs::copy_file(fixture("speech-16k.wav"), take);
  // Segments come in two shapes, which may be mixed in one list: objects with named fields, and
  // arrays of start, end, text and speaker.
  const json::Value segments = *json::parse(R"([{"startS":0,"endS":1,"text":"a","speaker":"Speaker 1"},
      [1,2,"b","Speaker 1"],{"startS":2,"endS":3.5,"text":"c","speaker":"Speaker 2"}])");
  json::Value entry = ok("import_recorded_take", {{"path", take.string()}, {"segments", segments}});
  EXPECT_EQ(entry["id"], "f2");
  EXPECT_EQ(entry["status"], "done");
  EXPECT_EQ(entry["appRecording"], true);

  // With `renameAll`, segment 0 changes too, because it had the same speaker as segment 1. Segment
  // 2 belongs to somebody else and keeps its name.
  entry = ok("set_segment_speaker",
             {{"fileId", "f2"}, {"segmentIndex", 1}, {"speaker", "Anna"}, {"renameAll", true}});
  EXPECT_EQ(entry["segments"][0]["speaker"], "Anna");
  EXPECT_EQ(entry["segments"][1]["speaker"], "Anna");
  EXPECT_EQ(entry["segments"][2]["speaker"], "Speaker 2");
  // Leaving out the speaker clears it.
  entry = ok("set_segment_speaker", {{"fileId", "f2"}, {"segmentIndex", 2}});
  EXPECT_TRUE(entry["segments"][2]["speaker"].is_null());
  // Segment text is stored just as sent, with its blanks, whereas a summary of nothing but blanks
  // is stored as none, as seen further down.
  EXPECT_EQ(ok("update_segment_text",
               {{"fileId", "f2"}, {"segmentIndex", 0}, {"text", " new\t"}})["segments"][0]["text"],
            " new\t");
  EXPECT_EQ(err("update_segment_text", {{"fileId", "f2"}, {"segmentIndex", 3}, {"text", "x"}}),
            "segment index 3 out of bounds");
  EXPECT_EQ(ok("set_file_summary", {{"fileId", "f2"}, {"summary", "Sum"}})["summary"], "Sum");
  EXPECT_TRUE(ok("set_file_summary", {{"fileId", "f2"}, {"summary", " \n"}})["summary"].is_null());
  // False says that no job was running for this entry; it is not an error.
  EXPECT_EQ(ok("cancel_job", {{"fileId", "f2"}}), false);

  // The edits reached the project file.
  ASSERT_TRUE(state_.library->flush());
  // Read after the flush, because saves are written later than the command answers.
  const std::string saved = read_text(root_ / "projects" / "f2.json");
  EXPECT_NE(saved.find("\"Anna\""), std::string::npos);

  EXPECT_TRUE(ok("delete_file", {{"id", "f2"}}).is_null());
  EXPECT_FALSE(fs::exists(take)) << "a take in the recordings folder is deleted with its entry";
  ASSERT_TRUE(state_.library->flush());
  EXPECT_FALSE(fs::exists(root_ / "projects" / "f2.json"));
  EXPECT_EQ(err("delete_file", {{"id", "f2"}}), "unknown file id: f2");
  // The media file of f1 was removed above, and its entry can be deleted all the same.
  EXPECT_TRUE(ok("delete_file", {{"id", "f1"}}).is_null());
  EXPECT_EQ(ok("list_files"), json::Value::array());
}

// Each listing looks at the files again, and an entry whose file appears is granted by the next
// listing, also after listings that found nothing to grant.
TEST_F(Commands, ListingsLookAtEachFileAndGrantOneThatAppears) {
  const std::string later = (root_ / "media" / "later.wav").string();
  transcribe::FileEntry e;
  e.id = "f1";
  e.name = "later.wav";
  e.path = later;
  e.status = transcribe::FileStatus::done;
  // Puts the entry in directly and not through an import, which would look at the path and grant
  // it if it could.
  state_.library->set_entries({e});
  // The second round begins after the file was granted once and removed again, so it shows that a
  // file which comes back is noticed the second time as well.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ok("list_files")[0]["missing"], true) << round;
    EXPECT_EQ(ok("list_files")[0]["missing"], true) << round;
    EXPECT_FALSE(granted(later)) << round;
    media("speech-16k.wav", "later.wav");
    EXPECT_EQ(ok("list_files")[0]["missing"], false) << round;
    EXPECT_TRUE(granted(later)) << round;
    EXPECT_EQ(ok("list_files")[0]["missing"], false) << round;
    fs::remove(later);
  }
}

// The listing in pieces (the server's road) and whole (the window's) is the record writer's text,
// also when a piece's buffer comes back longer than its piece and when one entry is larger than a
// piece.
TEST_F(Commands, TheListingInPiecesAndWholeIsTheRecordWritersText) {
  const std::string here = media("speech-16k.wav", "here.wav");
  std::vector<transcribe::FileEntry> entries;
  for (int n = 0; n < 30; ++n) {
    transcribe::FileEntry e;
    e.id = "f" + std::to_string(n + 1);
    // Every third entry points at the file that exists, and the others at paths with quotes in
    // them. Together with the backslash, the accent, the tab and the control character in other
    // fields this covers the text that needs escaping.
    e.path = n % 3 == 0 ? here : (root_ / "media" / ("gone \"" + std::to_string(n) + "\".wav")).string();
    e.name = "caf\u00e9 \\ " + std::to_string(n);
    e.status = n % 2 ? transcribe::FileStatus::done : transcribe::FileStatus::error;
    if (n % 2 == 0) e.error = "failed:\t\"x\"";
    if (n % 4 == 1) e.summary = "Sum\nmary";
    // Entry 7 gets 12000 segments so that it alone outgrows one piece; the other 29 have 600 each.
    const int segments = n == 7 ? 12000 : 600;
    for (int i = 0; i < segments; ++i)
      e.segments.push_back(
          {i * 1.99, i * 1.99 + 1.87, "Line " + std::to_string(i) + " \x01 of a talk.",
           i % 4 ? std::optional<std::string>("Speaker " + std::to_string(i % 3)) : std::nullopt});
    entries.push_back(std::move(e));
  }
  state_.library->set_entries(entries);

  std::string want;
  json::Writer w(want);
  // Builds the expected text with the writer itself, entry by entry, so both listings are compared
  // with it byte for byte.
  w.begin_array();
  for (const transcribe::FileEntry& e : entries)
    transcribe::serialize_file_entry(w, e, e.path != here, state_.library->current(e.id).revision);
  w.end_array();
  // More than 2 MiB of text are needed for the listing to come in several pieces; without this
  // check the test could pass with a single one.
  ASSERT_GT(want.size(), 2u << 20);

  std::optional<desktop::Answer> whole;
  std::optional<desktop::Answer> in_pieces;
  for (const bool pieces : {false, true}) {
    // The handler is called directly and without a pool, so each reply has arrived by the time the
    // call returns and the results can be read without waiting.
    desktop::Call call;
    call.name = "list_files";
    call.args = json::Value::object();
    call.takes_pieces = pieces;
    call.reply = [&, pieces](desktop::Answer a) { (pieces ? in_pieces : whole) = std::move(a); };
    ASSERT_TRUE(desktop::invoke_handler({shell_, &state_, nullptr}, std::move(call)));
  }
  ASSERT_TRUE(whole && whole->ok && !whole->pieces);
  EXPECT_TRUE(whole->value_json == want)
      << whole->value_json.size() << " bytes, " << want.size() << " expected";
  ASSERT_TRUE(in_pieces && in_pieces->ok && in_pieces->pieces);
  std::string joined;
  // Starts at 5 MiB filled with '#', larger than a piece, so anything that took the buffer's size
  // for the piece's length would add wrong bytes.
  std::string buf(5u << 20, '#');
  std::size_t count = 0;
  // The count returned tells how much of the buffer belongs to this piece, and 0 marks the end.
  // The buffer is used again for the next piece, so what lies behind `n` is left over and must not
  // be read.
  for (std::size_t n = in_pieces->pieces->next_into(buf); n > 0; n = in_pieces->pieces->next_into(buf)) {
    joined.append(buf, 0, n);
    ++count;
  }
  EXPECT_GT(count, 2u);
  EXPECT_TRUE(joined == want) << joined.size() << " bytes, " << want.size() << " expected";
}

TEST_F(Commands, TranscribeWithProgressAndSegmentEvents) {
  // Has to come before the run, which takes the model from the config folder when no path is
  // given.
  install_test_model();
  const std::string song = media("speech-16k.wav");
  ok("import_files", {{"paths", {song}}});
  const json::Value entry =
      ok("transcribe_file", {{"id", "f1"}, {"language", "en"}, {"initialPrompt", nullptr}});
  EXPECT_EQ(entry["status"], "done");
  ASSERT_FALSE(entry["segments"].empty());
  EXPECT_EQ(entry["segments"][0]["text"], "Hello world.");

  std::vector<std::string> stages;
  int last = -1;
  for (const auto& e : shell_->named("transcribe-progress")) {
    const json::Value v = *json::parse(e.json_text);
    EXPECT_EQ(e.json_text.rfind(R"({"fileId":"f1","percent":)", 0), 0u) << e.json_text;
    // Percentages may repeat but not go down, also where one stage passes into the next. Starting
    // at -1 lets the first event carry 0.
    EXPECT_GE(v["percent"].get<int>(), last) << e.json_text;
    last = v["percent"].get<int>();
    // Several events in a row with the same stage count as one, so the list shows the order of
    // stages. A stage that came back later would appear twice.
    if (stages.empty() || stages.back() != v["stage"]) stages.push_back(v["stage"]);
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"extracting", "loading_model", "transcribing", "diarizing", "done"}));
  EXPECT_EQ(last, 100);
  const auto segments = shell_->named("transcribe-segment");
  ASSERT_FALSE(segments.empty());
  // Checked as text and not as parsed JSON, because the order of the keys is part of what is
  // tested.
  EXPECT_EQ(segments[0].json_text.rfind(R"({"fileId":"f1","startS":)", 0), 0u);
  EXPECT_NE(segments[0].json_text.find(R"(,"text":"Hello world.","speaker":null})"), std::string::npos)
      << segments[0].json_text;
}

TEST_F(Commands, CancelFromInsideTheJob) {
  install_test_model();
  ok("import_files", {{"paths", {media("speech-16k.wav")}}});
  // The stage may be reported more than once; the counter makes sure that the cancel is sent for
  // the first of these events.
  std::atomic<int> cancels{0};
  shell_->set_on_event([&](const desktop::QueuedEvent& e) {
    if (e.name == "transcribe-progress" && e.json_text.find("loading_model") != std::string::npos &&
        cancels++ == 0) {
      // Sent from within the event callback, while the transcription is under way, so the second
      // command must be able to finish although the first has not answered.
      EXPECT_EQ(ok("cancel_job", {{"fileId", "f1"}}), true);
    }
  });
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}}), "transcription cancelled");
  // Taken out before going on, as the callback refers to locals of this test.
  shell_->set_on_event(nullptr);
  // The entry had not been transcribed before, so cancelling puts it back to "queued" and not to
  // an error.
  EXPECT_EQ(ok("list_files")[0]["status"], "queued");
  EXPECT_TRUE(shell_->named("transcribe-segment").empty());
  EXPECT_EQ(ok("cancel_job", {{"fileId", "f1"}}), false);
}

TEST_F(Commands, HostileMediaAndLanguageAnswerErrors) {
  install_test_model();
  const std::string song = media("speech-16k.wav");
  ok("import_files", {{"paths", {song}}});
  // Of a long language code the message repeats 32 characters and then an ellipsis, so input of
  // any length makes a short error.
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}, {"language", std::string(1100, 'x')}}),
            "whisper error: Unknown language code: " + std::string(32, 'x') + "\u2026");
  // Model paths past 1,024 bytes reach whisper.cpp's logger in its "loading model" line.
  fs::path deep = root_ / "models";
  while (deep.native().size() < 1100) deep /= std::string(200, 'm');
  fs::create_directories(deep);
  fs::create_symlink(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin", deep / "model.bin");
  write_text(deep / "broken.bin", "not a model");
  // The long path is tried with a file that is not a model and then with a real one: the first
  // must fail cleanly and the second must still work.
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}, {"modelPath", (deep / "broken.bin").string()}}),
            "whisper error: Failed to create a new whisper context.");
  EXPECT_EQ(ok("transcribe_file", {{"id", "f1"}, {"modelPath", (deep / "model.bin").string()}})["status"],
            "done");

  // The imported file replaced by a FIFO: no worker may wait for a writer.
  fs::remove(song);
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, which nobody
  // does here.
  lexaro::testing::make_fifo(song);
  const auto answer = [&](const std::string& name, const json::Value& args) {
    // Runs the command under a time limit, so that a worker stuck on the FIFO fails the test
    // instead of hanging it.
    return lexaro::testing::answer_within(song, [&] { return err(name, args); });
  };
  EXPECT_EQ(answer("transcribe_file", {{"id", "f1"}, {"language", "en"}}), "io error: not a regular file");
  EXPECT_EQ(answer("get_waveform_peaks", {{"fileId", "f1"}}),
            "decode waveform " + song + ": io error: not a regular file");
  EXPECT_EQ(ok("list_files")[0]["status"], "error");
}

// Without a model the run ends at once, as failed with the reason, which the listing keeps.
TEST_F(Commands, WithoutAModelTheRunFailsWithTheReason) {
  ok("import_files", {{"paths", {media("speech-16k.wav")}}});
  const std::string no_model =
      "no Whisper model installed — put a .bin model file in " + (config() / "models").string();
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}}), no_model);
  // A model path of nothing but blanks counts as none given and leads to the same message.
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}, {"modelPath", " \t\n"}}), no_model);
  EXPECT_TRUE(shell_->named("transcribe-progress").empty());
  EXPECT_EQ(ok("list_files")[0]["status"], "error");
  EXPECT_EQ(ok("list_files")[0]["error"], no_model);
  // The import before these runs has told nothing here, so the two events are those of the two
  // failed runs.
  EXPECT_EQ(shell_->count("library-entry"), 2u) << "one for each run";
  EXPECT_TRUE(ok("default_model_path").is_null());
  EXPECT_EQ(ok("models_dir_path"), (config() / "models").string());

  // A path with blanks around it is used as sent, blanks included.
  install_test_model();
  // One blank in front makes this a relative path that names no file. The message repeats it with
  // the blank.
  const std::string padded = " " + (config() / "models" / "ggml-test-small.bin").string();
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}, {"modelPath", padded}}),
            "Whisper model not found: " + padded);
  EXPECT_EQ(ok("default_model_path"), (config() / "models" / "ggml-test-small.bin").string());
}

// Every road out of a run, early ones included, leaves the entry failed, done or (cancelled) as it
// was, stores it so a listing tells the status and the reason, and tells it once as
// "library-entry" with the listing's revision: in the window as in the server.
TEST_F(Commands, EveryEndOfARunIsStoredAndToldOnce) {
  const std::string no_model =
      "no Whisper model installed — put a .bin model file in " + (config() / "models").string();
  // One way for a run to end, with the status and the beginning of the error that the entry must
  // show afterwards.
  struct Road {
    std::string what;
    std::string media;  // a fixture, or empty for a file that is gone
    bool with_model;
    std::optional<std::string> model_path;
    std::string status;
    std::string error_start;  // empty: no error
  };
  // The row without a model has to come first, because the model installed for the second row
  // stays there for the rest.
  const std::vector<Road> roads = {
      {"no model installed", "speech-16k.wav", false, std::nullopt, "error", no_model},
      {"the chosen model is gone", "speech-16k.wav", true, (root_ / "gone.bin").string(), "error",
       "Whisper model not found: " + (root_ / "gone.bin").string()},
      {"not a media file", "not-media.mp3", true, std::nullopt, "error", "unsupported container: "},
      {"the file is gone", "", true, std::nullopt, "error", "io error: "},
      {"done", "speech-16k.wav", true, std::nullopt, "done", ""},
  };
  int n = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.what);
    // All rows share one config folder, and making the link a second time would throw.
    if (r.with_model && !fs::exists(config() / "models" / "ggml-test-small.bin")) install_test_model();
    // The running number gives each copy a path of its own, as in "1-speech-16k.wav"; with the
    // same path the import would find the earlier entry again.
    const std::string path = r.media.empty() ? (root_ / "media" / "gone.wav").string()
                                             : media(r.media, std::to_string(++n) + "-" + r.media);
    const json::Value imported = ok("import_files", {{"paths", {path}}});
    // The new entry is the last one in the answer.
    const std::string id = imported.back()["id"];
    // Counted after the import, so that any difference comes from the run alone.
    const std::size_t told_before = shell_->count("library-entry");
    json::Value args = {{"id", id}};
    if (r.model_path) args["modelPath"] = *r.model_path;
    const desktop::Answer a = call("transcribe_file", args);
    if (r.error_start.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.error.rfind(r.error_start, 0), 0u) << a.error;
    }
    json::Value listed;
    // Looked up by id, as the library keeps the entries of the earlier rows too.
    for (const json::Value& e : ok("list_files"))
      if (e["id"] == id) listed = e;
    EXPECT_EQ(listed["status"], r.status);
    if (r.error_start.empty())
      EXPECT_TRUE(listed["error"].is_null());
    else
      EXPECT_EQ(listed["error"], a.error) << "the reason is kept for a reload";
    const auto told = shell_->named("library-entry");
    ASSERT_EQ(told.size(), told_before + 1) << "told exactly once";
    const json::Value event = *json::parse(told.back().json_text);
    EXPECT_EQ(event["entry"]["status"], r.status);
    EXPECT_EQ(event["entry"]["error"], listed["error"]);
    // Event, entry and listing carry the same number, so a page can tell whether a listing it has
    // is older or newer than an event.
    EXPECT_EQ(event["seq"], listed["revision"]);
    EXPECT_EQ(event["entry"]["revision"], listed["revision"]);
    if (a.ok) EXPECT_EQ(json::parse(a.value_json)->at("revision"), listed["revision"]);
  }
}

// A cancelled run puts the entry back as it was (a finished transcript stays done), told once.
TEST_F(Commands, ACancelledRunPutsTheEntryBack) {
  install_test_model();
  ok("import_files", {{"paths", {media("speech-16k.wav")}}});
  // A first complete run gives the entry a transcript that the cancelled second run could lose.
  ASSERT_EQ(ok("transcribe_file", {{"id", "f1"}})["status"], "done");
  const json::Value before = ok("list_files")[0];
  const std::size_t told_before = shell_->count("library-entry");
  std::atomic<int> cancels{0};
  shell_->set_on_event([&](const desktop::QueuedEvent& e) {
    if (e.name == "transcribe-progress" && e.json_text.find("loading_model") != std::string::npos &&
        cancels++ == 0) {
      EXPECT_EQ(ok("cancel_job", {{"fileId", "f1"}}), true);
    }
  });
  EXPECT_EQ(err("transcribe_file", {{"id", "f1"}}), "transcription cancelled");
  shell_->set_on_event(nullptr);
  const json::Value after = ok("list_files")[0];
  EXPECT_EQ(after["status"], "done");
  EXPECT_EQ(after["segments"], before["segments"]);
  // The content is as before, but the entry changed twice on the way, so its revision has to rise;
  // an equal one would make pages ignore the event.
  EXPECT_GT(after["revision"].get<std::uint64_t>(), before["revision"].get<std::uint64_t>());
  const auto told = shell_->named("library-entry");
  ASSERT_EQ(told.size(), told_before + 1);
  EXPECT_EQ((*json::parse(told.back().json_text))["entry"]["status"], "done");
}

// The server's shell: its pages share the library and name their edits.
struct SharedPagesShell : TestShell {
  // Having a feed is what makes the library count as shared: edits then carry a page and a
  // revision, and can be refused as stale.
  desktop::LibraryFeed feed;
  desktop::LibraryFeed* library_feed() override { return &feed; }
};

class SharedCommands : public Commands {
 protected:
  // `shared_` is already built when this body runs, and SetUp comes later, so the hook and all
  // calls get the shared shell. Both pointers refer to one object; `shared_` just keeps its full
  // type.
  SharedCommands() { shell_ = shared_; }
  // A take with two segments, each with a speaker, and its revision as a listing gives it.
  std::pair<std::string, std::uint64_t> entry_with_segments(const std::string& name) {
    const std::string path = (root_ / "media" / name).string();
    // The content is no audio: the take brings its segments along, so the import has no need to
    // decode the file.
    write_text(path, "x");
    const json::Value e =
        ok("import_recorded_take", {{"path", path},
                                    {"segments",
                                     {{{"startS", 0.0}, {"endS", 1.0}, {"text", "one"}, {"speaker", "A"}},
                                      {{"startS", 1.0}, {"endS", 2.0}, {"text", "two"}, {"speaker", "B"}}}}});
    const std::string id = e["id"];
    // The revision is taken from a listing, because that is where a page gets the number it sends
    // back with an edit.
    for (const json::Value& l : ok("list_files"))
      if (l["id"] == id) return {id, l["revision"].get<std::uint64_t>()};
    ADD_FAILURE() << "not listed: " << id;
    return {id, 0};
  }
  // An edit command as a page sends it: its arguments with the page and the revision it has.
  static json::Value from(json::Value args, const std::string& page, std::optional<std::uint64_t> revision) {
    args["origin"] = page;
    // Without a revision the key is left out altogether, which stands for a page that does not
    // send one.
    if (revision) args["revision"] = *revision;
    return args;
  }
  std::shared_ptr<SharedPagesShell> shared_ = std::make_shared<SharedPagesShell>();
};

// Whether an edit made on the revision a listing gave is refused after another page's change:
// only when that change touched the same text; a delete meets any change of a text.
TEST_F(SharedCommands, AStaleEditIsRefusedOnlyWhenTheOtherChangeTouchedTheSameText) {
  using Edit = std::function<json::Value(const std::string& id)>;
  struct Named {
    // A command and a function that makes its arguments. The entry's id is filled in later, since
    // each row works on a new entry.
    std::string cmd;
    Edit args;
  };
  const Named summary{"set_file_summary", [](const std::string& id) {
                        return json::Value{{"fileId", id}, {"summary", "theirs"}};
                      }};
  const Named summary2{"set_file_summary", [](const std::string& id) {
                         return json::Value{{"fileId", id}, {"summary", "mine"}};
                       }};
  const Named rename{"rename_file", [](const std::string& id) {
                       return json::Value{{"id", id}, {"newName", "theirs-" + id}};
                     }};
  const Named rename2{"rename_file", [](const std::string& id) {
                        return json::Value{{"id", id}, {"newName", "mine-" + id}};
                      }};
  const auto text = [](int index, const char* t) {
    return Named{"update_segment_text", [=](const std::string& id) {
                   return json::Value{{"fileId", id}, {"segmentIndex", index}, {"text", t}};
                 }};
  };
  const auto speaker = [](int index, const char* who, bool all) {
    // Rows below use two different segments for the two sides on purpose: speakers count as one
    // text of the entry, not as one per segment.
    return Named{
        "set_segment_speaker", [=](const std::string& id) {
          return json::Value{{"fileId", id}, {"segmentIndex", index}, {"speaker", who}, {"renameAll", all}};
        }};
  };
  const Named del{"delete_file", [](const std::string& id) { return json::Value{{"id", id}}; }};
  struct Row {
    std::string what;
    Named theirs;
    Named mine;
    bool refused;
    // The page sending the second edit. With "pageB" both edits come from one page, whose own
    // earlier change does not make its next edit stale although the revision it sends is the old
    // one.
    std::string my_page = "pageA";  // "pageB" for the same page's edits in a row
    // False leaves the revision out of the second edit. There is then nothing to compare with, and
    // the edit goes through.
    bool with_revision = true;
  };
  // A delete is refused after any change by another page, since it would remove text its sender
  // has not seen. The other way round, an edit after another page's delete is refused as changed
  // and not as an unknown id.
  const std::vector<Row> rows = {
      {"summary, then summary", summary, summary2, true},
      {"rename, then summary", rename, summary2, false},
      {"summary, then rename", summary, rename2, false},
      {"rename, then rename", rename, rename2, true},
      {"segment 0, then segment 0", text(0, "theirs"), text(0, "mine"), true},
      {"segment 1, then segment 0", text(1, "theirs"), text(0, "mine"), false},
      {"a speaker, then another speaker", speaker(1, "C", false), speaker(0, "D", false), true},
      {"all speakers renamed, then a speaker", speaker(0, "C", true), speaker(1, "D", false), true},
      {"a speaker, then segment 0", speaker(0, "C", false), text(0, "mine"), false},
      {"segment 0, then a speaker", text(0, "theirs"), speaker(0, "D", false), false},
      {"summary, then delete", summary, del, true},
      {"rename, then delete", rename, del, true},
      {"segment 1, then delete", text(1, "theirs"), del, true},
      {"delete, then summary", del, summary2, true},
      {"delete, then rename", del, rename2, true},
      {"the same page's summary, then its delete", summary, del, false, "pageB"},
      {"summary, then an older page's summary", summary, summary2, false, "pageA", false},
      {"nothing changed, then delete", Named{"", {}}, del, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto [id, revision] = entry_with_segments("row" + std::to_string(++n) + ".wav");
    // An empty command stands for no other change, so that a delete on a current revision is seen
    // to go through.
    if (!r.theirs.cmd.empty()) {
      const desktop::Answer a = call(r.theirs.cmd, from(r.theirs.args(id), "pageB", revision));
      ASSERT_TRUE(a.ok) << a.error;
    }
    // Sends the revision from before the other page's edit, which is what makes this one possibly
    // stale.
    const desktop::Answer mine =
        call(r.mine.cmd,
             from(r.mine.args(id), r.my_page, r.with_revision ? std::optional(revision) : std::nullopt));
    if (r.refused) {
      EXPECT_FALSE(mine.ok);
      EXPECT_EQ(mine.error, "changed in another window: " + id);
    } else {
      EXPECT_TRUE(mine.ok) << mine.error;
    }
  }
}

// Every answer that carries an entry carries its revision, the number its event carries as `seq`.
TEST_F(SharedCommands, AnswersAndEventsCarryTheEntrysRevision) {
  const auto [id, listed] = entry_with_segments("take.wav");
  const auto seq_of_last = [&] {
    // Works because the events are kept in order and a command's event has been recorded by the
    // time its answer is here.
    return (*json::parse(shared_->named("library-entry").back().json_text))["seq"];
  };
  EXPECT_EQ(seq_of_last(), listed) << "the import's event";
  std::uint64_t last = listed;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json::Value>>{
           {"set_file_summary", {{"fileId", id}, {"summary", "s"}}},
           {"update_segment_text", {{"fileId", id}, {"segmentIndex", 0}, {"text", "t"}}},
           {"set_segment_speaker", {{"fileId", id}, {"segmentIndex", 0}, {"speaker", "Z"}}},
           {"rename_file", {{"id", id}, {"newName", "renamed"}}}}) {
    SCOPED_TRACE(cmd);
    // Every edit is sent with the revision that the one before it answered, so a wrong number
    // would have the next edit refused or not rising.
    const json::Value answer = ok(cmd, from(args, "pageA", last));
    ASSERT_TRUE(answer.contains("revision")) << answer.dump();
    const std::uint64_t revision = answer["revision"];
    EXPECT_GT(revision, last);
    EXPECT_EQ(seq_of_last(), revision);
    last = revision;
  }
  const std::string other = (root_ / "media" / "other.wav").string();
  write_text(other, "x");
  const json::Value imported = ok("import_files", {{"paths", {other}}});
  for (const json::Value& e : imported) EXPECT_TRUE(e["revision"].is_number_unsigned()) << e.dump();
  // After a delete there is no entry left to carry a revision, so its event names the removed id
  // and has a number above the last one, as well as the page that did it.
  ok("delete_file", from({{"id", id}}, "pageA", last));
  const json::Value removed = *json::parse(shared_->named("library-entry").back().json_text);
  EXPECT_EQ(removed["removedId"], id);
  EXPECT_GT(removed["seq"].get<std::uint64_t>(), last);
  EXPECT_EQ(removed["origin"], "pageA");
}

// Two pages change one entry at the same moment from the same revision: the test and the change
// are one step, so exactly one of two changes of the same text goes through and the other is
// refused as stale; changes of different texts both go through.
TEST_F(SharedCommands, SameMomentChangesFromOneRevision) {
  struct Race {
    std::string what;
    std::function<json::Value(const std::string&)> a, b;
    std::string cmd_a, cmd_b;
    // How many of the two may succeed: 1 where both touch the same text or one is a delete, 2
    // where the texts differ.
    int accepted;
  };
  const std::vector<Race> races = {
      {"delete and summary",
       [](const std::string& id) {
         return json::Value{{"id", id}};
       },
       [](const std::string& id) {
         return json::Value{{"fileId", id}, {"summary", "s"}};
       },
       "delete_file", "set_file_summary", 1},
      {"two renames",
       [](const std::string& id) {
         return json::Value{{"id", id}, {"newName", "a-" + id}};
       },
       [](const std::string& id) {
         return json::Value{{"id", id}, {"newName", "b-" + id}};
       },
       "rename_file", "rename_file", 1},
      {"two edits of one segment",
       [](const std::string& id) {
         return json::Value{{"fileId", id}, {"segmentIndex", 0}, {"text", "a"}};
       },
       [](const std::string& id) {
         return json::Value{{"fileId", id}, {"segmentIndex", 0}, {"text", "b"}};
       },
       "update_segment_text", "update_segment_text", 1},
      {"rename and summary",
       [](const std::string& id) {
         return json::Value{{"id", id}, {"newName", "c-" + id}};
       },
       [](const std::string& id) {
         return json::Value{{"fileId", id}, {"summary", "s"}};
       },
       "rename_file", "set_file_summary", 2},
  };
  int n = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    // Which thread comes first is left to chance, so each pair runs many times, on a new entry
    // every time, to meet different interleavings.
    for (int round = 0; round < 100; ++round) {
      const auto [id, revision] = entry_with_segments("race" + std::to_string(++n) + ".wav");
      std::promise<void> go;
      // Both threads wait on this one future, so that setting the promise releases them together
      // and not in the order they were started.
      std::shared_future<void> start = go.get_future().share();
      auto first = std::async(std::launch::async, [&, id = id, revision = revision] {
        start.wait();
        return call(race.cmd_a, from(race.a(id), "pageA", revision));
      });
      auto second = std::async(std::launch::async, [&, id = id, revision = revision] {
        start.wait();
        return call(race.cmd_b, from(race.b(id), "pageB", revision));
      });
      go.set_value();
      const desktop::Answer answers[] = {first.get(), second.get()};
      int accepted = 0;
      for (const desktop::Answer& a : answers) {
        if (a.ok) {
          ++accepted;
        } else {
          // The loser must be told that the entry changed, whichever of the two it was. For the
          // delete that also holds when the entry is already gone.
          EXPECT_EQ(a.error, "changed in another window: " + id) << "round " << round;
        }
      }
      ASSERT_EQ(accepted, race.accepted) << "round " << round;
    }
  }
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 standing in for the model repository.
class ModelServer {
 public:
  explicit ModelServer(std::string body) : body_(std::move(body)) {
    // Closed on exec, so that no program started by the tests inherits the listening socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("model server: bind/listen failed");
    // The address was bound with port 0, for which the system picks a free port; the call below
    // reads back which one. This lets several test runs go side by side.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and the port are ready, because `run` uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~ModelServer() {
    // The order matters: the flag ends the loop, the join waits for it, and just then the socket
    // is closed, so the thread does not poll a descriptor that is gone.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits for a connection for 20 ms at most, so the loop looks at `stop_` again soon even
      // when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A request may arrive in several parts, so reading goes on up to the blank line that ends
      // its headers. What it asks for is not looked at: any path gets the same body.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The length header lets the client know the total size before the body arrives, which is
      // where `totalBytes` in the progress events can come from.
      std::string out =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\n\r\n" + body_;
      std::string_view rest(out);
      while (!rest.empty()) {
        // A send may take just a part of the data, so the rest is sent in further rounds. The flag
        // turns a client that has hung up into an error here instead of a signal that would end
        // the test program.
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Commands, ModelDownloadListAndDelete) {
  ModelServer server(std::string(300000, 'm'));
  // Sends the download to the local server; the base address ends in a slash and the file name is
  // put right behind it.
  EnvVar base("LEXARO_MODELS_BASE_URL", server.base());
  const std::string installed = (config() / "models" / "ggml-tiny.bin").string();
  EXPECT_EQ(ok("download_model", {{"id", "tiny"}}), installed);
  EXPECT_EQ(fs::file_size(installed), 300000u);
  const auto progress = shell_->named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // The first event comes before any data and the last one with all of it, so a progress bar
  // starts at 0 and reaches 100.
  EXPECT_EQ(progress.front().json_text,
            R"({"bytesDownloaded":0,"modelId":"tiny","percent":0,"totalBytes":300000})");
  EXPECT_EQ(progress.back().json_text,
            R"({"bytesDownloaded":300000,"modelId":"tiny","percent":100,"totalBytes":300000})");

  EXPECT_EQ(ok("list_available_models"),
            *json::parse(R"([{"name":"ggml-tiny.bin","path":")" + installed + R"(","sizeBytes":300000}])"));
  const json::Value catalog = ok("list_models_catalog");
  ASSERT_EQ(catalog.size(), 6u);
  // The same model shown from the catalog's side: its installed state and path follow from the
  // file in the models folder.
  EXPECT_EQ(catalog[0]["installed"], true);
  EXPECT_EQ(catalog[0]["path"], installed);
  EXPECT_EQ(catalog[0]["downloadUrl"], server.base() + "ggml-tiny.bin");
  EXPECT_EQ(catalog[1]["installed"], false);

  EXPECT_TRUE(ok("delete_model", {{"id", "tiny"}}).is_null());
  EXPECT_EQ(err("delete_model", {{"id", "tiny"}}), "ggml-tiny.bin is not installed");
  // Ids are compared with regard to case, so "Tiny" is unknown.
  EXPECT_EQ(err("download_model", {{"id", "Tiny"}}), "unknown model id: 'Tiny'");
  // The models folder comes back when something lists it.
  fs::remove_all(config() / "models");
  EXPECT_EQ(ok("list_available_models"), json::Value::array());
  EXPECT_TRUE(fs::is_directory(config() / "models"));
}

TEST_F(Commands, WaveformPeaks) {
  const std::string song = media("speech-16k.wav");
  ok("import_files", {{"paths", {song}}});
  // Null asks for the default, which is 400 buckets.
  const json::Value peaks = ok("get_waveform_peaks", {{"fileId", "f1"}, {"numBuckets", nullptr}});
  ASSERT_EQ(peaks.size(), 400u);
  const auto direct = lexaro::audio::waveform_peaks(song, 400);
  ASSERT_TRUE(direct.ok());
  // Compares the answer with a direct measurement of the same file. The expected list is written
  // and parsed first, so both sides went through the same number formatting.
  EXPECT_EQ(json::dump(peaks), json::dump(*json::parse(desktop::f32_list_json(*direct))));
  EXPECT_EQ(ok("get_waveform_peaks", {{"fileId", "f1"}, {"numBuckets", 300}}).size(), 300u);
  // A request for 0 buckets is raised to 1.
  EXPECT_EQ(ok("get_waveform_peaks", {{"fileId", "f1"}, {"numBuckets", 0}}).size(), 1u);
  EXPECT_EQ(err("get_waveform_peaks", {{"fileId", "F1"}}), "unknown file id: F1");
}

TEST_F(Commands, VideoFilesGetAPlaybackCopyInTheBackground) {
  const std::string video = media("video.mp4");
  const json::Value imported = ok("import_files", {{"paths", {video}}});
  // The import answers before the copy exists; the path follows later in the event awaited below.
  EXPECT_TRUE(imported[0]["playbackPath"].is_null());
  EXPECT_EQ(imported[0]["isVideo"], true);
  const std::string copy = (config() / "playback_cache" / "f1.wav").string();
  auto ready = shell_->wait_for("file-playback-ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->json_text, R"({"fileId":"f1","playbackPath":")" + copy + R"("})");
  // A page could not play the copy if it were announced without being granted, so by the time of
  // the event both must be in place.
  EXPECT_TRUE(granted(copy));
  EXPECT_EQ(ok("list_files")[0]["playbackPath"], copy);
  // The waveform is measured on the copy.
  const auto direct = lexaro::audio::waveform_peaks(copy, 50);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(json::dump(ok("get_waveform_peaks", {{"fileId", "f1"}, {"numBuckets", 50}})),
            json::dump(*json::parse(desktop::f32_list_json(*direct))));

  // A vanished copy is made again and announced again.
  fs::remove(copy);
  ok("list_files");
  ASSERT_TRUE(shell_->wait_for("file-playback-ready", 2).has_value());
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(Commands, AFailedCopyIsTriedOncePerRun) {
  // A vanished playback path of an ordinary audio file: one attempt finds nothing to make.
  const std::string song = media("speech-16k.wav");
  ok("import_files", {{"paths", {song}}});
  // Gives an audio file a playback copy by hand, which is then removed. The listing below finds it
  // missing and tries to make a new one.
  ASSERT_TRUE(state_.library->set_playback_path("f1", media("speech.wav", "gone.wav")).has_value());
  fs::remove(root_ / "media" / "gone.wav");
  ok("list_files");
  const auto settled = [&] { return state_.library->playback_copies().failed("f1"); };
  // The attempt runs in the background without an event to wait for, so its outcome is polled, for
  // at most 6000 times 10 ms, a minute.
  for (int i = 0; i < 6000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled());
  // Once an attempt has failed, another one for this entry is turned down, so later listings do
  // not start it again and again.
  EXPECT_FALSE(state_.library->begin_playback_cache("f1"));
  EXPECT_TRUE(shell_->named("file-playback-ready").empty());
}

TEST_F(Commands, ExportTranscriptWritesOnlyChosenPaths) {
  const std::string chosen = (root_ / "out.srt").string();
  const std::string other = (root_ / "other.srt").string();
  const std::string lost = (root_ / "no-folder" / "x.txt").string();
  // Stands in for the save dialog: just these two paths count as chosen by the user. The second is
  // chosen as well, but its folder does not exist.
  shell_->export_paths = {chosen, lost};
  write_text(chosen, "old content that is longer");
  // Line ends and accented letters go to the file byte for byte, and the longer old content is
  // gone completely.
  EXPECT_TRUE(ok("export_transcript", {{"path", chosen}, {"content", "1\r\n\xC3\xA9"}}).is_null());
  EXPECT_EQ(read_text(chosen), "1\r\n\xC3\xA9");
  // Empty content is valid and leaves an empty file.
  EXPECT_TRUE(ok("export_transcript", {{"path", chosen}, {"content", ""}}).is_null());
  EXPECT_EQ(read_text(chosen), "");
  // Refused before anything is opened, so the file is not even created.
  EXPECT_EQ(err("export_transcript", {{"path", other}, {"content", "x"}}),
            "write " + other + ": the path was not chosen in the save dialog");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(err("export_transcript", {{"path", lost}, {"content", "x"}}),
            "write " + lost + ": No such file or directory (os error 2)");
}

TEST_F(Commands, ShowMainWindowSetsTheFlagOnlyOnSuccess) {
  shell_->show_result = lexaro::fail("main window not found");
  EXPECT_EQ(err("show_main_window", json::Value::object()), "main window not found");
  // The flag is one for the whole process, so this check depends on no earlier successful show in
  // the same run.
  EXPECT_FALSE(desktop::MAIN_WINDOW_SHOWN.load());
  shell_->show_result = {};
  EXPECT_TRUE(ok("show_main_window").is_null());
  EXPECT_TRUE(ok("show_main_window").is_null());
  EXPECT_TRUE(desktop::MAIN_WINDOW_SHOWN.load());
  // Counts each request that reached the shell, including the one that failed. The second success
  // shows the window again although the flag is already set.
  EXPECT_EQ(shell_->shows.load(), 3);
}

TEST_F(Commands, OpenUrlHandsTheAddressToXdgOpen) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path seen = root_ / "seen.txt";
  // This replacement for xdg-open writes down how many arguments it got and the first of them. It
  // writes to another name and then renames, so the file that the test waits for is complete as
  // soon as it appears.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + (root_ / "seen.tmp").string() +
                                   "\nmv " + (root_ / "seen.tmp").string() + " " + seen.string() + "\n");
  // Without the right to execute it the script would not be started.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  {
    // The test's folder comes first so that its script is found before an installed one; the
    // system folders are still needed for `mv`. The inner block puts the old value back at its
    // end.
    EnvVar path("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string url = "https://example.org/a b?c=\"d\"&e;$(f)";
    EXPECT_TRUE(ok("open_url", {{"url", url}}).is_null());
    for (int i = 0; i < 6000 && !fs::exists(seen); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leading 1 says that the address came as one argument. Blank, quotes, semicolon and
    // `$(f)` are unchanged, which would not be so if a shell had read them.
    EXPECT_EQ(read_text(seen), "1|" + url);
    // The helper has exited; its status is collected, so no zombie child remains.
    for (int i = 0; i < 6000 && zombie_children() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zombie_children(), 0);
  }
  // With no program to be found in PATH the start itself fails, and that error has to reach the
  // answer instead of being lost in the background.
  EnvVar path("PATH", (root_ / "empty").string());
  EXPECT_EQ(err("open_url", {{"url", "http://"}}), "No such file or directory (os error 2)");
}

}  // namespace
