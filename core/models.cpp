/*
 * Keeps speech model files in one or more folders: lists, finds, downloads and deletes them,
 * guided by a built-in catalogue. A download runs on the caller's thread: it enters its id in a
 * shared table, lets curl push headers and body into one Transfer object, writes a part file and
 * gives it the final name once the checks have passed. Another thread can stop it through that
 * table, which holds a cancel token per running id behind a mutex. Installed state is not
 * remembered: each query looks at the folders again, and their order decides which copy counts.
 */
#include "core/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/cancel.h"
#include "common/durable.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "core/config.h"
#include "core/curl_setup.h"
#include "core/folders.h"

#ifndef LEXARO_DEFAULT_MODELS_BASE_URL
#define LEXARO_DEFAULT_MODELS_BASE_URL "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/"
#endif
#ifndef LEXARO_SYSTEM_MODELS_DIR
#define LEXARO_SYSTEM_MODELS_DIR "/usr/share/orvane-lexaro/models"
#endif

namespace fs = std::filesystem;

namespace lexaro::core {

namespace {

// The file name is both the name on disk and the tail of the download address, so changing one
// makes an installed copy count as missing. The size stands in as the download's total when the
// server announces none.
constexpr std::array<CatalogModel, 6> catalog = {{
    {"tiny", "Tiny", "ggml-tiny.bin", "Fastest, minimal RAM (~75 MB)", 77774451},
    {"base", "Base", "ggml-base.bin", "Fast, standard starter model (~142 MB)", 147951465},
    {"small", "Small", "ggml-small.bin", "Good balance of speed and accuracy (~466 MB)", 487601923},
    {"medium", "Medium", "ggml-medium.bin", "High multilingual accuracy (~1.5 GB)", 1533555487},
    {"large-v3-turbo", "Large v3 Turbo", "ggml-large-v3-turbo.bin",
     "Tuned for medical/dictation, recommended (~1.6 GB)", 1624555275},
    {"large-v3", "Large v3", "ggml-large-v3.bin", "Maximum accuracy, high RAM (~3.1 GB)", 3095033349},
}};

constexpr std::size_t read_chunk = 65536;
constexpr auto event_interval = std::chrono::milliseconds(200);
// A connection that delivers less than 1 byte/s for this long fails, so a stalled server
// cannot hold a download (and its worker) forever.
constexpr CurlLimits transfer_limits{.connect = std::chrono::seconds(30), .stall = std::chrono::seconds(60)};
// The redirect limit of the usual HTTP client defaults; curl's own is unlimited.
constexpr long max_redirects = 10;

// Model id -> the cancel flag of its running download, behind active_lock.
using ActiveDownloads = std::map<std::string, Cancel, std::less<>>;
// Guards active_downloads. It is held for a lookup or a change of the table, not during a
// transfer, so cancel_download does not wait for a download to end.
std::mutex active_lock;
ActiveDownloads active_downloads;

// Registers a new token for `id` unless a download of it already runs.
Cancel register_download(std::string_view id) {
  std::lock_guard lock(active_lock);
  if (active_downloads.contains(id)) return nullptr;
  Cancel cancel = make_cancel();
  active_downloads.emplace(std::string(id), cancel);
  return cancel;
}

void unregister_download(std::string_view id, const Cancel& cancel) {
  std::lock_guard lock(active_lock);
  auto it = active_downloads.find(id);
  if (it != active_downloads.end() && it->second == cancel) active_downloads.erase(it);
}

// Ties the table entry to a scope, so that every way out of download_model_file after the
// registration, exceptions included, frees the id again.
struct Registration {
  std::string id;
  Cancel cancel;
  ~Registration() { unregister_download(id, cancel); }
};

// Rounds down, so 100 means that the total has been reached: 199 of 200 bytes give 99.5 and thus
// 99. More bytes than expected stay at 100, and a total of 0 gives 0 instead of a division by
// zero.
int download_percent(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return 0;
  double p = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
  if (p > 100.0) p = 100.0;
  return static_cast<int>(p);
}

json::Value serialize_download_progress(std::string_view model_id, int percent, std::uint64_t bytes,
                                        std::uint64_t total) {
  json::Value v = json::Value::object();
  v["modelId"] = std::string(model_id);
  v["percent"] = percent;
  v["bytesDownloaded"] = bytes;
  v["totalBytes"] = total;
  return v;
}

int emit_download_progress(const EventEmitter* emitter, std::string_view model_id, std::uint64_t bytes,
                           std::uint64_t total) {
  const int percent = download_percent(bytes, total);
  if (emitter)
    (*emitter)("model-download-progress", serialize_download_progress(model_id, percent, bytes, total));
  return percent;
}

// A Content-Length value as the download counts it: printable ASCII and tabs, an unsigned decimal
// number with an optional leading "+". "+12" -> 12, "1 2" -> none.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  for (const char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit 5 still
    // fits and gives the largest 64-bit value, while 6 lowers the bound to 1844674407370955160 and
    // the result is none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// curl hands over header lines with their line ending, and parse_content_length refuses control
// characters, so CR and LF must go from the end first.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One download's state, shared with curl's callbacks. The body is pushed to us by curl, so the
// checks that a reading loop makes before each read happen before each chunk is written.
struct Transfer {
  // Why a callback ended the transfer. curl itself would only report a generic write or abort
  // error, so the callbacks record the reason here before they return.
  enum class Stop { none, http_status, cancelled, create_part, write_part };

