#pragma once
// Entries, project-file texts, journal records and folder listings for the tests of the library, its
// project files, its writer and its journal.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcribe/edit_journal.h"
#include "transcribe/library.h"

namespace lexaro::testing {

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& d : std::filesystem::directory_iterator(dir)) out.push_back(d.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline transcribe::FileEntry make_entry(std::string id, std::string path = "/media/a.wav") {
  transcribe::FileEntry e;
  e.id = std::move(id);
  e.name = transcribe::display_name(path);
  e.path = std::move(path);
  return e;
}

// A project file's text as a test writes it by hand: `extra` goes in before the last member.
inline std::string project_json(const std::string& id, const std::string& extra = "",
                                const std::string& status = "queued") {
  return R"({"id":")" + id + R"(","name":"a.wav","path":"/media/a.wav","status":")" + status +
         R"(","segments":[{"startS":1,"endS":2.5,"text":"hi","speaker":null}])" + extra +
         R"(,"updatedAt":null})";
}

inline std::shared_ptr<const transcribe::FileEntry> state_of(const std::string& id,
                                                             const std::string& summary) {
  auto e = std::make_shared<transcribe::FileEntry>(make_entry(id));
  e->summary = summary;
  return e;
}

// Holds the thread of the first call until released; later calls go through.
class Gate {
 public:
  void pass() {
    bool first;
    {
      std::lock_guard lock(m_);
      first = !entered_;
      entered_ = true;
    }
    if (!first) return;
    holding_.set_value();
    released_.wait();
  }
  void wait_held() { holding_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::mutex m_;
  bool entered_ = false;
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

inline std::string state_line(const std::string& id, const std::string& summary, std::uint64_t seq) {
  return transcribe::journal_state_line(*state_of(id, summary), seq);
}

}  // namespace lexaro::testing
