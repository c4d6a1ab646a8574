/*
 * Hands log records to one replaceable sink and drops them when none is installed. write() tests
 * an atomic flag first, then copies the shared pointer under the mutex and calls the sink after
 * unlocking, so a sink may itself write records.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace lexaro::log {

namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<bool> have_sink{false};

std::shared_ptr<const Sink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

}  // namespace

void install_sink(Sink s) {
  std::shared_ptr<const Sink> next;
  if (s) next = std::make_shared<const Sink>(std::move(s));
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
  // Set under the same lock as the pointer, so concurrent installs cannot leave the two in
  // disagreement.
  have_sink.store(current_sink != nullptr, std::memory_order_release);
}

void install_sink_from_env() {
  const char* v = std::getenv("LEXARO_LOG");
  if (!v) return;
  const std::string_view s(v);
  if (s.empty() || s == "0" || s == "false") return;
  install_sink([](Level level, std::string_view target, std::string_view message) {
    // One fprintf per record keeps lines from different threads whole.
    std::fprintf(stderr, "[%.*s %.*s] %.*s\n", static_cast<int>(level_name(level).size()),
                 level_name(level).data(), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  });
}

bool enabled() { return have_sink.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled()) return;
  // The sink may have been removed since the flag was read, hence the second test. The local copy
  // keeps it alive during the call.
  if (auto s = sink()) (*s)(level, target, message);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

}  // namespace lexaro::log
