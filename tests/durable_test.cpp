/*
 * Checks replacing a file by writing a temporary and renaming it onto the target. The tests work
 * in a fresh TempDir and compare the returned status (failed step, cause text, temporary's path),
 * the bytes at the target and the names left in the folder. Failures are real ones: a lowered file
 * size limit, a folder or symbolic link in the way, a pipe where a file is expected. Later tests
 * split the work into make_temp and a commit, and end with the sweep, which tells leftovers of
 * ended processes by the pid in their names.
 */
#include "common/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace fs = std::filesystem;
namespace lx = lexaro;
using lx::ReplaceStatus;
using lx::TempForm;
using lx::testing::read_text;
using lx::testing::TempDir;
using lx::testing::write_text;
using Step = ReplaceStatus::Step;

namespace {

// The first two tests run in full for each form, with a fresh folder each time, since a leftover
// of one form would spoil the name check of the next.
constexpr TempForm all_forms[] = {TempForm::by_pid, TempForm::counted, TempForm::hidden};

// Lists hidden names too and does not descend. Comparing the whole set finds a leftover temporary
// whatever it is called.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

// The id of a process that has ended.
std::string dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the output buffers copied from the parent, so the child
  // neither cleans up nor prints anything of the test's a second time.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait has reaped the child. Without it a zombie would keep the pid in use, and a probe such
  // as kill(pid, 0) would still find it.
  return std::to_string(child);
}

// Files may grow to `bytes` while it lives: a larger write fails with EFBIG, whoever runs.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process on a write past the limit; ignored, it lets the write
    // return EFBIG instead.
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // The soft limit is the one enforced. The hard limit stays as it was, so the destructor can
    // raise the soft one again without privileges.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Limit and signal handling belong to the whole process, so the tests hold this object in an
  // inner block and do their checks after it has ended.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

TEST(Durable, ReplacesTheTargetAndLeavesOnlyIt) {
  for (TempForm form : all_forms) {
    TempDir tmp;
    const fs::path target = tmp / "f1.json";
    write_text(target, "old");
    const ReplaceStatus st = lx::replace_file(target, "new bytes", form);
    ASSERT_TRUE(st) << st.cause;
    EXPECT_EQ(read_text(target), "new bytes");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f1.json"});
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The file now at the target is the renamed temporary, so its mode is the one the temporary
    // was given: 0600 for the hidden form, 0644 for the other two.
    EXPECT_EQ(info.st_mode & 0777, form == TempForm::hidden ? 0600u : 0644u);
  }
}

TEST(Durable, AFailedWriteKeepsTheTargetAndLeavesNoTemporary) {
  for (TempForm form : all_forms) {
    TempDir tmp;
    const fs::path target = tmp / "f1.json";
    write_text(target, "old");
    // Declared outside the block so that the status outlives the limit.
    ReplaceStatus st;
    {
      FileSizeLimit limit(64);
      // 4096 bytes against a limit of 64: the file can take the first 64, then the next write
      // fails. A partly filled temporary therefore exists and has to be removed by the call.
      st = lx::replace_file(target, std::string(4096, 'x'), form);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.failed, Step::write);
    // 27 is Linux's EFBIG; the cause is the system's text followed by the number.
    EXPECT_EQ(st.cause, "File too large (os error 27)");
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f1.json"}) << "temporary " << st.temp;
  }
}

TEST(Durable, ABatchReportsEachFileAndFinishesTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "other");
  write_text(tmp / "f2.json", "old 2");
  fs::create_directories(tmp / "f3.json" / "inside");  // a folder in the way of the rename
  const std::vector<fs::path> targets = {tmp / "f1.json", tmp / "f2.json", tmp / "f3.json",
                                         tmp / "other" / "f4.json"};
  std::vector<ReplaceStatus> st;
  {
    // 1024 bytes leave room for "new 0" and its like, while the 4096 bytes made for index 1 go
    // over. One limit thus fails a single file of the batch.
    FileSizeLimit limit(1024);
    st = lx::replace_files(
        targets, [](std::size_t i) { return i == 1 ? std::string(4096, 'x') : "new " + std::to_string(i); },
        TempForm::counted);
  }
  // One status for each target, in the order of the targets; the indexes below rely on it.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st[0]) << st[0].cause;
  EXPECT_EQ(st[1].failed, Step::write);
  // f3.json gets as far as the rename, as its bytes fit the limit, and rename refuses to put a
  // file over a folder (EISDIR, 21).
  EXPECT_EQ(st[2].failed, Step::rename);
  EXPECT_EQ(st[2].cause, "Is a directory (os error 21)");
  EXPECT_TRUE(st[3]) << st[3].cause;
  EXPECT_NE(st[0].temp, st[3].temp);
  EXPECT_EQ(read_text(tmp / "f1.json"), "new 0");
  EXPECT_EQ(read_text(tmp / "f2.json"), "old 2");
  EXPECT_EQ(read_text(tmp / "other" / "f4.json"), "new 3");
  EXPECT_TRUE(fs::exists(tmp / "f3.json" / "inside"));
  // Neither the failed write of f2.json nor the failed rename of f3.json left a temporary; "other"
  // is the subfolder made above.
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"f1.json", "f2.json", "f3.json", "other"}));
  EXPECT_EQ(names_in(tmp / "other"), std::set<std::string>{"f4.json"});
}

