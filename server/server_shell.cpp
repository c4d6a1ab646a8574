#include "server/server_shell.h"

#include <algorithm>

#include "common/thread_name.h"

namespace lexaro::server {

void ServerShell::add_listener(std::shared_ptr<EventListener> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void ServerShell::remove_listener(const EventListener* listener) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
}

std::size_t ServerShell::listener_count() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void ServerShell::deliver_event(std::string_view name, std::string json_text) {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(mu_);
    targets = listeners_;
  }
  // Wake-ups run outside the lock: they post to the I/O thread, which may be adding a listener.
  for (const auto& l : targets)
    if (l->queue.push(std::string(name), json_text) && l->wake) l->wake();
}

Status ServerShell::show_main_window() { return {}; }

desktop::AssetScope& ServerShell::assets() { return assets_; }

bool ServerShell::export_path_allowed(std::string_view) { return false; }

desktop::LibraryFeed* ServerShell::library_feed() { return &feed_; }

desktop::TranscribeQueue* ServerShell::transcribe_queue() { return queue_.load(); }

void ServerShell::set_transcribe_queue(desktop::TranscribeQueue* queue) { queue_.store(queue); }

SerialExecutor::SerialExecutor(std::string name) : thread_([this, name = std::move(name)] { run(name); }) {}

SerialExecutor::~SerialExecutor() { stop(); }

void SerialExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialExecutor::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::run(const std::string& name) {
  set_current_thread_name(name);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace lexaro::server
