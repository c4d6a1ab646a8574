#pragma once
// Channels between threads: many senders, one receiver, bounded or unbounded, with close detection
// (the receiver sees the end once every sender is gone; senders fail once the receiver is gone),
// and one-shot reply channels.
//   auto [tx, rx] = make_channel<std::vector<float>>();       // unbounded
//   auto [tx, rx] = make_channel<std::vector<float>>(2000);   // bounded
//   auto [reply, answer] = make_reply<Status>();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lexaro {

enum class TrySend { sent, full, disconnected };
enum class Recv { received, timeout, empty, disconnected };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while a bounded channel is full. False when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->m);
    s_->writable.wait(lock, [&] { return !s_->receiver_alive || !s_->full(); });
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return true;
  }

  // Never waits: a full bounded channel answers `full` and the value is dropped.
  TrySend try_send(T value) {
    if (!s_) return TrySend::disconnected;
    std::unique_lock lock(s_->m);
    if (!s_->receiver_alive) return TrySend::disconnected;
    if (s_->full()) return TrySend::full;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return TrySend::sent;
  }

  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }

  // Drops this sender now, as its destructor would.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->readable.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; none once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(s_->m);
    s_->readable.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock);
  }

  // Waits at most `timeout`; `status` tells why nothing came.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, Recv* status = nullptr) {
    std::unique_lock lock(s_->m);
    const bool ready =
        s_->readable.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) {
      if (status) *status = Recv::timeout;
      return std::nullopt;
    }
    auto v = take(lock);
    if (status) *status = v ? Recv::received : Recv::disconnected;
    return v;
  }

  // Never waits.
  std::optional<T> try_recv(Recv* status = nullptr) {
    std::unique_lock lock(s_->m);
    if (s_->queue.empty()) {
      if (status) *status = s_->senders == 0 ? Recv::disconnected : Recv::empty;
      return std::nullopt;
    }
    auto v = take(lock);
    if (status) *status = Recv::received;
    return v;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    lock.unlock();
    s_->writable.notify_one();
    return v;
  }

  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_->writable.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// capacity 0: unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// The answering side of a one-shot reply: sends at most once.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(Sender<T> tx) : tx_(std::move(tx)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  // False when the asker is gone or a reply was already sent.
  bool send(T value) {
    if (sent_) return false;
    sent_ = true;
    const bool ok = tx_.try_send(std::move(value)) == TrySend::sent;
    tx_.reset();
    return ok;
  }

 private:
  Sender<T> tx_;
  bool sent_ = false;
};

template <class T>
using ReplyReceiver = Receiver<T>;

// A one-shot reply channel: the receiver gets the one value, or none when the sender is dropped.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto [tx, rx] = make_channel<T>(1);
  return {ReplySender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace lexaro
