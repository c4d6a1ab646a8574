#pragma once
// Rounds against a lexaro-server process that check what an acknowledged import or edit leaves in
// the projects folder: killed with SIGKILL at a random moment, or ended with SIGTERM.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/server_process.h"
#include "transcribe/edit_journal.h"
#include "transcribe/project_file.h"

namespace lexaro::testing {

using SaveClock = std::chrono::steady_clock;

// An empty media file to import: the import refuses paths that name nothing.
inline std::string media_file(const std::filesystem::path& path) {
  std::ofstream touch(path, std::ios::binary | std::ios::app);
  return path.string();
}

// What the projects folder holds: path -> id, id -> number in its summary (-1 without one).
struct ProjectsOnDisk {
  std::map<std::string, std::string> ids_by_path;
  std::map<std::string, long long> summary_by_id;
  std::size_t unreadable = 0;
};

inline ProjectsOnDisk read_projects(const std::filesystem::path& dir) {
  ProjectsOnDisk out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator(dir, ec)) {
    if (d.path().extension() != ".json") continue;
    Result<transcribe::FileEntry> e = transcribe::parse_file_entry(read_text(d.path()));
    if (!e) {
      ++out.unreadable;
      continue;
    }
    out.ids_by_path[e->path] = e->id;
    out.summary_by_id[e->id] = e->summary ? std::stoll(*e->summary) : -1;
  }
  return out;
}

// The ids of an import's answer {"ok":true,"value":[entries]}; empty for any other answer.
inline std::vector<std::string> answered_ids(const std::string& envelope) {
  std::vector<std::string> ids;
  Result<json::Value> doc = json::parse(envelope);
  if (!doc || !doc->is_object() || !doc->contains("value") || !(*doc)["value"].is_array()) return ids;
  for (const json::Value& e : (*doc)["value"]) ids.push_back(e.at("id").get<std::string>());
  return ids;
}

inline bool answered_ok(const std::string& envelope) { return envelope.starts_with(R"({"ok":true)"); }

struct KillRound {
  std::size_t imports_acked = 0;
  std::size_t imports_lost = 0;
  std::size_t edits_acked = 0;
  // Acknowledged longer than the grace before the kill, and of those the ones not on disk.
  std::size_t edits_due = 0;
  std::size_t edits_lost = 0;
  // The age at the kill of the oldest acknowledged edit not on disk, in ms (0 when none).
  double oldest_missing_ms = 0;
  std::size_t unreadable = 0;
  std::string failure;
};

// One round on `config` (kept between rounds): imports of random batches and edits from two
// threads, then SIGKILL after `run_for`. Edit summaries are numbers from `counter`, increasing.
inline KillRound kill_round(const std::filesystem::path& config, std::mt19937& rng,
                            std::chrono::milliseconds run_for, std::chrono::milliseconds grace,
                            std::atomic<long long>& counter) {
  KillRound result;
  const std::filesystem::path media = config / "media";
  std::filesystem::create_directories(media);
  ServerProcess server(config);
  if (server.port == 0) {
    result.failure = "the server did not start: " + server.err_text();
    return result;
  }
  const std::string tag = std::to_string(rng());
  std::vector<std::string> seed;
  for (int i = 0; i < 20; ++i)
    seed.push_back(media_file(media / ("seed-" + tag + "-" + std::to_string(i) + ".mp3")));
  const std::string seeded = server.invoke("import_files", json::Value{{"paths", seed}});
  const std::vector<std::string> ids = answered_ids(seeded);
  if (ids.empty()) {
    result.failure = "seed import failed: " + seeded.substr(0, 300);
    return result;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, SaveClock::time_point>> imported;  // path, answered
  struct Edit {
    std::string id;
    long long number;
    SaveClock::time_point answered;
  };
  std::vector<Edit> edits;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&, batch_rng = std::mt19937(rng())]() mutable {
    for (int b = 0; !stop; ++b) {
      std::vector<std::string> paths;
      const int n = std::uniform_int_distribution<int>(1, 300)(batch_rng);
      for (int i = 0; i < n; ++i)
        paths.push_back(
            media_file(media / (tag + "-" + std::to_string(b) + "-" + std::to_string(i) + ".mp3")));
      const std::string answer = server.invoke("import_files", json::Value{{"paths", paths}});
      if (!answered_ok(answer)) continue;
      const auto now = SaveClock::now();
      std::lock_guard lock(mu);
      for (std::string& p : paths) imported.emplace_back(std::move(p), now);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t, pick = std::mt19937(rng())]() mutable {
      // Each thread edits its own ids, so that one id's edits are answered in their order.
      std::vector<std::string> mine;
      for (std::size_t i = t; i < ids.size(); i += 2) mine.push_back(ids[i]);
      while (!stop) {
        const std::string& id = mine[std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(pick)];
        const long long number = counter.fetch_add(1);
        const std::string answer = server.invoke(
            "set_file_summary", json::Value{{"fileId", id}, {"summary", std::to_string(number)}});
        if (!answered_ok(answer)) continue;
        const auto now = SaveClock::now();
        std::lock_guard lock(mu);
        edits.push_back({id, number, now});
      }
    });
  }
  std::this_thread::sleep_for(run_for);
  // On a loaded machine the first batch can take longer than the round: kill once one is answered.
  for (const auto until = SaveClock::now() + std::chrono::seconds(60); SaveClock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (!imported.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const SaveClock::time_point killed = SaveClock::now();
  server.kill_hard();
  stop = true;
  for (std::thread& t : threads) t.join();

  // What the next start reads: the edit journal the kill left goes into the project files first.
  (void)transcribe::replay_journal(config / "Projects");
  const ProjectsOnDisk disk = read_projects(config / "Projects");
  result.unreadable = disk.unreadable;
  for (const auto& [path, when] : imported) {
    ++result.imports_acked;
    if (!disk.ids_by_path.contains(path)) ++result.imports_lost;
  }
  // Per id: the newest edit due on disk.
  std::map<std::string, const Edit*> due;
  for (const Edit& e : edits) {
    ++result.edits_acked;
    const double age = std::chrono::duration<double, std::milli>(killed - e.answered).count();
    const auto on_disk = disk.summary_by_id.find(e.id);
    const bool there = on_disk != disk.summary_by_id.end() && on_disk->second >= e.number;
    if (!there) result.oldest_missing_ms = std::max(result.oldest_missing_ms, age);
    if (killed - e.answered > grace) {
      ++result.edits_due;
      if (!there) ++result.edits_lost;
    }
  }
  return result;
}

struct DeleteRound {
  std::size_t deletes_acked = 0;
  // Acknowledged deletes whose entry a restart would list again.
  std::size_t resurrected = 0;
  std::string failure;
};

// One round on `config`: `count` new entries, each edited and at once deleted (both answered) by
// two threads, then SIGKILL within 20 ms of a random delete's answer.
inline DeleteRound delete_round(const std::filesystem::path& config, std::mt19937& rng, std::size_t count) {
  DeleteRound result;
  const std::filesystem::path media = config / "media";
  std::filesystem::create_directories(media);
  ServerProcess server(config);
  if (server.port == 0) {
    result.failure = "the server did not start: " + server.err_text();
    return result;
  }
  const std::string tag = std::to_string(rng());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i)
    paths.push_back(media_file(media / ("del-" + tag + "-" + std::to_string(i) + ".mp3")));
  const std::string imported = server.invoke("import_files", json::Value{{"paths", paths}});
  std::vector<std::string> ids = answered_ids(imported);
  if (ids.size() < count) {
    result.failure = "import failed: " + imported.substr(0, 300);
    return result;
  }
  // The new entries are the last ones of the listing.
  ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(count));
  std::mutex mu;
  std::set<std::string> deleted;
  std::condition_variable acked;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < ids.size(); i += 2) {
        if (!answered_ok(
                server.invoke("set_file_summary", json::Value{{"fileId", ids[i]}, {"summary", "1"}})))
          return;
        if (!answered_ok(server.invoke("delete_file", json::Value{{"id", ids[i]}}))) return;
        std::lock_guard lock(mu);
        deleted.insert(ids[i]);
        acked.notify_all();
      }
    });
  }
  const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, count)(rng);
  {
    std::unique_lock lock(mu);
    acked.wait_for(lock, std::chrono::seconds(60), [&] { return deleted.size() >= kill_after; });
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
  server.kill_hard();
  for (std::thread& t : threads) t.join();

  (void)transcribe::replay_journal(config / "Projects");
  const ProjectsOnDisk disk = read_projects(config / "Projects");
  result.deletes_acked = deleted.size();
  for (const auto& [id, summary] : disk.summary_by_id)
    if (deleted.contains(id)) ++result.resurrected;
  return result;
}

