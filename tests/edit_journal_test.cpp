#include "transcribe/edit_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/project_util.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::Result;
using lexaro::testing::names_in;
using lexaro::testing::read_text;
using lexaro::testing::state_line;
using lexaro::testing::state_of;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;

namespace {

// The journal of a folder as a killed process left it, and what a replay makes of it.
struct ReplayCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> project_files;  // id, summary
  std::string journal;
  std::map<std::string, std::string> after;  // id -> summary; ids not named have no file
  bool torn = false;
};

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
    const fs::path& dir = tmp.path();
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
    const fs::path& dir = tmp.path();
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

}  // namespace
