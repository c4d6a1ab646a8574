#include "transcribe/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "audio/vlc.h"
#include "common/cores.h"
#include "common/durable.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"
#include "transcribe/playback.h"
#include "transcribe/project_writer.h"
#include "transcribe/projects_folder.h"
#include "transcribe/rename.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

// Runs `work` on this thread and up to 7 more (one per `per_thread` items, at most one per usable core);
// `work` takes its items from a shared counter until none is left.
void share_out(std::size_t items, std::size_t per_thread, const std::function<void()>& work) {
  const std::size_t threads = std::min<std::size_t>({usable_cores(), 8, items / per_thread + 1});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

constexpr std::string_view log_target = "lexaro_transcribe::library";

// New entries of an import go in this many at a time, so that the lock is never held for long.
constexpr std::size_t import_chunk = 1024;
// An import writes and syncs the project files of this many new entries at a time.
constexpr std::size_t commit_group = 4096;
// A snapshot copies this many entry pointers per hold of the lock.
constexpr std::size_t snapshot_chunk = 4096;
// How long a job's answer waits for its outcome to be written (the write goes on after it).
constexpr std::chrono::milliseconds job_save_wait{30000};
// How long a delete waits for a save of its entry being written.
constexpr std::chrono::milliseconds delete_wait{30000};

// Files a browser uploaded belong to the program like its recordings: deleting the entry deletes them.
bool in_uploads_dir(const core::DataFolders& folders, std::string_view path) {
  return !folders.uploads.empty() && path_within(path, folders.uploads.native());
}

std::string unknown_id(std::string_view id) { return "unknown file id: " + lossy_utf8(id); }

std::uint64_t clock_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string out_of_bounds(std::size_t index) {
  return "segment index " + std::to_string(index) + " out of bounds";
}

// The canonical form of a path, or empty when it does not resolve.
std::string real_or_empty(const std::string& path) {
  Result<std::string> real = real_path(path);
  return real ? std::move(real).value() : std::string();
}

// Resolves the media file: its canonical path and whether it needs a playback copy.
void resolve_media(StoredEntry& e) {
  e.real_path = real_or_empty(e.path);
  e.wants_copy = needs_playback_cache(e.path);
}

void resolve_entry(StoredEntry& e) {
  resolve_media(e);
  e.real_playback = e.playback_path ? real_or_empty(*e.playback_path) : std::string();
}

// Room for an entry's compact JSON: a little more than it takes unless its texts need escapes.
std::size_t json_size_hint(const FileEntry& e) {
  const auto opt = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::size_t n = 272 + e.id.size() + e.name.size() + e.path.size() + opt(e.error) + opt(e.playback_path) +
                  opt(e.summary) + opt(e.updated_at);
  for (const SegmentDto& s : e.segments) n += 96 + s.text.size() + opt(s.speaker);
  return n;
}

// The JSON array of the entries, written once into a buffer reserved for it.
template <class List, class Write>
std::string entry_list_json(const List& items, Write&& write) {
  // Slack for the room a segment's text is given in case every byte needs an escape.
  std::size_t hint = 2 + 64 * 1024;
  for (const auto& item : items) hint += write(nullptr, 0, item);
  std::string out;
  json::reserve_text(out, hint);
  out.resize(hint);
  out[0] = '[';
  std::size_t at = 1;
  for (const auto& item : items) {
    if (at > 1) {
      if (at == out.size()) out.resize(2 * at);
      out[at++] = ',';
    }
    at = write(&out, at, item);
  }
  if (at == out.size()) out.resize(at + 1);
  out[at++] = ']';
  out.resize(at);
  return out;
}

std::string busy_text(std::string_view id) {
  return "file " + lossy_utf8(id) + " is being renamed or deleted";
}

}  // namespace

std::string stale_edit_text(std::string_view id) { return "changed in another window: " + std::string(id); }

std::string listing_json(const std::vector<ListedEntry>& listed) {
  return entry_list_json(listed, [](std::string* out, std::size_t at, const ListedEntry& l) {
    return out ? write_file_entry_json(*out, at, *l.entry, l.missing, l.entry->revision)
               : json_size_hint(*l.entry);
  });
}

std::string entries_json(const std::vector<EntryPtr>& entries) {
  return entry_list_json(entries, [](std::string* out, std::size_t at, const EntryPtr& e) {
    return out ? write_file_entry_json(*out, at, *e, e->missing, e->revision) : json_size_hint(*e);
  });
}

bool compare_file_ids(std::string_view a, std::string_view b) {
  return file_id_number(a) < file_id_number(b);
}

std::string now_stamp() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs > 0 ? std::to_string(secs) : "0";
}

std::string display_name(std::string_view path) {
  if (const auto last = named_component(path)) return lossy_utf8(*last);
  return std::string(path);
}

Library::Library() : Library(core::resolve_data_folders()) {}

Library::Library(core::DataFolders folders)
    : folders_(std::move(folders)),
      first_revision_(clock_millis()),
      revision_(first_revision_),
      writer_(std::make_unique<ProjectWriter>(
          folders_.projects,
          [this](const FileEntry& e, const std::string& error) { report_save_failure(e, error); },
          [this](const std::vector<std::shared_ptr<const FileEntry>>& saved) { report_saved(saved); })) {}

