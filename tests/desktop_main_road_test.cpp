// The main roads through the real window with the real front end under a private Xvfb, pressed with
// real X clicks: Import and Export, the open and save dialogs answered by the test hooks; and one take
// from Record to the finished entry, heard from a private sound server. Both on the generated model.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "pulse_fixture.h"
#include "test_util.h"
#include "xvfb.h"

// Last: it brings Xlib.
#include "tests/window_test.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;

// A real pointer click at the centre of a page rectangle ({x, y, width, height} in CSS pixels).
void click(Display* d, const Placement& window, const json::Value& rect, double ratio) {
  const int x =
      window.x + static_cast<int>((rect["x"].get<double>() + rect["width"].get<double>() / 2) * ratio);
  const int y =
      window.y + static_cast<int>((rect["y"].get<double>() + rect["height"].get<double>() / 2) * ratio);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

std::optional<json::Value> project_file(const fs::path& file) {
  Result<json::Value> v = json::parse(read_text(file));
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

// The 16-bit samples of a WAV file's data chunk.
std::string wav_samples(const fs::path& file) {
  const std::string wav = read_text(file);
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  for (std::size_t at = 12; at + 8 <= wav.size(); at += 8 + ((u32(at + 4) + 1) & ~1u))
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, u32(at + 4));
  return {};
}

// Writes `samples` (s16le mono at `rate`), then a second and a half of silence, again and again into
// a pipe source's fifo at the pace a microphone would give them, until it goes. A chunk the source
// has no room for is dropped, as a sound card would, so that a stuck reader cannot block the test.
class MicFeed {
 public:
  MicFeed(fs::path fifo, std::string samples, unsigned rate)
      : thread_([this, fifo = std::move(fifo), samples = std::move(samples), rate] {
          const std::string signal = samples + std::string(rate * 3, '\0');
          const std::size_t chunk = rate / 10 * 2;  // 100 ms
          int fd = -1;
          auto next = std::chrono::steady_clock::now();
          for (std::size_t at = 0; !stop_;) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
            if (fd < 0) fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            const std::string part = signal.substr(at, chunk);
            if (write(fd, part.data(), part.size()) > 0) fed_ += part.size();
            at = at + part.size() < signal.size() ? at + part.size() : 0;
          }
          if (fd >= 0) close(fd);
        }) {}
  ~MicFeed() {
    stop_ = true;
    thread_.join();
  }
  MicFeed(const MicFeed&) = delete;
  MicFeed& operator=(const MicFeed&) = delete;

  std::size_t fed_bytes() const { return fed_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> fed_ = 0;
  std::thread thread_;
};

// The generated model among the models of a window run in `dir`.
void make_folders(const fs::path& dir) {
  fs::create_directories(dir / "config/models");
  fs::copy_file(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                dir / "config/models/ggml-test-small.bin");
}

TEST(DesktopMainRoad, ImportTranscribeReadAndExportThroughTheWindow) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  make_folders(dir.path());
  const fs::path first = dir / "first.wav";
  const fs::path second = dir / "second.flac";
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav", first);
  fs::copy_file(fs::path(LEXARO_FIXTURES_DIR) / "speech.flac", second);
  const fs::path exported = dir / "transcript.srt";

  E2eWindow app(dir.path(), xvfb.display(), LEXARO_E2E_DRIVER,
                {"LEXARO_TEST_OPEN_DIALOG=" + first.string() + "\n" + second.string(),
                 "LEXARO_TEST_SAVE_DIALOG=" + exported.string()});
  ASSERT_TRUE(app.started());
  const fs::path report = app.report();
  const auto diagnostics = [&] { return app.diagnostics(); };

  XDisplay x(xvfb.display());
  Display* d = x.d;
  ASSERT_NE(d, nullptr);

  std::optional<json::Value> ready, import_at;
  ASSERT_TRUE(wait_until([&] { return (import_at = report_of(report, "import")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(import_at->value("event", ""), "import") << diagnostics();
  ready = report_of(report, "ready");
  ASSERT_TRUE(ready.has_value());
  const double ratio = (*ready)["ratio"].get<double>();
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(d)).has_value(); }));
  // The web view fills the window, so page coordinates start at the window's corner.
  EXPECT_EQ(static_cast<int>((*ready)["viewport"][0].get<double>() * ratio), window->width);
  EXPECT_EQ(static_cast<int>((*ready)["viewport"][1].get<double>() * ratio), window->height);

  click(d, *window, (*import_at)["rect"], ratio);

  std::optional<json::Value> transcript;
  ASSERT_TRUE(wait_until([&] { return (transcript = report_of(report, "transcript")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(transcript->value("event", ""), "transcript") << diagnostics();
  ASSERT_EQ((*transcript)["rows"].size(), 2u) << transcript->dump();
  ASSERT_FALSE((*transcript)["speakers"].empty()) << transcript->dump();
  EXPECT_EQ((*transcript)["speakers"].size(), (*transcript)["texts"].size()) << transcript->dump();
  EXPECT_EQ((*transcript)["speakers"][0], "Speaker 1") << transcript->dump();

  // Both files were queued by the import and run one after the other; their project files say so.
  for (const json::Value& id : (*transcript)["rows"]) {
    const fs::path file = dir / "projects" / (id.get<std::string>() + ".json");
    std::optional<json::Value> saved;
    ASSERT_TRUE(wait_until([&] {
      saved = project_file(file);
      return saved && saved->value("status", "") == "done";
    })) << file
        << ": " << read_text(file).substr(0, 1000);
    ASSERT_FALSE((*saved)["segments"].empty());
    for (const json::Value& s : (*saved)["segments"]) {
      EXPECT_EQ(s["text"], "Hello world.");
      EXPECT_EQ(s["speaker"].get<std::string>().rfind("Speaker ", 0), 0u) << s.dump();
    }
  }

  std::optional<json::Value> export_at;
  ASSERT_TRUE(wait_until([&] { return (export_at = report_of(report, "export")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(export_at->value("event", ""), "export") << diagnostics();
  click(d, *window, (*export_at)["rect"], ratio);
  std::optional<json::Value> toast;
  ASSERT_TRUE(wait_until([&] { return (toast = report_of(report, "toast")).has_value(); })) << diagnostics();
  EXPECT_EQ(toast->value("kind", ""), "success") << toast->dump();

  const std::string srt = read_text(exported);
  EXPECT_TRUE(
      std::regex_search(srt, std::regex("^1\n\\d\\d:\\d\\d:\\d\\d,\\d{3} --> \\d\\d:\\d\\d:\\d\\d,\\d{3}\n")))
      << srt.substr(0, 300);
  EXPECT_NE(srt.find("Hello world."), std::string::npos) << srt.substr(0, 300);
  EXPECT_NE(srt.find("Speaker 1"), std::string::npos) << srt.substr(0, 300);

  EXPECT_EQ(app.terminate(), 0);
}

// The round `n` of the queue driver, or its failure.
std::optional<json::Value> round_report(const fs::path& file, int n) {
  for (const json::Value& r : reports(file))
    if ((r.value("event", "") == "round" && r.value("round", -1) == n) || r.value("event", "") == "failed")
      return r;
  return std::nullopt;
}

TEST(DesktopMainRoad, QueuesOfTwentyFilesWithFourThreadsAllEndDone) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  make_folders(dir.path());
  lexaro::testing::write_text(dir / "config" / "settings.json", R"({"cpuThreads":4})");

  // Three rounds of 20 short files of several kinds, a video among them for a playback copy.
  constexpr int rounds = 3;
  constexpr int per_round = 20;
  const char* kinds[] = {"speech-16k.wav", "speech.flac", "speech.mp3", "speech.ogg", "speech.m4a"};
  json::Value paths = json::Value::array();
  for (int r = 0; r < rounds; ++r) {
    json::Value round = json::Value::array();
    for (int i = 0; i < per_round; ++i) {
      const fs::path from = fs::path(LEXARO_FIXTURES_DIR) / (i == 0 ? "video.mp4" : kinds[i % 5]);
      const fs::path to =
          dir / "media" / ("r" + std::to_string(r) + "-" + std::to_string(i) + from.extension().string());
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to);
      round.push_back(to.string());
    }
    paths.push_back(std::move(round));
  }
  const fs::path driver = dir / "queue-driver.js";
  lexaro::testing::write_text(driver, "window.__lexaroQueueRounds = " + json::dump(paths) + ";\n" +
                                          read_text(LEXARO_E2E_QUEUE_DRIVER));

  // OpenMP's workers sleep while they wait: spinning, 4 of them on a loaded or 2-core machine make
  // each run ten times slower, and this test is about the window's threads, not the model's speed.
  E2eWindow app(dir.path(), xvfb.display(), driver.string(), {"OMP_WAIT_POLICY=PASSIVE"});
  ASSERT_TRUE(app.started());
  const fs::path report = app.report();
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    std::optional<json::Value> done;
    ASSERT_TRUE(wait_until([&] { return (done = round_report(report, r)).has_value(); }))
        << app.diagnostics();
    ASSERT_EQ(done->value("event", ""), "round") << app.diagnostics();
    const json::Value& rows = (*done)["rows"];
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(per_round * (r + 1)));
    for (const json::Value& row : rows) EXPECT_EQ(row["status"], "Done") << row.dump();
    EXPECT_EQ((*done)["threads"]["waitingReplies"], 0) << done->dump().substr(0, 500);
    // The page's word agrees with the disk.
    for (const json::Value& row : rows) {
      const std::optional<json::Value> saved =
          project_file(dir / "projects" / (row["id"].get<std::string>() + ".json"));
      ASSERT_TRUE(saved.has_value()) << row.dump();
      EXPECT_EQ(saved->value("status", ""), "done") << row.dump();
    }
  }

  EXPECT_EQ(app.terminate(), 0) << app.diagnostics();
}

TEST(DesktopMainRoad, OneTakeFromRecordToTheFinishedEntry) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // A private sound server whose default input is a microphone hearing the spoken fixture. The
  // speakers are there for the web view, which cannot load a file to play without an output.
  lexaro::testing::PulseDaemon pulse;
  const auto mic = pulse.pipe_source("mic", "s16le", 16000, 1, "Desk Mic");
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  pulse.pactl({"set-default-source", "mic"});
  const std::string speech = wav_samples(fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav");
  ASSERT_GT(speech.size(), 32000u) << "a second of speech at least";
  MicFeed feed(mic.fifo, speech, 16000);

  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  TempDir dir;
  make_folders(dir.path());
  E2eWindow app(dir.path(), xvfb.display(), LEXARO_E2E_RECORD_DRIVER,
                {std::string("PULSE_SERVER=") + getenv("PULSE_SERVER")});
  ASSERT_TRUE(app.started());
  const fs::path report = app.report();
  const auto diagnostics = [&] { return app.diagnostics(); };
  XDisplay x(xvfb.display());
  ASSERT_NE(x.d, nullptr);

  std::optional<json::Value> record_at;
  ASSERT_TRUE(wait_until([&] { return (record_at = report_of(report, "record")).has_value(); }))
      << diagnostics();
  ASSERT_EQ(record_at->value("event", ""), "record") << diagnostics();
  const double ratio = (*report_of(report, "ready"))["ratio"].get<double>();
  std::optional<Placement> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window(x.d)).has_value(); }));
  click(x.d, *window, (*record_at)["rect"], ratio);
  // Off the button, so that no tooltip covers the picture.
  XTestFakeMotionEvent(x.d, -1, window->x + window->width / 2, window->y + 10, 0);
  XFlush(x.d);

  // The take runs: the meters have the file list's place and trace the speech, and the live view
  // shows what the model made of it.
  std::optional<json::Value> take;
  ASSERT_TRUE(wait_until([&] { return (take = report_of(report, "take")).has_value(); })) << diagnostics();
  ASSERT_EQ(take->value("event", ""), "take") << diagnostics();
  EXPECT_EQ((*take)["fileList"], false) << take->dump();
  EXPECT_GT((*take)["trace"].get<double>(), 0) << take->dump();
  ASSERT_FALSE((*take)["live"].empty()) << take->dump();
  for (const json::Value& t : (*take)["live"]) EXPECT_EQ(t, "Hello world.") << take->dump();
  const fs::path picture = fs::path(LEXARO_TEST_MODEL_DIR).parent_path() / "desktop-recording.png";
  EXPECT_TRUE(screenshot(xvfb.display(), *window, picture)) << picture;
  click(x.d, *window, (*take)["rect"], ratio);

  std::optional<json::Value> entry;
  ASSERT_TRUE(wait_until([&] { return (entry = report_of(report, "entry")).has_value(); })) << diagnostics();
  ASSERT_EQ(entry->value("event", ""), "entry") << diagnostics();
  ASSERT_EQ((*entry)["rows"].size(), 1u) << entry->dump();
  EXPECT_EQ((*entry)["selected"], (*entry)["rows"][0]) << entry->dump();
  ASSERT_FALSE((*entry)["texts"].empty()) << entry->dump();
  for (const json::Value& t : (*entry)["texts"]) EXPECT_EQ(t, "Hello world.") << entry->dump();
  EXPECT_EQ((*entry)["audioError"], nullptr) << entry->dump();
  EXPECT_EQ((*entry)["errors"], json::Value::array()) << "no error toasts: " << entry->dump();

  // The entry's project file holds the take's file under the recordings folder and the transcript.
  const fs::path file = dir / "projects" / ((*entry)["rows"][0].get<std::string>() + ".json");
  std::optional<json::Value> saved;
  ASSERT_TRUE(wait_until([&] {
    saved = project_file(file);
    return saved && saved->value("status", "") == "done";
  })) << file
      << ": " << read_text(file).substr(0, 1000);
  EXPECT_EQ((*saved)["appRecording"], true) << saved->dump().substr(0, 1000);
  const fs::path take_file = (*saved)["path"].get<std::string>();
  EXPECT_EQ(take_file.parent_path(), dir / "config" / "recordings");
  EXPECT_EQ(take_file.extension(), ".wav");
  ASSERT_EQ((*saved)["segments"].size(), (*entry)["texts"].size()) << saved->dump().substr(0, 1000);
  for (const json::Value& s : (*saved)["segments"]) EXPECT_EQ(s["text"], "Hello world.") << s.dump();

  // The take as the sound server gave it: 32-bit float at 16 kHz mono, closed, no more samples than
  // the microphone was fed, and at least the second the live view needed.
  const std::string wav = read_text(take_file);
  ASSERT_GE(wav.size(), 44u) << take_file;
  const auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  EXPECT_EQ(le(20, 2), 3u) << "float samples";
  EXPECT_EQ(le(22, 2), 1u) << "mono";
  EXPECT_EQ(le(24, 4), 16000u);
  EXPECT_EQ(le(40, 4), wav.size() - 44) << "the take file was closed";
  const auto frames = le(40, 4) / 4;  // mono floats
  EXPECT_GE(frames, 16000u);
  EXPECT_LE(frames, feed.fed_bytes() / 2);
  // And the player has it loaded, all of it.
  ASSERT_TRUE((*entry)["duration"].is_number()) << entry->dump();
  EXPECT_NEAR((*entry)["duration"].get<double>(), static_cast<double>(frames) / 16000.0, 0.05)
      << entry->dump();

  EXPECT_EQ(app.terminate(), 0) << diagnostics();
}

}  // namespace
}  // namespace lexaro::desktop
