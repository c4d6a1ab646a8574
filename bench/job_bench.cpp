// The whole file transcription job (process start, decode, model load, recognition, speaker labels,
// save) on a long espeak-ng speech file, against whisper-cli of the same whisper.cpp tree on the
// same 16 kHz WAV with the same model, thread count and greedy decoding. Both are whole processes
// that load the model; within each round and thread count the two run back to back, and which goes
// first alternates from round to round. Then a queue of twenty short files with one model in one
// process, its peak memory against one such file's alone. Prints figures only.
//
// usage: job_bench [minutes] [threads] [rounds] [before]   (default 10, "1,2,4", 4; threads is a
//        comma list; `before` is another build's job_bench, whose job joins the rounds)
//        job_bench queue [threads] [before]   (only the queue line, with `before`'s beside it)
//        job_bench --job WAV MODEL   (one job in this process: prints its stage times)
//        job_bench --queue WAV MODEL N   (N jobs of the file in a row in this process: their times)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "transcribe/library.h"
#include "transcribe/transcribe.h"
#include "transcribe/whisper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lexaro::bench::ChildRun;
using lexaro::bench::median;
using lexaro::bench::run_measured;
using namespace lexaro::transcribe;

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

std::string self_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("job_bench") : p.string();
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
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

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
  std::atomic<int> segments_{0};
};

struct JobFigures {
  double total = 0, decode = 0, recognition = 0, speakers = 0, save = 0;
  int segments = 0;
};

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

// The child of a round: one job in a fresh process, its stages on standard output.
int child_job(const char* wav, const char* model) {
  Library library;
  const JobFigures f = run_job(library, wav, model);
  std::printf("%.6f %.6f %.6f %.6f %.6f %d\n", f.total, f.decode, f.recognition, f.speakers, f.save,
              f.segments);
  return 0;
}

// The child of the queue line: `count` jobs of one file in a row in this process, as a queue of
// imports is transcribed; each job's time, then the model loads.
int child_queue(const char* wav, const char* model, int count) {
  Library library;
  for (int i = 0; i < count; ++i) std::printf("%.6f\n", run_job(library, wav, model).total);
  std::printf("loads %llu\n", static_cast<unsigned long long>(file_model_cache().counts().loads));
  return 0;
}

JobFigures parse_figures(const std::string& out) {
  JobFigures f;
  std::istringstream in(out);
  in >> f.total >> f.decode >> f.recognition >> f.speakers >> f.save >> f.segments;
  must(!in.fail(), "reading the job's figures");
  return f;
}

double model_load_seconds(const std::string& model) {
  const auto start = Clock::now();
  must(load_live_model(model, std::nullopt).ok(), "model load");
  return seconds_between(start, Clock::now());
}

void write_settings(const fs::path& dir, int threads) {
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "settings.json").c_str(), "w");
  must(f != nullptr, "settings");
  std::fprintf(f, "{\"cpuThreads\": %d}", threads);
  std::fclose(f);
}

std::vector<int> parse_threads(const char* list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');)
    if (const int t = std::atoi(part.c_str()); t > 0) out.push_back(t);
  return out;
}

// One contender's runs at one thread count, each against the whisper-cli run of its round.
struct Pairs {
  std::vector<double> wall, cpu;
  JobFigures best_job;
  double best_cli = 1e30;
};

