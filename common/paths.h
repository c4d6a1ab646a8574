#pragma once
// Path rules every module shares: file extensions, path components, and whether a path lies
// inside a folder.
//
//   file_extension("talk.MP3")             -> "MP3"   ("a." -> "", ".bashrc" and ".." -> none)
//   has_extension("/rec/take.WAV", "wav")  -> true    (ASCII letter case ignored)
//   lower_extension("/v/clip.MkV")         -> "mkv"
//   path_within("/rec/a.wav", "/rec")      -> true;   path_inside("/rec", "/rec") -> false
//   resolved_inside("/rec/link", "/rec")   -> none when the link leads out of /rec

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lexaro {

// The text after the last dot of a file name: "a.tar.gz" -> "gz", "a." -> ""; none without a dot,
// when the only dot leads the name (".bashrc"), and for "." and "..".
std::optional<std::string_view> file_extension(std::string_view file_name);

// The last component of a path as written: "/a/b.mp3" -> "b.mp3", "b" -> "b", "/a/" -> "".
std::string_view last_component(std::string_view path);

// file_extension of a path's last component: "/a.d/b.mp3" -> "mp3", "/a.d/b" -> none.
std::optional<std::string_view> path_extension(std::string_view path);

// Whether a path's extension is `ext` in any ASCII letter case: ("x.JSON", "json") -> true.
bool has_extension(std::string_view path, std::string_view ext);

// A path's extension in ASCII lower case, "" when it has none: "/v/clip.MkV" -> "mkv".
std::string lower_extension(std::string_view path);

// Components as paths compare them: "/" for the root, "." only at the start, empty ones dropped:
// "/a//./b/" -> {"/", "a", "b"}.
std::vector<std::string_view> path_components(std::string_view path);

// The last component of a path when it names something: "/a/b.mp3/" -> "b.mp3"; none for "/",
// "", "." and "a/..".
std::optional<std::string_view> named_component(std::string_view path);

// The folder a path's last component lies in: "/a/b" -> "/a", "b" -> ""; none for "/" and "".
std::optional<std::filesystem::path> parent_folder(std::string_view path);

// Whether two paths name the same place as written: "/a//b/" and "/a/./b" do.
bool same_path(std::string_view a, std::string_view b);

// Whether `path` is `folder` or lies below it, comparing whole components as written:
// "/a/b" and "/a/b/c" are within "/a/b", "/a/bc" is not.
bool path_within(std::string_view path, std::string_view folder);

// Whether `path` lies strictly inside `folder`, comparing whole components as given (canonicalise
// both first): "/a/b/c" is inside "/a/b", "/a/bc" and "/a/b" are not.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// A path with every link, "." and ".." resolved (realpath); the OS error text on failure, its errno
// in `err`.
Result<std::string> real_path(std::string_view path, int* err = nullptr);

// `path` resolved (real_path) when it lies strictly inside `folder`, resolved; none when it lies
// elsewhere or `folder` does not resolve; real_path's error when `path` does not resolve, its
// errno in `err`. Links count where they lead.
Result<std::optional<std::string>> resolved_inside(std::string_view path, const std::filesystem::path& folder,
                                                   int* err = nullptr);

}  // namespace lexaro
