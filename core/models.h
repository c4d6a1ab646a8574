#pragma once
// The six Whisper model files offered for download: installed state, deletion, downloads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_emitter.h"
#include "common/json.h"
#include "common/result.h"

namespace lexaro::core {

// One row of the built-in catalogue; `size` is the expected size in bytes.
struct CatalogModel {
  std::string_view id;
  std::string_view name;
  std::string_view file;
  std::string_view description;
  std::uint64_t size;
};

// The six rows, tiny first, large-v3 last.
std::span<const CatalogModel> model_catalog();

// The row whose id is exactly `id` (case-sensitive): "tiny" -> Tiny, "Tiny" -> none.
const CatalogModel* find_catalog_model(std::string_view id);

// LEXARO_MODELS_BASE_URL (trimmed) when set, else the address fixed at build time.
std::string model_download_base_url();

// The base address followed directly by the row's file name.
std::string model_download_url(const CatalogModel& model);

// One item of the catalogue listing.
struct ModelCatalogEntry {
  std::string id;
  std::string name;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string description;
  bool installed = false;
  std::optional<std::string> path;
  std::string download_url;
};

// The record form: {"id","name","fileName","sizeBytes","description","installed","path","downloadUrl"}.
void serialize_model_catalog_entry(json::Writer& w, const ModelCatalogEntry& entry);

// The model folders for listing and deleting: "models" in the configuration folder (created when
// missing, failure ignored), then the system folder fixed at build time when it exists.
std::vector<std::filesystem::path> model_dirs();

// The six rows in order, each installed when a regular file of its name lies in one of `dirs`
// (the first folder that holds one wins).
std::vector<ModelCatalogEntry> model_catalog_status(std::span<const std::filesystem::path> dirs);

// Deletes the first copy of the model found in `dirs`. Fails with "unknown model id: '{}'",
// "{file} is not installed" or "delete {path}: {cause}".
Status delete_model_file(std::string_view id, std::span<const std::filesystem::path> dirs);

// Downloads the model into `models_dir` through "{file}.part", sending "model-download-progress"
// events through `emitter` (none when null) at most every 200 ms plus the first and the last.
// Blocks until done; answers the installed path, "download cancelled" or a failure text.
Result<std::string> download_model_file(const EventEmitter* emitter, std::string_view id,
                                        const std::filesystem::path& models_dir);

// Triggers the cancel token of the running download of `id`; false when none runs.
bool cancel_download(std::string_view id);

// Model files found in the folders, and the one a transcription takes when none is named.

// One model file of a models folder.
struct ModelFile {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
};

// Entries whose extension is exactly "bin", one per name (earlier folder wins), in byte order of
// the name, sizes from the listing; `model_dirs()` when no folders are given.
std::vector<ModelFile> list_model_files(std::span<const std::filesystem::path> dirs);
std::vector<ModelFile> list_model_files();

// The configuration folder's "models", as text; creates nothing.
std::string models_dir_string();

// "ggml-large-v3-turbo.bin" when listed, else the first model file in name order; none without any.
std::optional<std::string> pick_default_model(std::span<const std::filesystem::path> dirs);
std::optional<std::string> pick_default_model();

// `model_path` exactly as given unless it is absent or blank, else pick_default_model(); fails
// with "no Whisper model installed — put a .bin model file in {models_dir_string()}".
Result<std::string> choose_model_path(const std::optional<std::string>& model_path);

}  // namespace lexaro::core
