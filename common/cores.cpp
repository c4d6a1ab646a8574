/*
 * Works out how many CPU cores this process may really use, and lowers the priority of background
 * threads. The core count starts from the scheduler's affinity mask and is reduced by the tightest
 * CPU quota found in the process's own cgroup or its parents, in version 2 and version 1 layouts.
 * The parsers take text and the cgroup lookup takes a root folder, so they work without the live
 * system; usable_cores feeds them the real paths. Throughout, an empty optional means "no limit",
 * never zero, so unreadable or malformed input leaves the affinity count as it is.
 */
#include "common/cores.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace lexaro {

namespace {

constexpr int max_nice = 19;
constexpr int default_nice_step = 10;

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The entire trimmed text must be a number: "12 kB", an empty text or a value too large for long
// long gives none. A minus sign is accepted, so "-1" parses and the callers must check the range.
std::optional<long long> whole_number(std::string_view s) {
  s = trimmed(s);
  long long n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// A positive quota over a positive period; anything else sets no limit.
std::optional<double> quota_cores(std::optional<long long> quota, std::optional<long long> period) {
  // Version 1 writes a quota of -1 for "unlimited", which ends here.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::string> file_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A missing value counts as unlimited, so the other one wins.
std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The folders of `cgroup` and of each parent up to the hierarchy's root, under `mount`.
std::vector<std::filesystem::path> cgroup_and_parents(const std::filesystem::path& mount,
                                                      std::string_view cgroup) {
  std::vector<std::filesystem::path> out;
  // The leading slash must go, because joining a mount with an absolute path would discard the
  // mount. "/a/b" then yields mount/a/b, mount/a and mount.
  std::filesystem::path rel = std::filesystem::path(std::string(cgroup)).relative_path().lexically_normal();
  for (;;) {
    if (rel.empty() || rel == ".") {
      out.push_back(mount);
      return out;
    }
    // A name that climbs out of the mount is no cgroup of ours.
    if (*rel.begin() == "..") return out;
    out.push_back(mount / rel);
    rel = rel.parent_path();
  }
}

unsigned affinity_cores() {
  // A set larger than the default 1024 CPUs is asked for until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    // Allocated by size, since a plain cpu_set_t is fixed at 1024 CPUs.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // EINVAL is how the kernel reports a mask that is too small. errno is examined before
    // CPU_FREE, which might change it.
    const bool too_small = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (!too_small) break;
  }
  // The affinity could not be read, so the number of online CPUs stands in, or 1 if that fails
  // too.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace

// Takes the text of cpu.max: "150000 100000" gives 1.5 cores and "max 100000" gives none. With the
// period missing, its empty text is no number and there is no limit either.
std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const std::string_view period =
      space == std::string_view::npos ? std::string_view{} : cpu_max.substr(space + 1);
  return quota_cores(whole_number(quota), whole_number(period));
}

std::optional<double> cgroup1_cpu_limit(std::string_view quota, std::string_view period) {
  return quota_cores(whole_number(quota), whole_number(period));
}

// Version 2 has one line such as "0::/user.slice"; version 1 has lines such as
// "4:cpu,cpuacct:/job". A machine may show both kinds, so both results can be set.
OwnCgroups own_cgroups(std::string_view text) {
  OwnCgroups out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "hierarchy-id:controller-list:path"; the path may itself hold colons.
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(line.substr(c2 + 1));
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      out.unified = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Compares whole names, so "cpuset" and "cpuacct" are not taken for "cpu".
      if (rest.substr(0, comma) == "cpu") out.cpu = path;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return out;
}

// A parent's quota binds everything below it, so the smallest value along the path counts, not
// just the innermost one.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view proc_self_cgroup) {
  const OwnCgroups own = own_cgroups(proc_self_cgroup);
  std::optional<double> limit;
  if (own.unified)
    for (const auto& dir : cgroup_and_parents(root, *own.unified))
      if (auto text = file_text(dir / "cpu.max")) limit = smaller(limit, cgroup2_cpu_limit(*text));
  if (own.cpu)
    for (const char* mount : {"cpu,cpuacct", "cpu"}) {
      if (!std::filesystem::is_directory(root / mount)) continue;
      for (const auto& dir : cgroup_and_parents(root / mount, *own.cpu)) {
        auto quota = file_text(dir / "cpu.cfs_quota_us");
        auto period = file_text(dir / "cpu.cfs_period_us");
        if (quota && period) limit = smaller(limit, cgroup1_cpu_limit(*quota, *period));
      }
      // Both names can lead to the same hierarchy, so the first that exists is enough.
      break;
    }
  return limit;
}

// A fractional quota is rounded up: 1.5 allows 2 cores and 0.5 allows 1. The result is at least 1
// and a quota cannot raise it above the affinity count.
unsigned allowed_cores(unsigned affinity, std::optional<double> quota) {
  unsigned cores = std::max(1u, affinity);
  if (quota && std::isfinite(*quota) && *quota > 0) {
    const double up = std::ceil(*quota);
    // Compared as doubles before the cast, because a huge quota would not fit in an unsigned.
    if (up < static_cast<double>(cores)) cores = std::max(1u, static_cast<unsigned>(up));
  }
  return cores;
}

unsigned usable_cores() {
  const std::optional<std::string> own = file_text("/proc/self/cgroup");
  return allowed_cores(affinity_cores(), own ? cgroup_cpu_limit("/sys/fs/cgroup", *own) : std::nullopt);
}

// Leaves one core for the window when there are at least two.
unsigned threads_beside_window(unsigned cores) { return cores >= 2 ? cores - 1 : 1; }

int background_nice_step() {
  // A value that is no number or lies outside 0 to 19 is ignored in favour of the default; 0 is
  // valid and adds no step.
  if (const char* v = std::getenv("LEXARO_BACKGROUND_NICE"))
    if (auto n = whole_number(v); n && *n >= 0 && *n <= max_nice) return static_cast<int>(*n);
  return default_nice_step;
}

int current_thread_nice() {
  // -1 is a valid nice value as well as the error result, so only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? nice : 0;
}

void lower_current_thread_priority() {
  // On Linux PRIO_PROCESS with a thread id reads and sets that thread alone; the process id names
  // the main thread, whose value the step counts from, so a thread lowered twice stays as lowered once.
  errno = 0;
  const int main_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return;
  // A main thread at 0 with the default step gives 10; one at 15 is capped at 19.
  const int target = std::min(max_nice, main_nice + background_nice_step());
  // Only ever raises the nice value, so a thread already lower in priority keeps its place. A
  // failed call is ignored and the thread runs on at its old priority.
  if (target > current_thread_nice()) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
}

}  // namespace lexaro
