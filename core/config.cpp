#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "core/folders.h"

namespace fs = std::filesystem;

namespace lexaro::core {

namespace {

constexpr std::string_view log_target = "lexaro_core::config";

std::mutex settings_save_lock;

fs::path data_home() {
  if (auto x = env_var_nonempty("XDG_DATA_HOME")) {
    fs::path p(*x);
    if (p.is_absolute()) return p;
  }
  return home_dir() / ".local" / "share";
}

// Keeps a broken settings file out of reach of the next save, which would replace it.
void keep_bad_settings(const fs::path& target, const std::string* bytes) {
  fs::path bad = target;
  bad += ".bad";
  if (!bytes) {
    // Unreadable: a hard link is the only way to keep it.
    ::link(target.c_str(), bad.c_str());
    return;
  }
  // O_EXCL: an existing .bad file is never replaced, nor a planted symlink followed.
  const int fd = ::open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> env_var_nonempty(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  const std::string_view raw(v);
  if (!is_valid_utf8(raw)) return std::nullopt;
  const std::string_view t = trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

fs::path config_dir() {
  if (auto dir = env_var_nonempty("LEXARO_CONFIG_DIR")) return fs::path(*dir);
  fs::path base;
  const char* pd = std::getenv("ProgramData");
  if (pd && is_valid_utf8(pd) && !trim(pd).empty()) {
    base = pd;  // used as given, untrimmed
  } else {
    base = data_home();
  }
  return base / "Tessaly" / "Orvane" / "Lexaro";
}

std::optional<fs::path> projects_dir_override() {
  if (auto dir = env_var_nonempty("LEXARO_PROJECTS_DIR")) return fs::path(*dir);
  return std::nullopt;
}

Status create_dir_all(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(err));
  }
  return {};
}

// Removes the temporary files "settings.json.{pid}.tmp" that interrupted saves left in `dir`, once
// per folder and process.
static void remove_stale_settings_temps(const fs::path& dir) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard lock(mu);
    if (!done.insert(dir.native()).second) return;
  }
  constexpr std::string_view head = "settings.json.", tail = ".tmp";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
      continue;
    const auto pid = parse_pid(name.substr(head.size(), name.size() - head.size() - tail.size()));
    if (pid && temp_left_behind(*pid, it->path())) ::unlink(it->path().c_str());
  }
}

json::Value read_settings() {
  remove_stale_settings_temps(config_dir());
  const fs::path target = config_dir() / "settings.json";
  int err = 0;
  Result<std::string> bytes = read_file(target, &err);
  if (!bytes) {
    // Missing is normal; anything else means a file is there that we cannot read.
    struct stat st;
    if (err != ENOENT && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      keep_bad_settings(target, nullptr);
    return json::Value::object();
  }
  if (!is_valid_utf8(*bytes)) {
    keep_bad_settings(target, &*bytes);
    return json::Value::object();
  }
  Result<json::Value> doc = json::parse(*bytes);
  if (!doc) {
    keep_bad_settings(target, &*bytes);
    return json::Value::object();
  }
  return std::move(doc).value();
}

Status write_settings(const json::Value& settings) {
  std::lock_guard lock(settings_save_lock);
  const fs::path dir = config_dir();
  if (auto r = create_dir_all(dir); !r) return fail("create " + path_text(dir) + ": " + r.error());
  const fs::path target = config_dir() / "settings.json";
  const fs::path tmp = dir / ("settings.json." + std::to_string(::getpid()) + ".tmp");
  const std::string text = json::dump_pretty(settings);
  if (auto r = write_file_synced(tmp, text); !r) {
    // A file cut short is ours to remove; a folder or link planted at the name is left alone.
    struct stat st;
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
    return fail("write " + path_text(tmp) + ": " + r.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename to " + path_text(target) + ": " + os_error_text(err));
  }
  if (log::enabled()) log::info(log_target, "settings saved to " + path_text(target));
  return {};
}

std::optional<int> settings_cpu_threads(const json::Value& settings) {
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find("cpuThreads");
  if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n >= 1 && n <= 2147483647u) return static_cast<int>(n);
    return std::nullopt;
  }
  const auto n = it->get<std::int64_t>();
  if (n >= 1 && n <= 2147483647) return static_cast<int>(n);
  return std::nullopt;
}

}  // namespace lexaro::core
