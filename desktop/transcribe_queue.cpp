#include "desktop/transcribe_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "common/durable.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/commands.h"
#include "desktop/dispatch_pool.h"
#include "desktop/shell.h"
#include "transcribe/edit_journal.h"
#include "transcribe/library.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

// A log below this size is never folded in before the queue runs empty.
constexpr std::uint64_t min_fold_bytes = 256u << 10;
// Changes that need no sync of their own (ends, removals) are synced this long after their write.
constexpr auto lazy_sync = std::chrono::seconds(1);
// A failed write is tried again after this pause.
constexpr auto retry_pause = std::chrono::seconds(1);

std::optional<std::string> opt_member(const json::Value& v, std::string_view key) {
  const auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Moves the file aside, never over another file; removes it when no name is free.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path bad = file;
    bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno != EEXIST) break;
  }
  ::unlink(file.c_str());
  return std::nullopt;
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t')) ++at;
  return at;
}

// The end of the JSON object starting at `at` (just past its "}"), or npos when the text ends first.
std::size_t object_end(std::string_view s, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The entries of a snapshot into `items`, and the log generation it names (left alone when it names
// none, as files of earlier versions do): all of them, or those before the damage or the cut, with
// what went wrong (empty when nothing did).
std::string queue_items(std::string_view text, std::vector<json::Value>& items, std::uint64_t& generation) {
  Result<json::Value> whole = json::parse(text);
  if (whole && whole->is_object()) {
    if (const auto g = whole->find("log"); g != whole->end() && g->is_number_unsigned())
      generation = g->get<std::uint64_t>();
    const auto it = whole->find("items");
    if (it == whole->end() || !it->is_array()) return "no entry list";
    for (json::Value& v : *it) items.push_back(std::move(v));
    return {};
  }
  if (skip_space(text, 0) == text.size()) return "empty";
  // Read entry by entry, as the file is written: {"log": 3, "items": [ {...}, {...} ]}, the
  // generation absent in files of earlier versions.
  const std::string damaged = whole ? std::string("not a queue") : whole.error();
  const std::string cut = "cut short after 0 entries";
  constexpr std::string_view head = "\"items\"";
  constexpr std::string_view log_head = "\"log\"";
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return damaged;
  at = skip_space(text, at + 1);
  if (text.substr(at, log_head.size()) == log_head) {
    at = skip_space(text, at + log_head.size());
    if (at < text.size() && text[at] == ':') at = skip_space(text, at + 1);
    std::uint64_t g = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 19; ++at, ++digits)
      g = g * 10 + static_cast<std::uint64_t>(text[at] - '0');
    at = skip_space(text, at);
    if (at >= text.size()) return cut;
    if (digits == 0 || text[at] != ',') return damaged;
    generation = g;
    at = skip_space(text, at + 1);
  }
  if (text.substr(at, head.size()) != head) return at >= text.size() ? cut : damaged;
  at = skip_space(text, at + head.size());
  if (at >= text.size() || text[at] != ':') return damaged;
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '[') return damaged;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '{') {
    const std::size_t end = object_end(text, at);
    if (end == std::string_view::npos) return "cut short after " + std::to_string(items.size()) + " entries";
    Result<json::Value> item = json::parse(text.substr(at, end - at));
    if (!item) return "entry " + std::to_string(items.size() + 1) + ": " + item.error();
    items.push_back(std::move(item).value());
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  if (at >= text.size()) return "cut short after " + std::to_string(items.size()) + " entries";
  return damaged;
}

void write_item(json::Writer& w, const TranscribeQueue::Item& item) {
  w.begin_object();
  w.key("fileId").string(item.file_id);
  w.key("language").opt_string(item.options.language);
  w.key("modelPath").opt_string(item.options.model_path);
  w.key("initialPrompt").opt_string(item.options.initial_prompt);
  w.end_object();
}

// The log's lines, each ending in the checksum of what precedes it (as the edit journal's):
//   {"log":3} c0ffee00                  the first: the snapshot generation the log follows
//   {"add":["f1","f2"],"language":"de","modelPath":null,"initialPrompt":null} 1234abcd
//   {"drop":"f1"} 89abcdef              f1 ended or was taken out
std::string header_line(std::uint64_t generation) {
  return transcribe::journal_line("{\"log\":" + std::to_string(generation) + "}");
}

