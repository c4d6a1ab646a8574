// Library figures: loading 2,000 project files of 300 segments each, saving one entry, and the cost
// of one number in the files' text.
//   library_bench [files] [segments]

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "transcribe/library.h"

namespace fs = std::filesystem;
using namespace lexaro::transcribe;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's samples keep their order. An even count gives the
// upper of the two middle values (200 samples: index 100, the 101st smallest). The vector must
// hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// This thread's CPU time: the machine may be shared, so wall time would count other work too.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// CPU time per number of write_f64 (the writer's text in place, as the project-file and listing
// writers use it), and of std::to_chars' shortest form alone, best of 5 rounds.
void number_lines(const char* what, const std::vector<double>& values) {
  // Both start above any real timing, so the first round always replaces them. The byte counts are
  // not reset between rounds, which is why the averages below divide by 5 as well as by the number
  // of values.
  double ours = 1e300, library = 1e300;
  std::size_t written = 0, sink = 0;
  for (int round = 0; round < 5; ++round) {
    char buf[lexaro::json::f64_max_bytes];
    double t0 = thread_cpu_ns();
    for (const double v : values) {
      char* end = lexaro::json::write_f64(buf, v);
      written += static_cast<std::size_t>(end - buf);
      // An empty instruction that claims to use `end` and to touch memory: the compiler has to
      // finish the digits in `buf` on each pass and can't drop the work as unused.
      asm volatile("" : : "r"(end) : "memory");
    }
    ours = std::min(ours, (thread_cpu_ns() - t0) / static_cast<double>(values.size()));
    t0 = thread_cpu_ns();
    for (const double v : values) {
      char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      sink += static_cast<std::size_t>(end - buf);
      asm volatile("" : : "r"(end) : "memory");
    }
    library = std::min(library, (thread_cpu_ns() - t0) / static_cast<double>(values.size()));
  }
  std::printf("  %s: write_f64 %.1f ns per number, std::to_chars alone %.1f ns (%.1f and %.1f bytes)\n", what,
              ours, library, static_cast<double>(written) / 5 / static_cast<double>(values.size()),
              static_cast<double>(sink) / 5 / static_cast<double>(values.size()));
}

