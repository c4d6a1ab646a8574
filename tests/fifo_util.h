#pragma once
// A FIFO where a media file is expected, and a way to call a road on it that cannot hang the suite.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace lexaro::testing {

inline void make_fifo(const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// Runs `road` on a thread of its own and gives its answer. A road still blocked on the FIFO after
// `patience` fails the test and is freed by a writer that opens and closes the FIFO, so that a
// regression fails instead of hanging.
template <class Road>
auto answer_within(const std::filesystem::path& fifo, Road road,
                   std::chrono::seconds patience = std::chrono::seconds(30)) {
  auto answer = std::async(std::launch::async, std::move(road));
  if (answer.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked on " << fifo << " after " << patience.count() << " s";
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  return answer.get();
}

}  // namespace lexaro::testing