// Twenty 30 s files in a row with one model in one process, against one of them alone in a process
// of its own: the times, and the peaks of resident memory, for each contender in turn.
void queue_lines(const fs::path& dir, const fs::path& one, const std::string& model, int threads,
                 const std::vector<std::pair<std::string, std::string>>& jobs) {
  constexpr int files = 20;
  const fs::path config = dir / ("config-" + std::to_string(threads));
  write_settings(config, threads);
  setenv("LEXARO_CONFIG_DIR", config.c_str(), 1);
  const fs::path short_wav = dir / "short.wav";
  must(run({"sox", one.string(), short_wav.string(), "repeat", "3", "trim", "0", "30"}), "sox short");
  for (const auto& [name, path] : jobs) {
    const double load_before = load_average();
    const ChildRun single = run_measured({path, "--queue", short_wav.string(), model, "1"}, true);
    const ChildRun queue =
        run_measured({path, "--queue", short_wav.string(), model, std::to_string(files)}, true);
    if (!single.ok || !queue.ok) {
      std::printf("%s: no queue of files (a build without `--queue`?)\n", name.c_str());
      continue;
    }
    std::vector<double> per_file;
    unsigned long long loads = 0;
    std::istringstream in(queue.out);
    for (std::string word; in >> word;) {
      if (word == "loads") {
        in >> loads;
        break;
      }
      per_file.push_back(std::strtod(word.c_str(), nullptr));
    }
    must(per_file.size() == static_cast<std::size_t>(files), "reading the queue's times");
    const std::vector<double> rest(per_file.begin() + 1, per_file.end());
    double rest_sum = 0;
    for (double t : rest) rest_sum += t;
    std::printf(
        "%s: twenty 30 s files, one model, %d threads, in one process: %llu model loads; peak %.0f MiB "
        "against %.0f MiB for one file alone (%.2fx); CPU user %.2f s, system %.2f s; load %.1f-%.1f\n",
        name.c_str(), threads, loads, queue.peak_mib, single.peak_mib, queue.peak_mib / single.peak_mib,
        queue.user, queue.sys, load_before, load_average());
    std::printf("  per file:");
    for (double t : per_file) std::printf(" %.3f", t);
    std::printf(" s\n");
    std::printf("  first %.3f s; rest mean %.3f s (min %.3f, max %.3f)\n", per_file[0],
                rest_sum / static_cast<double>(rest.size()), *std::min_element(rest.begin(), rest.end()),
                *std::max_element(rest.begin(), rest.end()));
    std::fflush(stdout);
  }
  std::printf("model load alone %.3f s\n", model_load_seconds(model));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--job") == 0) return child_job(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--queue") == 0)
    return child_queue(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  // "queue [threads] [before]": only the queue line.
  const bool queue_only = argc > 1 && std::strcmp(argv[1], "queue") == 0;
  const int minutes = !queue_only && argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::vector<int> thread_counts = parse_threads(argc > 2 ? argv[2] : queue_only ? "4" : "1,2,4");
  must(!thread_counts.empty(), "reading the thread counts");
  const int rounds = !queue_only && argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  const std::string model = LEXARO_BENCH_MODEL;
  const std::string cli = LEXARO_WHISPER_CLI;
  // The contenders: this build's job, and another build's job_bench as "before" when given.
  std::vector<std::pair<std::string, std::string>> jobs = {{"job", self_path()}};
  const int before_at = queue_only ? 3 : 4;
  if (argc > before_at) jobs.emplace_back("before", argv[before_at]);

  std::string tmpl = (fs::temp_directory_path() / "job-bench-XXXXXX").string();
  must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const fs::path dir = tmpl;
  const fs::path one = dir / "one.wav", wav = dir / "speech.wav";
  const std::string words =
      "The quick brown fox jumps over the lazy dog near the river bank. Please call Stella and ask "
      "her to bring these things with her from the store. We will meet again at the old station "
      "early tomorrow morning.";
  must(run({"espeak-ng", "-v", "en", "-s", "160", "-w", (dir / "raw.wav").string(), words}), "espeak-ng");
  must(run({"sox", (dir / "raw.wav").string(), "-r", "16000", "-c", "1", "-b", "16", one.string()}), "sox");
  setenv("LEXARO_PROJECTS_DIR", (dir / "projects").c_str(), 1);
  if (queue_only) {
    queue_lines(dir, one, model, thread_counts.back(), jobs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  const double one_s = static_cast<double>(fs::file_size(one) - 44) / 32000.0;
  const int repeats = static_cast<int>(minutes * 60 / one_s) + 1;
  must(run({"sox", one.string(), wav.string(), "repeat", std::to_string(repeats), "trim", "0",
            std::to_string(minutes * 60)}),
       "sox repeat");

  std::printf("input: %d min of espeak-ng speech, 16 kHz mono WAV; model %s; %d rounds\n", minutes,
              fs::path(model).filename().c_str(), rounds);
  std::printf(
      "ratio = job / whisper-cli of the same round: wall and CPU (user + system) of whole processes; "
      "the order of the commands turns from round to round\n");
  std::map<std::pair<std::string, int>, Pairs> pairs;
  for (int round = 0; round < rounds; ++round) {
    for (const int threads : thread_counts) {
      const fs::path config = dir / ("config-" + std::to_string(threads));
      write_settings(config, threads);
      setenv("LEXARO_CONFIG_DIR", config.c_str(), 1);
      // Command 0 is whisper-cli, then the jobs; round r starts at command r mod their number.
      const std::size_t n = jobs.size() + 1;
      std::vector<ChildRun> runs(n);
      std::string order;
      const double load_before = load_average();
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = (static_cast<std::size_t>(round) + k) % n;
        const std::vector<std::string> args =
            c == 0 ? std::vector<
                         std::string>{cli,  "-m", model, "-f", wav.string(), "-t", std::to_string(threads),
                                      "-l", "en", "-bo", "1",  "-bs",        "1",  "-np"}
                   : std::vector<std::string>{jobs[c - 1].second, "--job", wav.string(), model};
        runs[c] = run_measured(args, c != 0);
        must(runs[c].ok, c == 0 ? "whisper-cli" : jobs[c - 1].first.c_str());
        order += (k ? ", " : "") + (c == 0 ? std::string("whisper-cli") : jobs[c - 1].first);
      }
      const ChildRun& cli_run = runs[0];
      std::printf("round %d, %d threads (%s): whisper-cli %.2f s (CPU %.2f s)", round + 1, threads,
                  order.c_str(), cli_run.wall, cli_run.user + cli_run.sys);
      for (std::size_t c = 1; c < n; ++c) {
        const ChildRun& j = runs[c];
        const JobFigures f = parse_figures(j.out);
        Pairs& p = pairs[{jobs[c - 1].first, threads}];
        p.wall.push_back(j.wall / cli_run.wall);
        p.cpu.push_back((j.user + j.sys) / (cli_run.user + cli_run.sys));
        if (f.total < p.best_job.total || p.best_job.total == 0) p.best_job = f;
        p.best_cli = std::min(p.best_cli, cli_run.wall);
        std::printf(", %s %.2f s (CPU %.2f s): ratio %.3f (CPU %.3f)", jobs[c - 1].first.c_str(), j.wall,
                    j.user + j.sys, p.wall.back(), p.cpu.back());
      }
      std::printf("; load %.1f-%.1f\n", load_before, load_average());
      std::fflush(stdout);
    }
  }

  std::printf("paired ratios / whisper-cli (median, min, max of %d pairs):\n", rounds);
  for (const auto& [name, path] : jobs)
    for (const int threads : thread_counts) {
      const Pairs& p = pairs[{name, threads}];
      std::printf("  %-6s %d threads: wall %.3f (%.3f-%.3f), CPU %.3f (%.3f-%.3f)\n", name.c_str(), threads,
                  median(p.wall), *std::min_element(p.wall.begin(), p.wall.end()),
                  *std::max_element(p.wall.begin(), p.wall.end()), median(p.cpu),
                  *std::min_element(p.cpu.begin(), p.cpu.end()),
                  *std::max_element(p.cpu.begin(), p.cpu.end()));
    }
  std::printf(
      "best run per thread count, its stages inside the process (recognition includes the model load):\n");
  for (const auto& [name, path] : jobs)
    for (const int threads : thread_counts) {
      const JobFigures& f = pairs[{name, threads}].best_job;
      const auto share = [&](double s) { return 100.0 * s / f.total; };
      std::printf(
          "  %-6s %d threads: %.2f s (best whisper-cli %.2f s, %d segments): decode %.3f s %.1f %%, "
          "recognition %.3f s %.1f %%, speaker labels %.3f s %.2f %%, save %.3f s %.1f %%\n",
          name.c_str(), threads, f.total, pairs[{name, threads}].best_cli, f.segments, f.decode,
          share(f.decode), f.recognition, share(f.recognition), f.speakers, share(f.speakers), f.save,
          share(f.save));
    }

  queue_lines(dir, one, model, thread_counts.back(), jobs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
