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
#include <limits>
#include <system_error>
#include <unordered_set>

#include "audio/dct.h"
#include "audio/decode.h"
#include "audio/recordings.h"
#include "audio/vlc.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "core/config.h"
#include "transcribe/diarize.h"
#include "transcribe/playback.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::library";

constexpr FileStatus all_statuses[] = {FileStatus::queued, FileStatus::transcribing, FileStatus::done,
                                       FileStatus::error};

// Gives every save its own temporary name, even two saves of one entry at the same time.
std::atomic<std::uint64_t> save_counter{0};

// Components as paths compare them: "/" for the root, "." only at the start, empty ones dropped;
// "a//./b/" -> {a, b}.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && (c != "." || out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

bool path_starts_with(std::string_view path, std::string_view base) {
  const auto p = components(path);
  const auto b = components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

// The text after the last dot of a name is json in any letter case; ".json" alone has no extension.
bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'j' && lower(ext[1]) == 's' && lower(ext[2]) == 'o' && lower(ext[3]) == 'n';
}

// The number of an id: "f12" -> 12, "f+2" -> 2; anything else -> 0.
std::uint64_t file_id_number(std::string_view id) {
  if (!id.starts_with('f')) return 0;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return 0;
  return n;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileStatus> read_status(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "variant identifier"));
  const auto& word = v.get_ref<const std::string&>();
  for (FileStatus s : all_statuses) {
    if (word == file_status_word(s)) return s;
  }
  std::string msg = "unknown variant ";
  json::append_string(msg, word);
  return fail(msg + ", expected one of queued, transcribing, done, error");
}

