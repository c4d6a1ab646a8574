// The window's delivery of "rec-chunk" events to the page: the window (GtkShell, its web view and
// the bridge) on a private Xvfb, a page that listens to "rec-chunk", and a thread that delivers the
// chunks of 48 kHz stereo at ten times real time through the window's emitter, in its form, as the
// capture thread raises them. Prints the CPU time per minute of audio of writing the texts, of the
// main thread (the script evaluations) and of the web process (the page's parsing and its
// listener), with the load average.
//   window_events_bench [minutes] [rounds]   (default 1 minute, 3 rounds)

#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "bench/bench_util.h"
#include "desktop/gtk/window.h"
#include "tests/test_util.h"
#include "tests/xvfb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned sample_rate = 48000;
constexpr unsigned channel_count = 2;
// Shortens the wait only: CPU costs are later divided by minutes of audio, not by elapsed time.
constexpr unsigned speedup = 10;

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Works for any clock id, including a single thread's CPU clock; answers -1 when the clock cannot
// be read.
double clock_seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU seconds of every WebKitWebProcess child of this process.
double web_process_cpu() {
  double total = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit during the scan; its text is then empty, no parentheses are found and it
    // is skipped.
    std::ifstream f(e.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    // The second field is the command name in parentheses. It may itself hold spaces or
    // parentheses, so it runs from the first '(' to the last ')'.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The kernel cuts command names to 15 characters, which removes the last "s" of
    // WebKitWebProcess.
    if (text.substr(open + 1, close - open - 1).find("WebKitWebProces") == std::string::npos) continue;
    // Skipping ") " puts the stream at field 3, the state, so the loop counts as proc(5) does: 4
    // is the parent's pid, 14 the user ticks and 15 the system ticks.
    std::istringstream rest(text.substr(close + 2));
    std::string field, ppid;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) ppid = field;
      if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    // Ticks become seconds here: 250 ticks at 100 per second are 2.5 s.
    if (ppid == self) total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Searches depth first and stops at the first web view. The result is borrowed from the widget
// tree; the caller must not unref it.
WebKitWebView* find_web_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  WebKitWebView* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next)
    found = find_web_view(GTK_WIDGET(l->data));
  // Frees the list alone; the widgets in it still belong to their container.
  g_list_free(children);
  return found;
}

WebKitWebView* the_web_view() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next)
    found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

// Runs the page's script and answers its value as text ("" on failure), spinning the loop meanwhile.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  // Lives in this stack frame, which is valid because the function does not return until the
  // callback has set `done`. The callback runs on this same thread from the main loop, so a plain
  // bool is enough.
  struct Wait {
    bool done = false;
    std::string value;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer p) {
        auto* w = static_cast<Wait*>(p);
        // A script error or a failed call yields null here and leaves `value` empty.
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr)) {
          gchar* text = jsc_value_to_string(value);
          w->value = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        // Set on failure too, otherwise the loop below would never end.
        w->done = true;
      },
      &wait);
  while (!wait.done) gtk_main_iteration();
  return wait.value;
}

