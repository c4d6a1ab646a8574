// Decoding figures on long inputs made at bench time (speech-like noise: a 44.1 kHz stereo MP3 and a
// video with 48 kHz AAC): each road to 16 kHz mono against `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`,
// and our resampler against libsoxr's high and very high quality; a .voc of the MP3 (u8 mono at
// 22.05 kHz) takes the general-ratio resampler. Every run is a process of its own,
// the contenders alternate, and the figures are medians of the rounds.
//   decode_bench [minutes] [rounds] [parts]   (default 60 minutes, 5 rounds, all of
//   mp3,video,m4a,voc,resample; a comma list runs only those)

#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decode.h"
#include "bench/bench_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lexaro::bench::ChildRun;
using lexaro::bench::median;
using lexaro::bench::run_measured;
using namespace lexaro::audio;

namespace {

std::string self_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("decode_bench") : p.string();
}

// Child: one whole decode; prints the sample count.
int child_road(const char* file) {
  auto out = decode_for_transcription_no_cancel(file);
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", file, out.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", out.value().size());
  return 0;
}

// Child: decodes the file untimed, then resamples it once with `how` (ours, hq, vhq); prints the
// seconds of the resampling alone and the output's length.
int child_resample(const char* how, const char* file) {
  std::vector<float> mono;
  auto rate = decode_builtin_mono(
      file, nullptr, [&](std::span<const float> m) { mono.insert(mono.end(), m.begin(), m.end()); });
  if (!rate || !rate.value()) return 1;
  const std::uint32_t from = *rate.value();
  std::size_t produced = 0;
  const auto start = Clock::now();
  if (std::strcmp(how, "ours") == 0) {
    const auto ours = resample_to_16k(mono, from);
    if (!ours) return 1;
    produced = ours.value().size();
  } else {
    std::vector<float> theirs(static_cast<std::size_t>(std::ceil(mono.size() * 16000.0 / from)) + 1024);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(std::strcmp(how, "hq") == 0 ? SOXR_HQ : SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    const soxr_error_t err = soxr_oneshot(from, 16000, 1, mono.data(), mono.size(), nullptr, theirs.data(),
                                          theirs.size(), &produced, &io, &quality, &runtime);
    if (err) {
      std::fprintf(stderr, "soxr: %s\n", err);
      return 1;
    }
  }
  std::printf("%.6f %zu\n", std::chrono::duration<double>(Clock::now() - start).count(), produced);
  return 0;
}

bool make(const std::vector<std::string>& args) { return lexaro::bench::run_command(args, false); }

struct Contender {
  std::string name;
  std::vector<std::string> command;
  bool capture;
  std::vector<ChildRun> runs;
};

ChildRun run_or_die(const Contender& c) {
  ChildRun r = run_measured(c.command, c.capture);
  if (!r.ok) {
    std::fprintf(stderr, "%s failed\n", c.name.c_str());
    std::exit(1);
  }
  return r;
}

double median_of(const std::vector<ChildRun>& runs, double ChildRun::*field) {
  std::vector<double> v;
  for (const ChildRun& r : runs) v.push_back(r.*field);
  return median(v);
}

double median_cpu(const std::vector<ChildRun>& runs) {
  std::vector<double> v;
  for (const ChildRun& r : runs) v.push_back(r.user + r.sys);
  return median(v);
}

// One of our roads and ffmpeg on the same file, alternating.
void compare_road(const char* what, const fs::path& file, int rounds) {
  Contender ours{"ours", {self_path(), "--road", file.string()}, true, {}};
  Contender ffmpeg{"ffmpeg",
                   {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-ac",
                    "1", "-ar", "16000", "-f", "f32le", "-"},
                   false,
                   {}};
  for (int i = 0; i < rounds; ++i) {
    Contender& first = i % 2 ? ffmpeg : ours;
    Contender& second = i % 2 ? ours : ffmpeg;
    first.runs.push_back(run_or_die(first));
    second.runs.push_back(run_or_die(second));
  }
  const double samples = std::atof(ours.runs.back().out.c_str());
  const double output_mib = samples * sizeof(float) / (1024.0 * 1024.0);
  std::printf("%s (%.0f samples out, %.0f MiB)\n", what, samples, output_mib);
  for (const Contender* c : {&ours, &ffmpeg})
    std::printf("  %-7s wall %6.2f s  user %6.2f s  sys %5.2f s  peak %6.0f MiB\n", c->name.c_str(),
                median_of(c->runs, &ChildRun::wall), median_of(c->runs, &ChildRun::user),
                median_of(c->runs, &ChildRun::sys), median_of(c->runs, &ChildRun::peak_mib));
  const double peak = median_of(ours.runs, &ChildRun::peak_mib);
  std::printf("  ratio   wall %5.2f  cpu %5.2f  peak %5.2f  (peak / output %.2f)\n",
              median_of(ours.runs, &ChildRun::wall) / median_of(ffmpeg.runs, &ChildRun::wall),
              median_cpu(ours.runs) / median_cpu(ffmpeg.runs),
              peak / median_of(ffmpeg.runs, &ChildRun::peak_mib), peak / output_mib);
  // Each run against the ffmpeg run beside it in the same round: what a shared machine disturbs
  // shows as spread rather than in one side's median.
  std::vector<double> wall_pairs, cpu_pairs;
  for (std::size_t i = 0; i < ours.runs.size(); ++i) {
    const ChildRun& a = ours.runs[i];
    const ChildRun& b = ffmpeg.runs[i];
    wall_pairs.push_back(a.wall / b.wall);
    cpu_pairs.push_back((a.user + a.sys) / (b.user + b.sys));
  }
  const auto spread = [](const std::vector<double>& v) {
    std::printf("median %5.2f (min %5.2f, max %5.2f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  };
  std::printf("  pairs   wall ");
  spread(wall_pairs);
  std::printf("  cpu ");
  spread(cpu_pairs);
  std::printf("\n");
  std::fflush(stdout);
}

// Our resampler and libsoxr's two settings on the same decoded samples, alternating.
void compare_resamplers(const fs::path& file, int rounds) {
  std::vector<Contender> c;
  for (const char* how : {"ours", "hq", "vhq"})
    c.push_back({how, {self_path(), "--resample", how, file.string()}, true, {}});
  for (int i = 0; i < rounds; ++i)
    for (std::size_t k = 0; k < c.size(); ++k) {
      Contender& next = c[(k + static_cast<std::size_t>(i)) % c.size()];
      next.runs.push_back(run_or_die(next));
    }
  const auto seconds = [](const Contender& x) {
    std::vector<double> v;
    for (const ChildRun& r : x.runs) v.push_back(std::atof(r.out.c_str()));
    return median(v);
  };
  const double ours = seconds(c[0]);
  std::printf("resampler alone, 44.1 kHz mono to 16 kHz (the MP3's samples)\n");
  for (const Contender& x : c) {
    const char* label = x.name == "ours" ? "ours" : x.name == "hq" ? "soxr HQ" : "soxr VHQ";
    double s = 0;
    std::size_t n = 0;
    std::sscanf(x.runs.back().out.c_str(), "%lf %zu", &s, &n);
    std::printf("  %-9s %6.2f s  (ours / it %5.2f, %zu samples)\n", label, seconds(x), ours / seconds(x), n);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--road") == 0) return child_road(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--resample") == 0) return child_resample(argv[2], argv[3]);

  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string parts = argc > 3 ? argv[3] : "all";
  if (!(minutes > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: decode_bench [minutes] [rounds] [mp3,video,m4a,voc,resample]\n");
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
  // Pink noise in syllable-rate bursts on one channel, a tone on the other.
  const std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  auto mp3_args = ff;
  for (const std::string& a : {
           std::string("-f"),
           std::string("lavfi"),
           std::string("-i"),
           "anoisesrc=color=pink:sample_rate=44100:amplitude=0.3:duration=" + duration,
           std::string("-f"),
           std::string("lavfi"),
           std::string("-i"),
           "sine=frequency=440:sample_rate=44100:duration=" + duration,
           std::string("-filter_complex"),
           std::string("[0:a]tremolo=f=4:d=0.9[v];[v][1:a]join=inputs=2:channel_layout=stereo"),
           std::string("-c:a"),
           std::string("libmp3lame"),
           std::string("-b:a"),
           std::string("128k"),
           mp3.string(),
       })
    mp3_args.push_back(a);
  auto video_args = ff;
  for (const std::string& a : {
           std::string("-f"),
           std::string("lavfi"),
           std::string("-i"),
           "testsrc=size=160x120:rate=2:duration=" + duration,
           std::string("-i"),
           mp3.string(),
           std::string("-c:v"),
           std::string("mpeg4"),
           std::string("-q:v"),
           std::string("20"),
           std::string("-c:a"),
           std::string("aac"),
           std::string("-b:a"),
           std::string("96k"),
           std::string("-ar"),
           std::string("48000"),
           video.string(),
       })
    video_args.push_back(a);
  const fs::path voc = dir / "long.voc";
  auto voc_args = ff;
  for (const std::string& a :
       {std::string("-i"), mp3.string(), std::string("-ac"), std::string("1"), std::string("-ar"),
        std::string("22050"), std::string("-c:a"), std::string("pcm_u8"), voc.string()})
    voc_args.push_back(a);
  if (!make(mp3_args) || !make(video_args) || !make(voc_args)) {
    std::fprintf(stderr, "could not make the inputs with ffmpeg\n");
    fs::remove_all(dir);
    return 1;
  }
  // The same video under an audio extension takes the built-in road instead of LibVLC.
  const fs::path video_audio = dir / "long-video.m4a";
  fs::create_hard_link(video, video_audio);

  std::printf("medians of %d alternating runs, each a process of its own\n", rounds);
  const auto wanted = [&](std::string_view part) {
    return parts == "all" || ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos;
  };
  if (wanted("mp3")) compare_road("MP3 44.1 kHz stereo, built-in road", mp3, rounds);
  if (wanted("video")) compare_road("video (AAC 48 kHz), LibVLC road", video, rounds);
  if (wanted("m4a")) compare_road("video's audio (.m4a), built-in road", video_audio, rounds);
  if (wanted("voc")) compare_road(".voc (u8 22.05 kHz mono), built-in road", voc, rounds);
  if (wanted("resample")) compare_resamplers(mp3, rounds);
  fs::remove_all(dir);
  return 0;
}