  CURL* curl = nullptr;
  const EventEmitter* emitter = nullptr;
  std::string id;
  fs::path part;
  std::uint64_t catalog_size = 0;
  const CancelToken* cancel = nullptr;

  // Headers of the latest response; redirects start a new one.
  bool seen_length = false;
  std::optional<std::uint64_t> announced;

  int fd = -1;
  // True once start() has been tried; from then on a part file may exist and discard_part removes
  // it.
  bool started = false;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  int last_percent = -1;
  std::chrono::steady_clock::time_point clock;

  Stop stop = Stop::none;
  std::string error;
  long status = 0;

  ~Transfer() { close_part(); }

  bool cancelled() const { return cancel->triggered(); }

  // Opens the part file once the final answer is known and sends the first event.
  bool start() {
    started = true;
    // Truncating drops what an interrupted run left behind; a download starts from byte 0 and is
    // not resumed.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      stop = Stop::create_part;
      error = os_error_text(errno);
      return false;
    }
    total = announced.value_or(catalog_size);
    last_percent = emit_download_progress(emitter, id, 0, total);
    clock = std::chrono::steady_clock::now();
    return true;
  }

  // write() may take less than asked: if 4096 of 16384 bytes are taken, the loop goes on at data +
  // 4096 with 12288 left. An interrupted call is repeated. False leaves the cause in `error`.
  bool write_all(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = os_error_text(errno);
        return false;
      }
      if (w == 0) {
        error = "failed to write whole buffer";
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Called for each body chunk, with the first one also deciding on the answer as a whole. False
  // makes on_body return 0, which curl treats as a write error and ends the transfer.
  bool accept_chunk(const char* data, std::size_t n) {
    if (!started) {
      // curl does not pass on the body of a redirect it follows, so the first chunk belongs to the
      // final answer. An error status stops here, before start(), so that an error page is not
      // written to disk.
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 400) {
        stop = Stop::http_status;
        return false;
      }
      if (!start()) return false;
    }
    if (cancelled()) {
      stop = Stop::cancelled;
      return false;
    }
    if (!write_all(data, n)) {
      stop = Stop::write_part;
      return false;
    }
    bytes += n;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - clock) >= event_interval) {
      last_percent = emit_download_progress(emitter, id, bytes, total);
      clock = std::chrono::steady_clock::now();
    }
    return true;
  }

  // Runs once per header line. A status line opens a new response, so the length of a redirect is
  // forgotten; within one response the first Content-Length counts, even an unreadable one.
  // "Content-Length: 500" followed by CR LF sets `announced` to 500.
  void on_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      seen_length = false;
      announced.reset();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || seen_length) return;
    if (!ascii_iequals(line.substr(0, colon), "content-length")) return;
    seen_length = true;
    announced = parse_content_length(trim_ows(line.substr(colon + 1)));
  }

  void close_part() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void discard_part() {
    close_part();
    if (started) ::unlink(part.c_str());
  }
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  // An exception must not pass through curl's C code, so it is turned into a stop reason and a
  // return value of 0.
  try {
    return t->accept_chunk(data, n) ? n : 0;
  } catch (...) {
    t->stop = Transfer::Stop::write_part;
    t->error = "out of memory";
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

// curl calls this at least once a second even while nothing arrives, so a cancel also ends a
// download that waits for its answer or for more of the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->cancelled()) return 0;
  // Recorded so that the caller reports a cancel and not curl's abort error. This may happen
  // before the part file exists, which discard_part allows for.
  t->stop = Transfer::Stop::cancelled;
  return 1;
}

}  // namespace

std::span<const CatalogModel> model_catalog() { return catalog; }

const CatalogModel* find_catalog_model(std::string_view id) {
  for (const auto& m : catalog)
    if (m.id == id) return &m;
  return nullptr;
}

std::string model_download_base_url() {
  if (auto v = env_var_nonempty("LEXARO_MODELS_BASE_URL")) return *v;
  return LEXARO_DEFAULT_MODELS_BASE_URL;
}

std::string model_download_url(const CatalogModel& model) {
  return model_download_base_url() + std::string(model.file);
}

