#include "transcribe/project_writer.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/durable.h"
#include "common/log.h"
#include "common/text.h"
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
// A failed save is tried again after this, twice as long after each failure up to the most.
constexpr std::chrono::milliseconds first_retry{250};
constexpr std::chrono::milliseconds longest_retry{5000};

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

ProjectWriter::ProjectWriter(std::filesystem::path dir, Failure on_failure, Recovered on_recovered)
    : dir_(std::move(dir)),
      on_failure_(std::move(on_failure)),
      on_recovered_(std::move(on_recovered)),
      journal_(dir_) {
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
    // A newer state replaces a failed one: it is the one to write now.
    if (const auto f = failed_.find(entry->id); f != failed_.end() && f->second.pending.seq <= seq)
      failed_.erase(f);
    staged_seq_ = std::max(staged_seq_, seq);
    Mark& mark = marks_[entry->id];
    mark.staged = std::max(mark.staged, seq);
    staged_.put(Pending{std::move(entry), seq});
    ++staged_count_;
  }
  journal_wake_.notify_one();
}

void ProjectWriter::when_journaled(std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (journaled_seq_ < staged_seq_ && !journal_ended_ && !(staged_.empty() && journaling_.empty())) {
      journal_waiters_.emplace(staged_seq_, std::move(done));
      return;
    }
  }
  done();
}

namespace {

// Whether a state numbered `seq` is in the journal or its project file, by what the journal knows.
template <class M>
Status journaled_status(const M& mark, std::uint64_t seq) {
  if (mark.in_file >= seq || mark.written >= seq) return {};
  return fail(mark.error.empty() ? std::string("the edit journal took no more saves") : mark.error);
}

}  // namespace

void ProjectWriter::when_journaled(std::string_view id, std::function<void(Status)> done) {
  Status status;
  {
    std::lock_guard lock(mu_);
    const auto m = marks_.find(std::string(id));
    // An id forgotten since is deleted: nothing of it is to be saved any more.
    if (m != marks_.end() && !forgotten_.contains(id)) {
      const Mark& mark = m->second;
      if (mark.tried < mark.staged && !journal_ended_) {
        id_waiters_.emplace(m->first, IdWaiter{mark.staged, std::move(done)});
        return;
      }
      status = journaled_status(mark, mark.staged);
    }
  }
  done(std::move(status));
}

void ProjectWriter::forget(std::string_view id) {
  std::unique_lock lock(mu_);
  forgotten_.emplace(id);
  const std::string key(id);
  staged_.drop(key);
  queued_.drop(key);
  failed_.erase(key);
  if (const auto f = failing_.find(id); f != failing_.end()) failing_.erase(f);
  // A writer waiting for the journal may find nothing left to wait for.
  wake_.notify_one();
  if (idle_locked()) idle_.notify_all();
  // Nothing of the id will be written any more: its waits end.
  if (auto w = watches_.find(id); w != watches_.end()) {
    w->second.failed = std::numeric_limits<std::uint64_t>::max();
    saved_.notify_all();
  }
  std::vector<std::function<void(Status)>> edits_done;
  for (auto [it, end] = id_waiters_.equal_range(key); it != end;) {
    edits_done.push_back(std::move(it->second.done));
    it = id_waiters_.erase(it);
  }
  if (!edits_done.empty()) {
    lock.unlock();
    for (auto& f : edits_done) f(Status{});
    lock.lock();
  }
  // With nothing left to append, a wait for the journal has nothing to wait for.
  if (staged_.empty() && journaling_.empty() && !journal_waiters_.empty()) {
    journaled_seq_ = staged_seq_;
    std::vector<std::function<void()>> done;
    for (auto& [seq, f] : journal_waiters_) done.push_back(std::move(f));
    journal_waiters_.clear();
    lock.unlock();
    for (auto& f : done) f();
  }
}

