/*
 * Works out the program's folders from the environment, the account entry and the desktop's
 * user-dirs.dirs. Nothing is cached and nothing is created here: each call reads its sources
 * again, so a caller that needs stable paths keeps the DataFolders it got. resolve_data_folders
 * builds on config_folders and adds the project folders.
 */
#include "core/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "core/config.h"

namespace fs = std::filesystem;

namespace lexaro::core {

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // The entry lives in storage that a later getpwuid call may overwrite; the conversion to a path
  // copies it.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Read as the desktop libraries do: "$HOME/..." or an absolute path between quotes; the last such
// line counts.
std::optional<fs::path> xdg_documents_dir(const fs::path& home) {
  fs::path config_home;
  // A relative XDG_CONFIG_HOME is ignored in favour of `home`/.config.
  if (auto x = env_var_nonempty("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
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
    // 17 is the length of XDG_DOCUMENTS_DIR. A longer name such as XDG_DOCUMENTS_DIR2 fails at the
    // "=" test that follows.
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
      // "$HOMEWORK/x" leaves "WORK/x" and is skipped: only "$HOME" alone or followed by a slash
      // counts.
      if (!value.empty() && value.front() != '/') continue;
      relative = true;
    } else if (!value.starts_with('/')) {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
    if (relative) {
      // Leading slashes have to go, as joining an absolute path would replace `home`:
      // "$HOME/Docs/" is "/Docs" by now and becomes `home`/Docs, while "$HOME/" gives `home`
      // itself.
      if (home.empty()) continue;
      while (value.starts_with('/')) value.remove_prefix(1);
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

fs::path projects_dir() {
  if (auto dir = projects_dir_override()) return *dir;
  const fs::path home = home_dir();
  std::optional<fs::path> documents = xdg_documents_dir(home);
  if (!documents && !home.empty()) documents = home / "Documents";
  if (documents) return *documents / "Orvane Lexaro" / "Projects";
  return config_dir() / "projects";
}

DataFolders config_folders() {
  DataFolders f;
  f.config = config_dir();
  f.recordings = f.config / "recordings";
  f.playback_cache = f.config / "playback_cache";
  f.models = f.config / "models";
  f.uploads = f.config / "uploads";
  return f;
}

DataFolders resolve_data_folders() {
  DataFolders f = config_folders();
  f.projects = projects_dir();
  // With an override in force, no old folder is offered for moving.
  if (!projects_dir_override()) {
    if (const char* profile = std::getenv("USERPROFILE"))
      f.legacy_projects = fs::path(profile) / "Documents" / "Orvane Lexaro" / "Projects";
  }
  return f;
}

}  // namespace lexaro::core
