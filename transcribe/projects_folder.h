#pragma once
// The projects folder's names and files: id numbers of file names, the library's own files, a
// damaged file kept aside, a removal that stays inside its folder, an older install's projects.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::transcribe {

// The number of an id: "f12" -> 12, "f+2" -> 2; anything else -> 0.
std::uint64_t file_id_number(std::string_view id);

// stat(2) of the path, following links; false when it fails.
bool stat_path(const std::string& path, struct stat& st);
bool path_exists(const std::string& path);

// Whether the folder can be listed and holds an entry named "*.json" (any letter case).
bool dir_has_projects(const std::filesystem::path& dir);

// What remove_inside did with the file.
enum class Removal { deleted, gone, outside, folder };
// Deletes the file at `path` only when, resolved, it is a file strictly inside `folder`; a failure's
// text for the user is left in `shown_error`.
Result<Removal> remove_inside(const std::string& path, const std::filesystem::path& folder,
                              std::string& shown_error);

// Moves the projects of an older install into `folder` once, or copies them when the move fails.
void migrate_legacy(const std::optional<std::filesystem::path>& legacy_folder,
                    const std::filesystem::path& folder);

// The id number a project file's name stands for, also once kept aside as bad: "f12.json" -> 12,
// "F3.JSON.bad" -> 3, "f4.json.bad.2" -> 4; 0 for other names.
std::uint64_t project_name_number(std::string_view name);

// Whether a name is one the library saves durably: "{id}.json" or "{id}.rename".
bool is_library_file(std::string_view name);

// Moves an unreadable project file aside, never over another file: "f3.json" -> "f3.json.bad",
// else "f3.json.bad.2", ... Its new name; none when it could not be moved.
std::optional<std::filesystem::path> keep_bad_project(const std::filesystem::path& file);

}  // namespace lexaro::transcribe