bool ProjectWriter::wait_unwritten(std::string_view id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return group_done_.wait_for(lock, timeout, [&] {
    return std::none_of(group_.begin(), group_.end(), [&](const Pending& p) { return p.entry->id == id; });
  });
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
  // Without an open journal, or a record of the id in it, there is nothing to bring the id back.
  if (!journal_.open()) return;
  {
    std::lock_guard lock(mu_);
    const auto m = marks_.find(std::string(id));
    if (m == marks_.end() || m->second.in_file == 0) return;
  }
  if (Status w = journal_.append(journal_delete_line(id, seq)); !w) {
    // A journal that cannot say the id is gone must not bring it back: it is written again without it.
    std::vector<Pending> still;
    {
      std::lock_guard lock(mu_);
      still = pending_locked({}, true);
    }
    rewrite_journal(still, true);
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
  // What the journal held is in the project files now, unless it was kept aside unsaved.
  if (!replay.kept_aside)
    for (auto& [id, m] : marks_) m.written = std::max(m.written, m.in_file);
  journal_replaced_locked({});
  return replay;
}

bool ProjectWriter::in_flight_locked() const {
  return !staged_.empty() || !journaling_.empty() || !queued_.empty() || writing_ != 0 || reporting_;
}

bool ProjectWriter::idle_locked() const { return !in_flight_locked() && failed_.empty(); }

void ProjectWriter::retry_due_locked(bool now_all) {
  const Clock::time_point now = Clock::now();
  bool staged = false;
  for (auto it = failed_.begin(); it != failed_.end();) {
    if (!now_all && it->second.due > now) {
      ++it;
      continue;
    }
    Pending p = std::move(it->second.pending);
    it = failed_.erase(it);
    // Through the journal again, so that a journal that missed the state takes it once it can.
    if (journal_ended_) {
      queued_.put(std::move(p));
    } else {
      staged_.put(std::move(p));
      ++staged_count_;
      staged = true;
    }
  }
  if (staged) journal_wake_.notify_one();
  wake_.notify_one();
}

std::vector<ProjectWriter::Pending> ProjectWriter::pending_locked(const std::vector<Pending>& also,
                                                                  bool with_group) const {
  std::vector<Pending> still;
  const auto add = [&](const Pending& p) {
    if (!forgotten_.contains(p.entry->id)) still.push_back(p);
  };
  for (const Pending& p : also) add(p);
  if (with_group)
    for (const Pending& p : group_) add(p);
  for (const std::string& id : queued_.order)
    if (const auto it = queued_.items.find(id); it != queued_.items.end()) add(it->second);
  for (const auto& [id, f] : failed_) add(f.pending);
  // Failed saves on their way to the journal again, whose records the journal holds.
  const auto held = [&](const Pending& p) {
    const auto m = marks_.find(p.entry->id);
    if (m != marks_.end() && m->second.in_file >= p.seq) add(p);
  };
  for (const auto& [id, p] : staged_.items) held(p);
  for (const Pending& p : journaling_) held(p);
  return still;
}

void ProjectWriter::rewrite_journal(const std::vector<Pending>& still, bool stale) {
  std::string lines;
  for (const Pending& p : still) lines += journal_state_line(*p.entry, p.seq);
  Status w = journal_.rewrite(lines, stale);
  if (!w && stale) {
    // Older states than those written must not come back with a replay.
    journal_.remove();
    if (log::enabled()) log::error(log_target, "edit journal: rewriting: " + w.error() + "; removed");
  } else if (!w && log::enabled()) {
    log::warn(log_target, "edit journal: compacting: " + w.error() + "; kept as it was");
  }
  std::lock_guard lock(mu_);
  if (w)
    journal_replaced_locked(still);
  else if (stale)
    journal_replaced_locked({});
}

void ProjectWriter::journal_replaced_locked(const std::vector<Pending>& still) {
  for (auto& [id, m] : marks_) m.in_file = 0;
  for (const Pending& p : still) {
    Mark& m = marks_[p.entry->id];
    m.in_file = std::max(m.in_file, p.seq);
  }
}

void ProjectWriter::prune_marks_locked() {
  std::erase_if(marks_, [&](const auto& item) {
    const auto& [id, m] = item;
    if (m.in_file != 0 || m.tried < m.staged || id_waiters_.contains(id)) return false;
    return m.written >= m.staged || forgotten_.contains(id);
  });
}

bool ProjectWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const Clock::time_point began = Clock::now();
  if (!failed_.empty()) retry_due_locked(true);
  idle_.wait_for(lock, timeout, [&] {
    if (idle_locked()) return true;
    if (in_flight_locked()) return false;
    return std::all_of(failed_.begin(), failed_.end(),
                       [&](const auto& f) { return f.second.tried >= began; });
  });
  return idle_locked();
}