Result<bool> read_bool(const json::Value& v) {
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::optional<bool>> read_opt_bool(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

// Builds the parsed value in one pass while it refuses what a project file must not hold: a key
// given twice in one object (the value alone would keep only the last) and nesting deeper than the
// program's JSON reader allows.
class ProjectFileParser {
 public:
  using Value = json::Value;

  explicit ProjectFileParser(Value& root) : dom_(root, false) {}

  std::string failure;

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Value::number_float_t n, const Value::string_t& s) { return dom_.number_float(n, s); }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    if (open_ == levels_.size()) levels_.emplace_back();
    levels_[open_++].clear();
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    --open_;
    return dom_.end_object();
  }
  bool key(Value::string_t& k) {
    if (!levels_[open_ - 1].insert(k)) {
      failure = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure = e.what();
    return false;
  }

 private:
  bool deeper() {
    if (++depth_ <= json::max_depth) return true;
    failure = "nesting deeper than " + std::to_string(json::max_depth) + " levels";
    return false;
  }

  // The keys of one open object: a short list, a hash set once it grows.
  struct Keys {
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
    bool big = false;

    void clear() {
      few.clear();
      if (big) many.clear();
      big = false;
    }
    bool insert(const std::string& k) {
      if (!big) {
        if (std::find(few.begin(), few.end(), k) != few.end()) return false;
        if (few.size() < 16) {
          few.push_back(k);
          return true;
        }
        many.insert(few.begin(), few.end());
        big = true;
      }
      return many.insert(k).second;
    }
  };

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::vector<Keys> levels_;
  std::size_t open_ = 0;
  int depth_ = 0;
};

// A project file writes a time that is not finite as null; it reads back as NaN so the file loads.
Result<double> read_project_time(const json::Value& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::read_f64(v);
}

Result<SegmentDto> read_project_segment(const json::Value& v) {
  using json::store;
  SegmentDto s;
  const json::Field fields[] = {
      {"startS", true, [&](const json::Value& x) { return store(read_project_time(x), s.start_s); }},
      {"endS", true, [&](const json::Value& x) { return store(read_project_time(x), s.end_s); }},
      {"text", true, [&](const json::Value& x) { return store(json::read_string(x), s.text); }},
      {"speaker", false, [&](const json::Value& x) { return store(json::read_opt_string(x), s.speaker); }},
  };
  if (auto r = json::read_record(v, "SegmentDto", fields); !r) return std::move(r).take_error();
  return s;
}

Result<FileEntry> read_file_entry(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct FileEntry"));
  using json::store;
  FileEntry e;
  const auto opt_text = [](std::optional<std::string>& out) {
    return [&out](const json::Value& x) { return store(json::read_opt_string(x), out); };
  };
  const auto opt_flag = [](std::optional<bool>& out) {
    return [&out](const json::Value& x) { return store(read_opt_bool(x), out); };
  };
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& x) { return store(json::read_string(x), e.id); }},
      {"name", true, [&](const json::Value& x) { return store(json::read_string(x), e.name); }},
      {"path", true, [&](const json::Value& x) { return store(json::read_string(x), e.path); }},
      {"status", true, [&](const json::Value& x) { return store(read_status(x), e.status); }},
      {"error", false, opt_text(e.error)},
      {"segments", true,
       [&](const json::Value& x) {
         return store(json::read_seq<SegmentDto>(x, read_project_segment), e.segments);
       }},
      {"playbackPath", false, opt_text(e.playback_path)},
      {"isVideo", false, opt_flag(e.is_video)},
      {"summary", false, opt_text(e.summary)},
      {"updatedAt", false, opt_text(e.updated_at)},
      {"missing", false, opt_flag(e.missing)},
      {"appRecording", false, [&](const json::Value& x) { return store(read_bool(x), e.app_recording); }},
  };
  if (auto r = json::read_record(v, "FileEntry", fields); !r) return std::move(r).take_error();
  return e;
}

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path();
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs, read as the desktop libraries do: "$HOME/..." or an
// absolute path between quotes; the last such line counts.
std::optional<fs::path> xdg_documents_dir(const fs::path& home) {
  fs::path config_home;
  if (auto x = core::env_var_nonempty("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
    config_home = *x;
  } else if (!home.empty()) {
    config_home = home / ".config";
  } else {
    return std::nullopt;
  }
  Result<std::string> text = read_file(config_home / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with("XDG_DOCUMENTS_DIR")) continue;
    line.remove_prefix(17);
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    const std::size_t close = line.rfind('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(0, close);
    bool relative = false;
    if (value.starts_with("$HOME")) {
      value.remove_prefix(5);
      if (!value.empty() && value.front() != '/') continue;
      relative = true;
    } else if (!value.starts_with('/')) {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
    if (relative) {
      if (home.empty()) continue;
      while (value.starts_with('/')) value.remove_prefix(1);
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

// Moves the projects of an older install into `folder` once, or copies them when the move fails.
void migrate_legacy(const fs::path& folder) {
  if (core::projects_dir_override()) return;
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) return;
  const fs::path legacy = fs::path(profile) / "Documents" / "Orvane Lexaro" / "Projects";
  if (same_path(legacy, folder) || !dir_has_projects(legacy) || dir_has_projects(folder)) return;

  (void)core::create_dir_all(folder.parent_path());
  ::rmdir(folder.c_str());
  if (::rename(legacy.c_str(), folder.c_str()) == 0) {
    if (log::enabled())
      log::info(log_target, "moved projects from " + path_text(legacy) + " to " + path_text(folder));
    return;
  }
  if (!core::create_dir_all(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path name = it->path().filename();
      if (!has_json_extension(name.native())) continue;
      std::error_code copy_ec;
      fs::copy_file(it->path(), folder / name, fs::copy_options::overwrite_existing, copy_ec);
    }
  }
  if (log::enabled())
    log::info(log_target, "copied projects from " + path_text(legacy) + " to " + path_text(folder));
}

}  // namespace

std::string_view file_status_word(FileStatus status) {
  switch (status) {
    case FileStatus::queued:
      return "queued";
    case FileStatus::transcribing:
      return "transcribing";
    case FileStatus::done:
      return "done";
    case FileStatus::error:
      return "error";
  }
  return "queued";
}

void serialize_file_status_field(json::Writer& w, FileStatus status) { w.string(file_status_word(status)); }

void serialize_segment_dto(json::Writer& w, const SegmentDto& segment) {
  w.begin_object();
  w.key("startS").f64(segment.start_s);
  w.key("endS").f64(segment.end_s);
  w.key("text").string(segment.text);
  w.key("speaker").opt_string(segment.speaker);
  w.end_object();
}

void serialize_segments_field(json::Writer& w, const std::vector<SegmentDto>& segments) {
  w.begin_array();
  for (const SegmentDto& s : segments) serialize_segment_dto(w, s);
  w.end_array();
}

void serialize_file_entry(json::Writer& w, const FileEntry& entry) {
  w.begin_object();
  w.key("id").string(entry.id);
  w.key("name").string(entry.name);
  w.key("path").string(entry.path);
  w.key("status");
  serialize_file_status_field(w, entry.status);
  w.key("error").opt_string(entry.error);
  w.key("segments");
  serialize_segments_field(w, entry.segments);
  w.key("playbackPath").opt_string(entry.playback_path);
  w.key("isVideo").opt_boolean(entry.is_video);
  w.key("summary").opt_string(entry.summary);
  w.key("updatedAt").opt_string(entry.updated_at);
  if (entry.missing) w.key("missing").boolean(*entry.missing);
  w.key("appRecording").boolean(entry.app_recording);
  w.end_object();
}

std::string file_entry_json(const FileEntry& entry) {
  std::string out;
  json::Writer w(out);
  serialize_file_entry(w, entry);
  return out;
}

std::string project_file_text(const FileEntry& entry) {
  std::string out;
  json::Writer w(out, true);
  serialize_file_entry(w, entry);
  return out;
}

Result<SegmentDto> deserialize_segment_dto(const json::Value& v) {
  using json::store;
  SegmentDto s;
  const json::Field fields[] = {
      {"startS", true, [&](const json::Value& x) { return store(json::read_f64(x), s.start_s); }},
      {"endS", true, [&](const json::Value& x) { return store(json::read_f64(x), s.end_s); }},
      {"text", true, [&](const json::Value& x) { return store(json::read_string(x), s.text); }},
      {"speaker", false, [&](const json::Value& x) { return store(json::read_opt_string(x), s.speaker); }},
  };
  if (auto r = json::read_record(v, "SegmentDto", fields); !r) return std::move(r).take_error();
  return s;
}

Result<std::vector<SegmentDto>> deserialize_segments(const json::Value& v) {
  return json::read_seq<SegmentDto>(v, deserialize_segment_dto);
}

Result<FileEntry> parse_file_entry(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not valid UTF-8");
  // The parser would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark");
  json::Value doc;
  ProjectFileParser parser(doc);
  if (!json::Value::sax_parse(text.begin(), text.end(), &parser)) return fail(parser.failure);
  return read_file_entry(doc);
}

bool compare_file_ids(std::string_view a, std::string_view b) {
  return file_id_number(a) < file_id_number(b);
}

fs::path projects_dir() {
  if (auto dir = core::projects_dir_override()) return *dir;
  const fs::path home = home_dir();
  std::optional<fs::path> documents = xdg_documents_dir(home);
  if (!documents && !home.empty()) documents = home / "Documents";
  if (documents) return *documents / "Orvane Lexaro" / "Projects";
  return core::config_dir() / "projects";
}

bool dir_has_projects(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (has_json_extension(it->path().filename().native())) return true;
  }
  return false;
}

bool in_recordings_dir(std::string_view path) {
  return path_starts_with(path, audio::recordings_dir().native());
}

Status save_entry(const FileEntry& entry) {
  if (!is_safe_file_id(entry.id)) return fail("invalid file id: " + lossy_utf8(entry.id));
  const fs::path dir = projects_dir();
  if (auto r = core::create_dir_all(dir); !r) return fail("create " + path_text(dir) + ": " + r.error());
  const fs::path target = dir / (entry.id + ".json");
  const fs::path tmp = dir / (entry.id + ".json." + std::to_string(::getpid()) + "." +
                              std::to_string(save_counter.fetch_add(1)) + ".tmp");
  std::string cause;
  if (Status w = write_file_synced(tmp, project_file_text(entry)); !w) {
    cause = w.error();
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    cause = os_error_text(errno);
  } else {
    return {};
  }
  ::unlink(tmp.c_str());
  return fail("save " + path_text(target) + ": " + cause);
}

Status delete_project_file(std::string_view id) {
  if (!is_safe_file_id(id)) return fail("invalid file id: " + lossy_utf8(id));
  const fs::path file = projects_dir() / (std::string(id) + ".json");
  if (::unlink(file.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return fail("delete " + path_text(file) + ": " + os_error_text(err));
  }
  return {};
}

std::string now_stamp() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs > 0 ? std::to_string(secs) : "0";
}

std::string display_name(std::string_view path) {
  const auto parts = components(path);
  if (!parts.empty()) {
    const std::string_view last = parts.back();
    if (last != "/" && last != "." && last != "..") return lossy_utf8(last);
  }
  return std::string(path);
}

void Library::set_emitter(EventEmitter emitter) {
  std::optional<EventEmitter> old(std::move(emitter));
  {
    std::lock_guard lock(emitter_mu_);
    emitter_.swap(old);
  }
}

std::vector<FileEntry> Library::load() {
  const fs::path folder = projects_dir();
  migrate_legacy(folder);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return {};

  std::vector<FileEntry> loaded;
  std::uint64_t largest = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (!has_json_extension(it->path().filename().native())) continue;
      Result<std::string> text = read_file(it->path());
      if (!text) continue;
      Result<FileEntry> parsed = parse_file_entry(*text);
      if (!parsed) continue;
      FileEntry& e = *parsed;
      // The id names the file of every later save and delete; its number must leave room for next_id.
      const std::uint64_t number = file_id_number(e.id);
      if (!is_safe_file_id(e.id) || number == std::numeric_limits<std::uint64_t>::max()) continue;
      if (e.playback_path && !path_exists(*e.playback_path)) e.playback_path.reset();
      largest = std::max(largest, number);
      if (e.status == FileStatus::transcribing) e.status = FileStatus::queued;
      e.app_recording = in_recordings_dir(e.path);
      loaded.push_back(std::move(e));
    }
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const FileEntry& a, const FileEntry& b) { return compare_file_ids(a.id, b.id); });
  if (largest > 0) next_id_.store(largest + 1);
  {
    std::lock_guard lock(entries_mu_);
    entries_ = loaded;
  }
  return loaded;
}