std::string add_line(const std::vector<std::string>& ids, const TranscribeQueue::Options& options) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("add").begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
  w.key("language").opt_string(options.language);
  w.key("modelPath").opt_string(options.model_path);
  w.key("initialPrompt").opt_string(options.initial_prompt);
  w.end_object();
  return transcribe::journal_line(body);
}

std::string drop_line(std::string_view id) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("drop").string(id);
  w.end_object();
  return transcribe::journal_line(body);
}

// The queue in order while a snapshot and a log are read: ids are added once and dropped.
class Replay {
 public:
  void add(TranscribeQueue::Item item) {
    if (at_.contains(item.file_id)) return;
    at_.emplace(item.file_id, items_.size());
    items_.emplace_back(std::move(item));
  }
  void drop(const std::string& id) {
    const auto it = at_.find(id);
    if (it == at_.end()) return;
    items_[it->second].reset();
    at_.erase(it);
  }
  std::vector<TranscribeQueue::Item> take() {
    std::vector<TranscribeQueue::Item> out;
    out.reserve(at_.size());
    for (auto& i : items_)
      if (i) out.push_back(std::move(*i));
    return out;
  }

 private:
  std::vector<std::optional<TranscribeQueue::Item>> items_;
  std::unordered_map<std::string, std::size_t> at_;
};

TranscribeQueue::Options options_of(const json::Value& v) {
  return {opt_member(v, "language"), opt_member(v, "modelPath"), opt_member(v, "initialPrompt")};
}

// What a log gave: its generation (none without a sound first line) and what went wrong, empty when
// it was whole or only its last line was cut (a kill during an append nobody was answered for).
struct LogRead {
  std::optional<std::uint64_t> generation;
  std::vector<json::Value> records;
  std::string problem;
};

LogRead read_log(std::string_view text) {
  LogRead out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      // NUL bytes are what a power cut leaves of an append the disk never got.
      if (text.find('\0', at) != std::string_view::npos)
        out.problem = "NUL bytes in line " + std::to_string(out.records.size() + 2);
      break;
    }
    const std::string_view line = text.substr(at, end + 1 - at);
    at = end + 1;
    constexpr std::size_t checksum_chars = 9;  // " " and 8 hex digits
    const std::size_t number = out.records.size() + (out.generation ? 2 : 1);
    Result<json::Value> v = fail("");
    if (line.size() > checksum_chars + 1) {
      const std::string_view body = line.substr(0, line.size() - checksum_chars - 1);
      if (transcribe::journal_line(body) == line) v = json::parse(body);
    }
    if (!v || !v->is_object()) {
      out.problem = "line " + std::to_string(number) + " is damaged";
      break;
    }
    if (!out.generation) {
      const auto g = v->find("log");
      if (g == v->end() || !g->is_number_unsigned()) {
        out.problem = "no log header";
        break;
      }
      out.generation = g->get<std::uint64_t>();
      continue;
    }
    out.records.push_back(std::move(v).value());
  }
  return out;
}

// Writes the event: the running entry, the waiting line's changes or (`whole`) the line itself,
// and the entry that ended with its failure.
std::string queue_event(const std::optional<TranscribeQueue::Item>& running,
                        const std::deque<TranscribeQueue::Item>* whole,
                        const std::vector<std::string>& removed, const std::vector<std::string>& added,
                        std::string_view ended_id = {}, std::string_view failure = {}) {
  std::string event;
  json::Writer w(event);
  w.begin_object();
  w.key("running");
  if (running)
    w.string(running->file_id);
  else
    w.null();
  if (whole != nullptr) {
    w.key("waiting").begin_array();
    for (const TranscribeQueue::Item& i : *whole) w.string(i.file_id);
    w.end_array();
  }
  if (!removed.empty()) {
    w.key("removed").begin_array();
    for (const std::string& id : removed) w.string(id);
    w.end_array();
  }
  if (!added.empty()) {
    w.key("added").begin_array();
    for (const std::string& id : added) w.string(id);
    w.end_array();
  }
  if (!ended_id.empty()) {
    w.key("ended").begin_object();
    w.key("fileId").string(ended_id);
    w.key("error");
    if (failure.empty())
      w.null();
    else
      w.string(failure);
    w.end_object();
  }
  w.end_object();
  return event;
}

}  // namespace

