// How quickly acknowledged changes reach the projects folder, and what kills and exits leave there.
//
// save_bench [ROUNDS]: 20,000 queued edits written at once and 20,000 imports in process, then
// lexaro-server: 20,000 imports and 2,000 edits ended by SIGTERM, and ROUNDS kill rounds (30 when
// not given) of imports and edits ended by SIGKILL at a random moment.
// save_bench delete [ROUNDS]: ROUNDS rounds (200 when not given) of 20 entries each edited and at
// once deleted, ended by SIGKILL within 20 ms of a delete's answer: how many deletes come back.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/save_rounds.h"
#include "tests/test_util.h"
#include "transcribe/library.h"

namespace fs = std::filesystem;
using namespace lexaro;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both folders are set before the library is constructed, so that even its constructor sees this
// run's own. The 20,000 paths are only strings: nothing here creates the media files they name.
void in_process(const fs::path& root) {
  setenv("LEXARO_CONFIG_DIR", (root / "cfg").c_str(), 1);
  setenv("LEXARO_PROJECTS_DIR", (root / "projects").c_str(), 1);
  unsetenv("USERPROFILE");
  transcribe::Library library;
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i)
    paths.push_back((root / "media" / ("talk" + std::to_string(i) + ".mp3")).string());
  auto began = Clock::now();
  const auto imported = library.import_paths(paths);
  std::printf("import of 20000 paths, written and synced: %.2f s\n", seconds_since(began));

  // The clock starts again here and serves both figures below: one is taken when the last edit has
  // been queued, the other after the flush, so the second includes the first.
  began = Clock::now();
  for (const auto& e : imported.entries) (void)library.set_summary(e->id, "edited");
  const double queueing = seconds_since(began);
  // Read before the flush, so it tells how many edits were still waiting when the loop had ended.
  const std::size_t queued = library.unsaved();
  // When the flush gives up after ten minutes, the printed time is how long it was waited for; the
  // suffix says so.
  const bool flushed = library.flush(std::chrono::minutes(10));
  std::printf("20000 edits queued in %.3f s (%zu still queued then); all written in %.2f s%s\n", queueing,
              queued, seconds_since(began), flushed ? "" : " (flush timed out)");
}

}  // namespace

// Sums what the rounds report, each on the same config folder, and stops at the first round that
// failed. It removes the whole root itself, because main returns straight after it.
int delete_rounds(const fs::path& root, int rounds) {
  std::mt19937 rng(std::random_device{}());
  std::size_t acked = 0, resurrected = 0;
  int rounds_with = 0;
  const auto began = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    const testing::DeleteRound d = testing::delete_round(root / "delete" / "cfg", rng, 20);
    if (!d.failure.empty()) {
      std::printf("delete round %d failed: %s\n", r, d.failure.c_str());
      break;
    }
    acked += d.deletes_acked;
    resurrected += d.resurrected;
    // Counts rounds, not deletes: a round in which 3 of its 20 entries come back adds 3 to the sum
    // and 1 here.
    if (d.resurrected > 0) ++rounds_with;
  }
  std::printf(
      "delete rounds: %d in %.1f s; acknowledged deletes %zu, back after the kill %zu (in %d rounds)\n",
      rounds, seconds_since(began), acked, resurrected, rounds_with);
  fs::remove_all(root);
  return 0;
}

int main(int argc, char** argv) {
  const bool deletes = argc > 1 && std::string(argv[1]) == "delete";
  // The number stands one place further on after "delete": "save_bench 12" reads argv[1] and
  // "save_bench delete 50" reads argv[2]. Text that is no number becomes 0 through atoi, which
  // falls back to 200 or 30 rounds.
  const int given = argc > (deletes ? 2 : 1) ? std::atoi(argv[deletes ? 2 : 1]) : 0;
  const int rounds = given > 0 ? given : deletes ? 200 : 30;
  std::string tmpl = (fs::current_path() / "save-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl is the real folder's name only after this call.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  if (deletes) return delete_rounds(root, rounds);
  in_process(root / "local");

  // A failure here is printed, but the kill rounds below run all the same.
  const testing::ExitRound exit = testing::exit_round(root / "exit" / "cfg", 20000, 2000);
  if (!exit.failure.empty()) std::printf("exit round failed: %s\n", exit.failure.c_str());
  std::printf(
      "server: %zu imports in %.2f s, %zu edits in %.2f s, SIGTERM: exit status %d after %.2f s; lost %zu "
      "imports, "
      "%zu edits\n",
      exit.imports, exit.import_s, exit.edits, exit.edit_s, exit.status, exit.exit_s, exit.imports_lost,
      exit.edits_lost);

  std::mt19937 rng(std::random_device{}());
  std::atomic<long long> counter{0};
  std::size_t imports = 0, imports_lost = 0, edits = 0, edits_lost = 0, unreadable = 0;
  double oldest_missing = 0;
  const fs::path config = root / "kill" / "cfg";
  for (int r = 0; r < rounds; ++r) {
    // Drawn anew for each round, from 200 to 2000 ms with both ends included, so that kills fall
    // at different points of the work.
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2000)(rng));
    const testing::KillRound k =
        testing::kill_round(config, rng, run_for, std::chrono::milliseconds(0), counter);
    if (!k.failure.empty()) {
      std::printf("kill round %d failed: %s\n", r, k.failure.c_str());
      break;
    }
    imports += k.imports_acked;
    imports_lost += k.imports_lost;
    edits += k.edits_acked;
    edits_lost += k.edits_lost;
    unreadable += k.unreadable;
    // The worst value over the rounds rather than a sum or mean, so that one old loss stays
    // visible.
    oldest_missing = std::max(oldest_missing, k.oldest_missing_ms);
  }
  std::printf(
      "kill rounds: %d; acknowledged imports %zu, lost %zu; acknowledged edits %zu, lost %zu; unreadable "
      "files %zu\n",
      rounds, imports, imports_lost, edits, edits_lost, unreadable);
  std::printf("oldest acknowledged edit missing at a kill: %.1f ms\n", oldest_missing);
  fs::remove_all(root);
  return 0;
}
