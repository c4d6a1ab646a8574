#include "desktop/transcribe_queue.h"

#include <algorithm>
#include <utility>

#include "common/durable.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/commands.h"
#include "desktop/dispatch.h"
#include "desktop/shell.h"
#include "transcribe/library.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

std::optional<std::string> opt_member(const json::Value& v, std::string_view key) {
  const auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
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
  Result<std::string> text = read_file(file_);
  if (!text) return;
  Result<json::Value> parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(log_target, "transcription queue " + path_text(file_) + " is unreadable: starting empty");
    return;
  }
  std::lock_guard lock(mu_);
  const auto items = parsed->find("items");
  if (items != parsed->end() && items->is_array()) {
    for (const json::Value& v : *items) {
      if (!v.is_object()) continue;
      const std::optional<std::string> id = opt_member(v, "fileId");
      if (!id || !library_->find(*id)) continue;
      if (std::any_of(waiting_.begin(), waiting_.end(), [&](const Item& i) { return i.file_id == *id; }))
        continue;
      waiting_.push_back(
          {*id, {opt_member(v, "language"), opt_member(v, "modelPath"), opt_member(v, "initialPrompt")}});
    }
  }
  changed_locked();
  start_next_locked();
}

Status TranscribeQueue::add(const std::vector<std::string>& ids, const Options& options) {
  for (const std::string& id : ids)
    if (!library_->find(id)) return fail("unknown file id: " + id);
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
