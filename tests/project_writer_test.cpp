/*
 * Drives a project writer's background saving through its queue, its forgotten ids and its
 * journal. States carry a sequence number, and the tests read the outcome from the failure
 * callback, from flush and from the files left in a temporary folder. Where a test must act while
 * a save is in progress, that save is made to fail and its callback blocks in a Gate, which holds
 * the writer. So wait_held comes before the saves that are to pile up, and release before flush.
 */
#include "transcribe/project_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/project_util.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::testing::Gate;
using lexaro::testing::names_in;
using lexaro::testing::read_text;
using lexaro::testing::state_of;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;
using lexaro::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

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
      // The lock ends before gate.pass, so a held writer does not keep the mutex while it waits.
      std::lock_guard lock(m);
      tried.push_back(e.id + ":" + e.summary.value_or("") + " " + error.substr(0, 7));
    }
    gate.pass();
  });
  writer.save(state_of("x", "hold"), 1);
  gate.wait_held();
  writer.save(state_of("c", "c1"), 2);
  writer.save(state_of("b", "b1"), 3);
  // c2 replaces c1 but keeps c's place ahead of b, as the order of the tried states below shows.
  writer.save(state_of("c", "c2"), 4);
  // Sequence 1 is below the 3 already queued for b, so this state is dropped and b1 is the one
  // tried.
  writer.save(state_of("b", "older"), 1);
  writer.save(state_of("d", "d1"), 5);
  // Forgetting drops the queued d1, and d2 is refused although its number is higher, so no d is
  // ever tried.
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
  // 52 is the highest number so far: the state is refused because its id is forgotten, not because
  // it is old.
  writer.save(state_of("f2", "late"), 52);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_THAT(names_in(dir), ElementsAre("f1.json"));
  writer.allow("f2");
  writer.save(state_of("f2", "again"), 53);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_EQ(parse_file_entry(read_text(dir / "f2.json"))->summary, "again");
}

// The answer an edit waits for: whether the journal took its state.
Status journaled(ProjectWriter& writer, const std::string& id) {
  std::promise<Status> answer;
  // The callback refers to the local promise, which stays alive because get blocks until the
  // callback has answered.
  writer.when_journaled(id, [&](Status s) { answer.set_value(std::move(s)); });
  return answer.get_future().get();
}

// Files of this process may grow no larger than `bytes` while it lives; a write past that fails.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &was);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, so it is
    // ignored before the limit drops and restored after the limit is raised.
    before = std::signal(SIGXFSZ, SIG_IGN);
    rlimit now = was;
    // Lowering just the soft limit lets an unprivileged process raise it again in the destructor.
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, before);
  }
  rlimit was{};
  void (*before)(int) = nullptr;
};

TEST(ProjectWriterTest, AnEditTheJournalCouldNotTakeAnswersItsErrorAndItsWrittenStateNeverGoesBack) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "projects";
  // x's save fails for good, and its report holds the writer until released.
  fs::create_directories(dir / "x.json" / "in the way");
  Gate gate;
  ProjectWriter writer(dir, [&](const FileEntry&, const std::string&) { gate.pass(); });
  writer.save(state_of("x", "x1"), 1);
  EXPECT_TRUE(journaled(writer, "x").ok());
  gate.wait_held();
  writer.save(state_of("y", "y1"), 2);
  EXPECT_TRUE(journaled(writer, "y").ok());
  {
    // The journal may not grow, though project files can still be written.
    FileSizeLimit limit(fs::file_size(dir / ".journal") + 16);
    // The limit applies to a file's whole size: the journal has 16 bytes left, too few for y2's
    // record, while the small y.json fits.
    writer.save(state_of("y", "y2"), 3);
    const Status refused = journaled(writer, "y");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), ::testing::StartsWith("save " + (dir / ".journal").string() + ": "));
    EXPECT_THAT(refused.error(), HasSubstr("File too large"));
    gate.release();
    EXPECT_FALSE(writer.flush(std::chrono::seconds(10))) << "x fails again";
    EXPECT_EQ(parse_file_entry(read_text(dir / "y.json"))->summary, "y2");
    // Asked now, the state is on disk.
    EXPECT_TRUE(journaled(writer, "y").ok());
  }
  // What a kill now leaves: x from the journal, and y as written, not as the journal had it before.
  TempDir killed;
  fs::copy_file(dir / ".journal", killed.path() / ".journal");
  fs::copy_file(dir / "y.json", killed.path() / "y.json");
  ASSERT_FALSE(replay_journal(killed.path()).kept_aside);
  EXPECT_EQ(parse_file_entry(read_text(killed.path() / "x.json"))->summary, "x1");
  // The journal took y1 but refused y2, so replay must not put that older state over the file.
  EXPECT_EQ(parse_file_entry(read_text(killed.path() / "y.json"))->summary, "y2");
}

}  // namespace
