/*
 * Wraps events as JSON messages and hands them to the registered listeners, and runs posted work
 * one item at a time on a thread of its own. An event is serialized once, pushed to the queue of
 * each listener in the current list, and followed by a wake-up where the push calls for one. The
 * listener list is replaced, not edited, so delivery walks a snapshot without holding the mutex.
 */
#include "server/server_shell.h"

#include <algorithm>

#include "common/json.h"
#include "common/thread_name.h"

namespace lexaro::server {

std::string event_message(std::string_view name, std::string_view json_text) {
  std::string out;
  // The fixed text and the name's quotes take 23 bytes; escapes in the name can still make the
  // string grow.
  out.reserve(name.size() + json_text.size() + 24);
  out += "{\"event\":";
  json::append_string(out, name);
  out += ",\"payload\":";
  // The payload goes in unescaped, so it must already be valid JSON; empty text becomes null, as
  // in {"event":"x","payload":null}.
  out += json_text.empty() ? "null" : json_text;
  out += '}';
  return out;
}

void ServerShell::add_listener(std::shared_ptr<EventListener> listener) {
  std::lock_guard lock(mu_);
  // Readers may still be iterating the old list, so the change goes into a copy that is then
  // swapped in.
  auto next = std::make_shared<Listeners>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

void ServerShell::remove_listener(const EventListener* listener) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Listeners>(*listeners_);
  std::erase_if(*next, [&](const auto& l) { return l.get() == listener; });
  listeners_ = std::move(next);
}

std::shared_ptr<const ServerShell::Listeners> ServerShell::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

std::size_t ServerShell::listener_count() const { return listeners()->size(); }

std::size_t ServerShell::waiting_bytes() const {
  std::size_t bytes = 0;
  for (const auto& l : *listeners()) bytes += l->queue.waiting_bytes();
  return bytes;
}

void ServerShell::deliver_event(std::string_view name, std::string json_text) {
  const std::shared_ptr<const Listeners> targets = listeners();
  if (targets->empty()) return;
  // One message for all sockets.
  const desktop::SharedEvent event{std::make_shared<const std::string>(event_message(name, json_text)),
                                   name == desktop::rec_chunk_event};
  // No lock is held: a wake-up posts to the I/O thread, which may be adding a listener.
  for (const auto& l : *targets) {
    // Other push results wake nobody.
    const auto pushed = l->queue.push(event);
    if ((pushed == desktop::SocketEventQueue::Pushed::first ||
         pushed == desktop::SocketEventQueue::Pushed::gave_up) &&
        l->wake)
      l->wake();
  }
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
    // Work posted after stop() is dropped, so the queue can only shrink from then on.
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
      // Empty here means stopping; work queued before stop() still runs first, and stop() waits
      // for it.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so work may itself call post().
    work();
  }
}

}  // namespace lexaro::server
