#include "common/event_emitter.h"

#include <locale.h>
#include <wctype.h>

#include "common/text.h"

namespace lexaro {

namespace {

// The C library's Unicode tables (C.UTF-8) classify letters and digits of every script; without
// that locale only ASCII ones pass.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t loc = unicode_ctype();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  const std::optional<std::u32string> chars = decode_utf8(name);
  if (!chars) return false;
  for (const char32_t c : *chars) {
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

EventEmitter::EventEmitter(Target target, TextTarget text_target, ChunkWriter chunk_writer)
    : targets_(std::make_shared<const Targets>(
          Targets{std::move(target), std::move(text_target), std::move(chunk_writer)})) {}

void EventEmitter::emit_event(std::string_view name, json::Value payload) const noexcept {
  if (!targets_->value || !is_valid_event_name(name)) return;
  try {
    targets_->value(name, std::move(payload));
  } catch (...) {
    // A failed emit is dropped: raisers never learn of it.
  }
}

void EventEmitter::emit_text(std::string_view name, std::string json_text) const noexcept {
  if (!is_valid_event_name(name)) return;
  try {
    if (targets_->text) {
      targets_->text(name, std::move(json_text));
    } else if (targets_->value) {
      Result<json::Value> payload = json::parse(json_text);
      if (payload) targets_->value(name, std::move(*payload));
    }
  } catch (...) {
    // A failed emit is dropped: raisers never learn of it.
  }
}

std::optional<std::string> EventEmitter::chunk_text(std::span<const float> samples, std::uint32_t channels,
                                                    std::uint32_t sample_rate) const {
  if (!targets_->chunk || !targets_->text) return std::nullopt;
  return targets_->chunk(samples, channels, sample_rate);
}

}  // namespace lexaro
