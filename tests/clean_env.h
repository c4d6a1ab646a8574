#pragma once
// The environment of one run of the program in private folders, as a clean account has them: for
// the window tests and the window benchmarks.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace lexaro::testing {

// Private folders for one run of the program, as a clean account has them, and the environment
// that points there. An `extra` entry replaces a default of the same name. The sanitizers' options
// are passed on, so that a sanitizer build's child reads the same suppressions as its test.
inline std::vector<std::string> clean_env(const std::filesystem::path& dir, const std::string& display,
                                          std::vector<std::string> extra = {}) {
  for (const char* sub : {"runtime", "xdg-config", "xdg-data", "xdg-cache", "config", "projects", "home"})
    std::filesystem::create_directories(dir / sub);
  chmod((dir / "runtime").c_str(), 0700);
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "PATH=/usr/bin:/bin",
                                  "HOME=" + (dir / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "xdg-config").string(),
                                  "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
                                  "XDG_CACHE_HOME=" + (dir / "xdg-cache").string(),
                                  "LEXARO_CONFIG_DIR=" + (dir / "config").string(),
                                  "LEXARO_PROJECTS_DIR=" + (dir / "projects").string(),
                                  "NO_AT_BRIDGE=1",
                                  "GDK_BACKEND=x11"};
  // The test run's own OpenMP wait policy (make test sets PASSIVE): the program's whisper workers
  // that spin while they wait would take the cores from the tests beside it.
  if (const char* omp = std::getenv("OMP_WAIT_POLICY")) env.push_back(std::string("OMP_WAIT_POLICY=") + omp);
  // The thread limit make test-tsan sets: ggml's uninstrumented OpenMP workers stay out of the run.
  if (const char* limit = std::getenv("OMP_THREAD_LIMIT"))
    env.push_back(std::string("OMP_THREAD_LIMIT=") + limit);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  for (std::string& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
    env.push_back(std::move(e));
  }
  return env;
}

// Copies a sanitizer's report from a child's error log to the test's own, which outlives the
// child's private folders: the child's exit code alone (66 under ThreadSanitizer) says nothing.
inline void echo_sanitizer_reports(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::size_t first = std::string::npos;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "ThreadSanitizer:", "runtime error: "})
    first = std::min(first, all.find(mark));
  if (first == std::string::npos) return;
  const std::size_t line = all.rfind('\n', first);
  std::cerr << "Sanitizer report in " << log.filename().string() << " of a child:\n"
            << all.substr(line == std::string::npos ? 0 : line + 1) << std::endl;
}

}  // namespace lexaro::testing
