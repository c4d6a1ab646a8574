// Acknowledged means saved: kills and exits of lexaro-server against what it answered, and the
// exit's limit on a disk that does not take the saves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "common/event_emitter.h"
#include "desktop/app_setup.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "desktop/library_feed.h"
#include "tests/save_rounds.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using namespace lexaro;
namespace lt = lexaro::testing;
using lt::TempDir;
using ::testing::HasSubstr;

namespace {

TEST(Saves, KilledAtRandomMomentsKeepsEveryAcknowledgedImportAndEdit) {
  TempDir tmp;
  const fs::path config = tmp.path() / "cfg";
  std::mt19937 rng(std::random_device{}());
  std::atomic<long long> counter{0};
  for (int round = 0; round < 3; ++round) {
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1200)(rng));
    const lt::KillRound r = lt::kill_round(config, rng, run_for, std::chrono::milliseconds(0), counter);
    ASSERT_EQ(r.failure, "") << "round " << round;
    EXPECT_GT(r.imports_acked, 0u) << "round " << round;
    EXPECT_EQ(r.imports_lost, 0u) << "round " << round << " of " << r.imports_acked
                                  << " acknowledged imports";
    EXPECT_GT(r.edits_due, 0u) << "round " << round;
    EXPECT_EQ(r.edits_lost, 0u) << "round " << round << " of " << r.edits_due
                                << " acknowledged edits; the oldest missing " << r.oldest_missing_ms << " ms";
    EXPECT_EQ(r.unreadable, 0u) << "round " << round;
    ::testing::Test::RecordProperty("oldest_missing_edit_ms_round_" + std::to_string(round),
                                    std::to_string(r.oldest_missing_ms));
  }
}

TEST(Saves, TwentyThousandImportsAndQueuedEditsThenSigtermLoseNothingAndExitZero) {
  TempDir tmp;
  const lt::ExitRound r = lt::exit_round(tmp.path() / "cfg", 20000, 2000);
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.status, 0) << r.err_text;
  EXPECT_EQ(r.imports, 20000u);
  EXPECT_EQ(r.imports_lost, 0u);
  EXPECT_EQ(r.edits, 2000u);
  EXPECT_EQ(r.edits_lost, 0u);
}

// Holds every caller until released.
struct Latch {
  std::promise<void> entered;
  std::once_flag once;
  std::shared_future<void> open;
  void pass() {
    std::call_once(once, [&] { entered.set_value(); });
    open.wait();
  }
};

TEST(Saves, AnExitThatRunsOutOfTimeSaysHowManySavesWereNotMadeAndFails) {
  TempDir tmp;
  lt::EnvVar projects_dir{"LEXARO_PROJECTS_DIR", (tmp.path() / "projects").string()};
  lt::EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  lt::EnvVar profile{"USERPROFILE", std::nullopt};
  desktop::AppState state;
  state.library = std::make_shared<transcribe::Library>();
  transcribe::Library& library = *state.library;
  std::vector<transcribe::FileEntry> entries;
  for (const char* id : {"f1", "f2", "f3", "f4"}) {
    transcribe::FileEntry e;
    e.id = id;
    e.name = std::string(id) + ".wav";
    e.path = "/media/" + e.name;
    entries.push_back(e);
  }
  library.set_entries(entries);
  // f1's save fails and its report holds the writer, as a disk that stopped answering would.
  fs::create_directories(tmp.path() / "projects" / "f1.json" / "inside");
  std::promise<void> release;
  Latch latch{{}, {}, release.get_future().share()};
  library.set_emitter(EventEmitter([&](std::string_view, const json::Value&) { latch.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "a").ok());
  latch.entered.get_future().wait();
  for (const char* id : {"f2", "f3", "f4"}) ASSERT_TRUE(library.set_summary(id, "b").ok());

  ::testing::internal::CaptureStderr();
  const int status = desktop::finish_app(state, "lexaro-test", std::chrono::milliseconds(200));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, desktop::unsaved_exit_status);
  EXPECT_EQ(said, "lexaro-test: 4 project file saves were not made (the disk took longer than 0.2 s)\n");

  // f1's save is kept for another try: it goes through once the folder is out of the way.
  fs::remove_all(tmp.path() / "projects" / "f1.json");
  release.set_value();
  ASSERT_TRUE(library.flush());
  EXPECT_EQ(desktop::finish_app(state, "lexaro-test", std::chrono::milliseconds(200)), 0);
  EXPECT_THAT(lt::read_text(tmp.path() / "projects" / "f4.json"), HasSubstr(R"("summary": "b")"));
}