TranscribeQueue::TranscribeQueue(std::shared_ptr<Shell> shell, std::shared_ptr<transcribe::Library> library,
                                 TaskPool* pool, std::filesystem::path file)
    : shell_(std::move(shell)), library_(std::move(library)), pool_(pool), file_(std::move(file)) {
  log_file_ = file_;
  log_file_.replace_extension(".log");
  writer_ = std::thread([this] { write_loop(); });
}

TranscribeQueue::~TranscribeQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  writer_cv_.notify_all();
  writer_.join();
}

void TranscribeQueue::resume() {
  // What saves cut short by a kill left: "transcribe-queue.json.{pid}.tmp" of processes that ended.
  const std::string snapshot_name = file_.filename().native(), log_name = log_file_.filename().native();
  sweep_stale_temps(file_.parent_path(), TempForm::by_pid,
                    [&](std::string_view t) { return t == snapshot_name || t == log_name; });
  int err = 0;
  Result<std::string> text = transcribe::read_project_file(file_, &err, max_queue_file_bytes);
  std::vector<json::Value> items;
  std::uint64_t generation = 0;
  std::string problem;
  if (!text) {
    struct stat st;
    if ((err != ENOENT && err != ENOTDIR) || ::lstat(file_.c_str(), &st) == 0) problem = text.error();
  } else {
    problem = queue_items(*text, items, generation);
  }
  Replay replay;
  for (const json::Value& v : items) {
    if (!v.is_object()) continue;
    if (std::optional<std::string> id = opt_member(v, "fileId")) replay.add({std::move(*id), options_of(v)});
  }

  // The changes since the snapshot, when the log follows this one (a log left by a fold cut short
  // is already in it).
  std::string log_problem;
  std::uint64_t log_generation = 0;
  err = 0;
  Result<std::string> log_text = transcribe::read_project_file(log_file_, &err, max_queue_log_bytes);
  if (!log_text) {
    struct stat st;
    if ((err != ENOENT && err != ENOTDIR) || ::lstat(log_file_.c_str(), &st) == 0)
      log_problem = log_text.error();
  } else {
    LogRead log = read_log(*log_text);
    log_problem = std::move(log.problem);
    log_generation = log.generation.value_or(0);
    if (log.generation == generation) {
      for (const json::Value& r : log.records) {
        if (const auto drop = r.find("drop"); drop != r.end() && drop->is_string()) {
          replay.drop(drop->get<std::string>());
        } else if (const auto add = r.find("add"); add != r.end() && add->is_array()) {
          for (const json::Value& id : *add)
            if (id.is_string()) replay.add({id.get<std::string>(), options_of(r)});
        }
      }
    }
  }

  std::unique_lock lock(mu_);
  for (TranscribeQueue::Item& item : replay.take()) {
    if (!library_->find(item.file_id) || !queued_.insert(item.file_id).second) continue;
    waiting_.push_back(std::move(item));
  }
  const auto set_aside = [&](const std::filesystem::path& file, const std::string& what) {
    const std::optional<std::filesystem::path> bad = keep_aside(file);
    if (!report_.kept_aside) {
      report_.kept_aside = true;
      report_.restored = waiting_.size();
      if (bad) report_.kept_as = bad->filename().native();
    }
    log::warn(log_target, "transcription queue " + path_text(file) + ": " + what +
                              (bad ? "; kept as " + path_text(*bad) : "; removed"));
  };
  if (!problem.empty()) set_aside(file_, problem);
  if (!log_problem.empty()) set_aside(log_file_, log_problem);
  // Both are written anew, under a generation neither file names.
  files_.generation = std::max(generation, log_generation);
  compact_wanted_ = true;
  start_next_locked();
  emit_locked(queue_event(running_, &waiting_, {}, {}));
  const std::uint64_t seq = record_locked({}, true);
  lock.unlock();
  if (Status s = wait_for(seq, true); !s)
    log::warn(log_target, "transcription queue " + path_text(file_) + ": " + s.error());
}

TranscribeQueue::LoadReport TranscribeQueue::load_report() {
  std::lock_guard lock(mu_);
  return report_;
}

