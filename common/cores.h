#pragma once
// The cores this process may run on (its CPU affinity and its cgroup's CPU quota), and the lower
// scheduling priority of work that runs beside the window.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lexaro {

// A cgroup v2 `cpu.max` as cores: "150000 100000" -> 1.5, "max 100000" -> none (no limit).
std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max);

// cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us` as cores: "50000", "100000" -> 0.5;
// "-1" -> none (no limit).
std::optional<double> cgroup1_cpu_limit(std::string_view quota, std::string_view period);

// The cgroups of a /proc/self/cgroup text: the unified one ("0::/user.slice/a") and the one of
// the v1 hierarchy that has the cpu controller ("4:cpu,cpuacct:/a").
struct OwnCgroups {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
OwnCgroups own_cgroups(std::string_view proc_self_cgroup);

// The smallest CPU limit of the cgroups of `proc_self_cgroup` and their parents, in the cgroup
// file system mounted at `root` (v2 there, v1 under root/cpu,cpuacct or root/cpu); none: no limit.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view proc_self_cgroup);

// Cores of the affinity under a quota, rounded up, at least 1: (8, 1.5) -> 2, (2, none) -> 2.
unsigned allowed_cores(unsigned affinity, std::optional<double> quota);

// The cores the calling thread may run on (the threads it starts inherit its affinity) within the
// CPU quota of this process's cgroups.
unsigned usable_cores();

// Threads for work beside the window, one core left for it where there are two or more:
// 1 -> 1, 2 -> 1, 4 -> 3.
unsigned threads_beside_window(unsigned cores);

// How much the calling thread's nice value rises for work beside the window: 10, or
// LEXARO_BACKGROUND_NICE (0 to 19) for comparisons.
int background_nice_step();

// Sets the calling thread's nice value to the main thread's plus background_nice_step() (at most
// 19) unless it is that high already; threads it starts afterwards inherit it. A failure is
// ignored: the work then runs as before.
void lower_current_thread_priority();

// The calling thread's nice value.
int current_thread_nice();

}  // namespace lexaro