TEST(Saves, AnEditThenADeleteThenAKillNeverBringsTheEntryBack) {
  TempDir tmp;
  const fs::path config = tmp.path() / "cfg";
  std::mt19937 rng(std::random_device{}());
  std::size_t acked = 0;
  for (int round = 0; round < 5; ++round) {
    const lt::DeleteRound r = lt::delete_round(config, rng, 20);
    ASSERT_EQ(r.failure, "") << "round " << round;
    acked += r.deletes_acked;
    EXPECT_EQ(r.resurrected, 0u) << "round " << round << " of " << r.deletes_acked << " acknowledged deletes";
  }
  EXPECT_GT(acked, 0u);
}

// The library of a test in `dir`: projects in "projects", settings in "cfg".
struct LibraryIn {
  explicit LibraryIn(const fs::path& dir)
      : projects_dir{"LEXARO_PROJECTS_DIR", (dir / "projects").string()},
        config{"LEXARO_CONFIG_DIR", (dir / "cfg").string()},
        profile{"USERPROFILE", std::nullopt} {}
  lt::EnvVar projects_dir;
  lt::EnvVar config;
  lt::EnvVar profile;
};

std::optional<std::string> summary_on_disk(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  Result<transcribe::FileEntry> e = transcribe::parse_file_entry(lt::read_text(file));
  return e ? e->summary : std::nullopt;
}

TEST(Saves, EveryEditIsInTheJournalOrItsProjectFileWhenItsAnswerComes) {
  TempDir tmp;
  LibraryIn env(tmp.path());
  const fs::path projects = tmp.path() / "projects";
  desktop::AppState state;
  state.library = std::make_shared<transcribe::Library>();
  auto shell = std::make_shared<lt::TestShell>();
  const desktop::DispatchContext ctx{shell, &state, nullptr};
  std::vector<transcribe::FileEntry> entries;
  for (int i = 1; i <= 4; ++i) {
    transcribe::FileEntry e;
    e.id = "f" + std::to_string(i);
    e.name = e.id + ".wav";
    e.path = "/media/" + e.name;
    entries.push_back(e);
  }
  state.library->set_entries(entries);
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> missing;
  for (int n = 0; n < 200; ++n) {
    const std::string id = "f" + std::to_string(1 + n % 4);
    const std::string summary = std::to_string(n);
    desktop::Call call;
    call.name = "set_file_summary";
    call.args = json::Value{{"fileId", id}, {"summary", summary}};
    // What a kill at the moment of the answer would leave.
    call.reply = [&, id, summary, n](const desktop::Answer& a) {
      std::error_code ec;
      const std::string journal =
          fs::exists(projects / ".journal", ec) ? lt::read_text(projects / ".journal") : std::string();
      // This edit's state or a newer one of the id, which replaced it before it was journaled.
      int newest = -1;
      static const std::regex record(R"re("id":"(f[0-9]+)"[^\n]*"summary":"([0-9]+)")re");
      for (std::sregex_iterator m(journal.begin(), journal.end(), record), end; m != end; ++m)
        if ((*m)[1] == id) newest = std::max(newest, std::stoi((*m)[2]));
      if (const std::optional<std::string> on_disk = summary_on_disk(projects / (id + ".json")))
        newest = std::max(newest, std::stoi(*on_disk));
      const bool kept = newest >= n;
      if (!a.ok || !kept) {
        std::lock_guard lock(mu);
        missing.push_back(summary + (a.ok ? "" : ": " + a.error));
      }
      answered.fetch_add(1);
    };
    ASSERT_TRUE(desktop::invoke_handler(ctx, std::move(call)));
  }
  ASSERT_TRUE(lt::wait_until([&] { return answered.load() == 200; }));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  ASSERT_TRUE(state.library->flush());
}

