#pragma once
// Take files: 32-bit float WAV with a 44-byte header whose sizes follow the file while the take
// is written (at least once a second) and are patched when the take closes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// How often a growing take's header is brought up to date: a crash loses at most this much.
inline constexpr std::chrono::milliseconds take_header_interval{500};

// Body of the thread "audio-record-writer": appends every received list as little-endian floats
// through an 8192-byte buffer until the channel closes or a write fails, writing the buffer out and
// the header's sizes over the whole frames so far every take_header_interval, then closes the file
// with sizes patched over its whole frames, synced. Answers the first failure's OS error text, if
// any.
std::optional<std::string> wav_writer_thread(UniqueFd file, Receiver<std::vector<float>> samples,
                                             std::size_t frame_bytes);

// Gives a take file whose header does not describe its length (the program ended while it was
// being written) the sizes a closing gives: whole frames, RIFF and data sizes patched, synced.
// True when it was repaired. Files with another header, more than one link, or that a writer
// holds locked (a take being recorded) stay as they are.
bool repair_take_file(const std::filesystem::path& path);

}  // namespace lexaro::audio