Library::~Library() = default;

void Library::set_emitter(EventEmitter emitter) {
  std::optional<EventEmitter> old(std::move(emitter));
  {
    std::lock_guard lock(emitter_mu_);
    emitter_.swap(old);
  }
}

bool Library::in_recordings_dir(std::string_view path) const {
  return path_within(path, folders_.recordings.native());
}

Library::Entries::iterator Library::find_locked(std::string_view id) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Stored& e) { return e->id == id; });
}

void Library::index_locked(const std::string& path, int delta) {
  if (delta > 0) {
    ++paths_[path];
    return;
  }
  if (auto it = paths_.find(path); it != paths_.end() && --it->second == 0) paths_.erase(it);
}

void Library::insert_locked(Stored entry) {
  auto at = entries_.end();
  if (!entries_.empty() && compare_file_ids(entry->id, entries_.back()->id)) {
    at = std::upper_bound(entries_.begin(), entries_.end(), entry,
                          [](const Stored& a, const Stored& b) { return compare_file_ids(a->id, b->id); });
    // Entries after it move: a snapshot taken in steps starts again.
    ++layout_gen_;
  }
  entries_.insert(at, std::move(entry));
}

void Library::queue_save_locked(std::shared_ptr<const FileEntry> entry) {
  writer_->save(std::move(entry), ++save_seq_);
}

Library::Entries Library::snapshot() {
  // An entry removed between two steps would shift the rest: such a pass starts again, and the
  // third pass copies everything in one hold.
  for (int pass = 0;; ++pass) {
    Entries out;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(entries_mu_);
      gen = layout_gen_;
      if (pass == 2) return entries_;
      out.reserve(entries_.size());
    }
    bool whole = true;
    while (true) {
      std::lock_guard lock(entries_mu_);
      if (layout_gen_ != gen) {
        whole = false;
        break;
      }
      const std::size_t at = out.size();
      const std::size_t stop = std::min(entries_.size(), at + snapshot_chunk);
      out.insert(out.end(), entries_.begin() + static_cast<std::ptrdiff_t>(at),
                 entries_.begin() + static_cast<std::ptrdiff_t>(stop));
      if (stop == entries_.size()) break;
    }
    if (whole) return out;
  }
}

const FileEntry& Library::replace_locked(Entries::iterator it, std::shared_ptr<StoredEntry> changed,
                                         const std::optional<std::string>& origin) {
  if ((*it)->path != changed->path) {
    index_locked((*it)->path, -1);
    index_locked(changed->path, 1);
  }
  changed->revision = ++revision_;
  changed->origin = origin;
  note_texts_locked(**it, *changed);
  *it = std::move(changed);
  queue_save_locked(*it);
  return **it;
}

void Library::note_texts_locked(const StoredEntry& before, const StoredEntry& after) {
  const bool name = before.name != after.name;
  const bool summary = before.summary != after.summary;
  bool speakers = false;
  std::size_t texts = 0;
  std::size_t text_at = 0;
  if (before.segments.size() != after.segments.size()) {
    speakers = true;
    texts = 2;
  } else {
    for (std::size_t i = 0; i < after.segments.size(); ++i) {
      const SegmentDto& a = before.segments[i];
      const SegmentDto& b = after.segments[i];
      if (a.text != b.text || a.start_s != b.start_s || a.end_s != b.end_s) {
        ++texts;
        text_at = i;
      }
      if (a.speaker != b.speaker) speakers = true;
    }
  }
  if (!name && !summary && !speakers && texts == 0) return;
  TextMarks& m = marks_[after.id];
  const Mark mark{after.revision, after.origin};
  if (name) m.name = mark;
  if (summary) m.summary = mark;
  if (speakers) m.speakers = mark;
  if (texts > 1) {
    // Segments that moved as a whole (a new transcript): every segment's edit meets it.
    m.segments = mark;
    m.segment.clear();
  } else if (texts == 1) {
    m.segment.insert_or_assign(text_at, mark);
  }
  m.any = mark;
}

void Library::mark_touch_locked(const StoredEntry& after, Touch touch, std::size_t index) {
  if (touch == Touch::everything) return;
  TextMarks& m = marks_[after.id];
  const Mark mark{after.revision, after.origin};
  switch (touch) {
    case Touch::name:
      m.name = mark;
      break;
    case Touch::summary:
      m.summary = mark;
      break;
    case Touch::speakers:
      m.speakers = mark;
      break;
    case Touch::segment:
      m.segment.insert_or_assign(index, mark);
      break;
    case Touch::everything:
      break;
  }
  m.any = mark;
}

