#pragma once
// An event emitter for tests that keeps what it is given.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_emitter.h"
#include "common/json.h"

namespace lexaro::testing {

// Collects what an emitter delivers, from any thread.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::string, json::Value>> events;

  lexaro::EventEmitter emitter() {
    return lexaro::EventEmitter([this](std::string_view name, json::Value payload) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(name), std::move(payload));
    });
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return events.size();
  }
};

}  // namespace lexaro::testing
