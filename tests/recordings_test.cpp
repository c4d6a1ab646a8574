/*
 * Checks how recordings are found and listed against a temporary configuration folder, which the
 * fixture names in an environment variable before each test body asks for the folder or its
 * entries.
 */
#include "audio/recordings.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

namespace {

class Recordings : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built after tmp because members initialise in declaration order and this one reads its path.
  EnvVar env{"LEXARO_CONFIG_DIR", tmp.path().string()};
  fs::path dir = tmp.path() / "recordings";
};

TEST_F(Recordings, FolderLiesInTheConfigurationFolder) {
  EXPECT_EQ(lexaro::audio::recordings_dir(), dir);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Recordings, MissingFolderListsAsEmpty) {
  EXPECT_TRUE(lexaro::audio::list_recordings().empty());
  write_text(dir, "a file where the folder should be");
  EXPECT_TRUE(lexaro::audio::list_recordings().empty());
}

TEST_F(Recordings, ListsWavEntriesNewestFirst) {
  fs::create_directories(dir / "folder.wav");
  fs::create_directories(dir / "plain-folder");
  for (const char* name :
       {"2024-05-01_10.00.00.wav", "2024-05-02_09.00.00.wav", "2024-05-01_10.00.00_1.wav", "take.WAV",
        "mixed.WaV", ".wav", "take.wav.bak", "notes.txt", "wav", "x.wave", "..wav", "trailing."})
    write_text(dir / name, "");
  // The order is by name, descending, compared byte by byte: '_' sorts above '.', so the "_1" take
  // precedes its plain namesake. A folder counts if its name ends in .wav, while ".wav" alone is a
  // name without an extension.
  const std::vector<std::string> expected = {
      (dir / "take.WAV").string(),
      (dir / "mixed.WaV").string(),
      (dir / "folder.wav").string(),
      (dir / "2024-05-02_09.00.00.wav").string(),
      (dir / "2024-05-01_10.00.00_1.wav").string(),
      (dir / "2024-05-01_10.00.00.wav").string(),
      (dir / "..wav").string(),
  };
  EXPECT_EQ(lexaro::audio::list_recordings(), expected);
}

TEST_F(Recordings, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  fs::create_directories(dir);
  write_text(dir / "take-\xFF.wav", "");
  const auto list = lexaro::audio::list_recordings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], dir.string() + "/take-\xEF\xBF\xBD.wav");
}

}  // namespace
