#pragma once
// The shared callable through which the modules raise events for the front end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace lexaro {

// Whether `name` can name an event: every character a Unicode letter or digit, or one of
// "-", "/", ":", "_". "rec-chunk" and "" pass, "a b" and "a.b" do not.
bool is_valid_event_name(std::string_view name);

// A shared, thread-safe callable: copies share one target. Called with an event name and a JSON
// payload, it hands both to the target when the name is valid; an invalid name or a target that
// throws is dropped without a report.
//   EventEmitter emit([](std::string_view name, json::Value payload) { ... });
//   emit("project-save-failed", payload);
class EventEmitter {
 public:
  // The targets may be called from several threads at once.
  using Target = std::function<void(std::string_view name, json::Value payload)>;
  // Takes a payload that is already JSON text.
  using TextTarget = std::function<void(std::string_view name, std::string json_text)>;
  // Writes the text of a "rec-chunk" event in the text target's own form, from the chunk's samples.
  using ChunkWriter = std::function<std::string(std::span<const float> samples, std::uint32_t channels,
                                                std::uint32_t sample_rate)>;

  explicit EventEmitter(Target target, TextTarget text_target = {}, ChunkWriter chunk_writer = {});

  // The one operation; emitter(name, payload) is the same call.
  void emit_event(std::string_view name, json::Value payload) const noexcept;
  void operator()(std::string_view name, json::Value payload) const noexcept {
    emit_event(name, std::move(payload));
  }
  // A payload written as its JSON value would be (members in key byte order), for a large one:
  // a text target takes it as it is, else it is parsed for the target.
  void emit_text(std::string_view name, std::string json_text) const noexcept;
  // The text for emit_text("rec-chunk", ...) in the target's own form, or none when the target takes
  // the JSON text: the window takes the samples in binary, which it reads much faster.
  std::optional<std::string> chunk_text(std::span<const float> samples, std::uint32_t channels,
                                        std::uint32_t sample_rate) const;

 private:
  struct Targets {
    Target value;
    TextTarget text;
    ChunkWriter chunk;
  };
  std::shared_ptr<const Targets> targets_;
};

}  // namespace lexaro
