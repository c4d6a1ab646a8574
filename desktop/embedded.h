#pragma once
// The front end's files, compiled into the executable Brotli-compressed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The table paths of what an HTML page loads from its own origin, in page order:
// `<script src="./assets/app.js">` in "/index.html" -> "/assets/app.js". Addresses of other
// origins ("https:", "//host", "data:") and ones that climb with ".." are left out.
std::vector<std::string> files_named_by(std::string_view page_path, std::string_view html);

// Decompresses the page at `page_path` and the embedded files it names: the first requests of
// the web view are served without waiting, and the other files wait for their own first use.
void prefetch_entry_files(std::string_view page_path);

// The plain bytes of one entry, decompressed afresh; none for a corrupt stream or a wrong size.
std::optional<std::string> decompress_embedded(const EmbeddedFile& file);

}  // namespace lexaro::desktop
