#pragma once
// The front end's files, compiled into the executable Brotli-compressed.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lexaro::desktop {

struct EmbeddedFile {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli stream
  std::size_t plain_size = 0;
};

// The table of the build, in path order; empty when the build embedded no front end.
std::span<const EmbeddedFile> embedded_files();

// The plain bytes of the file at exactly `path`, decompressed on first use and kept; none for a
// path that is not in the table.
std::optional<std::string_view> embedded_file(std::string_view path);

// The plain bytes of one entry, decompressed afresh; none for a corrupt stream or a wrong size.
std::optional<std::string> decompress_embedded(const EmbeddedFile& file);

}  // namespace lexaro::desktop