Status Library::check_locked(std::string_view id, const Change* change, Touch touch, std::size_t index) {
  if (change == nullptr || !change->seen) return {};
  const auto found = marks_.find(std::string(id));
  if (found == marks_.end()) return {};
  const TextMarks& m = found->second;
  const std::uint64_t seen = *change->seen;
  const auto elsewhere = [&](const std::optional<std::string>& origin) {
    return !(change->origin && origin == change->origin);
  };
  const auto newer = [&](const Mark& k) { return k.revision > seen && elsewhere(k.origin); };
  // A rename or delete under way has changed the entry already, after every revision a page has.
  const auto under_way = [&](const std::optional<std::optional<std::string>>& by) {
    return by && elsewhere(*by);
  };
  bool met = under_way(m.deleting);
  switch (touch) {
    case Touch::name:
      met = met || newer(m.name) || under_way(m.renaming);
      break;
    case Touch::summary:
      met = met || newer(m.summary);
      break;
    case Touch::speakers:
      met = met || newer(m.speakers) || newer(m.segments);
      break;
    case Touch::segment: {
      const auto at = m.segment.find(index);
      met = met || newer(m.segments) || (at != m.segment.end() && newer(at->second));
      break;
    }
    case Touch::everything:
      met = met || newer(m.any) || under_way(m.renaming);
      break;
  }
  if (met) return fail(stale_edit_text(id));
  return {};
}

std::string Library::missing_locked(std::string_view id, const Change* change) {
  if (change != nullptr && change->seen) {
    const auto found = marks_.find(std::string(id));
    if (found != marks_.end() && found->second.removed) {
      const Mark& gone = found->second.any;
      if (gone.revision > *change->seen && !(change->origin && gone.origin == change->origin))
        return stale_edit_text(id);
    }
  }
  return unknown_id(id);
}

template <class F>
Result<FileEntry> Library::edit(std::string_view id, F&& f, std::uint64_t* seq, Change* change, Touch touch,
                                std::size_t index) {
  Stored done;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it == entries_.end()) return fail(missing_locked(id, change));
    // The test and the change are one step: no other change of the entry comes between them.
    if (Status s = check_locked(id, change, touch, index); !s) return std::move(s).take_error();
    auto changed = std::make_shared<StoredEntry>(**it);
    if (Status s = f(*changed); !s) return std::move(s).take_error();
    changed->updated_at = now_stamp();
    replace_locked(it, std::move(changed), change ? change->origin : std::nullopt);
    if (seq) *seq = save_seq_;
    done = *it;
    if (change) {
      change->revision = done->revision;
      // A page's edit touched its text even when it wrote what was there.
      mark_touch_locked(*done, touch, index);
    }
  }
  return *done;
}

std::vector<FileEntry> Library::load() {
  std::vector<FileEntry> copies;
  for (const EntryPtr& e : load_entries()) copies.emplace_back(*e);
  return copies;
}

std::vector<EntryPtr> Library::load_entries() {
  const fs::path& folder = folders_.projects;
  migrate_legacy(folders_.legacy_projects, folder);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return {};
  // What a killed process had only in its journal goes into the project files before they are read.
  const JournalReplay replay = writer_->replay_journal();
  settle_renames(folder, [this](std::string_view p) { return in_recordings_dir(p); });

  std::vector<fs::path> files;
  // The largest id number a project file's name (kept bad files included) stands for.
  std::uint64_t largest_name = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (const std::uint64_t n = project_name_number(name); n < std::numeric_limits<std::uint64_t>::max())
        largest_name = std::max(largest_name, n);
      if (has_extension(name, "json")) {
        files.push_back(it->path());
      } else if (const auto owner = temp_owner(name, TempForm::counted);
                 owner && is_library_file(owner->target) && temp_left_behind(owner->pid, it->path())) {
        ::unlink(it->path().c_str());
      }
    }
  }
  // Reading, parsing and resolving are independent per file: a few threads share them.
  std::vector<std::shared_ptr<StoredEntry>> read(files.size());
  // Why a file could not be read; empty for a file read, or one gone since it was listed.
  std::vector<std::string> unreadable(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      int err = 0;
      Result<std::string> text = read_project_file(files[i], &err);
      if (!text) {
        struct stat link;
        // Vanished since the listing, or out of descriptors or memory: not the file's fault.
        const bool gone = err == ENOENT && ::lstat(files[i].c_str(), &link) != 0;
        if (!gone && err != EMFILE && err != ENFILE && err != ENOMEM) unreadable[i] = text.error();
        continue;
      }
      Result<FileEntry> parsed = parse_file_entry(*text);
      if (!parsed) {
        unreadable[i] = parsed.error();
        continue;
      }
      // The id names the file of every later save and delete; its number must leave room for next_id.
      if (!is_safe_file_id(parsed->id) ||
          file_id_number(parsed->id) == std::numeric_limits<std::uint64_t>::max()) {
        unreadable[i] = "unusable id " + lossy_utf8(parsed->id);
        continue;
      }
      auto e = std::make_shared<StoredEntry>(std::move(parsed).value());
      if (e->playback_path && !path_exists(*e->playback_path)) e->playback_path.reset();
      if (e->status == FileStatus::transcribing) e->status = FileStatus::queued;
      e->app_recording = in_recordings_dir(e->path);
      e->missing.reset();
      e->revision = first_revision_;
      resolve_entry(*e);
      read[i] = std::move(e);
    }
  };
  share_out(files.size(), 64, work);

  std::size_t kept_aside = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (unreadable[i].empty()) continue;
    ++kept_aside;
    const std::optional<fs::path> bad = keep_bad_project(files[i]);
    if (log::enabled())
      log::warn(log_target, "unreadable project file " + path_text(files[i]) + ": " + unreadable[i] +
                                (bad ? "; kept as " + path_text(*bad) : "; left in place"));
  }
  {
    std::lock_guard lock(report_mu_);
    // Records a power cut left as NUL bytes are lost as those of a damaged journal are.
    report_ = LoadReport{kept_aside, replay.kept_aside || replay.cut > 0, replay.kept_as, replay.records,
                         replay.restored};
  }

  Entries loaded;
  loaded.reserve(files.size());
  std::uint64_t largest = largest_name;
  for (auto& e : read) {
    if (!e) continue;
    largest = std::max(largest, file_id_number(e->id));
    loaded.push_back(std::move(e));
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const Stored& a, const Stored& b) { return compare_file_ids(a->id, b->id); });
  if (largest > 0) next_id_.store(largest + 1);
  install(loaded);
  return loaded;
}