std::string ProjectWriter::failure() {
  std::lock_guard lock(mu_);
  const Failing* newest = nullptr;
  for (const auto& [id, f] : failing_)
    if (failed_.contains(id) && (!newest || f.when > newest->when)) newest = &f;
  return newest ? newest->error : std::string();
}

std::size_t ProjectWriter::unsaved() {
  std::lock_guard lock(mu_);
  // Each id once, wherever its newest state waits; a failed save is nowhere else.
  std::size_t n = queued_.items.size() + writing_ + failed_.size();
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
  // Waits for the journal whose saves are in it now, called with no lock held.
  const auto answer = [&](std::uint64_t upto) {
    std::vector<std::function<void()>> done;
    const auto end = journal_waiters_.upper_bound(upto);
    for (auto it = journal_waiters_.begin(); it != end; ++it) done.push_back(std::move(it->second));
    journal_waiters_.erase(journal_waiters_.begin(), end);
    if (done.empty()) return;
    lock.unlock();
    for (auto& f : done) f();
    lock.lock();
  };
  // Waits for the states of these ids (all with `everyone`) once their appends were tried.
  const auto answer_edits = [&](const std::vector<Pending>& batch, bool everyone) {
    std::vector<std::pair<std::function<void(Status)>, Status>> done;
    const auto settle = [&](std::unordered_multimap<std::string, IdWaiter>::iterator it) {
      const auto m = marks_.find(it->first);
      const bool due = everyone || m == marks_.end() || m->second.tried >= it->second.seq;
      if (!due) return std::next(it);
      done.emplace_back(std::move(it->second.done),
                        m == marks_.end() ? Status{} : journaled_status(m->second, it->second.seq));
      return id_waiters_.erase(it);
    };
    if (everyone) {
      for (auto it = id_waiters_.begin(); it != id_waiters_.end();) it = settle(it);
    } else {
      for (const Pending& p : batch)
        // Erasing one leaves the others where they are, the range's end among them.
        for (auto [it, end] = id_waiters_.equal_range(p.entry->id); it != end;) it = settle(it);
    }
    if (done.empty()) return;
    lock.unlock();
    for (auto& [f, status] : done) f(std::move(status));
    lock.lock();
  };
  while (true) {
    // A full journal waits while the writer has states of it to put on disk.
    journal_wake_.wait(lock, [&] {
      return (stopping_ && staged_.empty()) ||
             (!staged_.empty() && (!journal_full_ || (queued_.empty() && writing_ == 0)));
    });
    if (staged_.empty()) break;
    journaling_ = staged_.take(std::numeric_limits<std::size_t>::max());
    const std::uint64_t upto = staged_count_;
    const std::uint64_t upto_seq = staged_seq_;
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
    const Status w = lines.empty() ? Status{} : journal_.append(lines);
    if (!w) {
      // The journal keeps what it holds (acknowledged states still to be written may be among
      // them); the writer gets these states all the same, and their edits hear of the failure.
      if (!journal_failing_ && log::enabled()) log::error(log_target, "edit journal: " + w.error());
      journal_failing_ = true;
    } else {
      journal_failing_ = false;
    }
    const bool full = journal_.size() > max_journal_bytes;

    lock.lock();
    const std::string error =
        w ? std::string() : "save " + path_text(dir_ / journal_file_name) + ": " + w.error();
    for (const Pending& p : batch) {
      Mark& m = marks_[p.entry->id];
      m.tried = std::max(m.tried, p.seq);
      if (w)
        m.in_file = std::max(m.in_file, p.seq);
      else
        m.error = error;
    }
    for (Pending& p : journaling_)
      if (!forgotten_.contains(p.entry->id)) queued_.put(std::move(p));
    journaling_.clear();
    journaled_count_ = upto;
    // Anything staged after the batch and gone since was forgotten: nothing of it is to wait for.
    journaled_seq_ = staged_.empty() ? staged_seq_ : upto_seq;
    journal_full_ = full;
    file.unlock();
    wake_.notify_one();
    if (idle_locked()) idle_.notify_all();
    answer(journaled_seq_);
    answer_edits(batch, false);
  }
  journal_ended_ = true;
  wake_.notify_all();
  answer(std::numeric_limits<std::uint64_t>::max());
  answer_edits({}, true);
}

