// lexaro-server's transcription queue: what one change costs whatever the queue's length, what
// it reads back (an earlier version's file, its own snapshot and log, damaged logs), that a slow
// sync holds neither the listing nor a removal, that a failed write is answered and tried again,
// and what a kill -9 of the server leaves queued.

#include "desktop/transcribe_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/json.h"
#include "tests/server_process.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"
#include "transcribe/edit_journal.h"
#include "transcribe/library.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::TempDir;
using lexaro::testing::TestShell;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary | std::ios::app);
  return path.string();
}

// A library of `n` entries in a fresh folder that the environment names, without a model.
struct QueueFolder {
  TempDir dir;
  EnvVar config{"LEXARO_CONFIG_DIR", (dir / "cfg").string()};
  EnvVar projects{"LEXARO_PROJECTS_DIR", (dir / "projects").string()};
  EnvVar home{"HOME", dir.path().string()};
  EnvVar profile{"USERPROFILE", std::nullopt};
  std::shared_ptr<transcribe::Library> library;
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  std::vector<std::string> ids;
  fs::path queue_file = dir / "cfg" / "transcribe-queue.json";
  fs::path log_file = dir / "cfg" / "transcribe-queue.log";

  explicit QueueFolder(std::size_t n) {
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "media");
    library = std::make_shared<transcribe::Library>();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i)
      paths.push_back(touch(dir / "media" / ("talk" + std::to_string(i) + ".wav")));
    for (const auto& e : library->import_paths(paths).entries) ids.push_back(e->id);
    EXPECT_TRUE(library->flush(std::chrono::minutes(1)));
  }

  // Holds every run of the queues of `shell` at its end (the entry's "library-entry" event) until
  // released: a queue stands still with its first entry running.
  void hold_runs(TestShell& of) {
    of.set_on_event([held = released_](const QueuedEvent& e) {
      if (e.name == "library-entry") held.wait();
    });
  }
  void hold_runs() { hold_runs(*shell); }
  void release_runs() { release_.set_value(); }

  // The running entry followed by the waiting ones.
  static std::vector<std::string> line(TranscribeQueue& q) {
    std::vector<std::string> out;
    if (std::optional<std::string> r = q.running()) out.push_back(*r);
    for (std::string& id : q.waiting()) out.push_back(std::move(id));
    return out;
  }

  // Waits for the n-th queue event told to `of`, then until the run that sent it let go of the queue.
  static void wait_for_event(TestShell& of, TranscribeQueue& q, std::size_t n) {
    ASSERT_TRUE(of.wait_for(std::string(transcribe_queue_event), n)) << "queue event " << n;
    static_cast<void>(q.running());
  }
  void wait_for_event(TranscribeQueue& q, std::size_t n) { wait_for_event(*shell, q, n); }

  QueueFolder(const QueueFolder&) = delete;
  QueueFolder& operator=(const QueueFolder&) = delete;

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// What the process handed to write() so far.
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

struct QueueCost {
  double written_per_entry = 0;
  double sent_per_entry = 0;
};

// A queue of `n` entries run to its end; each run fails at once on a missing model, so the queue
// is all that writes.
QueueCost run_whole_queue(std::size_t n) {
  QueueFolder s(n);
  TranscribeQueue queue(s.shell, s.library, nullptr, s.queue_file);
  queue.resume();
  const std::size_t before = s.shell->count(std::string(transcribe_queue_event));
  const std::uint64_t start = written_bytes();
  EXPECT_TRUE(queue.add(s.ids, {std::nullopt, (s.dir / "no-model.bin").string(), std::nullopt}));
  // One event for the call, one for each end.
  s.wait_for_event(queue, before + 1 + n);
  EXPECT_TRUE(queue.flush());
  const std::uint64_t written = written_bytes() - start;
  std::uint64_t sent = 0;
  std::map<std::string, int> ended;
  const auto events = s.shell->named(std::string(transcribe_queue_event));
  for (std::size_t i = before; i < events.size(); ++i) {
    sent += events[i].json_text.size();
    Result<json::Value> v = json::parse(events[i].json_text);
    if (v && v->contains("ended")) ++ended[(*v)["ended"]["fileId"].get<std::string>()];
  }
  EXPECT_EQ(ended.size(), n);
  for (const auto& [id, times] : ended) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(QueueFolder::line(queue), std::vector<std::string>{});
  return {static_cast<double>(written) / static_cast<double>(n),
          static_cast<double>(sent) / static_cast<double>(n)};
}

