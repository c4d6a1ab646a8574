// Decoding figures: a long 44.1 kHz stereo MP3 and a long video's audio to 16 kHz mono, against
// `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -` on the same files; our resampler against libsoxr's
// very-high-quality setting on the same samples; peak memory.
//   decode_bench [minutes]   (default 60; the inputs are made with ffmpeg in a temporary folder)

#include <fcntl.h>
#include <soxr.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "bench/bench_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lexaro::audio;

extern char** environ;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool run(const std::vector<std::string>& args) { return lexaro::bench::run_command(args, false); }

double ffmpeg_seconds(const fs::path& file) {
  const auto start = Clock::now();
  if (!run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-ac", "1",
            "-ar", "16000", "-f", "f32le", "-"})) {
    std::fprintf(stderr, "ffmpeg failed on %s\n", file.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// Runs one measurement in a child process, so that its peak memory is its own.
void in_child(const std::function<void()>& measure) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    measure();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measurement failed\n");
    std::exit(1);
  }
}

void compare_with_ffmpeg(const char* what, const fs::path& file, double minutes) {
  in_child([&] {
    const auto start = Clock::now();
    auto out = decode_for_transcription_no_cancel(file);
    const double ours = seconds_since(start);
    if (!out) {
      std::fprintf(stderr, "%s: %s\n", what, out.error().message().c_str());
      _exit(1);
    }
    const std::size_t samples = out.value().size();
    const double peak = peak_mib();
    out = std::vector<float>();
    const double theirs = ffmpeg_seconds(file);
    std::printf(
        "%-30s ours %6.2f s  ffmpeg %6.2f s  ratio %5.2f  (%zu samples, %.0fx real time, peak %.0f MiB)\n",
        what, ours, theirs, ours / theirs, samples, minutes * 60 / ours, peak);
  });
}

void compare_with_soxr(const fs::path& file) {
  in_child([&] {
    std::vector<float> mono;
    auto rate = decode_builtin_mono(
        file, nullptr, [&](std::span<const float> m) { mono.insert(mono.end(), m.begin(), m.end()); });
    if (!rate || !rate.value()) _exit(1);
    const std::uint32_t from = *rate.value();
    std::vector<float> theirs(static_cast<std::size_t>(std::ceil(mono.size() * 16000.0 / from)) + 1024);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);

    // Best of three each, alternating, since other work on the machine disturbs single runs.
    double ours_s = 1e300, soxr_s = 1e300;
    std::size_t ours_n = 0, soxr_n = 0;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      const auto ours = resample_to_16k(mono, from);
      ours_s = std::min(ours_s, seconds_since(start));
      if (!ours) _exit(1);
      ours_n = ours.value().size();

      start = Clock::now();
      const soxr_error_t err = soxr_oneshot(from, 16000, 1, mono.data(), mono.size(), nullptr, theirs.data(),
                                            theirs.size(), &soxr_n, &io, &quality, &runtime);
      soxr_s = std::min(soxr_s, seconds_since(start));
      if (err) {
        std::fprintf(stderr, "soxr: %s\n", err);
        _exit(1);
      }
    }
    std::printf("%-30s ours %6.2f s  soxr VHQ %6.2f s  ratio %5.2f  (%zu -> %zu / %zu samples, best of 3)\n",
                "resampler alone", ours_s, soxr_s, ours_s / soxr_s, mono.size(), ours_n, soxr_n);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: decode_bench [minutes]\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "lexaro-decode-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path mp3 = dir / "long.mp3";
  const fs::path video = dir / "long.mp4";
  const std::string duration = std::to_string(minutes * 60);

  std::printf("making %.0f-minute inputs in %s ...\n", minutes, dir.c_str());
  std::fflush(stdout);
  const bool made = run({"ffmpeg",
                         "-nostdin",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "anoisesrc=color=pink:sample_rate=44100:amplitude=0.2:duration=" + duration,
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:sample_rate=44100:duration=" + duration,
                         "-filter_complex",
                         "[0:a][1:a]join=inputs=2:channel_layout=stereo",
                         "-c:a",
                         "libmp3lame",
                         "-b:a",
                         "128k",
                         mp3.string()}) &&
                    run({"ffmpeg",       "-nostdin",
                         "-hide_banner", "-loglevel",
                         "error",        "-y",
                         "-f",           "lavfi",
                         "-i",           "testsrc=size=160x120:rate=2:duration=" + duration,
                         "-i",           mp3.string(),
                         "-c:v",         "mpeg4",
                         "-q:v",         "20",
                         "-c:a",         "aac",
                         "-b:a",         "96k",
                         "-ar",          "48000",
                         video.string()});
  if (!made) {
    std::fprintf(stderr, "could not make the inputs with ffmpeg\n");
    fs::remove_all(dir);
    return 1;
  }

  // The same video under an audio extension takes the built-in road instead of LibVLC.
  const fs::path video_audio = dir / "long-video.m4a";
  fs::create_hard_link(video, video_audio);

  compare_with_ffmpeg("MP3 44.1 kHz stereo", mp3, minutes);
  compare_with_ffmpeg("video, LibVLC road", video, minutes);
  compare_with_ffmpeg("video's audio, built-in road", video_audio, minutes);
  compare_with_soxr(mp3);
  fs::remove_all(dir);
  return 0;
}
