/*
 * Checks where the program keeps its data and how it reads and saves its settings document. The
 * folder tests set environment variables through EnvVar objects and compare the paths that come
 * out. The settings tests share a fixture that points LEXARO_CONFIG_DIR into a temporary folder. A
 * save goes to a temporary file named after the process and is then renamed to settings.json, so a
 * reader finds the old or the new document. A read gives an empty object for a missing or broken
 * file, keeps a copy of broken bytes as settings.json.bad and removes temporary files of ended
 * processes.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/folders.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
namespace core = lexaro::core;

namespace {

// One row of the environment. An unset variable is nullopt, which differs from one set to an empty
// text, although both can lead to the same folder.
struct DirCase {
  std::optional<std::string> config_dir, program_data, xdg_data_home, home;
  std::string expected;
};

TEST(ConfigDir, FollowsTheEnvironment) {
  // Added below each base folder except LEXARO_CONFIG_DIR, which names the final folder itself.
  const std::string tail = "/Tessaly/Orvane/Lexaro";
  // The order is LEXARO_CONFIG_DIR, ProgramData, XDG_DATA_HOME, then .local/share in HOME. A blank
  // or invalid UTF-8 value in the first two counts as unset. The first is trimmed and may be
  // relative; ProgramData keeps its blanks, so " /pd " stays as it is. XDG_DATA_HOME counts only
  // as an absolute path.
  const std::vector<DirCase> cases = {
      {"  /srv/lexaro \t", "/pd", std::nullopt, "/home/u", "/srv/lexaro"},
      {"\xE3\x80\x80/srv/ideo\xE3\x80\x80", std::nullopt, std::nullopt, "/home/u", "/srv/ideo"},
      {"relative/cfg", std::nullopt, std::nullopt, "/home/u", "relative/cfg"},
      {"   ", "/pd", std::nullopt, "/home/u", "/pd" + tail},
      {std::nullopt, " /pd ", std::nullopt, "/home/u", " /pd " + tail},
      {std::nullopt, "", "/xdg", "/home/u", "/xdg" + tail},
      {std::nullopt, "  ", std::nullopt, "/home/u", "/home/u/.local/share" + tail},
      {std::nullopt, std::nullopt, "/xdg", "/home/u", "/xdg" + tail},
      {std::nullopt, std::nullopt, "xdg-relative", "/home/u", "/home/u/.local/share" + tail},
      {std::nullopt, std::nullopt, " ", "/home/u", "/home/u/.local/share" + tail},
      {"\xFF/bad", "\xFF", std::nullopt, "/home/u", "/home/u/.local/share" + tail},
  };
  for (const auto& c : cases) {
    // All four variables are set or unset for each row, so the environment the tests were started
    // in has no influence.
    EnvVar a("LEXARO_CONFIG_DIR", c.config_dir), b("ProgramData", c.program_data),
        x("XDG_DATA_HOME", c.xdg_data_home), h("HOME", c.home);
    EXPECT_EQ(core::config_dir().string(), c.expected)
        << "LEXARO_CONFIG_DIR=" << c.config_dir.value_or("(unset)")
        << " ProgramData=" << c.program_data.value_or("(unset)")
        << " XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)");
  }
}

TEST(DataFolders, TheProgramsFoldersSitInTheConfigurationFolderAsTheEnvironmentSaysNow) {
  TempDir tmp;
  EnvVar projects("LEXARO_PROJECTS_DIR", (tmp.path() / "projects").string());
  // Two folders in turn show that the variable is read at each call and not remembered from the
  // first.
  for (const char* name : {"a", "b"}) {
    const fs::path cfg = tmp.path() / name;
    EnvVar config("LEXARO_CONFIG_DIR", cfg.string());
    for (const core::DataFolders& f : {core::config_folders(), core::resolve_data_folders()}) {
      EXPECT_EQ(f.config, cfg);
      EXPECT_EQ(f.recordings, cfg / "recordings");
      EXPECT_EQ(f.playback_cache, cfg / "playback_cache");
      EXPECT_EQ(f.models, cfg / "models");
      EXPECT_EQ(f.uploads, cfg / "uploads");
      EXPECT_FALSE(f.legacy_projects.has_value());
    }
    EXPECT_TRUE(core::config_folders().projects.empty())
        << "only the full resolution reads the projects rule";
    EXPECT_EQ(core::resolve_data_folders().projects, tmp.path() / "projects");
    EXPECT_FALSE(fs::exists(cfg)) << "resolving creates nothing";
  }
}

TEST(ConfigDir, EnvVarNonemptyAndProjectsOverride) {
  {
    // The no-break space U+00A0 is trimmed like the ordinary blank and the line end.
    EnvVar v("LEXARO_PROJECTS_DIR", " \u00A0/data/projects\n");
    EXPECT_EQ(core::env_var_nonempty("LEXARO_PROJECTS_DIR"), "/data/projects");
    EXPECT_EQ(core::projects_dir_override(), fs::path("/data/projects"));
  }
  // Unset, empty, only white space and invalid UTF-8 all read as no value.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t\u2003"},
        std::optional<std::string>{"\xC3"}}) {
    EnvVar v("LEXARO_PROJECTS_DIR", blank);
    EXPECT_EQ(core::env_var_nonempty("LEXARO_PROJECTS_DIR"), std::nullopt) << blank.value_or("(unset)");
    EXPECT_EQ(core::projects_dir_override(), std::nullopt);
  }
  // U+200B is not white space: it stays.
  EnvVar v("LEXARO_X", "\u200Bx");
  EXPECT_EQ(core::env_var_nonempty("LEXARO_X"), "\u200Bx");
}

TEST(ProjectsDir, FollowsOverrideUserDirsAndHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path xdg = tmp.path() / "xdg";
  fs::create_directories(home / ".config");
  fs::create_directories(xdg);
  const std::string tail = "/Orvane Lexaro/Projects";
  // The home folder from the system's account record, which stands in when HOME is unset.
  const std::string account_home = getpwuid(getuid())->pw_dir;
  // In user-dirs.dirs the last entry wins, $HOME is replaced, blanks around the equals sign are
  // accepted and a slash at the end is dropped. A relative folder such as "docs" is ignored and
  // Documents in the home folder is used. The override wins over all of this and gets no tail.
  const struct {
    std::optional<std::string> override_dir, home_dir, xdg_config;
    std::optional<std::string> user_dirs;  // written to the config home that applies
    std::string expected;
  } cases[] = {
      {" /srv/p ", home.string(), std::nullopt, std::nullopt, "/srv/p"},
      {std::nullopt, home.string(), std::nullopt, std::nullopt, home.string() + "/Documents" + tail},
      {std::nullopt, home.string(), std::nullopt, "# c\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       home.string() + "/Docs" + tail},
      {std::nullopt, home.string(), std::nullopt,
       "XDG_DOCUMENTS_DIR=\"$HOME/a\"\n  XDG_DOCUMENTS_DIR = \"/srv/d/\"", "/srv/d" + tail},
      {std::nullopt, home.string(), std::nullopt, "XDG_DOCUMENTS_DIR=\"docs\"\n",
       home.string() + "/Documents" + tail},
      {std::nullopt, home.string(), xdg.string(), "XDG_DOCUMENTS_DIR=\"/x/docs\"\n", "/x/docs" + tail},
      {std::nullopt, std::nullopt, xdg.string(), "XDG_DOCUMENTS_DIR=\"/x/docs\"\n", "/x/docs" + tail},
      // Without HOME the account's home folder is the one.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, account_home + "/Documents" + tail},
  };
  EnvVar config{"LEXARO_CONFIG_DIR", (tmp.path() / "cfg").string()};
  for (const auto& c : cases) {
    EnvVar a{"LEXARO_PROJECTS_DIR", c.override_dir}, b{"HOME", c.home_dir},
        x{"XDG_CONFIG_HOME", c.xdg_config};
    // XDG_CONFIG_HOME replaces .config in the home folder as the place of the file.
    const fs::path file = (c.xdg_config ? xdg : home / ".config") / "user-dirs.dirs";
    // An earlier row may have left its file here, which would decide this row too.
    fs::remove(file);
    if (c.user_dirs) write_text(file, *c.user_dirs);
    EXPECT_EQ(lexaro::core::projects_dir().string(), c.expected)
        << c.user_dirs.value_or("(no user-dirs.dirs)");
  }
}

// The order of the members matters: each is built from those above it, so tmp must come before
// dir, and dir before env and both file names. They are destroyed in reverse, so the variable's
// object goes before the temporary folder it points into.
class Settings : public ::testing::Test {
 protected:
  TempDir tmp;
  // Only a name at first: the folder is not created here, so a test can watch the first save do
  // it.
  fs::path dir = tmp.path() / "cfg";
  EnvVar env{"LEXARO_CONFIG_DIR", dir.string()};
  fs::path file = dir / "settings.json";
  // Must match the name write_settings uses for its temporary file, process ID included; some
  // tests put obstacles at this path.
  fs::path tmp_file = dir / ("settings.json." + std::to_string(getpid()) + ".tmp");
};

TEST_F(Settings, MissingFileReadsAsEmptyObjectAndSaveCreatesTheFolder) {
  EXPECT_EQ(core::read_settings(), Value::object());
  // Reading alone creates nothing.
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_TRUE(core::write_settings(Value::parse(R"({"theme":"dark","cpuThreads":4})")));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The folder is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Keys come out sorted whatever order they were given in, with an indent of two blanks and no
  // line end after the last brace.
  EXPECT_EQ(read_text(file), "{\n  \"cpuThreads\": 4,\n  \"theme\": \"dark\"\n}");
  EXPECT_FALSE(fs::exists(tmp_file));
  EXPECT_EQ(core::read_settings(), Value::parse(R"({"cpuThreads":4,"theme":"dark"})"));
}

TEST_F(Settings, WritesPrettySortedJsonAndReadsItBack) {
  const Value doc = Value::parse(R"({"zeta":[],"ollama":{"model":"qwen2.5:1.5b","host":""},
      "a":{},"list":[1,2.5,"t\u00e9\tx",null,true,[]],"big":1e300})");
  ASSERT_TRUE(core::write_settings(doc));
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"a\": {},\n"
            "  \"big\": 1e+300,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"t\xC3\xA9\\tx\",\n"
            "    null,\n"
            "    true,\n"
            "    []\n"
            "  ],\n"
            "  \"ollama\": {\n"
            "    \"host\": \"\",\n"
            "    \"model\": \"qwen2.5:1.5b\"\n"
            "  },\n"
            "  \"zeta\": []\n"
            "}");
  EXPECT_EQ(core::read_settings(), doc);
  // Not every document is an object: whatever was saved reads back unchanged.
  ASSERT_TRUE(core::write_settings(Value::parse("[3, \"x\"]")));
  EXPECT_EQ(core::read_settings(), Value::parse("[3, \"x\"]"));
}

TEST_F(Settings, BrokenFilesReadAsEmptyObjectAndAreKeptOnce) {
  // Text after the document, a byte-order mark, invalid UTF-8, a cut-off object, an empty file and
  // 100000 nested arrays that are never closed. The last one must fail like the others and not
  // exhaust the stack.
  const std::vector<std::string> broken = {
      "{}x", "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}", "{\"a\":", "", std::string(100000, '['),
  };
  for (const auto& text : broken) {
    fs::create_directories(dir);
    // A kept copy from the previous round would block the new one.
    fs::remove(dir / "settings.json.bad");
    write_text(file, text);
    EXPECT_EQ(core::read_settings(), Value::object()) << text.substr(0, 20);
    // Compared inside EXPECT_TRUE, so that a failure does not print the 100000 brackets.
    EXPECT_TRUE(read_text(dir / "settings.json.bad") == text)
        << "kept copy differs for " << text.substr(0, 20);
  }
  // An existing .bad file is never replaced: the first broken document stays kept.
  write_text(file, "{}y");
  EXPECT_EQ(core::read_settings(), Value::object());
  // The brackets were the last broken text of the loop, so they are what the earlier copy holds.
  EXPECT_TRUE(read_text(dir / "settings.json.bad") == std::string(100000, '['));
  // After the user's next save the kept copy still holds the broken bytes.
  fs::remove(dir / "settings.json.bad");
  write_text(file, "{oops");
  (void)core::read_settings();
  ASSERT_TRUE(core::write_settings(Value::parse(R"({"mode":"light"})")));
  EXPECT_EQ(read_text(dir / "settings.json.bad"), "{oops");
  EXPECT_EQ(core::read_settings(), Value::parse(R"({"mode":"light"})"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "settings.json.bad").c_str(), &st), 0);
  // The copy can hold whatever the settings held, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the kept name is neither followed nor replaced, and no temporary stays.
  fs::remove(dir / "settings.json.bad");
  write_text(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", dir / "settings.json.bad");
  write_text(file, "{again");
  EXPECT_EQ(core::read_settings(), Value::object());
  EXPECT_EQ(read_text(tmp / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json.bad"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  // Exactly two names may remain; a third would be a temporary file left from the failed attempt
  // to keep a copy.
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.bad"}));
}

TEST_F(Settings, ValidDocumentsReadAsTheyAre) {
  fs::create_directories(dir);
  // The top level may be a value of any kind, not just an object, and white space around it is
  // fine. When a key appears twice, the last value counts.
  const std::vector<std::pair<std::string, Value>> cases = {
      {" \n[1, {\"b\": 2}]\t\r\n", Value::parse(R"([1,{"b":2}])")},
      {"42", Value(42)},
      {R"({"k": 1, "k": 2})", Value::parse(R"({"k":2})")},
      {"\"text\"", Value("text")},
  };
  for (const auto& [text, expected] : cases) {
    write_text(file, text);
    EXPECT_EQ(core::read_settings(), expected) << text;
  }
  // Valid documents must leave no kept copy, whatever their shape.
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST_F(Settings, FailedSavesNameTheStepAndKeepTheOldDocument) {
  // Folder cannot be created: a file stands in its place.
  fs::create_directories(tmp.path());
  write_text(dir, "not a folder");
  auto r = core::write_settings(Value::object());
  ASSERT_FALSE(r);
  // An error names the step, the path and the system's text, so each of the three failures here
  // can be told from the others.
  EXPECT_EQ(r.error(), "create " + dir.string() + ": File exists (os error 17)");
  fs::remove(dir);

  // The temporary file cannot be written: a folder stands at its name.
  fs::create_directories(tmp_file);
  write_text(file, R"({"old":true})");
  r = core::write_settings(Value::parse(R"({"new":true})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + tmp_file.string() + ": Is a directory (os error 21)");
  // The save failed before the rename, so settings.json was not touched.
  EXPECT_EQ(core::read_settings(), Value::parse(R"({"old":true})"));
  fs::remove(tmp_file);

  // The rename fails: a non-empty folder stands at settings.json; no temporary file is left.
  fs::remove(file);
  // The temporary file can be written this time, and the failure comes only at the rename. The
  // file therefore has to be removed again.
  fs::create_directories(file / "inside");
  r = core::write_settings(Value::parse(R"({"new":true})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename to " + file.string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(tmp_file));
  EXPECT_TRUE(fs::exists(file / "inside"));
  fs::remove_all(file);
  // With the obstacles gone the next save works, so a failed one leaves no lasting state.
  ASSERT_TRUE(core::write_settings(Value::parse(R"({"n":1})")));
  EXPECT_EQ(read_text(file), "{\n  \"n\": 1\n}");
  EXPECT_FALSE(fs::exists(tmp_file));
}

TEST_F(Settings, ASettingsFolderInTheWayLeavesNothingBehind) {
  // The folder is empty or not: either way the save fails, the folder stays as it was and the
  // configuration folder holds nothing new.
  for (const bool empty : {true, false}) {
    // create_directories makes the whole chain, so naming the inner folder gives a settings.json
    // folder that is not empty.
    fs::create_directories(empty ? file : file / "inside");
    const auto r = core::write_settings(Value::parse(R"({"a":1})"));
    ASSERT_FALSE(r) << empty;
    EXPECT_TRUE(r.error().starts_with("rename to " + file.string() + ": ")) << r.error();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << empty;
    EXPECT_EQ(fs::is_empty(file), empty);
    // A folder in place of the file reads like a broken or missing document, as an empty object.
    EXPECT_EQ(core::read_settings(), Value::object());
    fs::remove_all(file);
  }
}

TEST_F(Settings, TemporaryFileNeverFollowsAPlantedSymlink) {
  fs::create_directories(dir);
  const fs::path victim = tmp.path() / "victim";
  write_text(victim, "precious");
  // The name of the temporary file can be predicted from the process ID. If the save opened this
  // link, it would overwrite the file behind it.
  fs::create_symlink(victim, tmp_file);
  const auto r = core::write_settings(Value::parse(R"({"a":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + tmp_file.string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(victim), "precious");
}

TEST_F(Settings, ConcurrentSavesNeverMixDocuments) {
  std::vector<std::thread> threads;
  // All eight threads share one process ID and so one temporary file name. Saves within the
  // process must therefore take turns, or one would write into or rename the file of another.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // Each writer has its own letter and length: writer 2 saves 5120 times the letter c. A
        // mixture of two documents shows in the pad, or fails to parse.
        Value doc = {{"writer", t}, {"pad", std::string(4096 + 512 * t, static_cast<char>('a' + t))}};
        ASSERT_TRUE(core::write_settings(doc));
      }
    });
  }
  std::vector<std::thread> readers;
  // Atomic because both readers may set it at the same time.
  std::atomic<bool> torn{false};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Value v = core::read_settings();
        // Before the first save a read gives an empty object without a writer, which is no error.
        if (v.is_object() && v.contains("writer")) {
          const int w = v["writer"].get<int>();
          if (v["pad"] != std::string(4096 + 512 * w, static_cast<char>('a' + w))) torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& th : readers) th.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad")) << "a reader saw a half-written document";
  const Value last = core::read_settings();
  ASSERT_TRUE(last.contains("writer"));
}

TEST_F(Settings, SaveIssuesAnInformationRecord) {
  std::vector<std::string> records;
  lexaro::log::install_sink([&](lexaro::log::Level level, std::string_view target, std::string_view msg) {
    records.push_back(std::string(lexaro::log::level_name(level)) + "|" + std::string(target) + "|" +
                      std::string(msg));
  });
  ASSERT_TRUE(core::write_settings(Value::object()));
  // The sink refers to the local list, so it is removed before that list ends.
  lexaro::log::install_sink({});
  // One save gives exactly one record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "INFO|lexaro_core::config|settings saved to " + file.string());
  EXPECT_EQ(read_text(file), "{}");
}

TEST_F(Settings, ReadingRemovesOnlyTheTemporaryFilesOfEndedProcesses) {
  fs::create_directories(dir);
  // A child that has ended and been waited for gives a process ID that was real but no longer
  // runs.
  const pid_t child = ::fork();
  // _exit leaves at once, without the exit handlers and buffered output the child inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  // The flag says whether the file stays. Removal needs the full pattern, settings.json, a number
  // and .tmp, and a process that no longer runs. More text at the end, a letter before the number,
  // no number or another file name keeps the file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"settings.json." + dead + ".tmp", false},
      {"settings.json." + std::to_string(::getpid()) + ".tmp", true},  // written by this process just now
      {"settings.json.1.tmp", true},                                   // a process that runs
      {"settings.json." + dead + ".tmp.keep", true},
      {"settings.json.x" + dead + ".tmp", true},
      {"settings.json..tmp", true},
      {"other.json." + dead + ".tmp", true},
  };
  for (const auto& [name, stays] : cases) write_text(dir / name, "{}");
  write_text(file, R"({"a":1})");
  // The clean-up is part of reading and must not disturb the document that is read.
  EXPECT_EQ(core::read_settings(), Value::parse(R"({"a":1})"));
  for (const auto& [name, stays] : cases) EXPECT_EQ(fs::exists(dir / name), stays) << name;
}

TEST(CpuThreads, OnlyPositive32BitIntegersCount) {
  // The type in the JSON text decides: 4.0 and 4e0 are whole in value but floating-point numbers,
  // so they are refused. 2147483647 is the largest 32-bit value; one more must give nothing
  // instead of wrapping to a negative number. The key counts only in an object at the top level,
  // not inside an array.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {R"({"cpuThreads":4})", 4},
      {R"({"cpuThreads":2147483647})", 2147483647},
      {R"({"cpuThreads":1})", 1},
      {R"({"cpuThreads":0})", std::nullopt},
      {R"({"cpuThreads":-2})", std::nullopt},
      {R"({"cpuThreads":4.5})", std::nullopt},
      {R"({"cpuThreads":4.0})", std::nullopt},
      {R"({"cpuThreads":4e0})", std::nullopt},
      {R"({"cpuThreads":"4"})", std::nullopt},
      {R"({"cpuThreads":2147483648})", std::nullopt},
      {R"({"cpuThreads":18446744073709551616})", std::nullopt},
      {R"({"cpuThreads":null})", std::nullopt},
      {R"({"cpuThreads":[4]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"cpuThreads":4}])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto doc = lexaro::json::parse(text);
    // Each text has to parse, so that a nullopt below comes from the rule for the value and not
    // from a syntax error.
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(core::settings_cpu_threads(*doc), expected) << text;
  }
}

}  // namespace