Status TranscribeQueue::add(const std::vector<std::string>& ids, const Options& options) {
  for (const std::string& id : ids)
    if (!library_->find(id)) return fail("unknown file id: " + shortened_text(id));
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> added;
    for (const std::string& id : ids) {
      if (!queued_.insert(id).second) continue;
      waiting_.push_back({id, options});
      added.push_back(id);
    }
    if (!added.empty()) record_locked(add_line(added, options), true);
    const bool started = start_next_locked();
    if (!added.empty() || started) emit_locked(queue_event(running_, nullptr, {}, added));
    // Ids queued by a call still being written are answered once that is on disk too.
    seq = recorded_;
    sync_wanted_ = std::max(sync_wanted_, seq);
  }
  if (Status s = wait_for(seq, true); !s) return fail("the transcription queue was not saved: " + s.error());
  return {};
}

bool TranscribeQueue::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!queued_.contains(std::string(id))) return false;
  const auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Item& i) { return i.file_id == id; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  queued_.erase(std::string(id));
  // Answered at once: the call may hold the serial commands, which list_jobs waits behind.
  record_locked(drop_line(id), false);
  emit_locked(queue_event(running_, nullptr, {std::string(id)}, {}));
  return true;
}

std::optional<std::string> TranscribeQueue::running() {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->file_id;
}

std::vector<std::string> TranscribeQueue::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(waiting_.size());
  for (const Item& i : waiting_) out.push_back(i.file_id);
  return out;
}

Status TranscribeQueue::flush() {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // A mark of its own: only a write tried from now on answers it.
    seq = record_locked({}, true);
  }
  return wait_for(seq, true);
}

void TranscribeQueue::set_sync_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  sync_hook_ = std::move(hook);
}

bool TranscribeQueue::start_next_locked() {
  if (running_ || waiting_.empty()) return false;
  // The file keeps the running entry first, as it kept it waiting: starting writes nothing.
  running_ = std::move(waiting_.front());
  waiting_.pop_front();
  auto work = [this, item = *running_] { run(item); };
  if (pool_ != nullptr)
    pool_->post_long(std::move(work));
  else
    std::thread(std::move(work)).detach();
  return true;
}

void TranscribeQueue::run(const Item& item) {
  Result<transcribe::FileEntry> done =
      transcribe_library_file(shell_, *library_, item.file_id, item.options.language, item.options.model_path,
                              item.options.initial_prompt);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    running_.reset();
    queued_.erase(item.file_id);
    seq = record_locked(drop_line(item.file_id), false);
  }
  // Once its end is written, a kill does not run it again; the next starts after that.
  static_cast<void>(wait_for(seq, false));
  std::lock_guard lock(mu_);
  // The failure is told with the queue's change too: an unknown id has no entry to carry it.
  std::string failure;
  if (!done) failure = done.error();
  start_next_locked();
  emit_locked(queue_event(running_, nullptr, {}, {}, item.file_id, failure));
}

std::uint64_t TranscribeQueue::record_locked(std::string line, bool sync) {
  pending_ += line;
  ++recorded_;
  if (sync) sync_wanted_ = recorded_;
  writer_cv_.notify_one();
  return recorded_;
}

Status TranscribeQueue::wait_for(std::uint64_t seq, bool synced) {
  std::unique_lock lock(mu_);
  written_cv_.wait(lock, [&] {
    return (synced ? synced_ : written_) >= seq || (!failure_.empty() && failed_upto_ >= seq) || stopping_;
  });
  if ((synced ? synced_ : written_) >= seq) return {};
  return fail(failure_.empty() ? std::string("the queue is stopping") : failure_);
}

std::string TranscribeQueue::snapshot_locked(std::uint64_t generation) const {
  std::string file;
  {
    json::Writer w(file, true);
    w.begin_object();
    w.key("log").uint64(generation);
    w.key("items").begin_array();
    if (running_) write_item(w, *running_);
    for (const Item& i : waiting_) write_item(w, i);
    w.end_array();
    w.end_object();
  }
  file += '\n';
  return file;
}

void TranscribeQueue::emit_locked(std::string event) {
  shell_->emit_record(transcribe_queue_event, std::move(event));
}

void TranscribeQueue::run_sync_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = sync_hook_;
  }
  if (hook) hook();
}