void Library::set_entries(std::vector<FileEntry> entries) {
  Entries stored;
  stored.reserve(entries.size());
  for (FileEntry& e : entries) {
    e.missing.reset();
    auto s = std::make_shared<StoredEntry>(std::move(e));
    s->revision = first_revision_;
    resolve_entry(*s);
    stored.push_back(std::move(s));
  }
  install(std::move(stored));
}

void Library::install(Entries stored) {
  std::lock_guard lock(entries_mu_);
  entries_ = std::move(stored);
  ++layout_gen_;
  marks_.clear();
  paths_.clear();
  for (const Stored& e : entries_) {
    index_locked(e->path, 1);
    writer_->allow(e->id);
  }
}

std::optional<Library::Prior> Library::set_status(std::string_view id, FileStatus status) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_locked(id);
  if (it == entries_.end()) return std::nullopt;
  Prior prior{(*it)->status, (*it)->error};
  auto changed = std::make_shared<StoredEntry>(**it);
  changed->status = status;
  // A new state for the pages: its event must not read as one they had.
  changed->revision = ++revision_;
  changed->origin.reset();
  *it = std::move(changed);
  return prior;
}

void Library::persist(const FileEntry& entry) {
  auto copy = std::make_shared<const FileEntry>(entry);
  std::lock_guard lock(entries_mu_);
  queue_save_locked(copy);
}

void Library::when_journaled(std::string_view id, std::function<void(Status)> done) {
  writer_->when_journaled(id, std::move(done));
}

bool Library::flush(std::chrono::milliseconds timeout) { return writer_->flush(timeout); }

std::size_t Library::unsaved() { return writer_->unsaved(); }

Library::LoadReport Library::load_report() {
  std::lock_guard lock(report_mu_);
  return report_;
}

std::string Library::save_failure() { return writer_->failure(); }

std::size_t Library::resave_damaged() {
  const Entries all = snapshot();
  std::vector<char> damaged(all.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < all.size();) {
      const fs::path file = folders_.projects / (all[i]->id + ".json");
      Result<std::string> text = read_project_file(file);
      Result<FileEntry> parsed = text ? parse_file_entry(*text) : Result<FileEntry>(fail(text.error()));
      damaged[i] = !parsed || parsed->id != all[i]->id;
    }
  };
  share_out(all.size(), 256, work);
  std::size_t n = 0;
  std::lock_guard lock(entries_mu_);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!damaged[i]) continue;
    // Only the entry as it is now, and only while it exists: a delete meanwhile wins.
    if (const auto it = find_locked(all[i]->id); it != entries_.end() && !moving_.contains(all[i]->id)) {
      queue_save_locked(*it);
      ++n;
    }
  }
  if (n > 0 && log::enabled())
    log::warn(log_target, std::to_string(n) + " project files were damaged or gone: written again");
  return n;
}

void Library::emit(std::string_view event, json::Value payload) {
  std::optional<EventEmitter> emitter;
  {
    std::lock_guard lock(emitter_mu_);
    emitter = emitter_;
  }
  if (emitter) (*emitter)(event, std::move(payload));
}

void Library::report_save_failure(const FileEntry& entry, const std::string& error) {
  if (log::enabled()) log::error(log_target, "saving project " + entry.id + " failed: " + error);
  // A JSON value keeps its members in key order: error, fileId, name.
  json::Value payload = json::Value::object();
  payload["fileId"] = entry.id;
  payload["name"] = entry.name;
  payload["error"] = error;
  emit("project-save-failed", std::move(payload));
}

void Library::report_saved(const std::vector<std::shared_ptr<const FileEntry>>& entries) {
  if (log::enabled())
    log::info(log_target, std::to_string(entries.size()) + " project files saved after their saves failed");
  json::Value files = json::Value::array();
  for (const auto& e : entries) {
    json::Value f = json::Value::object();
    f["fileId"] = e->id;
    f["name"] = e->name;
    files.push_back(std::move(f));
  }
  json::Value payload = json::Value::object();
  payload["files"] = std::move(files);
  emit("project-saved", std::move(payload));
}

std::string Library::next_file_id() { return "f" + std::to_string(next_id_.fetch_add(1)); }

