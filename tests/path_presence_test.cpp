/*
 * Checks that PathPresence keeps its remembered answers about existing files in step with the
 * disk. A table of cases takes one object per case through changes in a temp folder and asks again
 * after each change. The other tests count the stat calls behind the answers, ask from several
 * threads while the folder changes, and read the same facts through the Library's listing. In all
 * of them the thread that changes the disk also asks the question being checked, so a change is
 * finished before its answer is due.
 */
#include "transcribe/path_presence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "transcribe/library.h"

namespace fs = std::filesystem;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using lexaro::transcribe::PathPresence;

namespace {

// Asks about a single path through the batch call. exists() takes pointers and answers by position
// with one char per path, nonzero for a path that is there, so the string must outlive the call.
bool there(PathPresence& p, const std::string& path) {
  const std::vector<const std::string*> one{&path};
  return p.exists(one)[0] != 0;
}

// A change on disk and what the next question must find at the path.
struct Step {
  // Gets the case's temp folder, not the path asked about, so a step can also change parent
  // folders and link targets.
  std::function<void(const fs::path&)> change;
  bool expect;
};
struct Case {
  const char* name;
  // The file asked about, under the case's folder.
  const char* path;
  // Runs before the PathPresence is made, so the object starts with no knowledge of this state.
  std::function<void(const fs::path&)> setup;
  bool first;
  std::vector<Step> steps;
};

// Makes the parent folders as needed, so a step can bring back a file whose whole folder is gone.
void file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_text(p, "x");
}