TEST(Durable, WhatStandsAtTheTemporaryNameIsNeverFollowedNorRemoved) {
  TempDir tmp;
  const fs::path target = tmp / "settings.json";
  // Rebuilds the by_pid name by hand: target name, pid, "tmp", such as settings.json.4242.tmp for
  // pid 4242. It can be known beforehand, so something may already stand there.
  const fs::path temp = tmp / ("settings.json." + std::to_string(::getpid()) + ".tmp");
  write_text(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", temp);
  ReplaceStatus st = lx::replace_file(target, "{}", TempForm::by_pid);
  EXPECT_EQ(st.failed, Step::create);
  // ELOOP (40) is what open reports for a symbolic link it was told not to follow. Following it
  // would have put "{}" into victim.
  EXPECT_EQ(st.cause, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(st.temp, temp);
  EXPECT_EQ(read_text(tmp / "victim"), "precious");
  // A failure at the create step means the call made nothing itself, so there is nothing for it to
  // clean up and the link must survive.
  EXPECT_TRUE(fs::is_symlink(temp));
  fs::remove(temp);
  // The same name taken by a folder: again the create step fails and the folder stays.
  fs::create_directories(temp);
  st = lx::replace_file(target, "{}", TempForm::by_pid);
  EXPECT_EQ(st.failed, Step::create);
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_FALSE(fs::exists(target));
}

TEST(Durable, ATemporaryFilledByAnotherWriterIsCommitted) {
  TempDir tmp;
  const fs::path target = tmp / "f1.wav";
  const ReplaceStatus made = lx::make_temp(target, TempForm::hidden);
  ASSERT_TRUE(made) << made.cause;
  // The name is a dot, the target's name, the pid and a further part that is not checked here:
  // ".f1.wav.4242." begins it for pid 4242. The sweep reads target and pid back from this.
  EXPECT_TRUE(made.temp.filename().native().starts_with(".f1.wav." + std::to_string(::getpid()) + "."))
      << made.temp;
  EXPECT_FALSE(fs::exists(target));
  // Writes by path, as a separate program given the name would; no descriptor is passed on to the
  // commit.
  write_text(made.temp, "samples");
  ASSERT_TRUE(lx::commit_temp(made.temp, target));
  EXPECT_EQ(read_text(target), "samples");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f1.wav"});

  // A commit that cannot rename removes the temporary.
  const ReplaceStatus again = lx::make_temp(tmp / "f2.wav", TempForm::hidden);
  // A folder with something in it stands at the target, so the rename cannot succeed.
  fs::create_directories(tmp / "f2.wav" / "x");
  const ReplaceStatus st = lx::commit_temp(again.temp, tmp / "f2.wav");
  EXPECT_EQ(st.failed, Step::rename);
  EXPECT_FALSE(fs::exists(again.temp));
}

TEST(Durable, AStreamedFileTakesItsNameOnlyWhenSyncedAndNeverOverAKeptOne) {
  // What stands at the target before the commit. A link points to victim, whose text must stay
  // "precious" in every case.
  enum class Before { nothing, file, link };
  const struct {
    const char* what;
    Before before;
    // With keep, a name already taken makes the rename step fail with EEXIST (17), be it a file or
    // a link; with replace, the old file gives way.
    lx::Existing existing;
    bool pipe;  // the descriptor is a pipe's: its sync fails
    Step failed;
    std::string cause;
  } cases[] = {
      {"a free name", Before::nothing, lx::Existing::keep, false, Step::none, ""},
      {"over a file", Before::file, lx::Existing::replace, false, Step::none, ""},
      {"a file is kept", Before::file, lx::Existing::keep, false, Step::rename, "File exists (os error 17)"},
      {"a link is kept", Before::link, lx::Existing::keep, false, Step::rename, "File exists (os error 17)"},
      {"a failed sync", Before::file, lx::Existing::replace, true, Step::sync,
       "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path target = tmp / "f1.bin";
    // Written for every case, so the folder's expected names are the same set throughout.
    write_text(tmp / "victim", "precious");
    if (c.before == Before::file) write_text(target, "old");
    if (c.before == Before::link) fs::create_symlink(tmp / "victim", target);
    lx::UniqueFd fd;
    const ReplaceStatus made = lx::make_temp(target, TempForm::hidden, &fd);
    ASSERT_TRUE(made) << made.cause;
    ASSERT_TRUE(lx::write_all(fd.get(), "new"));
    if (c.pipe) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[1]);
      // The bytes "new" are already in the temporary; from here the commit holds a pipe's read
      // end, on which fsync gives EINVAL (22). It must then stop before the rename and leave "old"
      // in place.
      fd = lx::UniqueFd(ends[0]);
    }
    const ReplaceStatus st = lx::commit_streamed(std::move(fd), made.temp, target, c.existing);
    EXPECT_EQ(st.failed, c.failed);
    EXPECT_EQ(st.cause, c.cause);
    EXPECT_EQ(st.temp, made.temp);
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"f1.bin", "victim"})) << "the temporary stayed";
    EXPECT_EQ(read_text(tmp / "victim"), "precious");
    if (c.before == Before::link) {
      EXPECT_TRUE(fs::is_symlink(target));
    }
    // Success puts "new" at the target. After a failure a file still reads "old", and a link reads
    // "precious" because read_text goes through it to victim.
    const std::string expected = c.failed == Step::none     ? "new"
                                 : c.before == Before::file ? "old"
                                                            : "precious";
    EXPECT_EQ(read_text(target), expected);
  }
}