std::vector<ListedEntry> Library::listing() {
  Entries all = snapshot();
  std::vector<ListedEntry> out;
  out.reserve(all.size());
  // (place in the listing, the entry as it was) of entries resolved by this listing.
  std::vector<std::pair<std::size_t, Stored>> resolved_now;
  std::vector<const std::string*> paths;
  paths.reserve(all.size());
  for (const Stored& e : all) {
    paths.push_back(&e->path);
    if (e->playback_path) paths.push_back(&*e->playback_path);
  }
  const std::vector<char> there = presence_.exists(paths);
  std::size_t at = 0;
  for (Stored& e : all) {
    ListedEntry l;
    l.missing = !there[at++];
    if (e->playback_path) {
      l.needs_copy = !there[at++];
    } else if (l.missing) {
      l.needs_copy = audio::is_video_path(e->path);
    } else if (!e->real_path.empty()) {
      l.needs_copy = e->wants_copy;
    } else {
      // A file that was not there when it entered the library is resolved once it is.
      auto fixed = std::make_shared<StoredEntry>(*e);
      resolve_media(*fixed);
      l.needs_copy = fixed->wants_copy;
      if (!fixed->real_path.empty()) {
        resolved_now.emplace_back(out.size(), std::move(e));
        e = std::move(fixed);
      }
    }
    l.entry = std::move(e);
    out.push_back(std::move(l));
  }
  if (!resolved_now.empty()) {
    // Kept alive in resolved_now, the old entries' addresses stay theirs.
    std::unordered_map<const StoredEntry*, std::size_t> places;
    for (const auto& [i, was] : resolved_now) places.emplace(was.get(), i);
    std::lock_guard lock(entries_mu_);
    // Only where nothing changed meanwhile; there is nothing new to save.
    for (Stored& current : entries_) {
      if (const auto p = places.find(current.get()); p != places.end()) current = out[p->second].entry;
    }
  }
  return out;
}

std::vector<FileEntry> Library::list() {
  std::vector<FileEntry> copies;
  for (const ListedEntry& l : listing()) {
    copies.emplace_back(*l.entry);
    copies.back().missing = l.missing;
  }
  return copies;
}

std::size_t Library::size() {
  std::lock_guard lock(entries_mu_);
  return entries_.size();
}

std::optional<FileEntry> Library::find(std::string_view id) {
  Stored found;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it == entries_.end()) return std::nullopt;
    found = *it;
  }
  return *found;
}

Library::Current Library::current(std::string_view id) {
  std::lock_guard lock(entries_mu_);
  if (const auto it = find_locked(id); it != entries_.end()) return {*it, (*it)->revision, (*it)->origin};
  if (const auto m = marks_.find(std::string(id)); m != marks_.end() && m->second.removed)
    return {nullptr, m->second.any.revision, m->second.any.origin};
  return {};
}

std::optional<Library::MediaPaths> Library::media_paths(std::string_view id) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_locked(id);
  if (it == entries_.end()) return std::nullopt;
  return MediaPaths{(*it)->path, (*it)->playback_path};
}