// What is written to disk and sent to the pages for an entry's start and end does not grow with
// the entries behind it (the whole queue was rewritten and sent at each, 100 times as much for
// 1,000 as for 10).
TEST(TranscribeQueue, OneEntrysRunCostsTheSameWhateverWaitsBehindIt) {
  const QueueCost few = run_whole_queue(10);
  const QueueCost many = run_whole_queue(1000);
  std::printf("per entry: 10 queued %.0f B written, %.0f B sent; 1000 queued %.0f B written, %.0f B sent\n",
              few.written_per_entry, few.sent_per_entry, many.written_per_entry, many.sent_per_entry);
  EXPECT_LT(many.written_per_entry, 2 * few.written_per_entry);
  EXPECT_LT(many.sent_per_entry, 2 * few.sent_per_entry);
}

// A snapshot followed by log records, each line as the queue writes it.
std::string snapshot(std::uint64_t generation, const std::vector<std::string>& ids) {
  std::string out = "{\n  \"log\": " + std::to_string(generation) + ",\n  \"items\": [";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += std::string(i ? "," : "") + "\n    {\"fileId\": \"" + ids[i] +
           "\", \"language\": null, \"modelPath\": null, \"initialPrompt\": null}";
  return out + "\n  ]\n}\n";
}
std::string header(std::uint64_t generation) {
  return transcribe::journal_line("{\"log\":" + std::to_string(generation) + "}");
}
std::string add(const std::vector<std::string>& ids) {
  json::Value v = {{"add", ids}, {"language", "de"}, {"modelPath", nullptr}, {"initialPrompt", nullptr}};
  return transcribe::journal_line(json::dump(v));
}
std::string drop(const std::string& id) { return transcribe::journal_line(json::dump({{"drop", id}})); }

// Whatever a stop left, the entries come back in their order (those the library lacks and repeats
// dropped); a damaged log keeps the records before the damage and is told, a log whose last line a
// kill cut is not.
TEST(TranscribeQueue, ResumesItsSnapshotAndLogAndAnEarlierVersionsFile) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::string log;  // none when empty
    std::vector<std::string> line;
    const char* kept_as;  // nullptr when nothing was kept aside
  };
  // The library's ids are f1..f4; f9 is unknown to it.
  const std::string earlier =
      "{\n  \"items\": [\n    {\"fileId\": \"f1\", \"language\": \"de\", \"modelPath\": null, "
      "\"initialPrompt\": "
      "\"a {b} \\\" c\"},\n    {\"fileId\": \"f9\", \"language\": null, \"modelPath\": null, "
      "\"initialPrompt\": "
      "null},\n    {\"fileId\": \"f2\", \"language\": null, \"modelPath\": null, \"initialPrompt\": null},\n "
      "   "
      "{\"fileId\": \"f1\", \"language\": null, \"modelPath\": null, \"initialPrompt\": null},\n    "
      "{\"fileId\": "
      "\"f3\", \"language\": null, \"modelPath\": null, \"initialPrompt\": null}\n  ]\n}\n";
  const std::string two = snapshot(7, {"f1", "f2"});
  const std::vector<Case> cases = {
      {"an earlier version's file", earlier, "", {"f1", "f2", "f3"}, nullptr},
      {"a snapshot and its log",
       two,
       header(7) + add({"f3", "f9", "f4"}) + drop("f2") + add({"f2", "f1"}),
       {"f1", "f3", "f4", "f2"},
       nullptr},
      {"the log of an older snapshot", two, header(6) + drop("f1"), {"f1", "f2"}, nullptr},
      {"a log without its snapshot", "", header(3) + add({"f3"}), {}, nullptr},
      {"a last line cut by a kill",
       two,
       header(7) + add({"f3"}) + drop("f1").substr(0, 12),
       {"f1", "f2", "f3"},
       nullptr},
      {"a damaged line",
       two,
       header(7) + add({"f3"}) + "{\"drop\":\"f1\"} 00000000\n" + add({"f4"}),
       {"f1", "f2", "f3"},
       "transcribe-queue.log.bad"},
      {"NUL bytes after a power cut",
       two,
       header(7) + add({"f3"}) + std::string(64, '\0'),
       {"f1", "f2", "f3"},
       "transcribe-queue.log.bad"},
      {"no header", two, add({"f3"}), {"f1", "f2"}, "transcribe-queue.log.bad"},
      {"a snapshot cut short with its log",
       two.substr(0, two.find("f2") - 15),
       header(7) + add({"f4"}),
       {"f1", "f4"},
       "transcribe-queue.json.bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFolder s(4);
    if (!c.snapshot.empty()) lexaro::testing::write_text(s.queue_file, c.snapshot);
    if (!c.log.empty()) lexaro::testing::write_text(s.log_file, c.log);
    s.hold_runs();
    TranscribeQueue queue(s.shell, s.library, nullptr, s.queue_file);
    queue.resume();
    EXPECT_EQ(QueueFolder::line(queue), c.line);
    const TranscribeQueue::LoadReport report = queue.load_report();
    EXPECT_EQ(report.kept_aside, c.kept_as != nullptr);
    if (c.kept_as) {
      EXPECT_EQ(report.kept_as, c.kept_as);
      EXPECT_EQ(report.restored, c.line.size());
    }
    // Both are written anew, and read back as they were.
    EXPECT_THAT(lexaro::testing::read_text(s.queue_file), HasSubstr("\"log\": "));
    EXPECT_TRUE(fs::is_regular_file(s.log_file));
    QueueFolder copy(4);
    copy.hold_runs();
    fs::copy_file(s.queue_file, copy.queue_file);
    fs::copy_file(s.log_file, copy.log_file);
    TranscribeQueue again(copy.shell, copy.library, nullptr, copy.queue_file);
    again.resume();
    EXPECT_EQ(QueueFolder::line(again), c.line);
    EXPECT_FALSE(again.load_report().kept_aside);
    s.release_runs();
    copy.release_runs();
    s.wait_for_event(queue, 1 + c.line.size());
    copy.wait_for_event(again, 1 + c.line.size());
  }
}