// Speech-like input as the capture thread holds it.
std::vector<float> input_samples(double minutes) {
  // One minute gives 2,880,000 frames, or 5,760,000 interleaved samples.
  const std::size_t frames = static_cast<std::size_t>(minutes * 60 * sample_rate);
  std::vector<float> out(frames * channel_count);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    for (unsigned c = 0; c < channel_count; ++c) {
      // One generator serves both channels, so their noise differs while each run still gets the
      // same input.
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
      // Channel 0 carries 220 Hz and channel 1 330 Hz; with noise of ±0.025 the peak stays near
      // 0.325, well inside ±1.
      out[i * channel_count + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) + n);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // Stopped by hand before the quick exit at the end, which runs no destructors.
  auto xvfb_server = std::make_unique<lexaro::testing::Xvfb>();
  lexaro::testing::Xvfb& xvfb = *xvfb_server;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "window_events_bench: Xvfb did not start\n");
    return 1;
  }
  lexaro::testing::TempDir data;
  // The environment has to be set before gtk_init_check, which opens the display. GDK_BACKEND
  // keeps GTK off a Wayland session, the memory backend avoids the user's stored settings, and the
  // XDG folders point into the temporary directory.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", data.path().c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) return 1;

  auto shell = lexaro::desktop::GtkShell::create(lexaro::desktop::WindowConfig{},
                                                 lexaro::desktop::WindowState{}, false);
  shell->attach(lexaro::desktop::DispatchContext{shell, nullptr, nullptr}, "http://127.0.0.1:9/bench/");
  // No gtk_main runs in this program: it steps the main loop itself, so it also announces the
  // loop's start here and its end after the last round.
  shell->loop_started();
  shell->load("lexaro://app/index.html");
  WebKitWebView* view = the_web_view();
  if (view == nullptr) return 1;
  const auto ready_by = Clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms, for up to a minute, until the page has the bridge object the listener
  // needs.
  while (evaluate(view, "typeof window.__LEXARO_BRIDGE__") != "object" && Clock::now() < ready_by)
    g_usleep(20000);
  // The counters are globals of the page so that later scripts can read them. Reading
  // samples.length makes the listener touch each payload.
  evaluate(view,
           "window.benchChunks = 0; window.benchSamples = 0;"
           "window.__LEXARO_BRIDGE__.listen('rec-chunk', p => { window.benchChunks++;"
           " window.benchSamples += p.samples.length; }); 'ok'");

  const lexaro::EventEmitter emitter = lexaro::desktop::make_event_emitter(shell);
  const std::vector<float> samples = input_samples(minutes);
  // Counted in samples, not frames, so it covers both channels.
  const std::size_t chunk = channel_count * lexaro::audio::rec_chunk_frames;
  clockid_t main_clock;
  // Here the main thread writes the texts itself, so its CPU clock measures that cost now and the
  // script evaluations in the rounds later.
  pthread_getcpuclockid(pthread_self(), &main_clock);
  // As the thread "audio-record-events" writes them.
  const double write0 = clock_seconds(main_clock);
  std::vector<std::string> texts;
  // A last partial chunk is left out.
  for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
    const std::span<const float> block(samples.data() + at, chunk);
    // The emitter may answer with no text of its own; the general JSON form is used then.
    std::optional<std::string> text = emitter.chunk_text(block, channel_count, sample_rate);
    texts.push_back(text ? std::move(*text)
                         : lexaro::audio::rec_chunk_json(block, channel_count, sample_rate));
  }
  const double write_cpu = clock_seconds(main_clock) - write0;
  // Derived from the chunks actually made, as the dropped tail must not count in the per-minute
  // figures.
  const double audio_minutes = static_cast<double>(texts.size() * chunk) / channel_count / sample_rate / 60;
  // Seconds between two chunks when sending at ten times real time.
  const double period_s = static_cast<double>(lexaro::audio::rec_chunk_frames) / sample_rate / speedup;

  std::printf("window_events_bench: %zu chunks of %zu samples (%.0f KB each) at %u x real time, load %s\n",
              texts.size(), chunk, static_cast<double>(texts[0].size()) / 1e3, speedup,
              load_average().c_str());
  std::printf("writing the texts: %.1f ms per minute of audio\n", write_cpu * 1000 / audio_minutes);
  std::printf("%6s %18s %18s %10s %8s\n", "round", "main ms/min", "web process ms/min", "delivered", "load");
  std::vector<double> main_ms, web_ms;
  for (int round = 0; round < rounds; ++round) {
    // The page's counter runs on across rounds, so each round subtracts its starting value.
    const std::string before = evaluate(view, "String(window.benchChunks)");
    const double main0 = clock_seconds(main_clock), web0 = web_process_cpu();
    std::atomic<bool> sent{false};
    // Captures locals by reference, so it must be joined before the round's scope ends.
    std::thread producer([&] {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // Each chunk is due at a fixed offset from `start`, so a late wake-up does not push back
        // all those after it.
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(period_s * static_cast<double>(i))));
        emitter.emit_text("rec-chunk", texts[i]);
      }
      // Set before the wake-up: the main thread may be blocked in a loop iteration, and if it woke
      // first it would see false and could block again with nothing left to wake it.
      sent = true;
      g_main_context_wakeup(nullptr);
    });
    while (!sent) g_main_context_iteration(nullptr, TRUE);
    producer.join();
    // Until the page has taken what was not dropped on the way.
    std::string count;
    // Ends when two readings in a row agree, or after 200 polls, about 4 s of sleeping. The first
    // reading is compared with an empty string, so at least two are made.
    for (int i = 0; i < 200; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      const std::string now = evaluate(view, "String(window.benchChunks)");
      if (now == count) break;
      count = now;
      g_usleep(20000);
    }
    // Read after the page has settled, so late deliveries are included; so is the small cost of
    // the polling scripts.
    const double main_cpu = clock_seconds(main_clock) - main0, web_cpu = web_process_cpu() - web0;
    main_ms.push_back(main_cpu * 1000 / audio_minutes);
    web_ms.push_back(web_cpu * 1000 / audio_minutes);
    // A delivered count below the number of chunks sent shows how many were dropped on the way.
    std::printf("%6d %18.1f %18.1f %10ld %8s\n", round + 1, main_ms.back(), web_ms.back(),
                std::atol(count.c_str()) - std::atol(before.c_str()), load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("median: main thread %.1f ms, web process %.1f ms per minute of audio\n",
              lexaro::bench::median(main_ms), lexaro::bench::median(web_ms));
  shell->loop_ended();
  // _exit does not flush stdio buffers, so the medians would be lost without this when output goes
  // to a file or pipe.
  std::fflush(stdout);
  xvfb_server.reset();
  _exit(0);
}
