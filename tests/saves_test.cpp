// Acknowledged means saved: kills and exits of lexaro-server against what it answered, and the
// exit's limit on a disk that does not take the saves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>

#include "common/event_emitter.h"
#include "desktop/app_setup.h"
#include "tests/save_rounds.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using namespace lexaro;
namespace lt = lexaro::testing;
using lt::TempDir;
using ::testing::HasSubstr;

namespace {

TEST(Saves, KilledAtRandomMomentsKeepsEveryAcknowledgedImportAndEveryEditOlderThan50Ms) {
  TempDir tmp;
  const fs::path config = tmp.path() / "cfg";
  std::mt19937 rng(std::random_device{}());
  std::atomic<long long> counter{0};
  for (int round = 0; round < 3; ++round) {
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1200)(rng));
    const lt::KillRound r = lt::kill_round(config, rng, run_for, std::chrono::milliseconds(50), counter);
    ASSERT_EQ(r.failure, "") << "round " << round;
    EXPECT_GT(r.imports_acked, 0u) << "round " << round;
    EXPECT_EQ(r.imports_lost, 0u) << "round " << round << " of " << r.imports_acked
                                  << " acknowledged imports";
    EXPECT_GT(r.edits_due, 0u) << "round " << round;
    EXPECT_EQ(r.edits_lost, 0u) << "round " << round << " of " << r.edits_due
                                << " edits acknowledged more than 50 ms before the kill; the oldest missing "
                                << r.oldest_missing_ms << " ms";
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
  library.set_emitter(EventEmitter([&](std::string_view, json::Value) { latch.pass(); }));
  ASSERT_TRUE(library.set_summary("f1", "a").ok());
  latch.entered.get_future().wait();
  for (const char* id : {"f2", "f3", "f4"}) ASSERT_TRUE(library.set_summary(id, "b").ok());

  ::testing::internal::CaptureStderr();
  const int status = desktop::finish_app(state, "lexaro-test", std::chrono::milliseconds(200));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, desktop::unsaved_exit_status);
  EXPECT_EQ(said, "lexaro-test: 4 project file saves were not made (the disk took longer than 0.2 s)\n");

  release.set_value();
  ASSERT_TRUE(library.flush());
  EXPECT_EQ(desktop::finish_app(state, "lexaro-test", std::chrono::milliseconds(200)), 0);
  EXPECT_THAT(lt::read_text(tmp.path() / "projects" / "f4.json"), HasSubstr(R"("summary": "b")"));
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

}  // namespace