TEST(Saves, AFailedSaveIsTriedAgainUntilItGoesThroughAndTheExitNeverSaysAllIsWell) {
  TempDir tmp;
  LibraryIn env(tmp.path());
  const fs::path projects = tmp.path() / "projects";
  desktop::AppState state;
  state.library = std::make_shared<transcribe::Library>();
  transcribe::Library& library = *state.library;
  std::vector<transcribe::FileEntry> entries;
  for (const char* id : {"f1", "f2", "f3"}) {
    transcribe::FileEntry e;
    e.id = id;
    e.name = std::string(id) + ".wav";
    e.path = "/media/" + e.name;
    entries.push_back(e);
  }
  library.set_entries(entries);
  std::mutex mu;
  std::vector<std::string> events;
  library.set_emitter(EventEmitter([&](std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + json::dump(payload));
  }));
  const auto events_now = [&] {
    std::lock_guard lock(mu);
    return events;
  };
  // Folders in the way of f1's and f2's project files: their saves fail as on a full disk.
  for (const char* id : {"f1", "f2"})
    fs::create_directories(projects / (std::string(id) + ".json") / "in the way");
  for (const char* id : {"f1", "f2", "f3"}) ASSERT_TRUE(library.set_summary(id, "a").ok());
  ASSERT_TRUE(lt::wait_until([&] { return events_now().size() >= 2; }));
  // Tried again several times meanwhile, told once each; the newer edit of f1 takes the place of its
  // first, and its failure is told too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(events_now(),
              ::testing::UnorderedElementsAre(HasSubstr(R"("fileId":"f1")"), HasSubstr(R"("fileId":"f2")")));
  ASSERT_TRUE(library.set_summary("f1", "b").ok());
  ASSERT_TRUE(lt::wait_until([&] { return events_now().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(events_now().size(), 3u);
  EXPECT_THAT(events_now()[2], HasSubstr(R"("fileId":"f1")"));
  for (const std::string& e : events_now()) EXPECT_THAT(e, ::testing::StartsWith("project-save-failed "));
  EXPECT_EQ(library.unsaved(), 2u);
  EXPECT_EQ(summary_on_disk(projects / "f3.json"), "a");

  ::testing::internal::CaptureStderr();
  const int status = desktop::finish_app(state, "lexaro-test", std::chrono::seconds(30));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, desktop::unsaved_exit_status);
  EXPECT_THAT(said, ::testing::StartsWith("lexaro-test: 2 project file saves were not made (save "));
  EXPECT_THAT(said, HasSubstr("Is a directory"));

  // Space returns: both saves go through, the page is told, and the exit is clean.
  for (const char* id : {"f1", "f2"}) fs::remove_all(projects / (std::string(id) + ".json"));
  ASSERT_TRUE(lt::wait_until([&] { return library.unsaved() == 0; }));
  ASSERT_TRUE(lt::wait_until([&] {
    std::string saved;
    for (const std::string& e : events_now())
      if (e.starts_with("project-saved ")) saved += e;
    return saved.find(R"("fileId":"f1")") != std::string::npos &&
           saved.find(R"("fileId":"f2")") != std::string::npos;
  }));
  EXPECT_EQ(desktop::finish_app(state, "lexaro-test", std::chrono::seconds(30)), 0);
  state.library.reset();
  transcribe::Library restarted;
  std::map<std::string, std::optional<std::string>> loaded;
  for (const transcribe::FileEntry& e : restarted.load()) loaded[e.id] = e.summary;
  EXPECT_EQ(loaded,
            (std::map<std::string, std::optional<std::string>>{{"f1", "b"}, {"f2", "a"}, {"f3", "a"}}));
}

TEST(Saves, AnImportWhoseProjectFilesCannotBeWrittenFailsAndAddsNoEntry) {
  TempDir tmp;
  LibraryIn env(tmp.path());
  const fs::path projects = tmp.path() / "projects";
  // A file where the projects folder should be.
  lt::write_text(projects, "");
  transcribe::Library library;
  const std::vector<std::string> paths = {lt::media_file(tmp.path() / "a.mp3"),
                                          lt::media_file(tmp.path() / "b.mp3")};
  const transcribe::Library::ImportResult failed = library.import_paths(paths);
  EXPECT_THAT(failed.error, ::testing::StartsWith("create " + projects.string() + ": "));
  EXPECT_THAT(failed.entries, ::testing::IsEmpty());
  EXPECT_EQ(library.size(), 0u);
  EXPECT_EQ(library.unsaved(), 0u);

  // The paths are free again: once the folder can be made, the same import succeeds.
  fs::remove(projects);
  const transcribe::Library::ImportResult done = library.import_paths(paths);
  EXPECT_EQ(done.error, "");
  ASSERT_EQ(done.entries.size(), 2u);
  for (const transcribe::EntryPtr& e : done.entries)
    EXPECT_TRUE(fs::is_regular_file(projects / (e->id + ".json")));
}

TEST(Saves, AProjectFileDamagedByHandWhileTheProgramRunsIsWrittenAgainAtTheExit) {
  TempDir tmp;
  LibraryIn env(tmp.path());
  const fs::path projects = tmp.path() / "projects";
  desktop::AppState state;
  state.library = std::make_shared<transcribe::Library>();
  const transcribe::Library::ImportResult imported =
      state.library->import_paths({lt::media_file(tmp.path() / "a.mp3"), lt::media_file(tmp.path() / "b.mp3"),
                                   lt::media_file(tmp.path() / "c.mp3")});
  ASSERT_EQ(imported.entries.size(), 3u);
  ASSERT_TRUE(state.library->set_summary("f2", "kept").ok());
  ASSERT_TRUE(state.library->flush());
  lt::write_text(projects / "f1.json", "{\"id\": \"f1\", \"na");
  lt::write_text(projects / "f2.json", "");
  fs::remove(projects / "f3.json");
  EXPECT_EQ(desktop::finish_app(state, "lexaro-test"), 0);
  state.library.reset();
  transcribe::Library restarted;
  std::map<std::string, std::optional<std::string>> loaded;
  for (const transcribe::FileEntry& e : restarted.load()) loaded[e.id] = e.summary;
  EXPECT_EQ(loaded, (std::map<std::string, std::optional<std::string>>{
                        {"f1", std::nullopt}, {"f2", "kept"}, {"f3", std::nullopt}}));
  EXPECT_EQ(restarted.load_report().unreadable, 0u);
}

// A small tmpfs mounted on a folder for the life of the guard; `mounted` is false where mounting
// is not allowed.
struct SmallDisk {
  SmallDisk(const fs::path& at, const char* size) : path(at) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      (std::string("size=") + size).c_str()) == 0;
    error = mounted ? 0 : errno;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Fills what is left with one file; answers its path.
  fs::path fill() const {
    fs::path filler = path / "filler";
    FILE* f = std::fopen(filler.c_str(), "ab");
    if (!f) return filler;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The last part of a page too, byte by byte in a few steps.
    for (std::size_t n = 2048; n > 0; n /= 2)
      while (std::fwrite(block.data(), 1, n, f) == n) {
      }
    std::fclose(f);
    return filler;
  }
  fs::path path;
  bool mounted = false;
  int error = 0;
};