// The value of "installed": a plain boolean.
static void serialize_installed_field(json::Writer& w, bool installed) { w.boolean(installed); }

void serialize_model_catalog_entry(json::Writer& w, const ModelCatalogEntry& e) {
  w.begin_object();
  w.key("id").string(e.id);
  w.key("name").string(e.name);
  w.key("fileName").string(e.file_name);
  w.key("sizeBytes").uint64(e.size_bytes);
  w.key("description").string(e.description);
  serialize_installed_field(w.key("installed"), e.installed);
  w.key("path").opt_string(e.path);
  w.key("downloadUrl").string(e.download_url);
  w.end_object();
}

// The own folder comes first and so takes precedence. It is listed even if it could not be
// created, which the users of the list tolerate: a folder that cannot be read holds no models for
// them.
std::vector<fs::path> model_dirs() {
  std::vector<fs::path> dirs;
  fs::path own = config_folders().models;
  (void)create_dir_all(own);
  dirs.push_back(std::move(own));
  std::error_code ec;
  const fs::path system(LEXARO_SYSTEM_MODELS_DIR);
  if (!system.empty() && fs::is_directory(system, ec)) dirs.push_back(system);
  return dirs;
}

std::vector<ModelCatalogEntry> model_catalog_status(std::span<const fs::path> dirs) {
  std::vector<ModelCatalogEntry> out;
  out.reserve(catalog.size());
  for (const auto& m : catalog) {
    ModelCatalogEntry e{std::string(m.id),
                        std::string(m.name),
                        std::string(m.file),
                        m.size,
                        std::string(m.description),
                        false,
                        std::nullopt,
                        model_download_url(m)};
    for (const auto& dir : dirs) {
      const fs::path p = dir / m.file;
      std::error_code ec;
      // Existence is the whole test; the size is not compared with the catalogue. An error while
      // looking counts as not installed in this folder.
      if (fs::is_regular_file(p, ec)) {
        e.installed = true;
        e.path = path_text(p);
        break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status delete_model_file(std::string_view id, std::span<const fs::path> dirs) {
  const CatalogModel* m = find_catalog_model(id);
  if (!m) return fail("unknown model id: '" + std::string(id) + "'");
  for (const auto& dir : dirs) {
    const fs::path p = dir / m->file;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    // A failed deletion ends the search; later folders are not tried. On success a copy in a later
    // folder remains, and the model still counts as installed through it.
    if (::unlink(p.c_str()) != 0) return fail("delete " + path_text(p) + ": " + os_error_text(errno));
    return {};
  }
  return fail(std::string(m->file) + " is not installed");
}

// Runs in stages: check the id, claim it, transfer into the part file, check the result, move it
// to its final name. Until that last step an installed copy stays untouched.
Result<std::string> download_model_file(const EventEmitter* emitter, std::string_view id,
                                        const fs::path& models_dir) {
  const CatalogModel* m = find_catalog_model(id);
  if (!m) return fail("unknown model id: '" + std::string(id) + "'");
  if (Status s = create_dir_all(models_dir); !s) return fail("create models dir: " + s.error());

  const fs::path target = models_dir / m->file;
  // Lies beside the target, so that the final rename stays within one folder, and does not end in
  // ".bin", so that list_model_files passes it over.
  fs::path part = models_dir / (std::string(m->file) + ".part");

  // A second download of the same id would share the part file and the table entry.
  Cancel cancel = register_download(id);
  if (!cancel) return fail("model '" + std::string(id) + "' is already downloading");
  // Declared before the Transfer and thus destroyed after it: the part file is closed before the
  // id becomes free for another download.
  Registration registration{std::string(id), cancel};

  const CurlPtr handle = new_curl();
  if (!handle) return fail("download request failed: could not create an HTTP client");

  Transfer t;
  t.curl = handle.get();
  t.emitter = emitter;
  t.id = std::string(id);
  t.part = std::move(part);
  t.catalog_size = m->size;
  t.cancel = cancel.get();

  const std::string url = model_download_url(*m);
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  configure_curl(h, url, "http,https", transfer_limits, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  // A redirect never downgrades the download to plain HTTP (or anything else).
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(read_chunk));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // curl leaves the progress callback unused unless this is 0, and on_progress is what ends a
  // silent wait on cancel.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Blocks until the transfer ends. The callbacks run on this same thread, so Transfer needs no
  // lock.
  const CURLcode rc = curl_easy_perform(h);

  // The recorded reason comes before curl's code, which for a stop by callback is only the
  // consequence. Cases without discard_part have no part file to remove: the status was refused
  // before start(), or the file could not be opened.
  switch (t.stop) {
    case Transfer::Stop::cancelled:
      t.discard_part();
      return fail("download cancelled");
    case Transfer::Stop::http_status:
      return fail("download request failed: http status: " + std::to_string(t.status));
    case Transfer::Stop::create_part:
      return fail("create part file: " + t.error);
    case Transfer::Stop::write_part:
      t.discard_part();
      return fail("write part file: " + t.error);
    case Transfer::Stop::none:
      break;
  }
  if (rc != CURLE_OK) {
    const std::string cause = curl_failure_text(rc, errbuf);
    if (t.started) {
      t.discard_part();
      return fail("read download stream: " + cause);
    }
    return fail("download request failed: " + cause);
  }
  if (!t.started) {
    // An empty body: the status is only known now.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status >= 400) return fail("download request failed: http status: " + std::to_string(t.status));
    if (!t.start()) return fail("create part file: " + t.error);
  }
  // The reading loop's last check: a cancel that came with the end of the body still counts.
  if (t.cancelled()) {
    t.discard_part();
    return fail("download cancelled");
  }
  // A body cut short of its announced length must not be installed as a model.
  if (t.announced && t.bytes < *t.announced) {
    t.discard_part();
    return fail("read download stream: body ended after " + std::to_string(t.bytes) + " of " +
                std::to_string(*t.announced) + " bytes");
  }
  // The data reaches the disk before the name does: a crash never leaves a torn model file.
  const ReplaceStatus placed =
      commit_streamed(UniqueFd(std::exchange(t.fd, -1)), t.part, target, Existing::replace);
  // The descriptor was handed over and t.fd is now -1, so Transfer does not close it again. The
  // steps up to sync concern the part file, the last two the final name.
  switch (placed.failed) {
    case ReplaceStatus::Step::none:
      break;
    case ReplaceStatus::Step::create:
    case ReplaceStatus::Step::write:
    case ReplaceStatus::Step::sync:
      return fail("write part file: " + placed.cause);
    case ReplaceStatus::Step::rename:
    case ReplaceStatus::Step::sync_folder:
      return fail("finalize model file: " + placed.cause);
  }
  // Skipped when the last timed event already said 100. If that event was sent at 970 of 1000
  // bytes it said 97, and this one brings the listener to 100.
  if (t.last_percent != 100) emit_download_progress(emitter, t.id, t.bytes, t.total);
  return path_text(target);
}

// Triggers the token and returns without waiting for the download to end. The entry stays until
// download_model_file returns, so a second call also answers true and a new download of the id is
// refused until then.
bool cancel_download(std::string_view id) {
  std::lock_guard lock(active_lock);
  auto it = active_downloads.find(id);
  if (it == active_downloads.end()) return false;
  it->second->trigger();
  return true;
}

std::vector<ModelFile> list_model_files(std::span<const fs::path> dirs) {
  std::vector<ModelFile> out;
  std::set<std::string, std::less<>> seen;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string raw_name = it->path().filename().native();
      if (file_extension(raw_name) != "bin") continue;
      std::string name = lossy_utf8(raw_name);
      if (seen.contains(name)) continue;
      // The listing's own size: a folder counts with what stat reports for it.
      struct stat st;
      const std::uint64_t size =
          ::stat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      // Must come before the move on the next line, which takes the text out of `name`.
      seen.insert(name);
      out.push_back(ModelFile{std::move(name), path_text(it->path()), size});
    }
  }
  std::sort(out.begin(), out.end(), [](const ModelFile& a, const ModelFile& b) { return a.name < b.name; });
  return out;
}

std::vector<ModelFile> list_model_files() {
  const std::vector<fs::path> dirs = model_dirs();
  return list_model_files(dirs);
}

std::string models_dir_string() { return path_text(config_folders().models); }

// With only "ggml-base.bin" and "ggml-tiny.bin" present the answer is the base file, because "b"
// sorts before "t".
std::optional<std::string> pick_default_model(std::span<const fs::path> dirs) {
  const std::vector<ModelFile> files = list_model_files(dirs);
  if (files.empty()) return std::nullopt;
  for (const ModelFile& f : files)
    if (f.name == "ggml-large-v3-turbo.bin") return f.path;
  return files.front().path;
}

std::optional<std::string> pick_default_model() {
  const std::vector<fs::path> dirs = model_dirs();
  return pick_default_model(dirs);
}

// A path that was given is not checked for existence here. A text of blanks counts as none given.
Result<std::string> choose_model_path(const std::optional<std::string>& model_path) {
  // Only the emptiness test trims: a usable path is passed on exactly as received.
  if (model_path && !trim(*model_path).empty()) return *model_path;
  if (std::optional<std::string> chosen = pick_default_model()) return std::move(*chosen);
  return fail("no Whisper model installed — put a .bin model file in " + models_dir_string());
}

}  // namespace lexaro::core