bool ProjectWriter::settle_journal(const std::vector<Pending>& written_now,
                                   const std::vector<Pending>& failed_now) {
  std::unique_lock file(file_mu_);
  // Nothing this writer journaled is in a journal it has not opened.
  if (!replayed_) return false;
  std::unique_lock lock(mu_);
  // Renamed into place, these states need the journal no more: an edit asking now is answered so.
  for (const Pending& p : written_now)
    if (const auto m = marks_.find(p.entry->id); m != marks_.end())
      m->second.written = std::max(m->second.written, p.seq);
  const auto journal_holds = [&](const Pending& p) {
    const auto m = marks_.find(p.entry->id);
    return m != marks_.end() && m->second.in_file >= p.seq;
  };
  const bool all_on_disk = queued_.empty() && failed_.empty() && failed_now.empty() &&
                           std::none_of(staged_.items.begin(), staged_.items.end(),
                                        [&](const auto& item) { return journal_holds(item.second); }) &&
                           std::none_of(journaling_.begin(), journaling_.end(), journal_holds);
  if (all_on_disk) {
    if (!journal_.open()) return false;
    lock.unlock();
    journal_.remove();
    lock.lock();
    journal_replaced_locked({});
  } else {
    // A state written now whose id has an older record in the journal: a replay would put the older
    // one back over it, so the journal takes the new one too, synced before the folder is.
    std::string newer;
    std::vector<const Pending*> caught_up;
    for (const Pending& p : written_now) {
      const auto m = marks_.find(p.entry->id);
      if (m == marks_.end() || m->second.in_file == 0 || m->second.in_file >= p.seq ||
          forgotten_.contains(p.entry->id))
        continue;
      newer += journal_state_line(*p.entry, p.seq);
      caught_up.push_back(&p);
    }
    const bool compact = journal_.size() > compact_journal_bytes;
    if (newer.empty() && !compact) return false;
    std::vector<Pending> still = pending_locked(failed_now, false);
    lock.unlock();
    bool stale = false;
    if (!newer.empty()) {
      Status w = journal_.append(newer);
      if (w) w = journal_.sync();
      if (w) {
        lock.lock();
        for (const Pending* p : caught_up) {
          Mark& m = marks_[p->entry->id];
          m.in_file = std::max(m.in_file, p->seq);
        }
        lock.unlock();
      } else {
        stale = true;
        if (log::enabled()) log::error(log_target, "edit journal: recording written states: " + w.error());
      }
    }
    if (stale || compact) rewrite_journal(still, stale);
    lock.lock();
  }
  journal_full_ = journal_.size() > max_journal_bytes;
  journal_wake_.notify_one();
  return true;
}

