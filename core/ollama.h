#pragma once
// The Ollama server the user configured: its host and model, its status, and transcript summaries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace lexaro::core {

inline constexpr std::string_view default_ollama_model = "qwen2.5:1.5b";

// Host and model as the user gave them; the lock is held only to copy or replace them.
struct OllamaState {
  std::mutex lock;
  std::string host;
  std::string model{default_ollama_model};
};

struct OllamaConfig {
  std::string host;
  std::string model;
};

// The state from the settings document's `ollama` {host, model}: a host that is not a text reads
// as "", a model that is not a text or is blank as "qwen2.5:1.5b".
std::shared_ptr<OllamaState> ollama_state_load(const json::Value& settings);
// The same from settings.json.
std::shared_ptr<OllamaState> ollama_state_load();

// Stores the host unchanged and the model unchanged unless blank ("qwen2.5:1.5b" then).
void ollama_state_set(OllamaState& state, std::string host, std::string model);
OllamaConfig ollama_state_snapshot(OllamaState& state);

// "localhost" -> "http://localhost:11434", "https://[::1]:08080/" -> "https://[::1]:8080".
// Fails with "No Ollama server configured", "unsupported scheme {} — use http(s)", "Enter host and
// port only, e.g. 192.168.1.20:11434" or "invalid port {}" (also for an unbracketed IPv6 address).
Result<std::string> ollama_base_url(std::string_view host);

struct OllamaStatus {
  bool reachable = false;
  std::string base_url;
  std::string model;
  std::vector<std::string> models;
  std::optional<std::string> error;  // none exactly when reachable
  bool model_available = false;
};

// Overall time limits of one exchange; tests make them short.
struct OllamaTimeouts {
  std::chrono::milliseconds status{5000};
  std::chrono::milliseconds generate{120000};
};

// GET {base}/api/tags; every failure is reported inside the status.
OllamaStatus query_ollama_status(OllamaState& state, const OllamaTimeouts& timeouts = {});

// The "name" texts of a "models" array, in order; other entries are skipped.
std::vector<std::string> collect_model_names(const json::Value& models);

// POST {base}/api/generate with num_predict clamped to 1..4096, never redirected; the reply's
// "response" trimmed ("" when absent). Fails with "Ollama at {base}: {cause}", "Ollama at {base}
// returned 404 Not Found: {body}", a body or JSON failure, or a base address failure.
Result<std::string> ollama_generate(OllamaState& state, std::string_view prompt, std::uint32_t num_predict,
                                    const OllamaTimeouts& timeouts = {});

// "de" -> "German", ..., anything else -> "English" (exact, lower-case codes only).
std::string_view summary_language(std::string_view locale);

// A 2-4 sentence summary in the locale's language (num_predict 400); "Nothing to summarize yet"
// for a blank transcript, without a request.
Result<std::string> ollama_summarize(OllamaState& state, std::string_view transcript, std::string_view locale,
                                     const OllamaTimeouts& timeouts = {});

}  // namespace lexaro::core