Library::ImportResult Library::import_paths(const std::vector<std::string>& paths) {
  ImportResult result;
  std::unordered_set<std::string_view> seen;
  struct Candidate {
    std::shared_ptr<StoredEntry> entry;
    bool needs_copy = false;
  };
  // New entries with their ids and paths taken, waiting for their project files.
  std::vector<Candidate> ready;
  // Those whose project files are written, held back until every one of the call is.
  std::vector<Candidate> saved;
  // Those whose project files could not be written.
  std::vector<Candidate> failed;
  const auto save_ready = [&] {
    if (ready.empty()) return;
    std::vector<const FileEntry*> files;
    files.reserve(ready.size());
    for (const Candidate& c : ready) files.push_back(c.entry.get());
    const std::vector<Status> done = save_entries(folders_.projects, files);
    for (std::size_t i = 0; i < ready.size(); ++i) {
      if (done[i]) {
        saved.push_back(std::move(ready[i]));
        continue;
      }
      if (result.error.empty()) result.error = done[i].error();
      failed.push_back(std::move(ready[i]));
    }
    ready.clear();
  };
  for (std::size_t start = 0; start < paths.size() && result.error.empty(); start += import_chunk) {
    const std::size_t stop = std::min(paths.size(), start + import_chunk);
    std::vector<const std::string*> fresh;
    {
      std::lock_guard lock(entries_mu_);
      // Room for all at once: growing a large library chunk by chunk would copy it each time.
      if (start == 0) {
        entries_.reserve(entries_.size() + paths.size());
        paths_.reserve(paths_.size() + paths.size());
      }
      for (std::size_t i = start; i < stop; ++i) {
        if (!paths_.contains(paths[i]) && seen.insert(paths[i]).second) fresh.push_back(&paths[i]);
      }
    }
    // The files are looked at (and dictation files read) with no lock held.
    std::vector<Candidate> batch;
    batch.reserve(fresh.size());
    for (const std::string* path : fresh) {
      struct stat st;
      if (stat_path(*path, st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (log::enabled()) log::warn(log_target, "import " + lossy_utf8(*path) + ": not a regular file");
        continue;
      }
      auto e = std::make_shared<StoredEntry>(FileEntry{});
      if (audio::is_video_path(*path)) e->is_video = true;
      e->name = display_name(*path);
      e->path = *path;
      e->status = FileStatus::queued;
      e->updated_at = now_stamp();
      e->app_recording = in_recordings_dir(*path);
      resolve_media(*e);
      const bool needs_copy = e->wants_copy;
      batch.push_back({std::move(e), needs_copy});
    }
    {
      std::lock_guard lock(entries_mu_);
      for (Candidate& c : batch) {
        // Another import may have taken the path meanwhile; taken here, it is this import's.
        if (paths_.contains(c.entry->path)) continue;
        c.entry->id = next_file_id();
        c.entry->revision = ++revision_;
        index_locked(c.entry->path, 1);
        ready.push_back(std::move(c));
      }
    }
    if (ready.size() >= commit_group) save_ready();
  }
  save_ready();

  // A call that failed keeps nothing: the project files it wrote go again. One that cannot be
  // removed keeps its entry, which the error then names.
  std::vector<Candidate> kept;
  if (!result.error.empty() && !saved.empty()) {
    std::string undo_error;
    for (Candidate& c : saved) {
      if (Status gone = delete_project_file(folders_.projects, c.entry->id); !gone) {
        if (undo_error.empty()) undo_error = gone.error();
        kept.push_back(std::move(c));
        continue;
      }
      failed.push_back(std::move(c));
    }
    saved.clear();
    if (const int err = sync_folder(folders_.projects); err != 0 && log::enabled())
      log::warn(log_target, "import: syncing " + path_text(folders_.projects) + ": " + os_error_text(err));
    if (!kept.empty())
      result.error += "; " + std::to_string(kept.size()) + (kept.size() == 1 ? " entry" : " entries") +
                      " of the import stay in the library (" + undo_error + ")";
  }
  std::vector<Candidate>& stored = result.error.empty() ? saved : kept;
  {
    std::lock_guard lock(entries_mu_);
    // Nothing of them is stored: the paths are free again.
    for (const Candidate& c : failed) index_locked(c.entry->path, -1);
    for (Candidate& c : stored) {
      if (c.needs_copy) result.needs_playback.emplace_back(c.entry->id, c.entry->path);
      result.added.push_back(c.entry->id);
      insert_locked(std::move(c.entry));
    }
  }
  result.entries = snapshot();
  return result;
}

FileEntry Library::add_recorded_take(std::string_view path, std::vector<SegmentDto> segments,
                                     std::uint64_t* revision) {
  FileEntry e;
  e.id = next_file_id();
  e.playback_path = generate_playback_cache(path, e.id);
  e.name = display_name(path);
  e.path = std::string(path);
  e.status = FileStatus::done;
  e.segments = std::move(segments);
  e.updated_at = now_stamp();
  e.app_recording = in_recordings_dir(path);
  auto resolved = std::make_shared<StoredEntry>(e);
  resolve_entry(*resolved);
  // Nothing else can save the new id before it is in the entries.
  const Status saved = save_entry(folders_.projects, *resolved);
  if (!saved) report_save_failure(*resolved, saved.error());
  {
    std::lock_guard lock(entries_mu_);
    resolved->revision = ++revision_;
    if (revision) *revision = resolved->revision;
    const Stored stored = resolved;
    index_locked(stored->path, 1);
    insert_locked(stored);
    // The take is kept: the writer tries its save again until it succeeds.
    if (!saved) queue_save_locked(stored);
  }
  return e;
}

Status Library::delete_entry(std::string_view id, Change* change) {
  std::string path;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it == entries_.end()) return fail(missing_locked(id, change));
    path = (*it)->path;
  }
  const bool owned = in_recordings_dir(path) || in_uploads_dir(folders_, path);
  if (Status removed = remove_entry(id, owned, change); !removed) return removed;
  // A job still running would otherwise go on for an entry that no longer exists.
  jobs_.cancel(id);
  return {};
}

