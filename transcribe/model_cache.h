#pragma once
// The model a file run uses, kept loaded between runs.
//
//   auto ctx = file_model_cache().acquire(model_path);   // shared while a run holds it

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

struct whisper_context;

namespace lexaro::transcribe {

// File-run models kept loaded between runs, one at a time: a run of the same file (path, size,
// modification time) with the same context parameters reuses it, another file frees it first, and
// one unused for the idle time is freed by a reaper thread. Every run makes its own state.
class ModelCache {
 public:
  explicit ModelCache(std::chrono::milliseconds idle_release = std::chrono::minutes(1));
  ~ModelCache();  // stops the reaper; the model goes once no run holds it
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // The model's context for one run; the context stays alive while the pointer does.
  Result<std::shared_ptr<whisper_context>> acquire(const std::string& model_path);

  struct Counts {
    std::uint64_t loads = 0;  // contexts loaded from model files
    std::uint64_t frees = 0;  // contexts freed again
    bool holds = false;       // a model is kept now
  };
  Counts counts() const;
  void set_idle_release(std::chrono::milliseconds idle);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The cache whisper_transcribe uses.
ModelCache& file_model_cache();

}  // namespace lexaro::transcribe
