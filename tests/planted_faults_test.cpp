// The sanitizer builds see our own faults where third-party code calls us: a race with a job of
// GLib's main loop, leaks in callbacks of GLib, GTK and LibVLC (tools/planted_faults.cpp), each
// reported with the project's suppression files in effect, and nothing else reported beside them.
// A control run with a module line of the library added must hide each one: the planted stack
// runs through the library, so such a line in the files would hide it too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

extern char** environ;

namespace {

using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

struct ChildRun {
  int status = -1;  // the exit code, or -1
  std::string report;
};

#if defined(__SANITIZE_THREAD__)
constexpr const char* options_name = "TSAN_OPTIONS";
constexpr const char* suppressions = LEXARO_SOURCE_DIR "/tests/tsan.supp";
constexpr const char* other_options = "";
const std::vector<std::string> report_starts = {"WARNING: ThreadSanitizer:"};
#else
constexpr const char* options_name = "LSAN_OPTIONS";
constexpr const char* suppressions = LEXARO_SOURCE_DIR "/tests/lsan.supp";
// Full stacks, as the tests that meet LibVLC and GTK unwind them (tests/CMakeLists.txt).
constexpr const char* other_options = "ASAN_OPTIONS=fast_unwind_on_malloc=0";
const std::vector<std::string> report_starts = {"Direct leak of", "Indirect leak of"};
#endif

// The child in `mode`, with `supp` as its suppression file and `more` options; its output and report.
ChildRun run_child(const std::string& mode, const std::string& supp, const TempDir& dir,
                   const std::string& more = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("ASAN_OPTIONS=") && !entry.starts_with("LSAN_OPTIONS=") &&
        !entry.starts_with("TSAN_OPTIONS="))
      env.push_back(entry);
  }
  env.push_back(std::string(options_name) + "=suppressions=" + supp + (more.empty() ? "" : " " + more));
  if (*other_options != '\0') env.emplace_back(other_options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = (dir.path() / (mode + ".out")).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string exe = LEXARO_PLANTED_FAULTS;
  std::string arg = mode;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ChildRun run;
  if (rc != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.report = read_text(out);
  return run;
}

// The sanitizer's reports of a run: from each first line to the next one or to a summary line.
std::vector<std::string> reports(const std::string& text) {
  const auto next_start = [&](std::size_t from) {
    std::size_t at = std::string::npos;
    for (const std::string& s : report_starts) at = std::min(at, text.find(s, from));
    return at;
  };
  std::vector<std::string> out;
  for (std::size_t at = next_start(0); at != std::string::npos; at = next_start(at + 1)) {
    const std::size_t end = std::min(next_start(at + 1), text.find("SUMMARY:", at));
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

// The project's suppressions with one more line.
std::string with_line(const TempDir& dir, const std::string& line) {
  std::string path = (dir.path() / "with-module-line.supp").string();
  write_text(path, read_text(suppressions) + "\n" + line + "\n");
  return path;
}

struct Planted {
  const char* mode;
  const char* ours;         // a name of the planted code in each of its reports
  const char* library;      // a library its stacks run through
  const char* module_line;  // a suppression that would hide it
};

#if defined(__SANITIZE_THREAD__)
const Planted planted[] = {
    {"race", "planted_race_target", "libglib-2.0.so", "race:libglib-2.0.so"},
};
#else
const Planted planted[] = {
    {"leak-glib", "planted_idle_leak", "libglib-2.0.so", "leak:libglib-2.0.so"},
    {"leak-gtk", "planted_gtk_leak", "libgtk-3.so", "leak:libgtk-3.so"},
    {"leak-vlc", "planted_vlc_leak", "libvlccore.so", "leak:libvlccore.so"},
};
#endif

// The case's name in the test list.
void PrintTo(const Planted& p, std::ostream* os) { *os << p.mode; }

class PlantedFault : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedFault, IsReportedWithTheProjectsSuppressions) {
  const Planted& p = GetParam();
  TempDir dir;
  const ChildRun run = run_child(p.mode, suppressions, dir);
  SCOPED_TRACE(run.report);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 2) << "the child did not plant its fault";
  const std::vector<std::string> found = reports(run.report);
  ASSERT_FALSE(found.empty()) << p.mode << ": the planted fault was not reported";
  bool through_library = false;
  for (const std::string& r : found) {
    // A report without the planted code is a third-party one the suppressions should take.
    EXPECT_NE(r.find(p.ours), std::string::npos) << "a report beside the planted one:\n" << r;
    EXPECT_EQ(r.find("planted_before_hand_off"), std::string::npos) << "the hand-off itself reads as a race";
    through_library = through_library || r.find(p.library) != std::string::npos;
  }
  EXPECT_TRUE(through_library) << "no stack of the report runs through " << p.library;

  const ChildRun hidden = run_child(p.mode, with_line(dir, p.module_line), dir);
  EXPECT_EQ(hidden.status, 0) << hidden.report;
  EXPECT_TRUE(reports(hidden.report).empty()) << p.module_line << " should hide it:\n" << hidden.report;
}

std::string case_name(const ::testing::TestParamInfo<Planted>& planted_case) {
  std::string name = planted_case.param.mode;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sanitizer, PlantedFault, ::testing::ValuesIn(planted), case_name);

#if defined(__SANITIZE_THREAD__)
// What the worker wrote before it handed the job over is the job's to read: on_main_loop tells
// ThreadSanitizer of the hand-off through GLib's idle source. GLib's wake-up of the loop through
// its eventfd orders some hand-offs too; io_sync=0 takes that away, so that only the telling does.
TEST(PlantedFaults, HandOffToTheMainLoopIsNoRace) {
  TempDir dir;
  const ChildRun run = run_child("hand-off", suppressions, dir, "io_sync=0");
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_TRUE(reports(run.report).empty()) << run.report;
  EXPECT_NE(run.report.find("the job saw 1"), std::string::npos) << run.report;
}
#endif

}  // namespace