TEST(Durable, AStreamedFileInAnOpenFolderTakesTheFirstFreeName) {
  TempDir tmp;
  lx::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  write_text(tmp / "talk.mp3", "first");
  // A link to nothing: an existence test that follows links would call this name free, though it
  // is taken.
  fs::create_symlink(tmp / "nowhere", tmp / "talk 1.mp3");
  // Gives the candidate names by number: 0 is talk.mp3, 1 is talk 1.mp3, 2 is talk 2.mp3.
  const auto name_at = [](unsigned n) {
    return n == 0 ? std::string("talk.mp3") : "talk " + std::to_string(n) + ".mp3";
  };
  const auto stream = [&](const std::string& temp, std::string_view bytes) {
    // Opened relative to the folder's descriptor, as the commit also takes a bare name and that
    // descriptor. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
    // value.
    lx::UniqueFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_TRUE(lx::write_all(fd.get(), bytes));
    return fd;
  };
  std::string taken;
  ReplaceStatus st =
      lx::commit_streamed_at(dir.get(), stream(".a.part", "second"), ".a.part", name_at, 3, taken);
  ASSERT_TRUE(st) << st.cause;
  // Number 0 is a file and 1 the dangling link, so 2 is the first free one, the last of the three
  // names allowed.
  EXPECT_EQ(taken, "talk 2.mp3");
  EXPECT_EQ(read_text(tmp / "talk 2.mp3"), "second");
  EXPECT_EQ(read_text(tmp / "talk.mp3"), "first");
  EXPECT_TRUE(fs::is_symlink(tmp / "talk 1.mp3"));
  // Had the link been followed, the bytes would have landed here.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  // Every name taken: refused, and the temporary goes.
  taken.clear();
  // Numbers 0, 1 and 2 are now all taken. talk 3.mp3 would be free, but the count of 3 ends the
  // search before it.
  st = lx::commit_streamed_at(dir.get(), stream(".b.part", "third"), ".b.part", name_at, 3, taken);
  EXPECT_EQ(st.failed, Step::rename);
  EXPECT_EQ(st.cause, "File exists (os error 17)");
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"talk.mp3", "talk 1.mp3", "talk 2.mp3"}));
}