Status TranscribeQueue::append(std::string_view lines, bool sync) {
  if (!files_.log) return fail("no log open");
  if (!lines.empty()) {
    if (Status s = write_all(files_.log.get(), lines); !s) {
      // A part written would end the log in a damaged line: cut it back.
      if (::ftruncate(files_.log.get(), static_cast<off_t>(files_.log_bytes)) != 0) files_.log.reset();
      return fail("appending to " + path_text(log_file_) + ": " + s.error());
    }
    files_.log_bytes += lines.size();
  }
  if (sync) {
    run_sync_hook();
    if (::fdatasync(files_.log.get()) != 0)
      return fail("syncing " + path_text(log_file_) + ": " + os_error_text(errno));
  }
  return {};
}

Status TranscribeQueue::compact(const std::string& snapshot, std::uint64_t generation) {
  run_sync_hook();
  if (ReplaceStatus saved = replace_file(file_, snapshot, TempForm::by_pid); !saved)
    return fail(path_text(file_) + ": " + saved.cause);
  files_.generation = generation;
  files_.snapshot_bytes = snapshot.size();
  // From here the snapshot holds everything: a log left with the old generation is passed over.
  files_.log.reset();
  files_.log_bytes = 0;
  const std::string header = header_line(generation);
  if (ReplaceStatus fresh = replace_file(log_file_, header, TempForm::by_pid); !fresh) {
    log::warn(log_target, "transcription queue " + path_text(log_file_) + ": " + fresh.cause);
    return {};
  }
  const int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log::warn(log_target, "transcription queue " + path_text(log_file_) + ": " + os_error_text(errno));
    return {};
  }
  files_.log = UniqueFd(fd);
  files_.log_bytes = header.size();
  return {};
}

void TranscribeQueue::write_loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  // When the last write that was not synced must be; after a failure, when to try again.
  constexpr Clock::time_point never = Clock::time_point::max();
  Clock::time_point sync_due = never;
  Clock::time_point retry_at = never;
  for (;;) {
    const auto work = [&] {
      if (stopping_) return true;
      if (retry_at != never) return Clock::now() >= retry_at;
      return compact_wanted_ || !pending_.empty() || sync_wanted_ > synced_ || Clock::now() >= sync_due;
    };
    if (retry_at != never)
      writer_cv_.wait_until(lock, retry_at, work);
    else if (sync_due != never)
      writer_cv_.wait_until(lock, sync_due, work);
    else
      writer_cv_.wait(lock, work);
    if (!work()) continue;
    if (stopping_ && pending_.empty() && synced_ == recorded_ && !compact_wanted_) return;

    std::string lines = std::move(pending_);
    pending_.clear();
    const std::uint64_t upto = recorded_;
    const bool sync = sync_wanted_ > synced_ || stopping_ || Clock::now() >= sync_due;
    const bool idle = !running_ && waiting_.empty();
    const std::uint64_t fold_at = std::min<std::uint64_t>(
        max_queue_log_bytes / 2, std::max<std::uint64_t>(min_fold_bytes, 2 * files_.snapshot_bytes));
    const std::uint64_t log_after = files_.log_bytes + lines.size();
    const bool fold = compact_wanted_ || !files_.log || log_after > fold_at ||
                      (idle && log_after > header_line(files_.generation).size());
    std::string snapshot;
    const std::uint64_t generation = files_.generation + 1;
    if (fold) snapshot = snapshot_locked(generation);
    lock.unlock();

    Status done;
    bool synced = sync;
    if (fold) {
      done = compact(snapshot, generation);
      synced = static_cast<bool>(done);
      // The old snapshot and log still stand: the records go to the log.
      if (!done && files_.log) {
        const std::string why = done.error();
        done = append(lines, true);
        synced = static_cast<bool>(done);
        if (done) log::warn(log_target, "transcription queue " + why);
      }
    } else {
      done = append(lines, sync);
    }

    lock.lock();
    if (done) {
      written_ = upto;
      if (synced) {
        synced_ = upto;
        sync_due = never;
      } else if (sync_due == never) {
        sync_due = Clock::now() + lazy_sync;
      }
      if (fold) compact_wanted_ = false;
      retry_at = never;
      failure_.clear();
    } else {
      pending_.insert(0, lines);
      failure_ = done.error();
      failed_upto_ = upto;
      log::warn(log_target, "transcription queue: " + failure_);
      retry_at = Clock::now() + retry_pause;
    }
    written_cv_.notify_all();
    if (stopping_ && (!done || (pending_.empty() && synced_ == recorded_))) return;
  }
}

}  // namespace lexaro::desktop