void Library::set_status(std::string_view id, FileStatus status) {
  std::lock_guard lock(entries_mu_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const FileEntry& e) { return e.id == id; });
  if (it != entries_.end()) it->status = status;
}

void Library::persist(const FileEntry& entry) {
  Status saved = save_entry(entry);
  if (saved) return;
  if (log::enabled()) log::error(log_target, "saving project " + entry.id + " failed: " + saved.error());
  std::optional<EventEmitter> emitter;
  {
    std::lock_guard lock(emitter_mu_);
    emitter = emitter_;
  }
  if (!emitter) return;
  // A JSON value keeps its members in key order: error, fileId, name.
  json::Value payload = json::Value::object();
  payload["fileId"] = entry.id;
  payload["name"] = entry.name;
  payload["error"] = saved.error();
  (*emitter)("project-save-failed", std::move(payload));
}

std::string Library::next_file_id() { return "f" + std::to_string(next_id_.fetch_add(1)); }

namespace {

std::string unknown_id(std::string_view id) { return "unknown file id: " + lossy_utf8(id); }

std::string out_of_bounds(std::size_t index) {
  return "segment index " + std::to_string(index) + " out of bounds";
}

std::vector<FileEntry>::iterator find_entry(std::vector<FileEntry>& entries, std::string_view id) {
  return std::find_if(entries.begin(), entries.end(), [&](const FileEntry& e) { return e.id == id; });
}

// A path with every link and "..", "." resolved, or the errno of the failure.
Result<std::string> resolved_path(const std::string& path, int& err) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    err = errno;
    return fail(os_error_text(err));
  }
  std::string out(real);
  std::free(real);
  return out;
}