TEST(Saves, OnAFullDiskEditsAreKeptUntilSpaceReturnsAndAnImportFailsWithoutAnEntry) {
  TempDir tmp;
  const fs::path config = tmp.path() / "cfg";
  const fs::path projects = config / "Projects";
  SmallDisk disk(projects, "4m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error);
  fs::create_directories(config / "media");
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i)
    paths.push_back(lt::media_file(config / "media" / ("talk" + std::to_string(i) + ".mp3")));
  std::vector<std::string> ids;
  {
    lt::ServerProcess server(config);
    ASSERT_NE(server.port, 0) << server.err_text();
    ids = lt::answered_ids(server.invoke("import_files", json::Value{{"paths", paths}}));
    ASSERT_EQ(ids.size(), 10u);
    const fs::path filler = disk.fill();
    // Not even the journal takes them: each answers so, and is kept to be saved all the same.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string answer = server.invoke(
          "set_file_summary", json::Value{{"fileId", ids[i]}, {"summary", std::to_string(100 + i)}});
      EXPECT_THAT(answer, ::testing::StartsWith(R"({"ok":false,"error":"save )" + projects.string() +
                                                "/.journal: No space left on device"));
    }
    const std::string late = lt::media_file(config / "media" / "late.mp3");
    const std::string refused = server.invoke("import_files", json::Value{{"paths", {late}}});
    EXPECT_THAT(refused, ::testing::StartsWith(R"({"ok":false,"error":"save )"));
    EXPECT_THAT(refused, HasSubstr("No space left on device"));
    EXPECT_THAT(server.invoke("list_files", json::Value::object()), ::testing::Not(HasSubstr("late.mp3")));

    // Space returns: every edit reaches its project file, and the exit is clean.
    fs::remove(filler);
    ASSERT_TRUE(lt::wait_until(
        [&] {
          const lt::ProjectsOnDisk now = lt::read_projects(projects);
          for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto it = now.summary_by_id.find(ids[i]);
            if (it == now.summary_by_id.end() || it->second != static_cast<long long>(100 + i)) return false;
          }
          return true;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(server.terminate(), 0) << server.err_text();
  }
  {
    lt::ServerProcess server(config);
    ASSERT_NE(server.port, 0) << server.err_text();
    const std::string listed = server.invoke("list_files", json::Value::object());
    for (const std::string& id : ids) EXPECT_THAT(listed, HasSubstr(R"("id":")" + id + R"(",)")) << id;
    EXPECT_THAT(listed, ::testing::Not(HasSubstr("late.mp3")));
    const lt::ProjectsOnDisk now = lt::read_projects(projects);
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(now.summary_by_id.at(ids[i]), static_cast<long long>(100 + i));

    // Full again, an exit says what it could not save and fails.
    const fs::path filler = disk.fill();
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_THAT(server.invoke("set_file_summary", json::Value{{"fileId", ids[i]}, {"summary", "7"}}),
                  HasSubstr("No space left on device"));
    EXPECT_EQ(server.terminate(), desktop::unsaved_exit_status);
    EXPECT_THAT(server.err_text(), HasSubstr("lexaro-server: 3 project file saves were not made (save "));
    fs::remove(filler);
  }
}

// An edit is answered "ok" only once the journal holds it. On a full disk the journal takes what
// fits in the page it has begun (it is kept while one entry's save fails) and refuses the rest; a
// kill before space returns keeps every edit answered "ok".
TEST(Saves, OnAFullDiskEveryEditAnsweredOkSurvivesAKillAndTheOthersAnswerTheError) {
  TempDir tmp;
  const fs::path config = tmp.path() / "cfg";
  const fs::path projects = config / "Projects";
  SmallDisk disk(projects, "4m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error);
  fs::create_directories(config / "media");
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i)
    paths.push_back(lt::media_file(config / "media" / ("talk" + std::to_string(i) + ".mp3")));
  std::map<std::string, long long> acked;
  std::size_t refused = 0;
  {
    lt::ServerProcess server(config);
    ASSERT_NE(server.port, 0) << server.err_text();
    const std::vector<std::string> ids =
        lt::answered_ids(server.invoke("import_files", json::Value{{"paths", paths}}));
    ASSERT_EQ(ids.size(), 6u);
    // The first entry's save fails for good: the journal stays, with room left in its last page.
    fs::remove(projects / (ids[0] + ".json"));
    fs::create_directories(projects / (ids[0] + ".json") / "in the way");
    ASSERT_TRUE(lt::answered_ok(
        server.invoke("set_file_summary", json::Value{{"fileId", ids[0]}, {"summary", "1"}})));
    acked[ids[0]] = 1;
    const fs::path filler = disk.fill();
    // Long enough that the entries' newest states take more room than the journal's page.
    for (long long n = 2; n < 40; ++n) {
      const std::string& id = ids[1 + static_cast<std::size_t>(n) % 5];
      const std::string summary = std::to_string(n) + " " + std::string(600, 'x');
      const std::string answer =
          server.invoke("set_file_summary", json::Value{{"fileId", id}, {"summary", summary}});
      if (lt::answered_ok(answer)) {
        acked[id] = n;
      } else {
        ++refused;
        EXPECT_THAT(answer, ::testing::StartsWith(R"({"ok":false,"error":"save )" + projects.string() +
                                                  "/.journal: No space left on device"));
      }
    }
    server.kill_hard();
    fs::remove(filler);
    fs::remove_all(projects / (ids[0] + ".json"));
  }
  EXPECT_GT(acked.size(), 1u) << "the journal took no edit on the full disk";
  EXPECT_GT(refused, 0u);
  ::testing::Test::RecordProperty("answered_ok_ids", std::to_string(acked.size()));
  ::testing::Test::RecordProperty("refused_edits", std::to_string(refused));
  lt::ServerProcess server(config);
  ASSERT_NE(server.port, 0) << server.err_text();
  const lt::ProjectsOnDisk now = lt::read_projects(projects);
  for (const auto& [id, n] : acked) {
    ASSERT_TRUE(now.summary_by_id.contains(id)) << id;
    // A later edit refused by the journal may be there too (a retry got it in).
    EXPECT_GE(now.summary_by_id.at(id), n) << id;
  }
  EXPECT_EQ(server.invoke("load_failures", json::Value::object()),
            R"({"ok":true,"value":{"count":0,"journal":null,"queue":null}})");
}

