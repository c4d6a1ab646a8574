#pragma once
// The application handle of the server: events go to every authenticated WebSocket, there is no
// window, and nothing may be written where a save dialog would have chosen.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/events.h"
#include "desktop/library_feed.h"
#include "desktop/shell.h"

namespace lexaro::server {

// The bytes of events that may wait for one WebSocket; past them the socket is closed with
// "too far behind", and its page reconnects and reads the library again.
inline constexpr std::size_t event_socket_byte_limit = 4u << 20;

// One WebSocket's share of the events: its own queue of the shared messages (old "rec-chunk"
// events are dropped when the socket falls behind) and how to wake its writer once the queue stops
// being empty or gives up.
struct EventListener {
  desktop::SocketEventQueue queue{event_socket_byte_limit};
  std::function<void()> wake;
};

// The message of one event on /api/events: {"event":NAME,"payload":JSON} (null for an empty text).
std::string event_message(std::string_view name, std::string_view json_text);

class ServerShell : public desktop::Shell {
 public:
  void add_listener(std::shared_ptr<EventListener> listener);
  void remove_listener(const EventListener* listener);
  std::size_t listener_count() const;
  // The bytes of the events waiting for all sockets.
  std::size_t waiting_bytes() const;

  void deliver_event(std::string_view name, std::string json_text) override;
  // Success: the page lives in a browser, there is no window to show.
  Status show_main_window() override;
  desktop::AssetScope& assets() override;
  // Always false: the server has no save dialog.
  bool export_path_allowed(std::string_view path) override;
  desktop::LibraryFeed* library_feed() override;
  desktop::TranscribeQueue* transcribe_queue() override;
  // The queue the server's pages share; set once before the server starts.
  void set_transcribe_queue(desktop::TranscribeQueue* queue);

 private:
  desktop::AssetScope assets_;
  desktop::LibraryFeed feed_;
  std::atomic<desktop::TranscribeQueue*> queue_{nullptr};
  using Listeners = std::vector<std::shared_ptr<EventListener>>;
  mutable std::mutex mu_;
  // Replaced whole on a change, so that a delivery takes it with one copy of the pointer.
  std::shared_ptr<const Listeners> listeners_ = std::make_shared<const Listeners>();
  std::shared_ptr<const Listeners> listeners() const;
};

// One thread that runs posted work in order: the server's serial commands run on one, one at a
// time, as the desktop program runs them on its window's thread.
class SerialExecutor {
 public:
  // `name` names the thread: "server-serial".
  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // stop()
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Work posted after stop() is dropped.
  void post(std::function<void()> work);
  // Runs what was posted, then joins; never from the executor's own thread.
  void stop();

 private:
  void run(const std::string& name);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lexaro::server
