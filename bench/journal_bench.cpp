// Edit journal figures: the replay of a valid journal larger than a project file may be (300 MiB by
// default), read a piece at a time: its time, and the memory it takes beyond what the process held.
//   journal_bench [MiB] [ids] [summary bytes]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/project_util.h"
#include "tests/test_util.h"
#include "transcribe/edit_journal.h"

namespace fs = std::filesystem;
using namespace lexaro::transcribe;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// The peak resident size starts again from the present one.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const std::uint64_t ids = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::size_t summary_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8192;
  lexaro::testing::TempDir tmp;
  const fs::path journal = tmp.path() / ".journal";

  // Written a record at a time: the bench holds no copy of it.
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  {
    std::ofstream out(journal, std::ios::binary);
    const std::string pad(summary_bytes, 'x');
    for (std::uint64_t seq = 1; bytes < (mib << 20); ++seq, ++records) {
      const std::string line =
          lexaro::testing::state_line("f" + std::to_string(1 + seq % ids), std::to_string(seq) + pad, seq);
      out << line;
      bytes += line.size();
    }
  }
  // The file's pages out of the cache would make this a disk figure; they stay in it.
  const long before = status_kib("VmRSS");
  reset_peak();
  const Clock::time_point start = Clock::now();
  const JournalReplay r = replay_journal(tmp.path());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = status_kib("VmHWM");

  std::printf("journal %.1f MiB, %llu records of %llu ids: restored %zu, written %zu, kept aside %s\n",
              static_cast<double>(bytes) / (1 << 20), static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(ids), r.restored, r.written, r.kept_aside ? "yes" : "no");
  std::printf("replay %.0f ms (%.0f MiB/s); peak memory %.1f MiB above the %.1f MiB held before\n", ms,
              static_cast<double>(bytes) / (1 << 20) / (ms / 1000), static_cast<double>(peak - before) / 1024,
              static_cast<double>(before) / 1024);
  return r.kept_aside || r.restored != records ? 1 : 0;
}
