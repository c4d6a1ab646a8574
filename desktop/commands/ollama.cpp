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

Answer cmd_ollama_status(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(state, managed_state(ctx, &AppState::ollama, a.command()));
  return Answer::value(status_json(core::query_ollama_status(*state)));
}

Answer cmd_ollama_set_config(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(host, a.text("host"));
  LEXARO_TAKE(model, a.text("model"));
  LEXARO_TAKE(state, managed_state(ctx, &AppState::ollama, a.command()));
  core::ollama_state_set(*state, std::move(host), std::move(model));
  return Answer::value(status_json(core::query_ollama_status(*state)));
}

Answer cmd_summarize_transcript(const DispatchContext& ctx, Args& a) {
  LEXARO_TAKE(text, a.text("text"));
  LEXARO_TAKE(locale, a.text("locale"));
  LEXARO_TAKE(state, managed_state(ctx, &AppState::ollama, a.command()));
  Result<std::string> summary = core::ollama_summarize(*state, text, locale);
  return summary ? Answer::value(string_json(*summary)) : Answer::failure(summary.error());
}

}  // namespace lexaro::desktop