enum class Removal { deleted, gone, outside, folder };

// Deletes the file at `path` only when, resolved, it is a file strictly inside `folder`: a path
// taken from a project file ("recordings/../settings.json", a link) must never reach anything else.
Result<Removal> remove_inside(const std::string& path, const fs::path& folder, std::string& shown_error) {
  int err = 0;
  Result<std::string> real = resolved_path(path, err);
  if (!real) {
    if (err == ENOENT || err == ENOTDIR) return Removal::gone;
    shown_error = real.error();
    return fail(real.error());
  }
  int folder_err = 0;
  Result<std::string> real_folder = resolved_path(folder.native(), folder_err);
  if (!real_folder) return Removal::outside;
  if (!path_starts_with(*real, *real_folder) || components(*real).size() <= components(*real_folder).size())
    return Removal::outside;
  struct stat st;
  if (::lstat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Removal::folder;
  if (::unlink(real->c_str()) != 0) {
    err = errno;
    if (err == ENOENT) return Removal::gone;
    shown_error = os_error_text(err);
    return fail(shown_error);
  }
  return Removal::deleted;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points of valid UTF-8; false for anything else.
bool decode_utf8(std::string_view s, std::vector<char32_t>& out) {
  if (!is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return true;
}

bool is_valid_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  std::vector<char32_t> cps;
  if (!decode_utf8(name, cps)) return false;
  constexpr std::u32string_view forbidden = U"/\\:*?\"<>|";
  return std::none_of(cps.begin(), cps.end(), [&](char32_t c) {
    return is_control(c) || forbidden.find(c) != std::u32string_view::npos;
  });
}

// The extension as paths read it: the text after the last dot of the file name; none for ".bashrc".
std::optional<std::string_view> extension_of(std::string_view file_name) {
  if (file_name.empty() || file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The last component of a path, when it names something: "/a/b.mp3/" -> "b.mp3"; "/" -> none.
std::optional<std::string_view> file_name_of(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..")
    return std::nullopt;
  return parts.back();
}

std::string final_name(std::string_view old_path, std::string_view name) {
  std::string_view old_ext;
  if (auto file = file_name_of(old_path)) {
    if (auto ext = extension_of(*file); ext && is_valid_utf8(*ext)) old_ext = *ext;
  }
  if (old_ext.empty()) return std::string(name);
  if (auto ext = extension_of(name); ext && equal_ascii_nocase(*ext, old_ext)) return std::string(name);
  return std::string(name) + "." + std::string(old_ext);
}

// The folder a path's last component lies in; none for the root alone or an empty path.
std::optional<fs::path> parent_of(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= fs::path(std::string(parts[i]));
  return parent;
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

std::vector<FileEntry> Library::list() {
  std::vector<FileEntry> copies;
  {
    std::lock_guard lock(entries_mu_);
    copies = entries_;
  }
  for (FileEntry& e : copies) e.missing = !path_exists(e.path);
  return copies;
}

Library::ImportResult Library::import_paths(const std::vector<std::string>& paths) {
  ImportResult result;
  std::lock_guard lock(entries_mu_);
  for (const std::string& path : paths) {
    if (std::any_of(entries_.begin(), entries_.end(), [&](const FileEntry& e) { return e.path == path; }))
      continue;
    struct stat st;
    if (stat_path(path, st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      if (log::enabled()) log::warn(log_target, "import " + lossy_utf8(path) + ": not a regular file");
      continue;
    }
    FileEntry e;
    e.id = next_file_id();
    if (audio::is_video_path(path)) e.is_video = true;
    if (needs_playback_cache(path)) result.needs_playback.emplace_back(e.id, path);
    e.name = display_name(path);
    e.path = path;
    e.status = FileStatus::queued;
    e.updated_at = now_stamp();
    e.app_recording = in_recordings_dir(path);
    persist(e);
    entries_.push_back(std::move(e));
  }
  result.entries = entries_;
  return result;
}

FileEntry Library::add_recorded_take(std::string_view path, std::vector<SegmentDto> segments) {
  FileEntry e;
  e.id = next_file_id();
  e.playback_path = generate_playback_cache(path, e.id);
  const bool labelled =
      std::any_of(segments.begin(), segments.end(), [](const SegmentDto& s) { return s.speaker; });
  struct stat st;
  if (!segments.empty() && !labelled && stat_path(std::string(path), st) && S_ISREG(st.st_mode)) {
    auto samples = audio::decode_for_transcription_no_cancel(std::string(path));
    if (samples) diarize(samples.value(), segments);
  }
  e.name = display_name(path);
  e.path = std::string(path);
  e.status = FileStatus::done;
  e.segments = std::move(segments);
  e.updated_at = now_stamp();
  e.app_recording = in_recordings_dir(path);
  persist(e);
  {
    std::lock_guard lock(entries_mu_);
    entries_.push_back(e);
  }
  return e;
}

Status Library::delete_entry(std::string_view id) {
  std::string path;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_entry(entries_, id);
    if (it == entries_.end()) return fail(unknown_id(id));
    path = it->path;
  }
  if (Status removed = remove_entry(id, in_recordings_dir(path)); !removed) return removed;
  // A job still running would otherwise go on for an entry that no longer exists.
  cancel(id);
  return {};
}

Status Library::remove_entry(std::string_view id, bool delete_media) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) return fail(unknown_id(id));
  if (delete_media) {
    std::string cause;
    Result<Removal> media = remove_inside(it->path, audio::recordings_dir(), cause);
    if (!media) return fail("delete " + lossy_utf8(it->path) + ": " + cause);
    if (*media == Removal::outside || *media == Removal::folder) {
      if (log::enabled())
        log::warn(log_target, "kept " + lossy_utf8(it->path) + ": not a file in the recordings folder");
    }
  }
  if (Status gone = delete_project_file(id); !gone) return gone;
  if (it->playback_path) {
    const std::string& copy = *it->playback_path;
    std::string cause;
    Result<Removal> removed = remove_inside(copy, audio::playback_cache_dir(), cause);
    if (removed && *removed == Removal::gone) cause = os_error_text(ENOENT);
    if (removed && (*removed == Removal::outside || *removed == Removal::folder))
      cause = "not a file in the playback cache folder";
    if (!cause.empty() && log::enabled())
      log::warn(log_target, "dct: failed to remove playback cache " + lossy_utf8(copy) + ": " + cause);
  }
  entries_.erase(it);
  {
    std::lock_guard failed(cache_failed_mu_);
    if (auto f = cache_failed_.find(id); f != cache_failed_.end()) cache_failed_.erase(f);
  }
  return {};
}

Result<FileEntry> Library::rename(std::string_view id, std::string_view new_name) {
  const std::string_view name = trim(new_name);
  if (name.empty()) return fail("File name cannot be empty");
  if (!is_valid_file_name(name))
    return fail("\"" + lossy_utf8(name) + "\" is not a valid file name (not allowed: / \\ : * ? \" < > |)");

  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) return fail(unknown_id(id));
  FileEntry& e = *it;
  const std::string target_name = final_name(e.path, name);

  struct stat source;
  if (stat_path(e.path, source)) {
    const std::optional<fs::path> dir = parent_of(e.path);
    if (!dir) return fail(lossy_utf8(e.path) + " has no parent folder");
    const fs::path target = *dir / target_name;
    if (!same_path(target, fs::path(e.path))) {
      const auto exists_message = [&] {
        return "A file named \"" + target_name + "\" already exists in " + path_text(*dir);
      };
      struct stat existing;
      const bool target_exists = ::lstat(target.c_str(), &existing) == 0;
      struct stat resolved;
      // One file under two spellings (a letter-case change on a case-folding file system).
      const bool same_file = target_exists && stat_path(target.native(), resolved) &&
                             resolved.st_dev == source.st_dev && resolved.st_ino == source.st_ino;
      if (target_exists && !same_file) return fail(exists_message());
      // Never replace another file, even one that appeared since the test above.
      const int rc = same_file
                         ? ::rename(e.path.c_str(), target.c_str())
                         : ::renameat2(AT_FDCWD, e.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0) {
        const int err = errno;
        if (err == EEXIST) return fail(exists_message());
        return fail("rename " + lossy_utf8(e.path) + " to \"" + target_name + "\": " + os_error_text(err));
      }
      e.path = path_text(target);
    }
  }
  e.name = target_name;
  e.app_recording = in_recordings_dir(e.path);
  e.updated_at = now_stamp();
  persist(e);
  return e;
}

Result<FileEntry> Library::set_summary(std::string_view id, const std::optional<std::string>& summary) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) return fail(unknown_id(id));
  if (!summary || trim(*summary).empty())
    it->summary.reset();
  else
    it->summary = *summary;
  it->updated_at = now_stamp();
  persist(*it);
  return *it;
}

