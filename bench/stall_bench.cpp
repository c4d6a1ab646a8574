// How long the window's thread stalls while files are imported and edits arrive, and how long an
// edit's project file takes to reach the disk after its answer.
//
// A plain thread stands in for the window: it wakes every 5 ms and runs the window commands through
// the dispatcher, 20 edits a second, while task threads import batches of 500 files.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "desktop/shell.h"
#include "tests/test_shell.h"

namespace fs = std::filesystem;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_figures(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-28s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-28s n=%-6zu p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", what, v.size(), at(0.5), at(0.99),
              v.back());
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

desktop::Answer call(const desktop::DispatchContext& ctx, const std::string& name, json::Value args) {
  desktop::Call c;
  c.name = name;
  c.args = std::move(args);
  auto promise = std::make_shared<std::promise<desktop::Answer>>();
  std::future<desktop::Answer> answered = promise->get_future();
  c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
  desktop::invoke_handler(ctx, std::move(c));
  return answered.get();
}

// As the window calls: the answer comes when it comes (an edit's once it is in the journal), the
// thread goes on at once.
void post(const desktop::DispatchContext& ctx, const std::string& name, json::Value args,
          std::function<void(const desktop::Answer&)> answered) {
  desktop::Call c;
  c.name = name;
  c.args = std::move(args);
  c.reply = [answered = std::move(answered)](const desktop::Answer& a) { answered(a); };
  desktop::invoke_handler(ctx, std::move(c));
}

std::vector<std::string> make_media(const fs::path& dir, int first, int count) {
  std::vector<std::string> paths;
  for (int i = first; i < first + count; ++i) {
    const fs::path p = dir / ("talk" + std::to_string(i) + ".mp3");
    std::ofstream(p, std::ios::binary) << "ID3 not really audio";
    paths.push_back(p.string());
  }
  return paths;
}

// An edit waiting for its project file to show it.
struct PendingEdit {
  std::string id;
  int number;
  Clock::time_point answered;
};

}  // namespace

// stall_bench [BATCHES]: BATCHES imports of 500 files (4 when not given).
// stall_bench big [N]: one import of N paths that do not exist (1500000 when not given).
int main(int argc, char** argv) {
  const bool big = argc > 1 && std::string(argv[1]) == "big";
  const int batches = big ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int batch_size = big ? (argc > 2 ? std::max(1, std::atoi(argv[2])) : 1500000) : 500;
  const int seeded = 100;

  std::string tmpl = (fs::current_path() / "stall-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path projects = root / "projects";
  fs::create_directories(root / "media");
  setenv("LEXARO_CONFIG_DIR", (root / "cfg").c_str(), 1);
  setenv("LEXARO_PROJECTS_DIR", projects.c_str(), 1);
  unsetenv("USERPROFILE");

  {
    auto shell = std::make_shared<lexaro::testing::TestShell>();
    desktop::AppState state;
    state.library = std::make_shared<lexaro::transcribe::Library>();
    desktop::TaskPool pool(4);
    const desktop::DispatchContext ctx{shell, &state, &pool};

    // Entries for the edits to work on from the first tick.
    const std::vector<std::string> seed = make_media(root / "media", 0, seeded);
    call(ctx, "import_files", json::Value{{"paths", seed}});
    std::vector<std::vector<std::string>> imports;
    for (int b = 0; b < batches && !big; ++b)
      imports.push_back(make_media(root / "media", seeded + b * batch_size, batch_size));
    if (big) {
      imports.emplace_back();
      for (int i = 0; i < batch_size; ++i)
        imports.back().push_back((root / "none" / ("talk" + std::to_string(i) + ".mp3")).string());
    }

    std::vector<double> lateness;
    std::vector<double> edit_time;
    std::vector<double> answer_time;
    std::atomic<bool> importing{true};
    double import_s = 0;
    std::thread importer([&] {
      const auto began = Clock::now();
      for (const auto& paths : imports) call(ctx, "import_files", json::Value{{"paths", paths}});
      import_s = ms(Clock::now() - began) / 1000.0;
      importing = false;
    });

    std::mutex pending_mu;
    std::vector<PendingEdit> pending;
    std::vector<double> disk_lag;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (true) {
        const bool last_round = !watching;
        std::vector<PendingEdit> now;
        {
          std::lock_guard lock(pending_mu);
          now = pending;
        }
        for (const PendingEdit& e : now) {
          const std::string text = read_all(projects / (e.id + ".json"));
          const std::size_t at = text.find("\"summary\": \"edit ");
          if (at == std::string::npos) continue;
          // A newer edit of the same entry replaces this one on disk.
          if (std::atoi(text.c_str() + at + 17) < e.number) continue;
          const double lag = ms(Clock::now() - e.answered);
          std::lock_guard lock(pending_mu);
          disk_lag.push_back(lag);
          std::erase_if(pending, [&](const PendingEdit& p) { return p.number == e.number; });
        }
        if (last_round) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });

    // As a GLib timeout on the window's loop: each tick is due 5 ms after the previous one fired.
    const auto tick = std::chrono::milliseconds(5);
    const auto edit_every = std::chrono::milliseconds(50);
    const auto start = Clock::now();
    Clock::time_point last = start;
    Clock::time_point next_edit = start + edit_every;
    int edits = 0;
    // Three seconds at least: the saves of the import go on after its answer.
    while (importing || Clock::now() - start < std::chrono::seconds(3)) {
      const Clock::time_point due = last + tick;
      std::this_thread::sleep_until(due);
      const Clock::time_point woke = Clock::now();
      lateness.push_back(ms(woke - due));
      // 20 edits a second, none made up for after a stall; every tenth edit is a rename.
      if (woke >= next_edit) {
        next_edit = std::max(next_edit + edit_every, woke);
        const std::string id = "f" + std::to_string(1 + edits % seeded);
        if (edits % 10 == 9) {
          post(ctx, "rename_file", json::Value{{"id", id}, {"newName", "renamed " + std::to_string(edits)}},
               [](const desktop::Answer&) {});
        } else {
          const int number = edits;
          post(ctx, "set_file_summary",
               json::Value{{"fileId", id}, {"summary", "edit " + std::to_string(number)}},
               [&, id, number, woke](const desktop::Answer&) {
                 const auto now = Clock::now();
                 std::lock_guard lock(pending_mu);
                 answer_time.push_back(ms(now - woke));
                 pending.push_back({id, number, now});
               });
        }
        edit_time.push_back(ms(Clock::now() - woke));
        ++edits;
      }
      // Time spent in the edit delays the next tick, as a busy main loop would.
      last = woke;
    }
    const double run_s = ms(Clock::now() - start) / 1000.0;
    importer.join();
    // Edits still unseen get a last look once everything has had time to land.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    watching = false;
    watcher.join();

    std::printf("stall_bench: %d imports of %d files beside %d edits in %.2f s (%d seeded entries)\n",
                batches, batch_size, edits, run_s, seeded);
    std::printf("imports took %.2f s\n", import_s);
    print_figures("window tick lateness", lateness);
    print_figures("window edit command", edit_time);
    {
      std::lock_guard lock(pending_mu);
      print_figures("edit call -> its answer", answer_time);
    }
    print_figures("edit answer -> on disk", disk_lag);
    std::printf("edits never seen on disk: %zu\n", pending.size());
  }
  fs::remove_all(root);
  return 0;
}
