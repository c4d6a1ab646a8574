#pragma once
// The threads that answer commands off the caller's thread.
//
//   TaskPool pool(4);
//   pool.post([] { list(); });            // one of the fixed workers
//   pool.post_long([] { transcribe(); }); // a thread of its own for work of minutes

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lexaro::desktop {

// Worker threads for commands: a fixed set of at least 4 for tasks, and for long work (minutes)
// one thread each, kept for the next long call once it is free.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers = 4);
  ~TaskPool();  // runs what was posted, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Never waits behind other long work: takes an idle long worker or starts one.
  void post_long(std::function<void()> task);

 private:
  void run_long();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable long_cv_;
  std::deque<std::function<void()>> long_queue_;
  std::size_t idle_long_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> long_threads_;
};

}  // namespace lexaro::desktop
