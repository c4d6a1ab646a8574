/*
 * Checks what replay_journal makes of a folder that holds one JSON file for each id and a .journal
 * of numbered edits and deletes. Each test builds the journal as text, writes it beside the
 * project files, replays it, then reads the .json files back into a map from id to summary and
 * compares that and the returned counts. A journal damaged inside is kept as .journal.bad after
 * its good beginning was replayed; one that is whole, cut at its end or padded with NUL bytes is
 * used up and gone.
 */
#include "transcribe/edit_journal.h"

#include <gmock/gmock.h>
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
  // Saved before the journal is written: the state in which the killed process left the project
  // files.
  std::vector<std::pair<std::string, std::string>> project_files;  // id, summary
  std::string journal;
  std::map<std::string, std::string> after;  // id -> summary; ids not named have no file
  // True when the journal ends inside a record. That is the normal trace of a kill, so it is
  // reported but not treated as damage.
  bool torn = false;
};

TEST(EditJournalTest, ReplayWritesEachIdsNewestRecordAndIgnoresACutLastOne) {
  // Number 2 would beat number 1, so v2 would show up if the cut record were used. Nine characters
  // off the end are the eight checksum digits and the line end; the JSON before them is still
  // whole.
  const std::string cut = state_line("f1", "v2", 2);
  // The number decides, not the place: with 5 ahead of 4 in the file, f1 ends as v5. The
  // seven-digit ids matter since "f1234567" is eight hexadecimal digits, the shape of a checksum,
  // so "11 d f1234567" could be misread as a checksummed line. In the last case no earlier record
  // shows which format the journal has.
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
      // Its last word reads as a checksum of the line before it.
      {"the previous version's delete of a seven-digit id",
       {{"f7654321", "old"}},
       "10 s " + file_entry_json(*state_of("f1234567", "v10")) + "\n11 d f1234567\n12 d f7654321\n13 s " +
           file_entry_json(*state_of("f2", "v13")) + "\n",
       {{"f2", "v13"}}},
      {"the same as the first record",
       {{"f1234567", "old"}, {"f2", "kept"}},
       "11 d f1234567\n",
       {{"f2", "kept"}}},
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
    // The .json check also proves that the replay removed .journal itself.
    for (const std::string& name : names_in(dir)) {
      ASSERT_TRUE(name.ends_with(".json")) << name << " left in the folder";
      const Result<FileEntry> e = parse_file_entry(read_text(dir / name));
      ASSERT_TRUE(e.ok()) << name;
      // The map is keyed by the id inside the file, not by the file's name; an entry without a
      // summary counts as an empty one.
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
  // Five good records, f1 to f5 with numbers 1 to 5, start the journal of every case below.
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "f" + std::to_string(i);
    good += state_line(id, "v" + std::to_string(i), static_cast<std::uint64_t>(i));
    restored[id] = "v" + std::to_string(i);
  }
  // Newer than the good records: never replayed after a damaged one.
  const std::string later = state_line("f1", "later", 20) + journal_delete_line("f2", 21);
  const std::string record = state_line("f6", "the summary of f6", 6);
  const std::string other = state_line("f7", "what f7 says", 7);
  // Position of the summary's first character: the searched text, quotes and colon included, is 11
  // characters long.
  const auto summary_at = [](const std::string& line) { return line.find(R"("summary":")") + 11; };
  std::string flipped = record;
  // Turns "the" into "The". The line is still valid JSON of the same length, so nothing but the
  // checksum can tell.
  flipped[summary_at(flipped)] = 'T';
  const std::string json6 = file_entry_json(*state_of("f6", "x"));
  std::string unsafe = json6;
  // An id names the project file, so "../f6" would reach outside the folder. The JSON is sound,
  // and in its case the checksum is made for this very text: the id itself has to be refused.
  unsafe.replace(unsafe.find(R"("f6")"), 4, R"("../f6")");

  const struct {
    const char* what;
    std::string tail;
    // True for damage that stops the replay and keeps the journal aside; false for NUL padding,
    // after which the replay goes on with the next whole record.
    bool kept;
    std::map<std::string, std::string> after;
    // Without `kept`: the records counted and restored, a NUL-cut one among them.
    std::size_t records = 0;
    std::size_t restored = 0;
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
      {"a delete of a seven-digit id without one after ones with it", "6 d f1234567\n" + later, true,
       restored},
      // Lost records count as records, never as restored ones.
      {"4 KiB of NUL and a line end", std::string(4096, '\0') + "\n", false, restored, 6, 5},
      {"NUL padding that cut a record: the whole records after it count",
       record.substr(0, 30) + std::string(4096, '\0') + other.substr(40) + later,
       false,
       {{"f1", "later"}, {"f3", "v3"}, {"f4", "v4"}, {"f5", "v5"}},
       8,
       7},
      {"NUL padding where a record began, up to the end of the file", record + std::string(4096, '\0'), false,
       [&] {
         std::map<std::string, std::string> with6 = restored;
         with6["f6"] = "the summary of f6";
         return with6;
       }(),
       7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path& dir = tmp.path();
    // The NUL case with records after it: 5 good ones, 1 cut and 2 later make 8 records, 7 of them
    // restored. Here the later ones do count, so f1 becomes "later" and f2 is gone.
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
      // The copy is the journal to the byte, with the replayed records still in it.
      EXPECT_EQ(read_text(dir / ".journal.bad"), journal);
      // 5 good records, the damaged one and the 2 after it: what is not replayed is still counted,
      // so the loss can be told from the numbers.
      EXPECT_EQ(r.records, 8u);
      EXPECT_EQ(r.restored, 5u);
    } else {
      EXPECT_TRUE(r.padded);
      // A run of padding together with the remains of the record it cut counts as one lost record,
      // however long it is.
      EXPECT_EQ(r.cut, 1u);
      EXPECT_EQ(r.records, c.records);
      EXPECT_EQ(r.restored, c.restored);
      EXPECT_FALSE(fs::exists(dir / ".journal.bad"));
    }
  }
}

// A journal is read a piece at a time, whatever its length; only a record longer than a record may
// be (a project file's limit) is refused. Small limits stand in for the real ones.
TEST(EditJournalTest, ReplayReadsTheJournalInPiecesAndRefusesOnlyARecordAboveItsLimit) {
  // 4096 bytes to a piece and 64 KiB, 65536 bytes, as the longest record.
  const JournalLimits small{4096, 64 << 10};
  std::string many;
  std::map<std::string, std::string> newest;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    // Ids go round f2 to f20 and f1, so each of the 20 is written 15 times and the newest of its
    // records must win.
    const std::string id = "f" + std::to_string(1 + seq % 20);
    // From one byte to twice a piece: records end anywhere in a piece, and some span several.
    const std::string summary = std::to_string(seq) + std::string((seq * 877) % 9000, 'x');
    many += state_line(id, summary, seq);
    newest[id] = summary;
  }
  const std::string later = state_line("f1", "later", 400);
  // 70 KiB of summary, 71680 bytes, is over the limit of 65536 by itself.
  const std::string huge = state_line("f30", std::string(70 << 10, 'h'), 301);
  // The oversized record and the one after it raise the count to 302 while 300 are restored. In
  // the NUL case 10000 bytes cover more than two pieces and merge with the tail of a record into
  // one cut record; the whole one after it is restored, hence 301.
  const struct {
    const char* what;
    std::string journal;
    bool kept;
    std::size_t records;
    std::size_t restored;
    std::size_t cut;
  } cases[] = {
      {"300 records over 160 pieces", many, false, 300, 300, 0},
      {"a record above the limit: the rest is counted, not replayed", many + huge + later, true, 302, 300, 0},
      {"NUL bytes over several pieces", many + std::string(10000, '\0') + later.substr(20) + later, false,
       302, 301, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path& dir = tmp.path();
    write_text(dir / ".journal", c.journal);
    const JournalReplay r = replay_journal(dir, small);
    EXPECT_EQ(r.kept_aside, c.kept) << r.problem;
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.restored, c.restored);
    EXPECT_EQ(r.cut, c.cut);
    std::map<std::string, std::string> expected = newest;
    // Two of the journals end with this record, but the one kept aside stopped before it, so f1
    // changes in the NUL case alone.
    if (!c.kept && c.journal.ends_with(later)) expected["f1"] = "later";
    std::map<std::string, std::string> after;
    for (const std::string& name : names_in(dir)) {
      if (name == ".journal.bad") continue;
      const Result<FileEntry> e = parse_file_entry(read_text(dir / name));
      ASSERT_TRUE(e.ok()) << name;
      after[e->id] = e->summary.value_or("");
    }
    EXPECT_EQ(after, expected);
    if (c.kept) EXPECT_THAT(r.problem, ::testing::HasSubstr("record 301: longer than 65536 bytes"));
  }
}

}  // namespace
