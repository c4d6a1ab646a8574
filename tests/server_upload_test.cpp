// The uploads of lexaro-server without a socket: whether one is taken from its head, and its file
// on the way to the disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server/upload_admission.h"
#include "server/upload_file.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using namespace lexaro::server;
using ::testing::StartsWith;

namespace {

// The error_code form of the iterator gives an empty range for a missing folder, so a folder that
// was never made and an empty one both yield {}. Sorting is needed because directory order is
// unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// regex_match has to cover the whole name, so a longer name that merely contains the pattern does
// not count, nor does one with upper-case digits.
bool is_temp_name(const std::string& name) {
  return std::regex_match(name, std::regex(R"j(\.upload-[0-9a-f]{24}\.part)j"));
}

// The first field of that exact spelling wins. A missing field gives "(none)", which then shows up
// in the failed comparison.
std::string field(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.fields)
    if (n == name) return v;
  return "(none)";
}

class Uploads : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so running it before each test is fine.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  TempDir dir;
  // Only a path: nothing creates the folder here. Tests that need it beforehand make it
  // themselves, the others leave that to the code under test.
  fs::path uploads = dir / "uploads";
};

// Heads with two faults fix the order of the checks. A chunked body of 500 bytes over a limit of
// 100 gets 411, not 413, so the length comes before the limit. 101 bytes with neither name nor
// library gets 413, so the limit comes before both of those.
TEST_F(Uploads, RefusalsFromTheHeadComeInTheirOrderAndLeaveNothing) {
  // A plain file where a parent folder should be makes it impossible to create "uploads" beneath
  // it, which gives the "Not a directory" case below.
  write_text(dir / "file", "not a folder");
  const std::string no_length = R"j({"ok":false,"error":"an upload needs a Content-Length"})j";
  const std::string no_name = R"j({"ok":false,"error":"the address needs the file's `name`"})j";
  const std::string too_large =
      R"j({"ok":false,"error":"too large: the server takes files of at most 100 bytes","maxBytes":100})j";
  struct Case {
    const char* what;
    UploadHead head;
    // The disk-space case raises this to 2^60 so that its 2^50 bytes (1125899906842624) pass the
    // limit check and reach the check of free space.
    std::uint64_t max;
    std::optional<fs::path> folder;
    int status;
    std::string body;  // a prefix when `whole` is false
    // Cleared only for the disk-space case, whose text is compared just up to the needed byte
    // count.
    bool whole = true;
  } cases[] = {
      {"no length", {std::nullopt, false, "name=a.mp3"}, 100, uploads, 411, no_length},
      {"chunked", {5, true, "name=a.mp3"}, 100, uploads, 411, no_length},
      {"chunked and over the limit", {500, true, ""}, 100, uploads, 411, no_length},
      {"over the limit", {101, false, "name=a.mp3"}, 100, uploads, 413, too_large},
      {"over the limit and no name", {101, false, ""}, 100, std::nullopt, 413, too_large},
      {"no name", {5, false, "x=a.mp3"}, 100, uploads, 400, no_name},
      {"an empty name", {5, false, "name="}, 100, uploads, 400, no_name},
      {"no library",
       {5, false, "name=a.mp3"},
       100,
       std::nullopt,
       500,
       R"j({"ok":false,"error":"the library is not set up"})j"},
      {"the folder under a file",
       {5, false, "name=a.mp3"},
       100,
       dir / "file" / "uploads",
       500,
       R"j({"ok":false,"error":"uploads folder )j" + (dir / "file" / "uploads").string() +
           R"j(: Not a directory (os error 20)"})j"},
      {"more than the disk holds",
       {1ull << 50, false, "name=a.mp3"},
       1ull << 60,
       uploads,
       507,
       R"j({"ok":false,"error":"not enough space: the upload needs 1125899906842624 bytes, )j",
       false},
  };
  for (const auto& k : cases) {
    auto admitted = admit_upload(k.head, k.max, k.folder);
    // Must come before std::get, which throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<Response>(admitted)) << k.what;
    const Response& r = std::get<Response>(admitted);
    EXPECT_EQ(r.status, k.status) << k.what;
    if (k.whole)
      EXPECT_EQ(r.text, k.body) << k.what;
    else
      EXPECT_THAT(r.text, StartsWith(k.body)) << k.what;
    EXPECT_EQ(field(r, "Content-Type"), "application/json") << k.what;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(r.text.size())) << k.what;
    // The body that follows is not read as a request.
    EXPECT_TRUE(r.close) << k.what;
  }
  // This holds whether or not the folder was made, since names_in answers {} for both.
  EXPECT_EQ(names_in(uploads), std::vector<std::string>{}) << "a refused upload left a file";
}