// The same arguments give the same entry, and the segments depend only on their count, not on `n`.
FileEntry make_entry(std::uint64_t n, int segments) {
  FileEntry e;
  e.id = "f" + std::to_string(n);
  e.name = "interview " + std::to_string(n) + ".m4a";
  e.path = "/home/user/Media/interviews/" + e.name;
  e.status = FileStatus::done;
  e.updated_at = "1765800000";
  e.summary = "A conversation about the harvest, the weather and the plans for the new barn.";
  double t = 0.0;
  for (int i = 0; i < segments; ++i) {
    // Lengths cycle through seven values from 1.5 s to 3.72 s. With the 0.12 s gap, segment 0 runs
    // from 0 to 1.5 and segment 1 from 1.62 to 3.49. The running sum gathers rounding error, so
    // later times can need many more digits as text.
    const double len = 1.5 + (i % 7) * 0.37;
    e.segments.push_back({t, t + len,
                          "And then we walked down to the river, where the old mill still stands.",
                          "Speaker " + std::to_string(1 + i % 3)});
    t += len + 0.12;
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int segments = argc > 2 ? std::atoi(argv[2]) : 300;
  // Text that is no number reads as 0: refused for the files, which the per-file figures divide
  // by, but accepted for the segments, where it means entries without any.
  if (files <= 0 || segments < 0) {
    std::fprintf(stderr, "usage: library_bench [files] [segments]\n");
    return 2;
  }

  std::string tmpl = (fs::temp_directory_path() / "lexaro-library-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer, and
  // `root` can be taken only afterwards.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path projects = root / "projects";
  // save_entry is handed its directory, but the Library below gets no path, so the environment has
  // to name the same one before the first Library is made.
  setenv("LEXARO_PROJECTS_DIR", projects.c_str(), 1);
  setenv("LEXARO_CONFIG_DIR", (root / "cfg").c_str(), 1);
  unsetenv("USERPROFILE");

  std::printf("library: %d project files of %d segments in %s\n", files, segments, projects.c_str());

  auto start = Clock::now();
  std::uintmax_t bytes = 0;
  for (int i = 1; i <= files; ++i) {
    if (auto r = save_entry(projects, make_entry(static_cast<std::uint64_t>(i), segments)); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  const double generate_ms = ms_since(start);
  for (const auto& d : fs::directory_iterator(projects)) bytes += d.file_size();
  std::printf("generate (save_entry each, fsync included): %.0f ms, %.2f ms per file, %.1f MB on disk\n",
              generate_ms, generate_ms / files, bytes / 1e6);

  // The files were just written, so they are read from the page cache.
  std::vector<double> loads;
  std::size_t loaded = 0;
  for (int run = 0; run < 5; ++run) {
    // A new Library for each run, so no run starts with what an earlier one loaded.
    Library library;
    start = Clock::now();
    const std::vector<EntryPtr> entries = library.load_entries();
    // Taken while `entries` is still alive, so freeing them is not part of the load time.
    loads.push_back(ms_since(start));
    loaded = entries.size();
  }
  const double load_ms = median(loads);
  // Bytes / 1e3 / ms is MB/s: 50,000,000 bytes in 100 ms make 500.
  std::printf(
      "Library::load (warm cache): %zu entries, median %.0f ms of 5 runs, %.0f us per file, %.0f MB/s\n",
      loaded, load_ms, load_ms * 1000 / files, bytes / 1e3 / load_ms);

  // Where the load time goes, on one thread: reading, the project-file reader, and for comparison
  // the reader through a JSON tree that it leaves only the unusual files to.
  std::vector<std::string> texts;
  start = Clock::now();
  // The texts stay in memory, so both readers below are timed on the same input without file
  // access.
  for (const auto& d : fs::directory_iterator(projects)) texts.push_back(*lexaro::read_file(d.path()));
  const double read_ms = ms_since(start);
  start = Clock::now();
  for (const auto& t : texts) (void)parse_file_entry(t);
  const double reader_ms = ms_since(start);
  start = Clock::now();
  for (const auto& t : texts) (void)parse_file_entry_tree(t);
  const double tree_ms = ms_since(start);
  std::printf(
      "  on one thread: read files %.0f ms, project-file reader %.0f ms (through a JSON tree %.0f ms)\n",
      read_ms, reader_ms, tree_ms);

  // The id is one past the generated ones, so these saves leave those entries alone; after the
  // first, each saves the same entry again.
  const FileEntry one = make_entry(static_cast<std::uint64_t>(files) + 1, segments);
  std::vector<double> renders, saves;
  std::size_t size = 0;
  for (int i = 0; i < 200; ++i) {
    start = Clock::now();
    size = project_file_text(one).size();
    renders.push_back(ms_since(start));
    start = Clock::now();
    if (auto r = save_entry(projects, one); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    saves.push_back(ms_since(start));
  }
  std::printf("one entry (%zu bytes): render %.3f ms, save_entry %.3f ms median of 200 (max %.3f ms)\n", size,
              median(renders), median(saves), *std::max_element(saves.begin(), saves.end()));

  std::printf("numbers, CPU time on this thread:\n");
  std::vector<double> times, random;
  for (int i = 0; i < 2000; ++i) {
    // The loop's reference to `segments` keeps the whole temporary entry alive until the loop
    // ends. With 300 segments this gathers 1.2 million numbers, the same 600 for each entry.
    for (const auto& s : make_entry(static_cast<std::uint64_t>(i), segments).segments) {
      times.push_back(s.start_s);
      times.push_back(s.end_s);
    }
  }
  // The fixed seed gives the same numbers on every run, so figures can be compared between builds.
  std::mt19937_64 rng(1);
  while (random.size() < 1'000'000) {
    // Random bits spread the exponents over the whole range of a double, unlike the segment times;
    // infinities and NaNs turn up too and are left out.
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) random.push_back(v);
  }
  // With 0 segments there are no times, and number_lines divides by their count.
  if (!times.empty()) number_lines("segment times of 2,000 entries", times);
  number_lines("random bit patterns", random);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
