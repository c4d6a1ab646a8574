/*
 * Passes a page's Ollama requests to the core and turns the outcomes into JSON answers. The status
 * and config commands both end in a fresh status query; a failed summary becomes a failure answer.
 */
#include "core/ollama.h"

#include "desktop/commands.h"

namespace lexaro::desktop {

namespace {

std::string status_json(const core::OllamaStatus& s) {
  std::string out;
  json::Writer w(out);
  serialize_ollama_status(w, s);
  return out;
}

}  // namespace

// Argument wrappers of the table.

Answer cmd_ollama_status(const DispatchContext&, Args& a) {
  return Answer::value(status_json(core::query_ollama_status(*a.ollama())));
}

Answer cmd_ollama_set_config(const DispatchContext&, Args& a) {
  core::OllamaState& state = *a.ollama();
  // Stored before the query below, so the status answered describes the new host and model.
  core::ollama_state_set(state, std::move(a.text("host")), std::move(a.text("model")));
  return Answer::value(status_json(core::query_ollama_status(state)));
}

Answer cmd_summarize_transcript(const DispatchContext&, Args& a) {
  Result<std::string> summary = core::ollama_summarize(*a.ollama(), a.text("text"), a.text("locale"));
  return summary ? Answer::value(string_json(*summary)) : Answer::failure(summary.error());
}

}  // namespace lexaro::desktop