TEST(PathPresence, EveryChangeOnDiskShowsInTheNextAnswer) {
  const std::vector<Case> cases = {
      {"deleted",
       "m/a.wav",
       [](const fs::path& d) { file(d / "m/a.wav"); },
       true,
       {{[](const fs::path& d) { fs::remove(d / "m/a.wav"); }, false}}},
      {"renamed away and back",
       "m/a.wav",
       [](const fs::path& d) { file(d / "m/a.wav"); },
       true,
       {{[](const fs::path& d) { fs::rename(d / "m/a.wav", d / "m/b.wav"); }, false},
        {[](const fs::path& d) { fs::rename(d / "m/b.wav", d / "m/a.wav"); }, true}}},
      {"brought back",
       "m/a.wav",
       [](const fs::path& d) { fs::create_directories(d / "m"); },
       false,
       {{[](const fs::path& d) { file(d / "m/a.wav"); }, true}}},
      {"moved in from another folder",
       "m/a.wav",
       [](const fs::path& d) {
         fs::create_directories(d / "m");
         // The file is made in another folder first, so the later rename puts it into m without
         // creating or writing a file there.
         file(d / "o/a.wav");
       },
       false,
       {{[](const fs::path& d) { fs::rename(d / "o/a.wav", d / "m/a.wav"); }, true}}},
      {"folder replaced by one without it, then by one with it",
       "m/a.wav",
       [](const fs::path& d) {
         file(d / "m/a.wav");
         file(d / "n/a.wav");
       },
       true,
       {{[](const fs::path& d) {
           // The old folder lives on under another name while an empty one takes over "m". An
           // answer still tied to the old folder would wrongly stay true.
           fs::rename(d / "m", d / "old");
           fs::create_directories(d / "m");
         },
         false},
        {[](const fs::path& d) {
           // The folder n has held a.wav since the setup, so the file turns up at m/a.wav by a
           // folder rename alone, with no change to the file itself.
           fs::remove_all(d / "m");
           fs::rename(d / "n", d / "m");
         },
         true}}},
      {"folder deleted and made again",
       "m/a.wav",
       [](const fs::path& d) { file(d / "m/a.wav"); },
       true,
       {{[](const fs::path& d) { fs::remove_all(d / "m"); }, false},
        {[](const fs::path& d) { fs::create_directories(d / "m"); }, false},
        {[](const fs::path& d) { file(d / "m/a.wav"); }, true}}},
      {"a folder further up renamed",
       "top/m/a.wav",
       [](const fs::path& d) { file(d / "top/m/a.wav"); },
       true,
       {{[](const fs::path& d) { fs::rename(d / "top", d / "top2"); }, false},
        {[](const fs::path& d) { fs::rename(d / "top2", d / "top"); }, true}}},
      {"the folder not there yet",
       "new/m/a.wav",
       [](const fs::path&) {},
       false,
       {{[](const fs::path& d) { file(d / "new/m/a.wav"); }, true}}},
      {"a link whose target goes and comes",
       "m/a.wav",
       [](const fs::path& d) {
         file(d / "t/target.wav");
         fs::create_directories(d / "m");
         // The link lies in m and its target in t. Deleting the target changes nothing inside m,
         // yet the answer must turn false because existence is judged through the link.
         fs::create_symlink(d / "t/target.wav", d / "m/a.wav");
       },
       true,
       {{[](const fs::path& d) { fs::remove(d / "t/target.wav"); }, false},
        {[](const fs::path& d) { file(d / "t/target.wav"); }, true}}},
      {"a link put in place of the file later",
       "m/a.wav",
       [](const fs::path& d) {
         file(d / "m/a.wav");
         file(d / "t/target.wav");
       },
       true,
       {{[](const fs::path& d) {
           // The answer is true before and after this step, but it now depends on a file in t. The
           // next step deletes only that target, which shows whether the new dependency was
           // noticed.
           fs::remove(d / "m/a.wav");
           fs::create_symlink(d / "t/target.wav", d / "m/a.wav");
         },
         true},
        {[](const fs::path& d) { fs::remove(d / "t/target.wav"); }, false}}},
      {"a linked folder repointed",
       "l/a.wav",
       [](const fs::path& d) {
         // l leads to r1, and r2 starts empty. Filling r2 in the second step must not change the
         // answer, because l still points at r1; only the third step makes l/a.wav exist.
         file(d / "r1/a.wav");
         fs::create_directories(d / "r2");
         fs::create_directory_symlink(d / "r1", d / "l");
       },
       true,
       {{[](const fs::path& d) { fs::remove(d / "r1/a.wav"); }, false},
        {[](const fs::path& d) { file(d / "r2/a.wav"); }, false},
        {[](const fs::path& d) {
           // Removing a symlink deletes the link and leaves the folder it points to.
           fs::remove(d / "l");
           fs::create_directory_symlink(d / "r2", d / "l");
         },
         true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.setup(tmp.path());
    const std::string path = (tmp.path() / c.path).string();
    // One object serves all steps of a case, so each step tests whether an earlier answer is
    // dropped. A new object per step would have nothing to forget.
    PathPresence presence;
    EXPECT_EQ(there(presence, path), c.first);
    // Asked again without a change, the answer stays.
    EXPECT_EQ(there(presence, path), c.first);
    // The steps build on each other and their order matters. Each answer is asked for twice, so
    // that the refreshed answer is checked as well as the one that noticed the change.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      c.steps[i].change(tmp.path());
      EXPECT_EQ(there(presence, path), c.steps[i].expect);
      EXPECT_EQ(there(presence, path), c.steps[i].expect);
    }
  }
}

TEST(PathPresence, StatsOnlyWhatChanged) {
  TempDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    paths.push_back((tmp / ("m/take-" + std::to_string(i) + ".wav")).string());
    file(paths.back());
  }
  std::vector<const std::string*> ask;
  // The pointers refer to the strings inside paths, so paths must not grow or be reordered from
  // here on.
  for (const auto& p : paths) ask.push_back(&p);
  PathPresence presence;
  EXPECT_EQ(presence.exists(ask), std::vector<char>(200, 1));
  const std::uint64_t first = presence.stats_made();
  // One stat per file on the first question, though all 200 share a folder. The repeat below must
  // add none.
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(presence.exists(ask), std::vector<char>(200, 1));
  EXPECT_EQ(presence.stats_made(), first);
  // A file next to them (a project file, a recording) costs nothing.
  file(tmp / "m/other.txt");
  fs::remove(paths[7]);
  std::vector<char> want(200, 1);
  want[7] = 0;
  EXPECT_EQ(presence.exists(ask), want);
  // Two things changed in the folder, but only take-7.wav was asked about, so the count goes from
  // 200 to 201.
  EXPECT_EQ(presence.stats_made(), first + 1);
  // Relative paths are looked at every time.
  const std::string relative = "no-such-folder/a.wav";
  EXPECT_FALSE(there(presence, relative));
  // Read after the first relative question, so the difference below belongs to the second one
  // alone.
  const std::uint64_t before = presence.stats_made();
  EXPECT_FALSE(there(presence, relative));
  EXPECT_EQ(presence.stats_made(), before + 1);
}

// Answers asked for at the same time from other threads never keep a look older than a change.
TEST(PathPresence, AnswersBesideOtherQuestionsFollowTheDisk) {
  TempDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back((tmp / ("m/t-" + std::to_string(i) + ".wav")).string());
  std::vector<const std::string*> ask;
  for (const auto& p : paths) ask.push_back(&p);
  // Declared after paths and ask but before the threads. Locals are destroyed in reverse order, so
  // the threads are joined before anything they use goes away.
  PathPresence presence;
  // Stopped and joined when the test ends, also on a failed assertion.
  std::vector<std::jthread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) presence.exists(ask);
    });
  // The threads are already asking, so their first questions can come while the folder does not
  // exist yet.
  fs::create_directories(tmp / "m");
  for (int round = 0; round < 200; ++round) {
    const std::string& p = paths[round % paths.size()];
    // Every third round swaps the whole folder for a new empty one: round 0 empties it, rounds 1
    // and 2 each add their own file, round 3 empties it again.
    if (round % 3 == 0) {
      fs::remove_all(tmp / "m");
      fs::create_directories(tmp / "m");
    } else if (fs::exists(p)) {
      fs::remove(p);
    } else {
      file(p);
    }
    const std::vector<char> got = presence.exists(ask);
    // Only this thread changes the disk, so fs::exists still describes the state that the answer
    // was given for.
    for (std::size_t i = 0; i < paths.size(); ++i)
      ASSERT_EQ(got[i] != 0, fs::exists(paths[i])) << "round " << round << ", " << paths[i];
  }
}

