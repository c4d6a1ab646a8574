/*
 * Works out from environment variables where the settings live, and reads and writes settings.json
 * there. The folder is computed again on every call, so a changed variable counts from the next
 * call on. Reading answers a failure with an empty object, after trying to set a broken file
 * aside, because a later save replaces settings.json whole. Saving creates the folder and goes
 * through a temporary file, under one lock for the process.
 */
#include "core/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/durable.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "core/folders.h"

namespace fs = std::filesystem;

namespace lexaro::core {

namespace {

constexpr std::string_view log_target = "lexaro_core::config";

// Temporary files of a save are named by process id, so two threads saving at once would write to
// the same one. The lock covers a single write only, not a caller's read, change and save.
std::mutex settings_save_lock;

fs::path data_home() {
  if (auto x = env_var_nonempty("XDG_DATA_HOME")) {
    fs::path p(*x);
    // A relative value is ignored, as the XDG rules ask: "data" leads to ~/.local/share.
    if (p.is_absolute()) return p;
  }
  return home_dir() / ".local" / "share";
}

// Keeps a broken settings file out of reach of the next save, which would replace it. An existing
// .bad file is never replaced, nor a link planted there followed: the first broken document stays.
void keep_bad_settings(const fs::path& target, const std::string* bytes) {
  fs::path bad = target;
  bad += ".bad";
  struct stat st;
  // lstat also sees a link whose target is gone, which stat would report as missing.
  if (::lstat(bad.c_str(), &st) == 0) return;
  if (!bytes) {
    // Unreadable: a hard link is the only way to keep it.
    if (::link(target.c_str(), bad.c_str()) == 0) (void)sync_folder(target.parent_path());
    return;
  }
  // The copy gets its final name only once it is complete: a half-written .bad file would block
  // every later attempt, since an existing one is kept.
  UniqueFd fd;
  const ReplaceStatus made = make_temp(bad, TempForm::hidden, &fd);
  if (!made) return;
  if (!write_all(fd.get(), *bytes)) {
    fd.reset();
    ::unlink(made.temp.c_str());
    return;
  }
  (void)commit_streamed(std::move(fd), made.temp, bad, Existing::keep);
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

// Recursion creates the parents first: for a/b/c with only a present, the inner call makes a/b,
// then this one makes c.
Status create_dir_all(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const fs::path parent = dir.parent_path();
  // The root is its own parent and a single relative name has an empty one; both end the
  // recursion.
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may have made the folder since the first stat, which counts as
    // success. A plain file of that name still fails, with the text of the errno saved before this
    // stat.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(err));
  }
  return {};
}

json::Value read_settings() {
  // What interrupted saves left: "settings.json.{pid}.tmp" and ".settings.json.bad.{pid}.XXXXXX"
  // of processes that ended.
  sweep_stale_temps_once(config_dir(), TempForm::by_pid,
                         [](std::string_view t) { return t == "settings.json"; });
  sweep_stale_temps_once(config_dir(), TempForm::hidden,
                         [](std::string_view t) { return t == "settings.json.bad"; });
  const fs::path target = config_dir() / "settings.json";
  int err = 0;
  Result<std::string> bytes = read_file(target, &err);
  if (!bytes) {
    // Missing is normal; anything else means a file is there that we cannot read.
    struct stat st;
    // stat follows links, so a link to a regular file counts, while a folder or device of that
    // name is left alone.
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
  // Valid JSON of another kind, such as an array, is returned as it is, so callers check the type
  // as settings_cpu_threads does.
  return std::move(doc).value();
}

Status write_settings(const json::Value& settings) {
  std::lock_guard lock(settings_save_lock);
  const fs::path dir = config_dir();
  if (auto r = create_dir_all(dir); !r) return fail("create " + path_text(dir) + ": " + r.error());
  const fs::path target = config_dir() / "settings.json";
  const ReplaceStatus saved = replace_file(target, json::dump_pretty(settings), TempForm::by_pid);
  switch (saved.failed) {
    case ReplaceStatus::Step::none:
      break;
    case ReplaceStatus::Step::create:
    case ReplaceStatus::Step::write:
    case ReplaceStatus::Step::sync:
      return fail("write " + path_text(saved.temp) + ": " + saved.cause);
    case ReplaceStatus::Step::rename:
      return fail("rename to " + path_text(target) + ": " + saved.cause);
    case ReplaceStatus::Step::sync_folder:
      return fail("sync " + path_text(dir) + ": " + saved.cause);
  }
  if (log::enabled()) log::info(log_target, "settings saved to " + path_text(target));
  return {};
}

std::optional<int> settings_cpu_threads(const json::Value& settings) {
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find("cpuThreads");
  if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
  // The two integer kinds are stored differently, so each is range-checked in its own type before
  // narrowing to int: 4 gives 4, while 0, -1 and 2147483648 give none. A fraction such as 4.0 has
  // already been turned away as no integer.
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
