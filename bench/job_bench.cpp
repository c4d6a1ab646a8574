// The whole file transcription job (decode, model load, recognition, speaker labels, save) on a
// long espeak-ng speech file, against whisper-cli of the same whisper.cpp tree on the same 16 kHz
// WAV with the same model, thread count and greedy decoding, each job paired with the whisper-cli
// run of its round. Then a queue of ten short files with one model: loads and per-file times.
// Prints figures only.
//
// usage: job_bench [minutes] [threads] [rounds]   (default 10, min(4, cores), 3; best round's stages shown)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "transcribe/library.h"
#include "transcribe/transcribe.h"
#include "transcribe/whisper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lexaro::transcribe;

extern char** environ;

namespace {

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool run(const std::vector<std::string>& args) { return lexaro::bench::run_command(args, true); }

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "job_bench: %s failed\n", what);
  std::exit(1);
}

// Notes when each progress stage begins.
class StageClock : public ApplicationHandle {
 public:
  void emit(std::string_view, const TranscribeProgress& p) override {
    std::lock_guard lock(mu_);
    if (p.stage && std::find_if(marks_.begin(), marks_.end(), [&](auto& m) { return m.first == *p.stage; }) ==
                       marks_.end())
      marks_.emplace_back(*p.stage, Clock::now());
  }
  void emit(std::string_view, const TranscribeSegment&) override { ++segments_; }

