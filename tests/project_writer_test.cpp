#include "transcribe/project_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
using ::testing::ElementsAre;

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

}  // namespace