// The listing's `missing` and `needs_copy` follow the disk through the watched folders.
TEST(PathPresence, ListingFollowsTheDisk) {
  TempDir tmp;
  // Both variables point into the temp folder and are set before the Library is built.
  lexaro::testing::EnvVar projects{"LEXARO_PROJECTS_DIR", (tmp / "projects").string()};
  lexaro::testing::EnvVar config{"LEXARO_CONFIG_DIR", (tmp / "cfg").string()};
  lexaro::transcribe::Library library;
  file(tmp / "m/a.wav");
  file(tmp / "copies/a.wav");
  lexaro::transcribe::FileEntry e;
  e.id = "f1";
  e.name = "a.wav";
  e.path = (tmp / "m/a.wav").string();
  e.playback_path = (tmp / "copies/a.wav").string();
  library.set_entries({e});
  auto listed = library.listing();
  // A fatal check, because the lines below index the first entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].missing);
  EXPECT_FALSE(listed[0].needs_copy);
  fs::remove(tmp / "m/a.wav");
  fs::remove(tmp / "copies/a.wav");
  listed = library.listing();
  EXPECT_TRUE(listed[0].missing);
  EXPECT_TRUE(listed[0].needs_copy);
  file(tmp / "m/a.wav");
  // Only the original is back and the copy stays deleted, so this checks that missing follows the
  // original's path by itself.
  EXPECT_FALSE(library.listing()[0].missing);
}

}  // namespace