// The project files in a folder, by name.
std::set<std::string> json_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") out.insert(e.path().filename().string());
  return out;
}

// lexaro-server's shell: every page is told each entry the library adds.
struct ServerShell : lt::TestShell {
  desktop::LibraryFeed feed;
  desktop::LibraryFeed* library_feed() override { return &feed; }
};

// 40 paths into a projects folder with room for 16 project files: the window's import and the
// server's (whose pages hear of every entry added) keep nothing and tell nothing, and the same
// paths go in whole once space returns.
TEST(Saves, AnImportOnADiskThatFillsPartWayKeepsNothingOfItAndTellsNothing) {
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "lexaro-server" : "the window");
    TempDir tmp;
    LibraryIn env(tmp.path());
    const fs::path projects = tmp.path() / "projects";
    SmallDisk disk(projects, "1m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error);
    fs::create_directories(tmp.path() / "media");
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
      paths.push_back(lt::media_file(tmp.path() / "media" / ("talk" + std::to_string(i) + ".mp3")));

    std::shared_ptr<lt::TestShell> shell =
        server ? std::make_shared<ServerShell>() : std::make_shared<lt::TestShell>();
    desktop::AppState state = desktop::make_app_state();
    desktop::TaskPool pool{2};
    ASSERT_TRUE(desktop::setup_hook(shell, state).ok());
    const auto import = [&] {
      return lt::dispatch_and_wait({shell, &state, &pool}, "import_files", json::Value{{"paths", paths}})
          .value();
    };
    // Room for 16 project files of one page each, then none.
    const fs::path spare = projects / "spare";
    lt::write_text(spare, std::string(16 * 4096, 's'));
    const fs::path filler = disk.fill();
    fs::remove(spare);

    const desktop::Answer refused = import();
    ASSERT_FALSE(refused.ok) << refused.value_json.substr(0, 200);
    EXPECT_THAT(refused.error, ::testing::StartsWith("save " + projects.string() + "/f"));
    EXPECT_THAT(refused.error, HasSubstr("No space left on device"));
    EXPECT_EQ(state.library->size(), 0u);
    EXPECT_THAT(json_files(projects), ::testing::IsEmpty()) << "the files written before the disk filled";
    EXPECT_EQ(shell->count("library-entry"), 0u);

    // Space returns: the same paths are free again and all of them go in.
    fs::remove(filler);
    const desktop::Answer done = import();
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(lt::answered_ids(R"({"ok":true,"value":)" + done.value_json + "}").size(), paths.size());
    EXPECT_EQ(json_files(projects).size(), paths.size());
    EXPECT_EQ(shell->count("library-entry"), server ? paths.size() : 0u);
    EXPECT_EQ(desktop::finish_app(state, "lexaro-test"), 0);
    state.library.reset();
    transcribe::Library restarted;
    EXPECT_EQ(restarted.load().size(), paths.size());
  }
}

