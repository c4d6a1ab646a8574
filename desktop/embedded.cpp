/*
 * Finds a path in the built-in table by binary search and returns a view of its plain bytes, which
 * are decompressed once per blob and held in a process-wide cache. Threads that ask for the same
 * blob at once meet at its once-flag, so the later ones wait for the decoder and share its output.
 * A scan of an HTML page's src and href values lets a prefetch fill that cache through the same
 * lookup that ordinary requests use.
 */
#include "desktop/embedded.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lexaro::desktop {

namespace {

// One decompressed blob; paths that share a blob share its slot.
struct Slot {
  // Set after a failed decompression too, which leaves `plain` empty for good; an exception leaves
  // it unset, so the next request tries again.
  std::once_flag once;
  std::optional<std::string> plain;
};

struct Cache {
  std::vector<std::size_t> slot_of;  // per table entry
  // Sized once and never regrown: a once_flag cannot be moved, and returned views point into
  // `plain`.
  std::unique_ptr<Slot[]> slots;
};

Cache& cache() {
  static Cache c = [] {
    Cache made;
    const auto files = embedded_files();
    std::unordered_map<const char*, std::size_t> by_blob;
    made.slot_of.reserve(files.size());
    for (const auto& f : files) {
      // Blobs are told apart by address, not by content: addresses A, B, A get slots 0, 1, 0.
      const auto [it, added] = by_blob.emplace(f.compressed.data(), by_blob.size());
      made.slot_of.push_back(it->second);
    }
    made.slots = std::make_unique<Slot[]>(by_blob.size());
    return made;
  }();
  return c;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "./assets/app.js?v=1" in "/index.html" -> "/assets/app.js"; none for another origin.
std::optional<std::string> table_path(std::string_view page_path, std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  if (address.empty() || address.starts_with("//") || address.find(':') != std::string_view::npos ||
      address.find("..") != std::string_view::npos)
    return std::nullopt;
  if (address.starts_with('/')) return std::string(address);
  if (address.starts_with("./")) address.remove_prefix(2);
  // Keeps the trailing slash; a page path without one gives an empty folder, as npos + 1 wraps to
  // 0.
  const std::string_view folder = page_path.substr(0, page_path.rfind('/') + 1);
  return std::string(folder) + std::string(address);
}

}  // namespace

std::vector<std::string> files_named_by(std::string_view page_path, std::string_view html) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < html.size(); ++at) {
    at = html.find('=', at);
    if (at == std::string_view::npos) break;
    std::size_t name_end = at;
    while (name_end > 0 && is_blank(html[name_end - 1])) --name_end;
    // The blank required before the name keeps "data-src" from passing for "src".
    const auto named = [&](std::string_view name) {
      return name_end > name.size() && html.substr(name_end - name.size(), name.size()) == name &&
             is_blank(html[name_end - name.size() - 1]);
    };
    std::size_t value = at + 1;
    while (value < html.size() && is_blank(html[value])) ++value;
    if (!(named("src") || named("href")) || value >= html.size() ||
        (html[value] != '"' && html[value] != '\''))
      continue;
    const std::size_t end = html.find(html[value], value + 1);
    if (end == std::string_view::npos) break;
    if (std::optional<std::string> path = table_path(page_path, html.substr(value + 1, end - value - 1)))
      if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
    // Resumes after the closing quote, so the '=' inside "/a.js?v=1" is not read as another
    // attribute.
    at = end;
  }
  return out;
}

void prefetch_entry_files(std::string_view page_path) {
  const std::optional<std::string_view> page = embedded_file(page_path);
  if (!page) return;
  for (const std::string& path : files_named_by(page_path, *page)) static_cast<void>(embedded_file(path));
}

std::optional<std::string> decompress_embedded(const EmbeddedFile& file) {
  std::string plain(file.plain_size, '\0');
  // Goes in as the room available and comes out as the bytes written, so a stream that ends short
  // is caught below.
  std::size_t decoded = plain.size();
  const auto result = BrotliDecoderDecompress(file.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size) return std::nullopt;
  return plain;
}

std::optional<std::string_view> embedded_file(std::string_view path) {
  const auto files = embedded_files();
  // Depends on the table's path order, and yields the first path not less than `path`, so equality
  // is still checked.
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  Cache& c = cache();
  Slot& slot = c.slots[c.slot_of[static_cast<std::size_t>(it - files.begin())]];
  std::call_once(slot.once, [&] { slot.plain = decompress_embedded(*it); });
  if (!slot.plain) return std::nullopt;
  return std::string_view(*slot.plain);
}

}  // namespace lexaro::desktop
