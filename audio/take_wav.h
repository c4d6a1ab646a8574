#pragma once
// Take files: 32-bit float WAV with a 44-byte header whose sizes are patched when the take closes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/fs.h"
#include "common/result.h"

namespace lexaro::audio {

inline constexpr std::size_t take_header_bytes = 44;

// Largest data size whose RIFF size (data + 36) still fits 32 bits: 2^32 - 37.
inline constexpr std::uint64_t take_max_data_bytes = 4294967259ull;

// The header of a take as it begins: RIFF size 36, format tag 3, data size 0.
std::array<unsigned char, take_header_bytes> take_wav_header(std::uint16_t channels,
                                                             std::uint32_t sample_rate);

// Writes that header at the file's position, unbuffered. Fails with the OS error text.
Status write_take_header(int fd, std::uint16_t channels, std::uint32_t sample_rate);

// Body of the thread "audio-record-writer": appends every received list as little-endian floats
// through an 8192-byte buffer until the channel closes or a write fails, then closes the file with
// sizes patched over its whole frames. Answers the first failure's OS error text, if any.
std::optional<std::string> wav_writer_thread(UniqueFd file, Receiver<std::vector<float>> samples,
                                             std::size_t frame_bytes);

}  // namespace lexaro::audio
