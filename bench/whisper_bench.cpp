// Times whisper.cpp on 30 s of audio: model load, then whisper_full on the CPU with 1, 2 and 4
// threads (and on the Vulkan device with --vulkan). Prints figures only.
//
// usage: whisper_bench [--vulkan] [--runs N] [MODEL.bin]   (default: the build's ggml-test-tiny.bin)

#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

// The timing table is the only output wanted on stdout and stderr, so the library's log lines are
// discarded.
void quiet_log(ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Deterministic noise with a little tone: the fixed test model ignores it, a real model hears no words.
std::vector<float> thirty_seconds() {
  // Mono samples at the model's input rate: 30 * 16000 = 480000 floats.
  std::vector<float> pcm(30 * WHISPER_SAMPLE_RATE);
  uint32_t state = 12345;
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined, so the fixed seed gives the
    // same samples on every run and machine.
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives [0,
    // 1), so the noise lies within about ±0.05, and with the tone added the signal stays within
    // about ±0.15.
    const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f;
    pcm[i] =
        noise + 0.1f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / WHISPER_SAMPLE_RATE);
  }
  return pcm;
}

// Both the name and the type must match. Stops at the first match and prints it, so the report
// names a device.
bool have_vulkan_device() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (std::string_view(ggml_backend_dev_name(dev)).starts_with("Vulkan") &&
        (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)) {
      std::printf("vulkan device: %s (%s)\n", ggml_backend_dev_name(dev), ggml_backend_dev_description(dev));
      return true;
    }
  }
  return false;
}

// `ms` is written even when loading fails; the caller has to test the returned pointer before
// using it.
Context load(const std::string& model, bool gpu, double& ms) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = gpu;
  const auto start = Clock::now();
  Context ctx(whisper_init_from_file_with_params(model.c_str(), params), whisper_free);
  ms = ms_since(start);
  return ctx;
}

// Runs whisper_full `runs` times after an untimed warm-up (which also compiles the Vulkan pipelines)
// and prints the fastest and the median.
bool time_full(whisper_context* ctx, const char* label, int threads, int runs,
               const std::vector<float>& pcm) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;

  std::vector<double> wall;
  double encode_ms = 0;
  // Pass -1 is the warm-up, so runs = 3 makes four calls and times three.
  for (int i = -1; i < runs; ++i) {
    // Clears the context's counters so that encode_ms, read after the call, carries nothing over
    // from earlier passes.
    whisper_reset_timings(ctx);
    const auto start = Clock::now();
    if (whisper_full(ctx, params, pcm.data(), static_cast<int>(pcm.size())) != 0) {
      std::fprintf(stderr, "whisper_bench: whisper_full failed\n");
      return false;
    }
    // Placed after the error check, so a failing warm-up still ends the benchmark.
    if (i < 0) continue;
    // The wall time is taken before the timings are fetched, which keeps that work out of the
    // figure.
    wall.push_back(ms_since(start));
    // whisper_get_timings hands over a new'ed struct.
    const std::unique_ptr<whisper_timings> timings(whisper_get_timings(ctx));
    if (timings) encode_ms += timings->encode_ms;
  }
  // Sorted, the front is the minimum and index size / 2 the median; with an even count that is the
  // upper of the middle two, index 2 of 4. `runs` must be at least 1 here, which main ensures.
  std::sort(wall.begin(), wall.end());
  std::string text;
  // The context holds the segments of the latest call, so this is the last run's text. The encode
  // figure printed with it is a mean over the runs, not a median.
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
  std::printf(
      "%-6s threads=%d  whisper_full min %8.1f ms  median %8.1f ms  encode %8.1f ms  (%d runs)  \"%s\"\n",
      label, threads, wall.front(), wall[wall.size() / 2], encode_ms / runs, runs, text.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = LEXARO_BENCH_MODEL;
  bool vulkan = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vulkan") {
      vulkan = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, so "--runs abc" becomes one run.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.starts_with("-")) {
      model = arg;
    } else {
      // Also reached by "--runs" as the last argument, since it has no value to take.
      std::fprintf(stderr, "usage: whisper_bench [--vulkan] [--runs N] [MODEL.bin]\n");
      return 2;
    }
  }
  // The final 0 keeps a value the user has already set.
  if (vulkan) setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);  // read once, when ggml first starts

  whisper_log_set(quiet_log, nullptr);
  std::error_code ec;
  // The error_code form does not throw; a missing file prints as 0.0 MB and the load below reports
  // the failure.
  const auto size = std::filesystem::file_size(model, ec);
  std::printf("model: %s (%.1f MB)\naudio: 30.0 s of deterministic noise\n", model.c_str(),
              ec ? 0.0 : static_cast<double>(size) / 1e6);
  const std::vector<float> pcm = thirty_seconds();

  {
    // This scope frees the CPU context before the Vulkan one is loaded, so the two models are not
    // held in memory together.
    double load_ms = 0;
    const Context ctx = load(model, false, load_ms);
    if (!ctx) {
      std::fprintf(stderr, "whisper_bench: cannot load %s\n", model.c_str());
      return 1;
    }
    std::printf("cpu    load %.1f ms\n", load_ms);
    for (int threads : {1, 2, 4})
      if (!time_full(ctx.get(), "cpu", threads, runs, pcm)) return 1;
  }

  if (vulkan) {
    // Checked before loading because use_gpu is a request: whisper.cpp can fall back to the CPU,
    // and CPU times would then be printed under the Vulkan label.
    if (!have_vulkan_device()) {
      std::fprintf(
          stderr, "whisper_bench: no Vulkan device (for Mesa's software one, install mesa-vulkan-drivers)\n");
      return 1;
    }
    double load_ms = 0;
    const Context ctx = load(model, true, load_ms);
    if (!ctx) {
      std::fprintf(stderr, "whisper_bench: cannot load %s on Vulkan\n", model.c_str());
      return 1;
    }
    std::printf("vulkan load %.1f ms\n", load_ms);
    if (!time_full(ctx.get(), "vulkan", 4, runs, pcm)) return 1;
  }
  return 0;
}