// The length equals the limit, 12 of 12, so the limit itself is still allowed. The name is found
// although it is not the first parameter. It decodes to "../evil/talk.mp3" and comes out as
// "_evil_talk.mp3": the leading dots are dropped and each slash becomes an underscore, so it can't
// lead out of the folder.
TEST_F(Uploads, ATakenUploadHasATemporaryFileAndItsSafeName) {
  auto admitted = admit_upload({12, false, "x=1&name=..%2Fevil%2Ftalk.mp3"}, 12, uploads);
  // The message reads the other alternative, but the macro evaluates it only when the check has
  // failed.
  ASSERT_TRUE(std::holds_alternative<AdmittedUpload>(admitted)) << std::get<Response>(admitted).text;
  AdmittedUpload& up = std::get<AdmittedUpload>(admitted);
  EXPECT_EQ(up.name, "_evil_talk.mp3");
  EXPECT_EQ(up.length, 12u);
  EXPECT_TRUE(up.file.is_open());
  // The missing folder was made; the file is only the temporary one, for this user alone.
  const auto names = names_in(uploads);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(is_temp_name(names[0])) << names[0];
  struct stat st {};
  ASSERT_EQ(::stat((uploads / names[0]).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The bodies spell out Linux's text and number for each errno value, so a full disk and an
// exhausted quota share the status 507 and the "not enough space" prefix but stay distinguishable.
TEST(UploadWriteFailure, AFullDiskIs507AndTheRest500) {
  struct Case {
    int err;
    int status;
    const char* body;
  } cases[] = {
      {ENOSPC, 507, R"j({"ok":false,"error":"not enough space: No space left on device (os error 28)"})j"},
      {EDQUOT, 507, R"j({"ok":false,"error":"not enough space: Disk quota exceeded (os error 122)"})j"},
      {EIO, 500, R"j({"ok":false,"error":"upload: Input/output error (os error 5)"})j"},
  };
  for (const auto& k : cases) {
    const Response r = upload_write_failed(k.err);
    EXPECT_EQ(r.status, k.status) << k.err;
    EXPECT_EQ(r.text, k.body) << k.err;
    EXPECT_TRUE(r.close) << k.err;
  }
}

TEST_F(Uploads, AFileIsKeptWholeUnderItsNameAndNeverOverAnother) {
  fs::create_directories(uploads);
  auto first = UploadFile::create(uploads);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->write("hello ", 6));
  ASSERT_TRUE(first->write("upload", 6));
  // The count adds up over the writes: 6 + 6 = 12.
  EXPECT_EQ(first->written(), 12u);
  EXPECT_EQ(first->write_errno(), 0);
  auto kept = first->keep("talk.mp3");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (uploads / "talk.mp3").string());
  EXPECT_EQ(read_text(uploads / "talk.mp3"), "hello upload");
  EXPECT_EQ(names_in(uploads), std::vector<std::string>{"talk.mp3"}) << "the temporary name stayed";

  // Taken names, also by a link, are passed over: neither the file nor the link's target changes.
  write_text(dir / "target", "elsewhere");
  // "talk.mp3" is taken by the first upload and "talk (1).mp3" by this link, so the next free name
  // is "talk (2).mp3".
  fs::create_symlink(dir / "target", uploads / "talk (1).mp3");
  {
    // The block ends the second upload before the folder is read again, so the checks below also
    // show that destroying a kept upload leaves its file.
    auto second = UploadFile::create(uploads);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second->write("again", 5));
    auto numbered = second->keep("talk.mp3");
    ASSERT_TRUE(numbered) << numbered.error();
    EXPECT_EQ(*numbered, (uploads / "talk (2).mp3").string());
  }
  EXPECT_EQ(read_text(uploads / "talk.mp3"), "hello upload");
  EXPECT_EQ(read_text(dir / "target"), "elsewhere");
  EXPECT_TRUE(fs::is_symlink(uploads / "talk (1).mp3"));
  EXPECT_EQ(read_text(uploads / "talk (2).mp3"), "again");
  // A space sorts before a dot, hence the numbered names come first.
  EXPECT_EQ(names_in(uploads), (std::vector<std::string>{"talk (1).mp3", "talk (2).mp3", "talk.mp3"}));
}