Result<FileEntry> Library::set_speaker(std::string_view id, std::size_t segment_index,
                                       const std::optional<std::string>& speaker, bool rename_all) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) return fail(unknown_id(id));
  std::vector<SegmentDto>& segments = it->segments;
  if (segment_index >= segments.size()) return fail(out_of_bounds(segment_index));
  if (rename_all) {
    const std::optional<std::string> old = segments[segment_index].speaker;
    for (SegmentDto& s : segments)
      if (s.speaker == old) s.speaker = speaker;
  } else {
    segments[segment_index].speaker = speaker;
  }
  it->updated_at = now_stamp();
  persist(*it);
  return *it;
}

Result<FileEntry> Library::set_segment_text(std::string_view id, std::size_t segment_index,
                                            std::string text) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) return fail(unknown_id(id));
  if (segment_index >= it->segments.size()) return fail(out_of_bounds(segment_index));
  it->segments[segment_index].text = std::move(text);
  it->updated_at = now_stamp();
  persist(*it);
  return *it;
}

bool Library::cancel(std::string_view id) {
  std::lock_guard lock(jobs_mu_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second) return false;
  it->second->store(true);
  return true;
}

bool Library::begin_playback_cache(std::string_view id) {
  {
    // The failed test runs inside the pending lock: a copy failing between the two steps would
    // otherwise leave neither mark and be started again.
    std::lock_guard lock(cache_pending_mu_);
    {
      std::lock_guard failed(cache_failed_mu_);
      if (cache_failed_.contains(id)) return false;
    }
    if (!cache_pending_.emplace(id).second) return false;
  }
  // A listing taken before a copy finished can ask again once the mark is gone; the copy's path
  // is stored before its mark is cleared, so the entry tells whether the copy is already there.
  bool have_copy;
  {
    std::lock_guard lock(entries_mu_);
    const auto it = find_entry(entries_, id);
    std::error_code ec;
    have_copy = it != entries_.end() && it->playback_path && fs::is_regular_file(*it->playback_path, ec);
  }
  if (!have_copy) return true;
  std::lock_guard lock(cache_pending_mu_);
  if (auto it = cache_pending_.find(id); it != cache_pending_.end()) cache_pending_.erase(it);
  return false;
}

void Library::end_playback_cache(std::string_view id, bool succeeded) {
  std::lock_guard lock(cache_pending_mu_);
  if (auto it = cache_pending_.find(id); it != cache_pending_.end()) cache_pending_.erase(it);
  if (!succeeded) {
    std::lock_guard failed(cache_failed_mu_);
    cache_failed_.emplace(id);
  }
}

std::optional<FileEntry> Library::set_playback_path(std::string_view id, std::string_view playback_path) {
  std::lock_guard lock(entries_mu_);
  const auto it = find_entry(entries_, id);
  if (it == entries_.end()) {
    // The entry was deleted while its copy was made; only a file of the cache may go.
    std::string cause;
    (void)remove_inside(std::string(playback_path), audio::playback_cache_dir(), cause);
    return std::nullopt;
  }
  it->playback_path = std::string(playback_path);
  it->updated_at = now_stamp();
  persist(*it);
  return *it;
}

}  // namespace lexaro::transcribe
