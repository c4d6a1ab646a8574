#pragma once
// The application handle of the command tests: no window, every delivered event recorded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/assets.h"
#include "desktop/dispatch.h"
#include "desktop/events.h"
#include "desktop/shell.h"

namespace lexaro::testing {

// Records every delivered event; the hook runs on the raiser's thread. Without `has_event_loop`
// an exit request finds no loop to end, as before the window's loop runs.
class TestShell : public desktop::Shell {
 public:
  void deliver_event(std::string_view name, std::string json_text) override {
    desktop::QueuedEvent e{std::string(name), std::move(json_text)};
    std::function<void(const desktop::QueuedEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      hook = on_event_;
    }
    cv_.notify_all();
    if (hook) hook(e);
  }
  Status show_main_window() override {
    ++shows;
    return show_result;
  }
  desktop::AssetScope& assets() override { return scope; }
  bool export_path_allowed(std::string_view path) override {
    std::lock_guard lock(mu_);
    return export_paths.contains(std::string(path));
  }
  bool request_exit() override {
    ++exit_requests;
    return has_event_loop;
  }

  void set_on_event(std::function<void(const desktop::QueuedEvent&)> hook) {
    std::lock_guard lock(mu_);
    on_event_ = std::move(hook);
  }

  std::vector<desktop::QueuedEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<desktop::QueuedEvent> named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<desktop::QueuedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.name == name; }));
  }
  // Waits for the n-th event of that name; the long limit only keeps a broken run from hanging.
  std::optional<desktop::QueuedEvent> wait_for(const std::string& name, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    std::optional<desktop::QueuedEvent> found;
    cv_.wait_for(lock, std::chrono::minutes(3), [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e.name == name && ++seen == n) found = e;
      return found.has_value();
    });
    return found;
  }

  Status show_result;
  std::atomic<int> shows{0};
  std::set<std::string> export_paths;
  desktop::AssetScope scope;
  std::atomic<bool> has_event_loop{false};
  std::atomic<int> exit_requests{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<desktop::QueuedEvent> events_;
  std::function<void(const desktop::QueuedEvent&)> on_event_;
};

// Dispatches one call as the window does and waits for its answer; none when the dispatcher does
// not take the name.
inline std::optional<desktop::Answer> dispatch_and_wait(const desktop::DispatchContext& ctx,
                                                        const std::string& name, json::Value args,
                                                        bool bytes_body = false) {
  desktop::Call c;
  c.name = name;
  c.args = std::move(args);
  c.bytes_body = bytes_body;
  auto promise = std::make_shared<std::promise<desktop::Answer>>();
  std::future<desktop::Answer> answered = promise->get_future();
  c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
  if (!desktop::invoke_handler(ctx, std::move(c))) return std::nullopt;
  return answered.get();
}

}  // namespace lexaro::testing
