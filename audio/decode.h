#pragma once
// Any media file to 16 kHz mono floats for speech recognition: the dictation decoder, LibVLC for
// videos and as fallback, FFmpeg for everything else.
//
//   Cancel cancel = make_cancel();                        // cancel->trigger() stops it
//   DecodeResult<std::vector<float>> samples = decode_for_transcription("/media/talk.mp3", cancel);
//   if (!samples) return samples.error().message();       // "io error: ...", "transcription cancelled"
//   whisper_transcribe(model, samples.value(), ...);       // 16000 samples per second, mono
//   resample_to_16k(pcm, 44100);                           // the resampler alone

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/vlc.h"

namespace lexaro::audio {

// Why a decode failed; message() is what callers show: "decode error: transcription cancelled".
struct DecodeError {
  enum class Kind { Io, UnsupportedContainer, UnsupportedCodec, NoTrack, Decode, Resample };
  Kind kind;
  std::string detail;  // empty for NoTrack

  std::string message() const;
};

// A value or a DecodeError.
template <class T>
class [[nodiscard]] DecodeResult {
 public:
  DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DecodeResult(DecodeError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const DecodeError& error() const { return std::get<1>(v_); }
  DecodeError&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DecodeError> v_;
};

// The whole file as 16 kHz mono, NaN and infinities as 0. A set `cancel` fails with "transcription
// cancelled"; a path that is no regular file fails at once ("io error: not a regular file").
DecodeResult<std::vector<float>> decode_for_transcription(const std::filesystem::path& path,
                                                          const Cancel& cancel);
DecodeResult<std::vector<float>> decode_for_transcription_no_cancel(const std::filesystem::path& path);

// Mono samples at `rate` to 16 kHz, always through the resampler (also at 16000). The output
// keeps the resampler's delay of 128 input samples and has about samples * 16000 / rate values.
// Refuses a rate of 0 and an output of more than 2^31 samples.
DecodeResult<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// Averages each frame of `channels` interleaved samples (0 counts as 1); a partial last frame is dropped.
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels);
// The same into `out`, which is resized to the frame count.
void mix_into(std::span<const float> interleaved, std::uint32_t channels, std::vector<float>& out);

// Called once per decoded buffer with its mono samples (valid during the call only).
using MonoSink = std::function<void(std::span<const float>)>;

// FFmpeg decoding of the first audio stream with a known codec, mixed to mono and handed to
// `sink` at the source rate, NaN and infinities as 0. Gives the rate of the first decoded buffer, none when
// none was. Sources below 1000 Hz are refused, as on every road to 16 kHz.
DecodeResult<std::optional<std::uint32_t>> decode_builtin_mono(const std::filesystem::path& path,
                                                               const Cancel& cancel, const MonoSink& sink);
// The same from an open file read from its start; `path` only hints at the format.
DecodeResult<std::optional<std::uint32_t>> decode_builtin_mono(int fd, const std::filesystem::path& path,
                                                               const Cancel& cancel, const MonoSink& sink);

}  // namespace lexaro::audio
