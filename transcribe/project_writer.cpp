#include "transcribe/project_writer.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/durable.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::project_writer";

// The most saves written and synced as one group.
constexpr std::size_t max_group = 4096;
// A journal larger than this is rewritten with only the states not yet on disk after a group.
constexpr std::uint64_t compact_journal_bytes = 1u << 20;
// Past this the journal takes nothing more until the writer has caught up with it.
constexpr std::uint64_t max_journal_bytes = 64u << 20;

}  // namespace

void ProjectWriter::Queue::put(Pending p) {
  const auto [it, added] = items.try_emplace(p.entry->id);
  if (!added && it->second.seq > p.seq) return;
  it->second = std::move(p);
  if (added) order.push_back(it->first);
}

void ProjectWriter::Queue::drop(const std::string& id) {
  // Its place in the order stays; take skips ids without an item.
  if (auto it = items.find(id); it != items.end()) items.erase(it);
}

std::vector<ProjectWriter::Pending> ProjectWriter::Queue::take(std::size_t most) {
  std::vector<Pending> out;
  while (!order.empty() && out.size() < most) {
    const auto it = items.find(order.front());
    order.pop_front();
    if (it == items.end()) continue;
    out.push_back(std::move(it->second));
    items.erase(it);
  }
  if (items.empty()) order.clear();
  return out;
}

ProjectWriter::ProjectWriter(std::filesystem::path dir, Failure on_failure)
    : dir_(std::move(dir)), on_failure_(std::move(on_failure)), journal_(dir_) {
  journal_thread_ = std::thread([this] { run_journal(); });
  thread_ = std::thread([this] { run(); });
}

ProjectWriter::~ProjectWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  journal_wake_.notify_all();
  // The journal hands everything staged to the writer, which then writes it all and ends.
  journal_thread_.join();
  thread_.join();
}

void ProjectWriter::save(std::shared_ptr<const FileEntry> entry, std::uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    if (forgotten_.contains(entry->id)) return;
    staged_.put(Pending{std::move(entry), seq});
    ++staged_count_;
  }
  journal_wake_.notify_one();
}

void ProjectWriter::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  forgotten_.emplace(id);
  const std::string key(id);
  staged_.drop(key);
  queued_.drop(key);
  // A writer waiting for the journal may find nothing left to wait for.
  wake_.notify_one();
  if (idle_locked()) idle_.notify_all();
  // Nothing of the id will be written any more: its waits end.
  if (auto w = watches_.find(id); w != watches_.end()) {
    w->second.failed = std::numeric_limits<std::uint64_t>::max();
    saved_.notify_all();
  }
}

void ProjectWriter::allow(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = forgotten_.find(id); it != forgotten_.end()) forgotten_.erase(it);
}

void ProjectWriter::replay_once() {
  if (replayed_) return;
  replayed_ = true;
  (void)transcribe::replay_journal(dir_);
}

void ProjectWriter::journal_delete(std::string_view id, std::uint64_t seq) {
  std::lock_guard file(file_mu_);
  // A journal another process left could hold a state of the id: it is settled first.
  replay_once();
  // Without an open journal nothing of the id is in one.
  if (!journal_.open()) return;
  if (Status w = journal_.append(journal_delete_line(id, seq)); !w) {
    // A journal that cannot say the id is gone must not bring it back.
    journal_.remove();
    if (log::enabled())
      log::error(log_target, "edit journal: recording the delete of " + std::string(id) + ": " + w.error());
  }
}

JournalReplay ProjectWriter::replay_journal() {
  std::lock_guard file(file_mu_);
  journal_.close();
  replayed_ = true;
  JournalReplay replay = transcribe::replay_journal(dir_);
  std::lock_guard lock(mu_);
  journal_full_ = false;
  return replay;
}

bool ProjectWriter::idle_locked() const {
  return staged_.empty() && journaling_.empty() && queued_.empty() && writing_ == 0;
}

bool ProjectWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return idle_locked(); });
}

std::size_t ProjectWriter::unsaved() {
  std::lock_guard lock(mu_);
  // Each id once, wherever its newest state waits.
  std::size_t n = queued_.items.size() + writing_;
  for (const auto& [id, p] : staged_.items)
    if (!queued_.items.contains(id)) ++n;
  for (const Pending& p : journaling_)
    if (!queued_.items.contains(p.entry->id) && !staged_.items.contains(p.entry->id)) ++n;
  return n;
}

void ProjectWriter::watch(std::string_view id) {
  std::lock_guard lock(mu_);
  ++watches_.try_emplace(std::string(id)).first->second.watchers;
}

bool ProjectWriter::wait_saved(std::string_view id, std::uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  saved_.wait_for(lock, timeout, [&] { return it->second.written >= seq || it->second.failed >= seq; });
  const bool written = it->second.written >= seq;
  if (--it->second.watchers == 0) watches_.erase(it);
  return written;
}