Status Library::remove_entry(std::string_view id, bool delete_media, Change* change) {
  Stored entry;
  std::uint64_t delete_seq = 0;
  const std::optional<std::string> origin = change ? change->origin : std::nullopt;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it == entries_.end()) return fail(missing_locked(id, change));
    if (Status s = check_locked(id, change, Touch::everything); !s) return s;
    if (moving_.contains(id)) return fail(busy_text(id));
    moving_.emplace(id);
    // From here another page's edit made on any revision it has meets the delete.
    marks_[std::string(id)].deleting.emplace(origin);
    entry = *it;
    // From here no save of the entry reaches the disk, so the file stays gone once deleted.
    writer_->forget(id);
    delete_seq = ++save_seq_;
  }
  // A group being written could put the file back after it goes: it is waited for.
  if (!writer_->wait_unwritten(id, delete_wait) && log::enabled())
    log::warn(log_target, "the delete of " + std::string(id) + " did not wait for its save to end");
  // Before the file goes, the journal says so: a replay never brings the entry back.
  writer_->journal_delete(id, delete_seq);
  // A failure keeps the entry: its newest state is saved again.
  const auto keep = [&](std::string message) -> Status {
    {
      std::lock_guard lock(entries_mu_);
      if (auto m = moving_.find(id); m != moving_.end()) moving_.erase(m);
      if (auto m = marks_.find(std::string(id)); m != marks_.end()) m->second.deleting.reset();
      writer_->allow(id);
      if (const auto it = find_locked(id); it != entries_.end()) queue_save_locked(*it);
    }
    // Journaled before the answer: a replay after a kill must not take the delete record as the last word.
    std::promise<void> journaled;
    writer_->when_journaled([&] { journaled.set_value(); });
    journaled.get_future().wait();
    return fail(std::move(message));
  };
  if (delete_media) {
    std::string cause;
    const fs::path& owner = in_uploads_dir(folders_, entry->path) ? folders_.uploads : folders_.recordings;
    Result<Removal> media = remove_inside(entry->path, owner, cause);
    if (!media) return keep("delete " + lossy_utf8(entry->path) + ": " + cause);
    if (*media == Removal::outside || *media == Removal::folder) {
      if (log::enabled())
        log::warn(log_target, "kept " + lossy_utf8(entry->path) + ": not a file in the recordings folder");
    }
  }
  if (Status gone = delete_project_file(folders_.projects, id); !gone) return keep(gone.error());
  // The delete is on disk before it is answered.
  if (const int err = sync_folder(folders_.projects); err != 0)
    return keep("delete " + path_text(folders_.projects / (std::string(id) + ".json")) + ": " +
                os_error_text(err));
  {
    std::lock_guard lock(entries_mu_);
    if (auto m = moving_.find(id); m != moving_.end()) moving_.erase(m);
    if (const auto it = find_locked(id); it != entries_.end()) {
      // The newest state: a playback copy may have been stored meanwhile.
      entry = *it;
      index_locked(entry->path, -1);
      entries_.erase(it);
      ++layout_gen_;
    }
    // What is left of the entry's marks: its removal, for the edits made before it.
    TextMarks gone;
    gone.removed = true;
    gone.any = Mark{++revision_, origin};
    if (change) change->revision = gone.any.revision;
    marks_.insert_or_assign(std::string(id), std::move(gone));
    copies_.forget(id);
  }
  if (entry->playback_path) {
    const std::string& copy = *entry->playback_path;
    std::string cause;
    Result<Removal> removed = remove_inside(copy, folders_.playback_cache, cause);
    if (removed && *removed == Removal::gone) cause = os_error_text(ENOENT);
    if (removed && (*removed == Removal::outside || *removed == Removal::folder))
      cause = "not a file in the playback cache folder";
    if (!cause.empty() && log::enabled())
      log::warn(log_target, "dct: failed to remove playback cache " + lossy_utf8(copy) + ": " + cause);
  }
  return {};
}

Result<FileEntry> Library::rename(std::string_view id, std::string_view new_name, Change* change) {
  const std::string_view name = trim(new_name);
  if (name.empty()) return fail("File name cannot be empty");
  if (!is_valid_file_name(name))
    return fail("\"" + lossy_utf8(name) + "\" is not a valid file name (not allowed: / \\ : * ? \" < > |)");

  std::string old_path;
  const std::optional<std::string> origin = change ? change->origin : std::nullopt;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it == entries_.end()) return fail(missing_locked(id, change));
    if (Status s = check_locked(id, change, Touch::name); !s) return std::move(s).take_error();
    if (moving_.contains(id)) return fail(busy_text(id));
    moving_.emplace(id);
    // From here another page's rename or delete made on any revision it has meets this one.
    marks_[std::string(id)].renaming.emplace(origin);
    old_path = (*it)->path;
  }
  const std::string target_name = final_name(old_path, name);
  const auto release = [&] {
    std::lock_guard lock(entries_mu_);
    if (auto m = moving_.find(id); m != moving_.end()) moving_.erase(m);
    if (auto m = marks_.find(std::string(id)); m != marks_.end()) m->second.renaming.reset();
  };
  // The move is recorded first, so that a kill before the project file is saved is settled.
  std::optional<fs::path> record;
  if (const auto dir = parent_folder(old_path); dir && path_exists(old_path)) {
    const fs::path target = *dir / target_name;
    if (!same_path(target.native(), old_path)) {
      if (Status w = write_rename_record(folders_.projects, std::string(id), old_path, path_text(target));
          !w) {
        release();
        return fail("rename " + lossy_utf8(old_path) + " to \"" + target_name + "\": " + w.error());
      }
      record = rename_record(folders_.projects, id);
    }
  }
  std::optional<std::string> moved_to;
  Status moved = move_media(old_path, target_name, moved_to);
  if (moved && moved_to && log::enabled())
    log::info(log_target, "moved " + lossy_utf8(old_path) + " to " + lossy_utf8(*moved_to));
  StoredEntry resolved{FileEntry{}};
  if (moved && moved_to) {
    resolved.path = *moved_to;
    resolve_media(resolved);
  }

  Stored done;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (moved && it != entries_.end()) {
      if (moved_to) writer_->watch(id);
      // Edits made while the file moved are in the entry as it is now.
      auto changed = std::make_shared<StoredEntry>(**it);
      if (moved_to) {
        changed->path = *moved_to;
        changed->real_path = std::move(resolved.real_path);
        changed->wants_copy = resolved.wants_copy;
      }
      changed->name = target_name;
      changed->app_recording = in_recordings_dir(changed->path);
      changed->updated_at = now_stamp();
      replace_locked(it, std::move(changed), origin);
      seq = save_seq_;
      done = *it;
      if (change) {
        change->revision = done->revision;
        mark_touch_locked(*done, Touch::name, 0);
      }
    }
  }
  // The entries were replaced while the file moved: the file goes back where its entry said.
  if (moved && moved_to && !done)
    ::renameat2(AT_FDCWD, moved_to->c_str(), AT_FDCWD, old_path.c_str(), RENAME_NOREPLACE);
  if (record) {
    // A save that failed or is late keeps the record for the next load to settle.
    const bool saved = done && moved_to && writer_->wait_saved(id, seq, std::chrono::seconds(5));
    if (saved || !done || !moved_to) ::unlink(record->c_str());
  }
  release();
  if (!moved) return std::move(moved).take_error();
  if (!done) return fail(unknown_id(id));
  return *done;
}

