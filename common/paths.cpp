/*
 * Questions about paths are answered on text alone by splitting them into components, so doubled
 * slashes, a trailing slash and an inner "." make no difference, while ".." stays as written.
 * Returned string views point into the caller's text and must not outlive it. The last two
 * functions ask the file system instead, resolving links with realpath before components are
 * compared.
 */
#include "common/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/fs.h"
#include "common/text.h"

namespace lexaro {

// The last dot decides: "a.tar.gz" gives "gz", "a." an empty extension rather than none, and
// ".profile" none.
std::optional<std::string_view> file_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> path_extension(std::string_view path) {
  return file_extension(last_component(path));
}

bool has_extension(std::string_view path, std::string_view ext) {
  const std::optional<std::string_view> own = path_extension(path);
  return own && ascii_iequals(*own, ext);
}

// An empty result means either no extension or a name ending in a dot.
std::string lower_extension(std::string_view path) {
  const std::optional<std::string_view> ext = path_extension(path);
  return ext ? ascii_lowercase(*ext) : std::string();
}

// "/a//b/./c/" gives "/", "a", "b", "c".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    // A leading "." is kept, so "./a" and "a" are different paths here.
    if (!c.empty() && (c != "." || out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::optional<std::string_view> named_component(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..")
    return std::nullopt;
  return parts.back();
}

std::optional<std::filesystem::path> parent_folder(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  std::filesystem::path parent;
  // The last component is left out: "/a" gives "/", and a lone "a" gives an empty path, not
  // nullopt.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= std::filesystem::path(std::string(parts[i]));
  return parent;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Whole components are compared, so "/ab" is not within "/a"; a path is within itself.
bool path_within(std::string_view path, std::string_view folder) {
  const auto p = path_components(path);
  const auto f = path_components(folder);
  // The size test comes first because std::equal reads f.size() elements of p.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = path_components(path.native());
  const auto f = path_components(folder.native());
  return f.size() < p.size() && std::equal(f.begin(), f.end(), p.begin());
}

Result<std::string> real_path(std::string_view path, int* err) {
  // A NUL would cut the path short: it would resolve a different one.
  if (path.find('\0') != std::string_view::npos) {
    if (err) *err = ENOENT;
    return fail(os_error_text(ENOENT));
  }
  const std::string text(path);
  char* real = ::realpath(text.c_str(), nullptr);
  if (!real) {
    // Saved at once, since later calls may change errno.
    const int e = errno;
    if (err) *err = e;
    return fail(os_error_text(e));
  }
  std::string out(real);
  std::free(real);
  return out;
}

Result<std::optional<std::string>> resolved_inside(std::string_view path, const std::filesystem::path& folder,
                                                   int* err) {
  Result<std::string> real = real_path(path, err);
  if (!real) return std::move(real).take_error();
  // A folder that can't be resolved counts as not containing the path, and `err` stays untouched.
  const Result<std::string> real_folder = real_path(folder.native());
  if (!real_folder || !path_inside(*real, *real_folder)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*real));
}

}  // namespace lexaro