TEST(Durable, TemporaryNamesTellTheirTargetAndProcess) {
  const struct {
    std::string_view name;
    TempForm form;
    // nullopt stands for a name that is not of the given form. A pid must be plain digits, so "+7"
    // is refused; f2.json.77.tmp is no counted name, as the number after the pid is absent.
    std::optional<std::pair<std::string_view, long>> owner;
  } cases[] = {
      {"settings.json.77.tmp", TempForm::by_pid, std::pair{"settings.json", 77L}},
      {"settings.json..tmp", TempForm::by_pid, std::nullopt},
      {"settings.json.x77.tmp", TempForm::by_pid, std::nullopt},
      {"settings.json.77.tmp.keep", TempForm::by_pid, std::nullopt},
      {".77.tmp", TempForm::by_pid, std::nullopt},  // no target
      {"f2.json.77.3.tmp", TempForm::counted, std::pair{"f2.json", 77L}},
      {"f2.json.77.tmp", TempForm::counted, std::nullopt},
      {"f2.json.77.x.tmp", TempForm::counted, std::nullopt},
      {"f2.json.+7.3.tmp", TempForm::counted, std::nullopt},
      {".f1.wav.77.AbC123", TempForm::hidden, std::pair{"f1.wav", 77L}},
      {".f1.wav.AbC123", TempForm::hidden, std::nullopt},
      {"f1.wav.77.AbC123", TempForm::hidden, std::nullopt},
      {".f1.wav.77.AbC12", TempForm::hidden, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto owner = lx::temp_owner(c.name, c.form);
    // ASSERT, because the lines below read both optionals.
    ASSERT_EQ(owner.has_value(), c.owner.has_value()) << c.name;
    if (owner) {
      EXPECT_EQ(owner->target, c.owner->first) << c.name;
      EXPECT_EQ(owner->pid, c.owner->second) << c.name;
    }
  }
}

// A file goes when three things hold: its name has the swept form, the pid in it belongs to no
// running process, and the callback accepts its target.
TEST(Durable, SweepRemovesOnlyOurStaleTemporaries) {
  TempDir tmp;
  const std::string dead = dead_pid();
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {"f1.json." + dead + ".0.tmp", false},
      {"f1.json." + self + ".0.tmp", true},    // this process may be writing it
      {"f1.json.1.0.tmp", true},               // a process that runs
      {"notes.txt." + dead + ".0.tmp", true},  // not a file of ours
      {"f1.json." + dead + ".tmp", true},      // another form
      {"f1.json", true},
      {".f1.wav." + dead + ".Ab12Cd", false},
      {".f1.wav." + self + ".Ab12Cd", true},
      {".f1.wav.Ab12Cd", true},
      {"settings.json." + dead + ".tmp", false},
      {"settings.json." + dead + ".tmp.keep", true},
  };
  // Written together before the first sweep, so each sweep also meets the names of the other
  // forms.
  for (const auto& c : cases) write_text(tmp / c.name, "x");
  const auto ours = [](std::string_view target) {
    return target.ends_with(".json") || target.ends_with(".wav");
  };
  // The by_pid sweep accepts settings.json alone: f1.json with the dead pid and a plain .tmp has
  // that form too, and stays because the callback refuses its target.
  lx::sweep_stale_temps(tmp.path(), TempForm::counted, ours);
  lx::sweep_stale_temps(tmp.path(), TempForm::hidden, ours);
  lx::sweep_stale_temps(tmp.path(), TempForm::by_pid,
                        [](std::string_view t) { return t == "settings.json"; });
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), c.stays) << c.name;

  // Once per folder and form: a second stale file is left for the next run.
  write_text(tmp / ("f2.json." + dead + ".0.tmp"), "x");
  // The sweeps above do not count as the one run: this first call still removes the f2.json
  // leftover. The second call does nothing for the same folder and form, so the f3.json one stays.
  lx::sweep_stale_temps_once(tmp.path(), TempForm::counted, ours);
  EXPECT_FALSE(fs::exists(tmp / ("f2.json." + dead + ".0.tmp")));
  write_text(tmp / ("f3.json." + dead + ".0.tmp"), "x");
  lx::sweep_stale_temps_once(tmp.path(), TempForm::counted, ours);
  EXPECT_TRUE(fs::exists(tmp / ("f3.json." + dead + ".0.tmp")));
}

}  // namespace
