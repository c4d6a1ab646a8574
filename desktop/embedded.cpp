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
  std::once_flag once;
  std::optional<std::string> plain;
};

struct Cache {
  std::vector<std::size_t> slot_of;  // per table entry
  std::unique_ptr<Slot[]> slots;
};

Cache& cache() {
  static Cache c = [] {
    Cache made;
    const auto files = embedded_files();
    std::unordered_map<const char*, std::size_t> by_blob;
    made.slot_of.reserve(files.size());
    for (const auto& f : files) {
      const auto [it, added] = by_blob.emplace(f.compressed.data(), by_blob.size());
      made.slot_of.push_back(it->second);
    }
    made.slots = std::make_unique<Slot[]>(by_blob.size());
    return made;
  }();
  return c;
}

}  // namespace

std::optional<std::string> decompress_embedded(const EmbeddedFile& file) {
  std::string plain(file.plain_size, '\0');
  std::size_t decoded = plain.size();
  const auto result = BrotliDecoderDecompress(file.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size) return std::nullopt;
  return plain;
}

std::optional<std::string_view> embedded_file(std::string_view path) {
  const auto files = embedded_files();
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
