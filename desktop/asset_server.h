#pragma once
// The loopback HTTP endpoint that serves granted media files to the web view (it cannot play media
// from a custom scheme): 127.0.0.1, an ephemeral port, a random per-run token in every address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"
#include "desktop/assets.h"

namespace lexaro::desktop {

class AssetServer {
 public:
  // Listens and serves GET and HEAD of the files `scope` resolves; `scope` must outlive the server.
  static Result<std::unique_ptr<AssetServer>> start(const AssetScope& scope);
  // Stops listening, ends open connections and joins every thread.
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:PORT/TOKEN/"
  std::string base_url() const;
  // The address of one file: base + "asset?path=" + the path encoded as one URI component.
  std::string url_for(std::string_view path) const;
  std::uint16_t port() const;

  struct State;

 private:
  explicit AssetServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A granted file opened for one answer: the whole file, or the one byte range a Range header asks.
struct GrantedFile {
  enum class Outcome { ok, refused, unsatisfiable };
  Outcome outcome = Outcome::refused;
  UniqueFd fd;
  std::uint64_t size = 0;
  // Set for a 206 answer; `first` and `length` then cover it, else the whole file.
  std::optional<ByteRange> range;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::string_view content_type;
};
// Opens the regular file a grant of `scope` covers (never through a symlink swapped in after the
// check); `refused` for anything else, `unsatisfiable` for a range outside the file.
GrantedFile open_granted(const AssetScope& scope, std::string_view path,
                         std::optional<std::string_view> range_header);

// Percent-encodes like the browser's encodeURIComponent: "a b/ü" -> "a%20b%2F%C3%BC".
std::string encode_uri_component(std::string_view text);

}  // namespace lexaro::desktop
