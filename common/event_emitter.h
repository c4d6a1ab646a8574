#pragma once
// The shared callable through which the modules raise events for the front end.

#include <functional>
#include <memory>
#include <string_view>

#include "common/json.h"

namespace lexaro {

// Whether `name` can name an event: every character a Unicode letter or digit, or one of
// "-", "/", ":", "_". "rec-chunk" and "" pass, "a b" and "a.b" do not.
bool is_valid_event_name(std::string_view name);

// A shared, thread-safe callable: copies share one target. Called with an event name and a JSON
// payload, it hands both to the target when the name is valid; an invalid name or a target that
// throws is dropped without a report.
//   EventEmitter emit([](std::string_view name, json::Value payload) { ... });
//   emit("project-save-failed", payload);
class EventEmitter {
 public:
  // The target may be called from several threads at once.
  using Target = std::function<void(std::string_view name, json::Value payload)>;

  explicit EventEmitter(Target target);

  void operator()(std::string_view name, json::Value payload) const noexcept;

 private:
  std::shared_ptr<const Target> target_;
};

}  // namespace lexaro
