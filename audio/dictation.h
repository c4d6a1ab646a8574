#pragma once
// Dictation files: RIFF/WAVE with GSM 06.10 audio in the Microsoft packing (format tag 49),
// possibly behind a recorder header of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace lexaro::audio {

// Why a dictation file cannot be decoded; display() gives the user's text.
struct DctError {
  enum class Kind { Malformed, Unsupported };
  Kind kind;
  std::string message;

  // "malformed embedded RIFF/GSM container: no fmt chunk", "unsupported embedded audio: ..."
  std::string display() const;
};

// Decoded dictation: 16-bit mono, 320 samples per 65-byte block, at the fmt chunk's rate.
struct DictationAudio {
  std::vector<int16_t> samples;
  uint32_t sample_rate = 0;
};

// The audio, or why it cannot be had.
using DictationResult = std::variant<DictationAudio, DctError>;

// Bit reader over one 65-byte block: bytes in order, least significant bit first.
// A position past the block reads as zero bits.
struct GsmBitReader {
  std::span<const uint8_t> block;
  std::size_t pos = 0;
  uint32_t bits = 0;
  int count = 0;
};

// The 76 parameters of one frame in the standard's order: LARc[1..8], then per sub-frame
// Nc, bc, Mc, xmaxc, xMc[0..12].
using GsmFrameParams = std::array<int16_t, 76>;

// Whether the file's first 4096 bytes hold a RIFF/WAVE whose fmt chunk has tag 49.
// Fails with the open or read error's text.
Result<bool> is_dictation_file(const std::filesystem::path& path);
// The same test on an open file, read from offset 0.
Result<bool> is_dictation_fd(int fd);

// Decodes a whole dictation file's bytes; a rate below 1000 Hz is refused before any block is.
DictationResult decode_dictation(std::span<const uint8_t> bytes);

// The next frame's 260 bits; called twice per block it gives both frames.
GsmFrameParams unpack_gsm_block(GsmBitReader& reader);

// config_dir()/playback_cache; creates nothing.
std::filesystem::path playback_cache_dir();

// Decodes the dictation file into "{id}.wav" (16-bit PCM mono) in the playback cache and
// answers that path as text. The copy appears only when whole: it is written under a
// temporary name and renamed.
Result<std::string> write_dictation_playback_wav(const std::filesystem::path& source, std::string_view id);

}  // namespace lexaro::audio