struct ExitRound {
  int status = -1;
  std::size_t imports = 0;
  std::size_t imports_lost = 0;
  std::size_t edits = 0;
  std::size_t edits_lost = 0;
  double import_s = 0;
  double edit_s = 0;
  double exit_s = 0;
  std::string failure;
  std::string err_text;
};

// `imports` paths imported in calls of 5,000, then `edits` edits of distinct entries from four
// threads, then SIGTERM at once after the last answer.
inline ExitRound exit_round(const std::filesystem::path& config, std::size_t imports, std::size_t edits) {
  ExitRound result;
  const std::filesystem::path media = config / "media";
  std::filesystem::create_directories(media);
  ServerProcess server(config);
  if (server.port == 0) {
    result.failure = "the server did not start: " + server.err_text();
    return result;
  }
  const auto seconds_since = [](SaveClock::time_point t) {
    return std::chrono::duration<double>(SaveClock::now() - t).count();
  };
  const auto began = SaveClock::now();
  std::vector<std::string> paths;
  std::vector<std::string> ids;
  for (std::size_t start = 0; start < imports; start += 5000) {
    std::vector<std::string> batch;
    for (std::size_t i = start; i < std::min(imports, start + 5000); ++i)
      batch.push_back(media_file(media / ("talk" + std::to_string(i) + ".mp3")));
    const std::string answer = server.invoke("import_files", json::Value{{"paths", batch}});
    if (!answered_ok(answer)) {
      result.failure = "import failed: " + answer.substr(0, 300);
      return result;
    }
    ids = answered_ids(answer);
    paths.insert(paths.end(), batch.begin(), batch.end());
  }
  result.imports = paths.size();
  result.import_s = seconds_since(began);

  const auto editing = SaveClock::now();
  edits = std::min(edits, ids.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < edits;) {
        const std::string answer = server.invoke(
            "set_file_summary", json::Value{{"fileId", ids[i]}, {"summary", std::to_string(i)}});
        if (answered_ok(answer)) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  result.edits = answered.load();
  result.edit_s = seconds_since(editing);

  const auto ending = SaveClock::now();
  result.status = server.terminate();
  result.exit_s = seconds_since(ending);
  result.err_text = server.err_text();

  const ProjectsOnDisk disk = read_projects(config / "Projects");
  for (const std::string& p : paths)
    if (!disk.ids_by_path.contains(p)) ++result.imports_lost;
  for (std::size_t i = 0; i < edits; ++i) {
    const auto it = disk.summary_by_id.find(ids[i]);
    if (it == disk.summary_by_id.end() || it->second != static_cast<long long>(i)) ++result.edits_lost;
  }
  return result;
}

}  // namespace lexaro::testing
