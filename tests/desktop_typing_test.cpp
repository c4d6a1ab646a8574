// Typing into an open transcript in the real window (lexaro-e2e under a private Xvfb, real X key
// presses and clicks) while a queue of files is transcribed: every character reaches the page and
// the saved project file, however soon a click elsewhere follows; the job's recognition threads
// run at a lower priority than the window's main thread meanwhile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/task_priority.h"
#include "tests/test_util.h"
#include "tests/xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/keysym.h>

#include "tests/window_test.h"
// After the scaffolding, whose X types it uses.
#include "tests/typing_rounds.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;

#define EXPECT_EVENT(r, name) ASSERT_EQ((r).value("event", ""), name) << app.diagnostics()

TEST(DesktopTyping, EveryCharacterTypedBeforeAClickElsewhereIsSavedWhileAQueueRuns) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  constexpr int rounds = 20;
  // Fifteen minutes of speech each: the queue runs for the whole test, also on an idle machine.
  const std::string picked = typing::prepare(dir.path(), 15);
  ASSERT_FALSE(picked.empty());
  E2eWindow app(dir.path(), xvfb.display(), typing::write_driver(dir.path(), rounds).string(),
                {"LEXARO_TEST_OPEN_DIALOG=" + picked, "LEXARO_UPDATE_BASE_URL=https://127.0.0.1:1"});
  ASSERT_TRUE(app.started());
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);

  const double ratio = app.await_report("ready")["ratio"].get<double>();
  json::Value import_at = app.await_report("import");
  EXPECT_EVENT(import_at, "import");
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  typing::Typist typist(x.d, *window, ratio);
  typist.click(import_at["rect"]);
  json::Value running = app.await_report("running");
  EXPECT_EVENT(running, "running");
  typist.click(running["open"]);
  json::Value editor = app.await_report("editor");
  EXPECT_EVENT(editor, "editor");
  ASSERT_EQ(editor["boxes"].size(), static_cast<std::size_t>(typing::segment_count)) << editor.dump();

  // While the job runs: its recognition threads (whisper.cpp's workers among them) are lowered,
  // the window's main thread is not.
  int base = 0;
  for (const TaskPriority& t : task_priorities(app.pid()))
    if (t.tid == app.pid()) base = t.nice;
  std::vector<TaskPriority> during;
  ASSERT_TRUE(wait_until(
      [&] {
        during = task_priorities(app.pid());
        return std::count_if(during.begin(), during.end(),
                             [](const TaskPriority& t) { return t.name == "recognition"; }) > 0;
      },
      std::chrono::seconds(60)));
  for (const TaskPriority& t : during) {
    if (t.tid == app.pid()) {
      EXPECT_EQ(t.nice, base) << "the main thread";
    }
    if (t.name == "recognition") {
      EXPECT_EQ(t.nice, std::min(19, base + 10)) << "thread " << t.tid;
    }
  }

  typist.rounds(rounds, editor["boxes"], editor["elsewhere"]);
  json::Value typed = app.await_report("typed");
  EXPECT_EVENT(typed, "typed");
  const std::vector<std::string> expected = typing::expected_texts(rounds);
  std::vector<std::string> shown;
  for (const json::Value& t : typed["texts"]) shown.push_back(t.get<std::string>());
  EXPECT_EQ(shown, expected) << typed.dump().substr(0, 3000);
  // For the record, not checked: how many keys arrived, and the machine's load meanwhile.
  std::printf("%zu of %d key presses reached the page; load average %s", typed["inputs"].size(),
              rounds * typing::keys_per_round, read_text("/proc/loadavg").c_str());
  // Every key press was an input of its own while a row was transcribing.
  ASSERT_EQ(typed["inputs"].size(), static_cast<std::size_t>(rounds * typing::keys_per_round));
  for (const json::Value& i : typed["inputs"]) EXPECT_TRUE(i["running"].get<bool>()) << i.dump();
  EXPECT_TRUE(typed["running"].get<bool>()) << typed["rows"].dump();

  // What the page shows is what the project file keeps.
  std::vector<std::string> saved;
  EXPECT_TRUE(wait_until([&] { return (saved = typing::saved_texts(dir.path())) == expected; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(saved, expected);
}

}  // namespace
}  // namespace lexaro::desktop