void ProjectWriter::run() {
  set_current_thread_name("project-writer");
  std::unique_lock lock(mu_);
  while (true) {
    // Failed saves go on their way again when their time comes.
    while (queued_.empty() && !journal_ended_) {
      if (failed_.empty()) {
        wake_.wait(lock);
        continue;
      }
      Clock::time_point next = Clock::time_point::max();
      for (const auto& [id, f] : failed_) next = std::min(next, f.due);
      if (Clock::now() >= next) {
        retry_due_locked(false);
        if (queued_.empty()) wake_.wait(lock);
        continue;
      }
      wake_.wait_until(lock, next);
    }
    // The end comes once the journal has handed over everything and all of it is written; saves
    // that failed end with the process, and their states stay in the journal.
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
    group_ = group;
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
    round.before_folder_sync = [&](const std::vector<ReplaceStatus>& so_far) {
      // so_far has one status per file save_entries wrote: one per safe id, none without the folder.
      const std::size_t safe = static_cast<std::size_t>(std::count_if(
          group.begin(), group.end(), [](const Pending& p) { return is_safe_file_id(p.entry->id); }));
      std::vector<Pending> written_now;
      std::vector<Pending> failed_now;
      std::size_t k = 0;
      for (const Pending& p : group) {
        bool renamed = false;
        if (is_safe_file_id(p.entry->id)) renamed = so_far.size() == safe && static_cast<bool>(so_far[k++]);
        (renamed ? written_now : failed_now).push_back(p);
      }
      return settle_journal(written_now, failed_now);
    };
    round.step_folder = dir_;
    const std::vector<Status> saved = save_entries(dir_, entries, &round);
    journal_copy.reset();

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
    // Failures are kept for another try (unless a newer state is on its way) and told once.
    std::vector<std::pair<std::shared_ptr<const FileEntry>, std::string>> tell;
    std::vector<std::shared_ptr<const FileEntry>> recovered;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < group.size(); ++i) {
      const Pending& p = group[i];
      const std::string& id = p.entry->id;
      if (forgotten_.contains(id)) continue;
      if (saved[i]) {
        if (const auto f = failing_.find(id); f != failing_.end()) {
          failing_.erase(f);
          recovered.push_back(p.entry);
        }
        continue;
      }
      // A new state's failure is told; a retry's only when its error changed.
      Failing& f = failing_[id];
      if (f.error != saved[i].error() || p.seq > f.told) tell.emplace_back(p.entry, saved[i].error());
      f.error = saved[i].error();
      f.told = std::max(f.told, p.seq);
      f.backoff = f.backoff.count() == 0 ? first_retry : std::min(longest_retry, 2 * f.backoff);
      f.when = now;
      const bool newer = staged_.items.contains(id) || queued_.items.contains(id) ||
                         std::any_of(journaling_.begin(), journaling_.end(),
                                     [&](const Pending& j) { return j.entry->id == id; });
      if (!newer) failed_[id] = Failed{p, now + f.backoff, now};
    }
    for (std::size_t i = 0; i < group.size(); ++i)
      if (saved[i])
        if (const auto m = marks_.find(group[i].entry->id); m != marks_.end())
          m->second.written = std::max(m->second.written, group[i].seq);
    prune_marks_locked();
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
    group_.clear();
    group_done_.notify_all();
    // A full journal waiting for the writer to catch up may go on.
    journal_wake_.notify_one();
    // A flush ends once the page has been told.
    if (!tell.empty() || !recovered.empty()) {
      reporting_ = true;
      lock.unlock();
      if (on_failure_)
        for (const auto& [entry, error] : tell) on_failure_(*entry, error);
      if (on_recovered_ && !recovered.empty()) on_recovered_(recovered);
      lock.lock();
      reporting_ = false;
    }
    // A flush also ends once every failed save has failed again.
    idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace lexaro::transcribe