// While the writer waits for a slow disk, the listing, the running entry and a removal answer at
// once; the call that queued entries answers once they are on disk.
TEST(TranscribeQueue, ASlowSyncHoldsNeitherTheListingNorARemoval) {
  QueueFolder s(3);
  s.hold_runs();
  TranscribeQueue queue(s.shell, s.library, nullptr, s.queue_file);
  queue.resume();
  std::promise<void> syncing, go_on;
  std::shared_future<void> resumed = go_on.get_future().share();
  std::atomic<bool> armed{true};
  queue.set_sync_hook([&, resumed] {
    if (!armed.exchange(false)) return;
    syncing.set_value();
    resumed.wait();
  });
  std::future<Status> added = std::async(std::launch::async, [&] { return queue.add(s.ids, {}); });
  ASSERT_EQ(syncing.get_future().wait_for(60s), std::future_status::ready);
  // A hang here is the fault: nothing of these may wait for the sync.
  std::future<std::vector<std::string>> listed =
      std::async(std::launch::async, [&] { return QueueFolder::line(queue); });
  ASSERT_EQ(listed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(listed.get(), s.ids);
  std::future<bool> removed = std::async(std::launch::async, [&] { return queue.remove(s.ids[2]); });
  ASSERT_EQ(removed.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(removed.get());
  EXPECT_EQ(added.wait_for(100ms), std::future_status::timeout) << "answered before the sync";
  go_on.set_value();
  EXPECT_TRUE(added.get());
  s.release_runs();
  s.wait_for_event(queue, 1 + 2 + 2);
}

// A write refused by the system answers the call with the reason; the entries stay queued and the
// write is tried again until it goes through.
TEST(TranscribeQueue, AFailedWriteIsAnsweredAndTriedAgain) {
  QueueFolder s(3);
  s.hold_runs();
  TranscribeQueue queue(s.shell, s.library, nullptr, s.queue_file);
  queue.resume();
  const auto log_size = fs::file_size(s.log_file);
  // Files of this process may not grow past their size now (the signal the kernel sends is ignored).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = log_size + 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const Status added = queue.add(s.ids, {});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error(), HasSubstr("the transcription queue was not saved"));
  EXPECT_THAT(added.error(), HasSubstr("File too large"));
  EXPECT_EQ(QueueFolder::line(queue), s.ids);
  EXPECT_TRUE(queue.flush());
  QueueFolder copy(3);
  copy.hold_runs();
  fs::copy_file(s.queue_file, copy.queue_file);
  fs::copy_file(s.log_file, copy.log_file);
  TranscribeQueue again(copy.shell, copy.library, nullptr, copy.queue_file);
  again.resume();
  EXPECT_EQ(QueueFolder::line(again), s.ids);
  s.release_runs();
  copy.release_runs();
  s.wait_for_event(queue, 1 + 1 + 3);
  copy.wait_for_event(again, 1 + 3);
}

std::vector<std::string> answered_ids(const std::string& envelope) {
  std::vector<std::string> ids;
  Result<json::Value> v = json::parse(envelope);
  if (v && v->contains("value") && (*v)["value"].is_array())
    for (const json::Value& e : (*v)["value"]) ids.push_back(e["id"]);
  return ids;
}

// id -> the entry's status and error text, as the projects folder holds them.
std::map<std::string, std::pair<std::string, std::string>> statuses(const fs::path& projects) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& f : fs::directory_iterator(projects)) {
    if (f.path().extension() != ".json") continue;
    Result<transcribe::FileEntry> e = transcribe::parse_file_entry(lexaro::testing::read_text(f.path()));
    if (e) out[e->id] = {std::string(transcribe::file_status_word(e->status)), e->error.value_or("")};
  }
  return out;
}

