#pragma once
// The application handle of the server: events go to every authenticated WebSocket, there is no
// window, and nothing may be written where a save dialog would have chosen.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/events.h"
#include "desktop/shell.h"

namespace lexaro::server {

// One WebSocket's share of the events: its own queue (old "rec-chunk" events are dropped when the
// socket falls behind) and how to wake its writer once the queue stops being empty.
struct EventListener {
  desktop::EventQueue queue;
  std::function<void()> wake;
};

class ServerShell : public desktop::Shell {
 public:
  void add_listener(std::shared_ptr<EventListener> listener);
  void remove_listener(const EventListener* listener);
  std::size_t listener_count() const;

  void deliver_event(std::string_view name, std::string json_text) override;
  // Success: the page lives in a browser, there is no window to show.
  Status show_main_window() override;
  desktop::AssetScope& assets() override;
  // Always false: the server has no save dialog.
  bool export_path_allowed(std::string_view path) override;

 private:
  desktop::AssetScope assets_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EventListener>> listeners_;
};

// One thread that runs posted work in order: it stands in for the window thread of the desktop
// program, so window commands run one at a time.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // runs what was posted, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> work);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lexaro::server
