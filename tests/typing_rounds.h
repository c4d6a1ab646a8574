#pragma once
// The typing rounds of the window's typing test and benchmark: a finished transcript open in
// lexaro-e2e while a queue of four files is transcribed with the test model; in each round a click
// into one of its segments, End, 10 characters typed 20 ms apart through XTest, and a click
// elsewhere (the editor's heading) 100, 200 or 300 ms after the last one. Include after
// tests/window_test.h.

#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/test_util.h"

namespace lexaro::testing::typing {

inline constexpr int segment_count = 5;
inline constexpr int keys_per_round = 10;
inline const std::string entry_id = "typed";

inline std::string base_text(int segment) { return "Line " + std::to_string(segment + 1) + "."; }

// Ten lowercase letters and digits, different in each round.
inline std::string round_text(int round) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int k = 0; k < keys_per_round; ++k)
    s += chars[static_cast<std::size_t>(round * 7 + k * 5) % chars.size()];
  return s;
}

// What each segment reads after `rounds` rounds, none lost.
inline std::vector<std::string> expected_texts(int rounds) {
  std::vector<std::string> out;
  for (int s = 0; s < segment_count; ++s) out.push_back(base_text(s));
  for (int r = 0; r < rounds; ++r) out[static_cast<std::size_t>(r % segment_count)] += round_text(r);
  return out;
}

// The finished transcript's project file, its media, the test model and four queued files of
// `minutes` of speech each in `dir`; answers the files' paths, one a line, for the open dialog.
inline std::string prepare(const std::filesystem::path& dir, int minutes) {
  namespace fs = std::filesystem;
  const fs::path speech = fs::path(LEXARO_FIXTURES_DIR) / "speech-16k.wav";
  fs::create_directories(dir / "projects");
  fs::create_directories(dir / "config" / "models");
  fs::copy_file(fs::path(LEXARO_TEST_MODEL_DIR) / "ggml-test-small.bin",
                dir / "config" / "models" / "ggml-test-small.bin");
  fs::copy_file(speech, dir / "typed.wav");
  json::Value segments = json::Value::array();
  for (int s = 0; s < segment_count; ++s)
    segments.push_back(
        {{"startS", s * 2.0}, {"endS", s * 2.0 + 2.0}, {"text", base_text(s)}, {"speaker", nullptr}});
  const json::Value entry = {
      {"id", entry_id},      {"name", "typed.wav"},  {"path", (dir / "typed.wav").string()},
      {"status", "done"},    {"segments", segments}, {"summary", nullptr},
      {"updatedAt", nullptr}};
  write_text(dir / "projects" / (entry_id + ".json"), json::dump(entry));
  // speech-16k.wav lasts 3.75 s.
  const std::string repeat = std::to_string(minutes * 16);
  std::string picked;
  for (const char* name : {"one.wav", "two.wav", "three.wav", "four.wav"}) {
    if (run_logged({"sox", speech.string(), (dir / name).string(), "repeat", repeat}, {"PATH=/usr/bin:/bin"},
                   dir / "sox.txt") != 0)
      return {};
    picked += (picked.empty() ? "" : "\n") + (dir / name).string();
  }
  return picked;
}

// The page driver for `rounds` rounds.
inline std::filesystem::path write_driver(const std::filesystem::path& dir, int rounds) {
  const std::filesystem::path driver = dir / "typing-driver.js";
  write_text(driver,
             "const typingRounds = " + std::to_string(rounds) + ";\n" + read_text(LEXARO_TYPING_DRIVER));
  return driver;
}

// The segments' texts of the saved project file.
inline std::vector<std::string> saved_texts(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  Result<json::Value> v = json::parse(read_text(dir / "projects" / (entry_id + ".json")));
  if (!v || !v->is_object() || !(*v)["segments"].is_array()) return out;
  for (const json::Value& s : (*v)["segments"]) out.push_back(s.value("text", ""));
  return out;
}

// A key press sent: its segment, its character, the segment's length once it is in, and when (ms
// of the epoch).
struct KeySent {
  int box = 0;
  char key = 0;
  std::size_t length = 0;
  double at_ms = 0;
};

inline double epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Real input on the window at `window` (CSS pixels times `ratio`); no window manager, so the
// keys go to the window under the pointer.
class Typist {
 public:
  Typist(Display* d, const Placement& window, double ratio) : d_(d), w_(window), ratio_(ratio) {}

  void click(const json::Value& rect) {
    const int x =
        w_.x + static_cast<int>((rect["x"].get<double>() + rect["width"].get<double>() / 2) * ratio_);
    const int y =
        w_.y + static_cast<int>((rect["y"].get<double>() + rect["height"].get<double>() / 2) * ratio_);
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XTestFakeButtonEvent(d_, 1, True, 0);
    XTestFakeButtonEvent(d_, 1, False, 0);
    XFlush(d_);
  }

  void key(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(d_, keysym);
    XTestFakeKeyEvent(d_, code, True, 0);
    XTestFakeKeyEvent(d_, code, False, 0);
    XFlush(d_);
  }

  // The rounds on the segments' `boxes` (page rectangles) and the heading at `elsewhere`.
  std::vector<KeySent> rounds(int count, const json::Value& boxes, const json::Value& elsewhere) {
    using namespace std::chrono;
    std::vector<KeySent> sent;
    std::vector<std::size_t> lengths;
    for (int s = 0; s < segment_count; ++s) lengths.push_back(base_text(s).size());
    for (int r = 0; r < count; ++r) {
      const int box = r % segment_count;
      click(boxes[static_cast<std::size_t>(box)]);
      std::this_thread::sleep_for(milliseconds(100));
      key(XK_End);
      std::this_thread::sleep_for(milliseconds(50));
      auto next = steady_clock::now();
      for (char c : round_text(r)) {
        std::this_thread::sleep_until(next);
        next += milliseconds(20);
        sent.push_back({box, c, ++lengths[static_cast<std::size_t>(box)], epoch_ms()});
        key(static_cast<KeySym>(c));  // the keysyms of lowercase letters and digits are their codes
      }
      std::this_thread::sleep_for(milliseconds(100 * (1 + r % 3)));
      click(elsewhere);
      std::this_thread::sleep_for(milliseconds(400));
    }
    return sent;
  }

 private:
  Display* d_;
  Placement w_;
  double ratio_;
};

}  // namespace lexaro::testing::typing
