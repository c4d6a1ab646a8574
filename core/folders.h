#pragma once
// The user's folders the program finds its data in, resolved once at start.

#include <filesystem>
#include <optional>

namespace lexaro::core {

// $HOME when set and not empty, else the home folder of the user's account; empty when neither.
std::filesystem::path home_dir();

// XDG_DOCUMENTS_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (absolute), else in `home`/.config:
// "$HOME/Docs" -> `home`/Docs; none without the file or a usable line.
std::optional<std::filesystem::path> xdg_documents_dir(const std::filesystem::path& home);

// LEXARO_PROJECTS_DIR; else "Orvane Lexaro/Projects" in the Documents folder (XDG_DOCUMENTS_DIR,
// else home/Documents); else "projects" in the configuration folder.
std::filesystem::path projects_dir();

// Where the program reads and writes, as the environment said when it was resolved. The only place
// that names the folders inside the configuration folder.
struct DataFolders {
  std::filesystem::path config;          // config_dir()
  std::filesystem::path projects;        // projects_dir()
  std::filesystem::path recordings;      // config/recordings
  std::filesystem::path playback_cache;  // config/playback_cache
  std::filesystem::path models;          // config/models
  std::filesystem::path uploads;         // config/uploads: files a browser sent to lexaro-server
  // USERPROFILE/Documents/Orvane Lexaro/Projects, whose projects move to `projects` once; none
  // when LEXARO_PROJECTS_DIR is set or USERPROFILE is not.
  std::optional<std::filesystem::path> legacy_projects;
};

// Reads the environment now: LEXARO_CONFIG_DIR, LEXARO_PROJECTS_DIR, HOME, XDG_*, USERPROFILE.
DataFolders resolve_data_folders();

// The configuration folder and the folders inside it, from LEXARO_CONFIG_DIR (and the rest of
// config_dir's rule) as it is now; `projects` stays empty and `legacy_projects` none.
DataFolders config_folders();

}  // namespace lexaro::core
