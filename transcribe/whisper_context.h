#pragma once
// What the file runs and their model cache share of whisper.cpp: the context parameters of every
// run, loading a context from a model file, and the library's log routed to ours.

#include <whisper.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::transcribe {

inline constexpr std::string_view whisper_log_target = "lexaro_transcribe::whisper";

whisper_context_params context_params();
// Answers "whisper error: …" for a path with a null byte or a file whisper.cpp cannot load.
Result<whisper_context*> load_context(const std::string& model_path);
// Once per process: whisper.cpp's and ggml's log lines go to ours, whole lines each.
void route_library_log();

}  // namespace lexaro::transcribe
