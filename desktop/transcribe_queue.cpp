#include "desktop/transcribe_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "common/durable.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/commands.h"
#include "desktop/dispatch_pool.h"
#include "desktop/shell.h"
#include "transcribe/library.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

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

// The entries of a queue file into `items`: all of them, or those before the damage or the cut,
// with what went wrong (empty when nothing did).
std::string queue_items(std::string_view text, std::vector<json::Value>& items) {
  Result<json::Value> whole = json::parse(text);
  if (whole && whole->is_object()) {
    const auto it = whole->find("items");
    if (it == whole->end() || !it->is_array()) return "no entry list";
    for (json::Value& v : *it) items.push_back(std::move(v));
    return {};
  }
  if (skip_space(text, 0) == text.size()) return "empty";
  // Read entry by entry, as the file is written: {"items": [ {...}, {...} ]}.
  const std::string damaged = whole ? std::string("not a queue") : whole.error();
  constexpr std::string_view head = "\"items\"";
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return damaged;
  at = skip_space(text, at + 1);
  if (text.substr(at, head.size()) != head) return damaged;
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

}  // namespace

TranscribeQueue::TranscribeQueue(std::shared_ptr<Shell> shell, std::shared_ptr<transcribe::Library> library,
                                 TaskPool* pool, std::filesystem::path file)
    : shell_(std::move(shell)), library_(std::move(library)), pool_(pool), file_(std::move(file)) {}

void TranscribeQueue::resume() {
  int err = 0;
  Result<std::string> text = transcribe::read_project_file(file_, &err, max_queue_file_bytes);
  std::vector<json::Value> items;
  std::string problem;
  if (!text) {
    struct stat st;
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(file_.c_str(), &st) != 0) return;
    problem = text.error();
  } else {
    problem = queue_items(*text, items);
  }
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> taken;
  for (const json::Value& v : items) {
    if (!v.is_object()) continue;
    std::optional<std::string> id = opt_member(v, "fileId");
    if (!id || !library_->find(*id) || !taken.insert(*id).second) continue;
    waiting_.push_back(
        {std::move(*id),
         {opt_member(v, "language"), opt_member(v, "modelPath"), opt_member(v, "initialPrompt")}});
  }
  if (!problem.empty()) {
    report_.kept_aside = true;
    report_.restored = waiting_.size();
    const std::optional<std::filesystem::path> bad = keep_aside(file_);
    if (bad) report_.kept_as = bad->filename().native();
    log::warn(log_target, "transcription queue " + path_text(file_) + ": " + problem +
                              (bad ? "; kept as " + path_text(*bad) : "; removed"));
  }
  changed_locked();
  start_next_locked();
}

TranscribeQueue::LoadReport TranscribeQueue::load_report() {
  std::lock_guard lock(mu_);
  return report_;
}

Status TranscribeQueue::add(const std::vector<std::string>& ids, const Options& options) {
  for (const std::string& id : ids)
    if (!library_->find(id)) return fail("unknown file id: " + shortened_text(id));
  std::lock_guard lock(mu_);
  bool added = false;
  for (const std::string& id : ids) {
    if (running_ && running_->file_id == id) continue;
    if (std::any_of(waiting_.begin(), waiting_.end(), [&](const Item& i) { return i.file_id == id; }))
      continue;
    waiting_.push_back({id, options});
    added = true;
  }
  if (added) changed_locked();
  start_next_locked();
  return {};
}

bool TranscribeQueue::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Item& i) { return i.file_id == id; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  changed_locked();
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

void TranscribeQueue::start_next_locked() {
  if (running_ || waiting_.empty()) return;
  running_ = std::move(waiting_.front());
  waiting_.pop_front();
  changed_locked();
  auto work = [this, item = *running_] { run(item); };
  if (pool_ != nullptr)
    pool_->post_long(std::move(work));
  else
    std::thread(std::move(work)).detach();
}

void TranscribeQueue::run(const Item& item) {
  Result<transcribe::FileEntry> done =
      transcribe_library_file(shell_, *library_, item.file_id, item.options.language, item.options.model_path,
                              item.options.initial_prompt);
  std::lock_guard lock(mu_);
  running_.reset();
  // The failure is told with the queue's change too: an unknown id has no entry to carry it.
  std::string failure;
  if (!done) failure = done.error();
  changed_locked(item.file_id, failure);
  start_next_locked();
}

void TranscribeQueue::changed_locked(std::string_view ended_id, std::string_view failure) {
  std::string file;
  {
    json::Writer w(file, true);
    w.begin_object();
    w.key("items").begin_array();
    if (running_) write_item(w, *running_);
    for (const Item& i : waiting_) write_item(w, i);
    w.end_array();
    w.end_object();
  }
  file += '\n';
  if (ReplaceStatus saved = replace_file(file_, file, TempForm::by_pid); !saved)
    log::warn(log_target, "transcription queue " + path_text(file_) + ": " + saved.cause);

  std::string event;
  json::Writer w(event);
  w.begin_object();
  w.key("running");
  if (running_)
    w.string(running_->file_id);
  else
    w.null();
  w.key("waiting").begin_array();
  for (const Item& i : waiting_) w.string(i.file_id);
  w.end_array();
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
  shell_->emit_record(transcribe_queue_event, std::move(event));
}

}  // namespace lexaro::desktop