void ProjectWriter::run_journal() {
  set_current_thread_name("project-journal");
  std::unique_lock lock(mu_);
  while (true) {
    // A full journal waits while the writer has states of it to put on disk.
    journal_wake_.wait(lock, [&] {
      return (stopping_ && staged_.empty()) ||
             (!staged_.empty() && (!journal_full_ || (queued_.empty() && writing_ == 0)));
    });
    if (staged_.empty()) break;
    journaling_ = staged_.take(std::numeric_limits<std::size_t>::max());
    const std::uint64_t upto = staged_count_;
    lock.unlock();
    std::unique_lock file(file_mu_);
    lock.lock();
    // Ids forgotten since the batch was taken stay out: their delete may be in the journal already.
    std::erase_if(journaling_, [&](const Pending& p) { return forgotten_.contains(p.entry->id); });
    std::vector<Pending> batch = journaling_;
    lock.unlock();

    replay_once();
    std::string lines;
    for (const Pending& p : batch) lines += journal_state_line(*p.entry, p.seq);
    if (Status w = lines.empty() ? Status{} : journal_.append(lines); !w) {
      // The writer gets these states all the same: a journal without them must not hold older ones.
      journal_.remove();
      if (!journal_failing_ && log::enabled()) log::error(log_target, "edit journal: " + w.error());
      journal_failing_ = true;
    } else {
      journal_failing_ = false;
    }
    const bool full = journal_.size() > max_journal_bytes;

    lock.lock();
    for (Pending& p : journaling_)
      if (!forgotten_.contains(p.entry->id)) queued_.put(std::move(p));
    journaling_.clear();
    journaled_count_ = upto;
    journal_full_ = full;
    file.unlock();
    wake_.notify_one();
    if (idle_locked()) idle_.notify_all();
  }
  journal_ended_ = true;
  wake_.notify_all();
}

bool ProjectWriter::settle_journal() {
  std::unique_lock file(file_mu_);
  // Nothing this writer journaled is in a journal it has not opened.
  if (!replayed_) return false;
  std::unique_lock lock(mu_);
  if (queued_.empty()) {
    lock.unlock();
    if (!journal_.open()) return false;
    journal_.remove();
  } else if (journal_.size() > compact_journal_bytes) {
    std::vector<Pending> still;
    still.reserve(queued_.items.size());
    for (const std::string& id : queued_.order)
      if (const auto it = queued_.items.find(id); it != queued_.items.end()) still.push_back(it->second);
    lock.unlock();
    std::string lines;
    for (const Pending& p : still) lines += journal_state_line(*p.entry, p.seq);
    if (Status w = journal_.rewrite(lines); !w && log::enabled())
      log::warn(log_target, "edit journal: compacting: " + w.error());
  } else {
    return false;
  }
  lock.lock();
  journal_full_ = journal_.size() > max_journal_bytes;
  journal_wake_.notify_one();
  return true;
}

void ProjectWriter::run() {
  set_current_thread_name("project-writer");
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return journal_ended_ || !queued_.empty(); });
    // The end comes once the journal has handed over everything and all of it is written.
    if (queued_.empty()) break;
    // What was queued before now is journaled within a round of the journal: the group gets each
    // id's newest state (a full journal waits for the writer instead).
    const std::uint64_t target = staged_count_;
    wake_.wait(lock, [&] {
      return journaled_count_ >= target || (staged_.empty() && journaling_.empty()) || journal_full_ ||
             journal_ended_;
    });
    // Everything journaled goes in one group (up to its limit): one sync for all of it.
    const std::vector<Pending> group = queued_.take(max_group);
    writing_ = group.size();
    lock.unlock();

    std::vector<const FileEntry*> entries;
    entries.reserve(group.size());
    for (const Pending& p : group) entries.push_back(p.entry.get());
    // The journal is synced with the group: a state on disk is never newer than the journal's
    // newest of its id, even after a power loss. The journal is emptied before the folder sync,
    // so that the emptying reaches the disk with the new files.
    ReplaceRound round;
    UniqueFd journal_copy;
    {
      std::lock_guard file(file_mu_);
      if (journal_.open()) journal_copy = journal_.duplicate();
    }
    if (journal_copy) round.also_sync.push_back(journal_copy.get());
    round.before_folder_sync = [this] { return settle_journal(); };
    round.step_folder = dir_;
    const std::vector<Status> saved = save_entries(dir_, entries, &round);
    journal_copy.reset();
    if (on_failure_) {
      for (std::size_t i = 0; i < group.size(); ++i)
        if (!saved[i]) on_failure_(*group[i].entry, saved[i].error());
    }

    lock.lock();
    // A delete that came while the files were written must still find them gone.
    std::vector<std::string> late;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (saved[i] && forgotten_.contains(group[i].entry->id)) late.push_back(group[i].entry->id);
    if (!late.empty()) {
      lock.unlock();
      for (const std::string& id : late) ::unlink((dir_ / (id + ".json")).c_str());
      lock.lock();
    }
    bool watched = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (auto w = watches_.find(group[i].entry->id); w != watches_.end()) {
        std::uint64_t& mark = saved[i] ? w->second.written : w->second.failed;
        mark = std::max(mark, group[i].seq);
        watched = true;
      }
    }
    if (watched) saved_.notify_all();
    writing_ = 0;
    // A full journal waiting for the writer to catch up may go on.
    journal_wake_.notify_one();
    if (idle_locked()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace lexaro::transcribe