TEST_F(Uploads, ATemporaryFileGoesUnlessKeptAndMovesCarryIt) {
  fs::create_directories(uploads);
  {
    // Written to but never kept, so the end of this block has to remove the file.
    auto dropped = UploadFile::create(uploads);
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(dropped->write("half", 4));
    ASSERT_EQ(names_in(uploads).size(), 1u);
  }
  EXPECT_EQ(names_in(uploads), std::vector<std::string>{}) << "an abandoned upload stayed";

  // The server moves an upload between owners: only the last one's end removes the file.
  std::optional<UploadFile> owner;
  {
    auto made = UploadFile::create(uploads);
    ASSERT_TRUE(made) << made.error();
    // `made` is destroyed right after this as a moved-from object and must no longer remove the
    // file that `owner` now holds.
    owner.emplace(std::move(*made));
  }
  ASSERT_EQ(names_in(uploads).size(), 1u) << "the moved-from file removed the upload";
  // Assigning another upload over it ends the first one's file.
  auto other = UploadFile::create(uploads);
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(names_in(uploads).size(), 2u);
  *owner = std::move(*other);
  EXPECT_EQ(names_in(uploads).size(), 1u);
  ASSERT_TRUE(owner->write("x", 1));
  ASSERT_TRUE(owner->keep("x.bin"));
  // After keep there is no temporary file left to remove, and the kept one has to survive its
  // owner.
  owner.reset();
  EXPECT_EQ(names_in(uploads), std::vector<std::string>{"x.bin"});
}

// The link leads to a usable folder, and is refused all the same. The folder behind it stays
// empty, so nothing was created through the link before the refusal.
TEST_F(Uploads, AFolderReachedThroughALinkIsRefused) {
  fs::create_directories(uploads);
  fs::create_directory_symlink(uploads, dir / "link");
  auto file = UploadFile::create(dir / "link");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "uploads folder " + (dir / "link").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(names_in(uploads), std::vector<std::string>{});
}

// A name is swept when it begins with ".upload-" and ends with ".part"; the middle need not be 24
// hex digits, as ".upload-x.part" goes too. Each survivor misses at least one of the two ends.
TEST_F(Uploads, OnlyTemporaryFilesOfUploadsAreSwept) {
  fs::create_directories(uploads);
  for (const char* name : {".upload-0123456789abcdef01234567.part", ".upload-x.part", ".upload-x.mp3",
                           "talk.mp3", "talk.part", "upload-x.part"})
    write_text(uploads / name, "x");
  remove_stale_uploads(uploads);
  EXPECT_EQ(names_in(uploads),
            (std::vector<std::string>{".upload-x.mp3", "talk.mp3", "talk.part", "upload-x.part"}));
}

}  // namespace