Result<FileEntry> Library::set_summary(std::string_view id, const std::optional<std::string>& summary,
                                       Change* change) {
  return edit(
      id,
      [&](FileEntry& e) -> Status {
        if (!summary || trim(*summary).empty())
          e.summary.reset();
        else
          e.summary = *summary;
        return {};
      },
      nullptr, change, Touch::summary);
}

Result<FileEntry> Library::set_speaker(std::string_view id, std::size_t segment_index,
                                       const std::optional<std::string>& speaker, bool rename_all,
                                       Change* change) {
  return edit(
      id,
      [&](FileEntry& e) -> Status {
        std::vector<SegmentDto>& segments = e.segments;
        if (segment_index >= segments.size()) return fail(out_of_bounds(segment_index));
        if (rename_all) {
          const std::optional<std::string> old = segments[segment_index].speaker;
          for (SegmentDto& s : segments)
            if (s.speaker == old) s.speaker = speaker;
        } else {
          segments[segment_index].speaker = speaker;
        }
        return {};
      },
      nullptr, change, Touch::speakers);
}

Result<FileEntry> Library::set_segment_text(std::string_view id, std::size_t segment_index, std::string text,
                                            Change* change) {
  return edit(
      id,
      [&](FileEntry& e) -> Status {
        if (segment_index >= e.segments.size()) return fail(out_of_bounds(segment_index));
        e.segments[segment_index].text = std::move(text);
        return {};
      },
      nullptr, change, Touch::segment, segment_index);
}

Result<FileEntry> Library::finish_job(std::string_view id, JobOutcome outcome, std::uint64_t* revision) {
  // A job answers from its own thread, so its outcome is on disk before the answer; a failed
  // save has told the user already.
  writer_->watch(id);
  std::uint64_t seq = 0;
  Change change;
  Result<FileEntry> stored = edit(
      id,
      [&](FileEntry& e) -> Status {
        switch (outcome.kind) {
          case JobOutcome::Kind::done:
            e.segments = std::move(outcome.segments);
            e.summary.reset();
            e.status = FileStatus::done;
            e.error.reset();
            break;
          case JobOutcome::Kind::cancelled:
            e.status =
                outcome.prior.status == FileStatus::transcribing ? FileStatus::queued : outcome.prior.status;
            e.error = std::move(outcome.prior.error);
            break;
          case JobOutcome::Kind::failed:
            e.status = FileStatus::error;
            e.error = std::move(outcome.error);
            break;
        }
        return {};
      },
      &seq, &change);
  if (revision) *revision = change.revision;
  const bool saved = writer_->wait_saved(id, stored ? seq : std::numeric_limits<std::uint64_t>::max(),
                                         stored ? job_save_wait : std::chrono::milliseconds(0));
  if (stored && !saved && log::enabled())
    log::warn(log_target, "the outcome of job " + std::string(id) + " is not on disk yet");
  return stored;
}

bool Library::begin_playback_cache(std::string_view id) {
  if (!copies_.begin(id)) return false;
  // A listing taken before a copy finished can ask again once the mark is gone; the copy's path
  // is stored before its mark is cleared, so the entry tells whether the copy is already there.
  std::optional<std::string> copy;
  {
    std::lock_guard lock(entries_mu_);
    if (const auto it = find_locked(id); it != entries_.end()) copy = (*it)->playback_path;
  }
  std::error_code ec;
  if (!copy || !fs::is_regular_file(*copy, ec)) return true;
  end_playback_cache(id, true);
  return false;
}

std::optional<FileEntry> Library::set_playback_path(std::string_view id, std::string_view playback_path) {
  const std::string copy(playback_path);
  std::string real_copy = real_or_empty(copy);
  Stored done;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_locked(id);
    if (it != entries_.end()) {
      auto changed = std::make_shared<StoredEntry>(**it);
      changed->playback_path = copy;
      changed->real_playback = std::move(real_copy);
      changed->updated_at = now_stamp();
      replace_locked(it, std::move(changed));
      done = *it;
    }
  }
  if (!done) {
    // The entry was deleted while its copy was made; only a file of the cache may go.
    std::string cause;
    (void)remove_inside(std::string(playback_path), folders_.playback_cache, cause);
    return std::nullopt;
  }
  return *done;
}

}  // namespace lexaro::transcribe