// lexaro-server killed with SIGKILL while it queues and runs 300 entries: every entry whose call
// was answered runs after the restart unless it ran before the kill, and one that ran before does
// not run again (but the one whose end the kill cut). The models folder tells the runs of the two
// lives apart: empty in the first, a run fails "no Whisper model installed".
TEST(TranscribeQueue, ServerKilledMidQueueGoesOnWithWhatItAcknowledged) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path config = dir / "cfg";
    fs::create_directories(config / "media");
    std::set<std::string> acknowledged;
    {
      lexaro::testing::ServerProcess server(config);
      ASSERT_NE(server.port, 0) << server.err_text();
      std::vector<std::string> paths;
      for (int i = 0; i < 300; ++i)
        paths.push_back(touch(config / "media" / ("talk" + std::to_string(i) + ".wav")));
      const std::vector<std::string> ids =
          answered_ids(server.invoke("import_files", json::Value{{"paths", paths}}));
      ASSERT_EQ(ids.size(), 300u);
      std::mutex mu;
      std::thread queuer([&] {
        for (std::size_t at = 0; at < ids.size(); at += 5) {
          const std::vector<std::string> batch(ids.begin() + at, ids.begin() + std::min(at + 5, ids.size()));
          if (server.invoke("queue_transcriptions", json::Value{{"ids", batch}}) !=
              R"({"ok":true,"value":null})")
            return;
          std::lock_guard lock(mu);
          acknowledged.insert(batch.begin(), batch.end());
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(rng)));
      server.kill_hard();
      queuer.join();
    }
    // What the first life stored, as the second reads it at its start.
    static_cast<void>(transcribe::replay_journal(config / "Projects"));
    const auto before = statuses(config / "Projects");
    // A folder named as a model: runs fail at once, "Whisper model not found".
    fs::create_directories(config / "models" / "ggml-folder.bin");
    {
      lexaro::testing::ServerProcess server(config);
      ASSERT_NE(server.port, 0) << server.err_text();
      for (int quiet = 0, tries = 0; quiet < 3 && tries < 600; ++tries) {
        std::this_thread::sleep_for(100ms);
        quiet =
            server.invoke("list_jobs", json::Value::object()) == R"({"ok":true,"value":[]})" ? quiet + 1 : 0;
      }
      EXPECT_EQ(server.terminate(), 0);
    }
    const auto after = statuses(config / "Projects");
    std::size_t ran_before = 0, ran_again = 0, lost = 0;
    for (const std::string& id : acknowledged) {
      const bool first = before.at(id).first == "error";
      const bool second =
          after.at(id).first == "error" && after.at(id).second.find("no Whisper model") == std::string::npos;
      ran_before += first;
      ran_again += first && second;
      lost += !first && !second;
    }
    std::printf("round %d: %zu acknowledged, %zu ran before the kill, %zu of them again, %zu lost\n", round,
                acknowledged.size(), ran_before, ran_again, lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_LE(ran_again, 1u);
  }
}

}  // namespace
}  // namespace lexaro::desktop