  Clock::time_point at(const std::string& stage) {
    std::lock_guard lock(mu_);
    for (auto& [name, t] : marks_)
      if (name == stage) return t;
    std::fprintf(stderr, "job_bench: no \"%s\" event\n", stage.c_str());
    std::exit(1);
  }
  int segments() const { return segments_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
  std::atomic<int> segments_{0};
};

struct JobFigures {
  double total = 0, decode = 0, load = 0, recognition = 0, speakers = 0, save = 0;
  int segments = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Frees the model the file runs keep, so that the next job loads it.
void empty_model_cache() {
  ModelCache& cache = file_model_cache();
  cache.set_idle_release(std::chrono::milliseconds(0));
  const std::uint64_t loads = cache.counts().loads;
  while (cache.counts().frees != loads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cache.set_idle_release(std::chrono::minutes(1));
}

double model_load_seconds(const std::string& model) {
  const auto start = Clock::now();
  must(load_live_model(model, std::nullopt).ok(), "model load");
  return seconds_between(start, Clock::now());
}

JobFigures run_job(Library& library, const std::string& wav, const std::string& model) {
  FileEntry e;
  e.id = "f1";
  e.name = "speech.wav";
  e.path = wav;
  library.set_entries({e});
  auto stages = std::make_shared<StageClock>();
  const auto start = Clock::now();
  auto r = run_transcription_job(library, "f1", "en", std::nullopt, model, EventContext{stages, "f1"},
                                 EventContext{stages, "f1"});
  const auto end = Clock::now();
  if (!r) {
    std::fprintf(stderr, "job_bench: job failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  JobFigures f;
  f.total = seconds_between(start, end);
  f.decode = seconds_between(stages->at("extracting"), stages->at("loading_model"));
  // The recognition stage includes the model load when the job had to load it.
  f.recognition = seconds_between(stages->at("loading_model"), stages->at("diarizing"));
  f.speakers = seconds_between(stages->at("diarizing"), stages->at("done"));
  f.save = seconds_between(stages->at("done"), end);
  f.segments = static_cast<int>(r->segments.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2]))
                               : std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string model = LEXARO_BENCH_MODEL;
  const std::string cli = LEXARO_WHISPER_CLI;

  std::string tmpl = (fs::temp_directory_path() / "job-bench-XXXXXX").string();
  must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const fs::path dir = tmpl;
  const fs::path one = dir / "one.wav", wav = dir / "speech.wav";
  must(run({"espeak-ng", "-v", "en", "-s", "160", "-w", (dir / "raw.wav").string(),
            "The quick brown fox jumps over the lazy dog near the river bank. Please call Stella and ask "
            "her to bring these things with her from the store. We will meet again at the old station "
            "early tomorrow morning."}),
       "espeak-ng");
  must(run({"sox", (dir / "raw.wav").string(), "-r", "16000", "-c", "1", "-b", "16", one.string()}), "sox");
  const double one_s = static_cast<double>(fs::file_size(one) - 44) / 32000.0;
  const int repeats = static_cast<int>(minutes * 60 / one_s) + 1;
  must(run({"sox", one.string(), wav.string(), "repeat", std::to_string(repeats), "trim", "0",
            std::to_string(minutes * 60)}),
       "sox repeat");

  fs::create_directories(dir / "config");
  {
    std::FILE* f = std::fopen((dir / "config" / "settings.json").c_str(), "w");
    must(f != nullptr, "settings");
    std::fprintf(f, "{\"cpuThreads\": %d}", threads);
    std::fclose(f);
  }
  setenv("LEXARO_CONFIG_DIR", (dir / "config").c_str(), 1);
  setenv("LEXARO_PROJECTS_DIR", (dir / "projects").c_str(), 1);

  std::printf("input: %d min of espeak-ng speech, 16 kHz mono WAV; model %s; %d threads\n", minutes,
              fs::path(model).filename().c_str(), threads);
  Library library;
  std::vector<double> ratios;
  JobFigures best;
  best.total = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    must(run({cli, "-m", model, "-f", wav.string(), "-t", std::to_string(threads), "-l", "en", "-bo", "1",
              "-bs", "1", "-np"}),
         "whisper-cli");
    const double cli_s = seconds_between(start, Clock::now());
    const std::uint64_t loads = file_model_cache().counts().loads;
    JobFigures job = run_job(library, wav.string(), model);
    const bool loaded = file_model_cache().counts().loads != loads;
    if (loaded) {
      // Timed alone, the same way, right after: the job's load is inside its recognition stage.
      job.load = model_load_seconds(model);
      job.recognition -= job.load;
    }
    ratios.push_back(job.total / cli_s);
    std::printf("round %d: whisper-cli %.2f s, job %.2f s (model %s), ratio %.3f\n", round + 1, cli_s,
                job.total, loaded ? "loaded" : "kept", ratios.back());
    if (job.total < best.total) best = job;
  }

  auto share = [&](double s) { return 100.0 * s / best.total; };
  std::printf("ratio job / whisper-cli of the same round: median %.3f (min %.3f, max %.3f, %d rounds)\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), rounds);
  std::printf("best job:    %.2f s (%d segments)\n", best.total, best.segments);
  std::printf("  decode          %7.3f s  %5.1f %%\n", best.decode, share(best.decode));
  std::printf("  model load      %7.3f s  %5.1f %%\n", best.load, share(best.load));
  std::printf("  recognition     %7.3f s  %5.1f %%\n", best.recognition, share(best.recognition));
  std::printf("  speaker labels  %7.3f s  %5.1f %%\n", best.speakers, share(best.speakers));
  std::printf("  save            %7.3f s  %5.1f %%\n", best.save, share(best.save));

  // Ten files in a row with one model, as a queue of imports is transcribed.
  const fs::path short_wav = dir / "short.wav";
  must(run({"sox", one.string(), short_wav.string(), "repeat", "3", "trim", "0", "30"}), "sox short");
  empty_model_cache();
  const std::uint64_t loads_before = file_model_cache().counts().loads;
  std::vector<double> per_file;
  for (int i = 0; i < 10; ++i) per_file.push_back(run_job(library, short_wav.string(), model).total);
  const std::vector<double> rest(per_file.begin() + 1, per_file.end());
  double rest_sum = 0;
  for (double t : rest) rest_sum += t;
  std::printf("ten 30 s files, one model: %llu model loads\n",
              static_cast<unsigned long long>(file_model_cache().counts().loads - loads_before));
  std::printf("  per file:");
  for (double t : per_file) std::printf(" %.3f", t);
  std::printf(" s\n");
  std::printf("  first %.3f s; rest mean %.3f s (min %.3f, max %.3f); model load alone %.3f s\n", per_file[0],
              rest_sum / static_cast<double>(rest.size()), *std::min_element(rest.begin(), rest.end()),
              *std::max_element(rest.begin(), rest.end()), model_load_seconds(model));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