// The exit ends the process at once, but what was written before it still reaches its reader.
TEST(SavesDeathTest, LeavingFlushesBufferedOutputAndEndsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("written before the exit\n", stderr);
        desktop::leave_app(7);
      },
      ::testing::ExitedWithCode(7), "written before the exit");
  desktop::AppState nothing_open;
  EXPECT_EXIT(desktop::exit_app(nothing_open, "lexaro-test"), ::testing::ExitedWithCode(0), "");
}

// A writer that never comes back (as one stuck in a disk's sync) does not hold the exit once its
// limit has run out.
TEST(SavesDeathTest, AnExitPastItsLimitEndsWithoutWaitingForAStuckWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  EXPECT_EXIT(
      {
        LibraryIn env(tmp.path());
        desktop::AppState state;
        state.library = std::make_shared<transcribe::Library>();
        transcribe::FileEntry e;
        e.id = "f1";
        e.name = "a.wav";
        e.path = "/media/a.wav";
        state.library->set_entries({e});
        fs::create_directories(tmp.path() / "projects" / "f1.json" / "in the way");
        std::promise<void> never;
        std::shared_future<void> stuck = never.get_future().share();
        state.library->set_emitter(
            EventEmitter([stuck](std::string_view, const json::Value&) { stuck.wait(); }));
        (void)state.library->set_summary("f1", "a");
        (void)state.library->flush(std::chrono::milliseconds(300));
        desktop::leave_app(desktop::finish_app(state, "lexaro-test", std::chrono::milliseconds(300)));
      },
      ::testing::ExitedWithCode(desktop::unsaved_exit_status),
      "lexaro-test: 1 project file saves were not made");
}

}  // namespace
