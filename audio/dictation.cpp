/*
 * Recognises dictation recordings, decodes their GSM audio to 16-bit PCM and can write the result
 * as a WAV copy for playback. Detection and decoding find the container the same way: they scan
 * for the RIFF magic at any offset, check the form type and walk the chunks from 12 bytes past the
 * magic. Decoding cuts the data chunk into 65-byte blocks, unpacks two frames from each and runs
 * them in file order through one libgsm state, because each frame is decoded with what the earlier
 * ones left there.
 */
#include "audio/dictation.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <gsm.h>
}

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "audio/resample.h"
#include "common/durable.h"
#include "common/fs.h"
#include "common/text.h"
#include "core/config.h"
#include "core/folders.h"

namespace fs = std::filesystem;

namespace lexaro::audio {

namespace {

constexpr std::size_t detect_window = 4096;
// 65 bytes are 520 bits, two frames of 260 bits each; a frame decodes to 160 samples, so a block
// gives 320.
constexpr std::size_t block_bytes = 65;
constexpr std::size_t samples_per_block = 320;
constexpr uint16_t gsm610_tag = 49;

// Does no bounds check: the caller must know that at + 1 lies inside the bytes. 0x31 0x00 gives
// 49.
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool has_id(std::span<const uint8_t> b, std::size_t at, std::string_view id) {
  return at + 4 <= b.size() && std::string_view(reinterpret_cast<const char*>(b.data()) + at, 4) == id;
}

std::optional<std::size_t> find_riff(std::span<const uint8_t> b) {
  for (std::size_t p = 0; p + 4 <= b.size(); ++p)
    if (has_id(b, p, "RIFF")) return p;
  return std::nullopt;
}

// data is an offset from the start of the whole buffer, not from the RIFF magic; size is the
// declared length without the pad byte.
struct Chunk {
  std::size_t data;
  uint32_t size;
};

// Walks the chunks from the header at `header`; stops at a header or a chunk that does not fit
// the bytes. 64-bit sums keep a size near 4 GiB from wrapping.
std::optional<Chunk> find_chunk(std::span<const uint8_t> b, std::size_t header, std::string_view id) {
  const uint64_t n = b.size();
  uint64_t h = header;
  while (h + 8 <= n) {
    const uint32_t size = le32(b, h + 4);
    const uint64_t data = h + 8;
    const uint64_t end = data + size;
    // This comes before the id test, so a chunk that is returned lies wholly inside the bytes and
    // callers may read up to its size unchecked.
    if (end > n) return std::nullopt;
    if (has_id(b, h, id)) return Chunk{static_cast<std::size_t>(data), size};
    // An odd size is followed by a pad byte: a 5-byte chunk with its data at 20 ends at 25, and
    // the next header is at 26.
    h = end + (size & 1u);
  }
  return std::nullopt;
}

struct GsmDeleter {
  void operator()(gsm_state* g) const { gsm_destroy(g); }
};

// libgsm decodes standard 33-byte frames, so the parameters are packed into one first.
class FrameDecoder {
 public:
  // gsm_create gives null when it cannot allocate, so ok() must be checked before the first
  // decode.
  FrameDecoder() : state_(gsm_create()) {}
  bool ok() const { return state_ != nullptr; }

  // Writes 160 samples to out and advances the state, so frames must come in recording order.
  void decode(const GsmFrameParams& params, int16_t* out) {
    gsm_signal packed_params[76];
    for (std::size_t i = 0; i < params.size(); ++i) packed_params[i] = params[i];
    gsm_frame frame;
    gsm_implode(state_.get(), packed_params, frame);
    gsm_decode(state_.get(), frame, out);
  }

 private:
  std::unique_ptr<gsm_state, GsmDeleter> state_;
};

// Takes the low bits first: with 0xC5 as the first byte, a width of 6 gives 5 and leaves the top
// two bits (3) as the low bits of the next value. Widths here are at most 7, so no more than 14
// bits are held at once.
uint32_t read_bits(GsmBitReader& r, int width) {
  while (r.count < width) {
    const uint32_t byte = r.pos < r.block.size() ? r.block[r.pos] : 0;
    ++r.pos;
    r.bits |= byte << r.count;
    r.count += 8;
  }
  const uint32_t v = r.bits & ((1u << width) - 1);
  r.bits >>= width;
  r.count -= width;
  return v;
}

DctError malformed(std::string m) { return DctError{DctError::Kind::Malformed, std::move(m)}; }
DctError unsupported(std::string m) { return DctError{DctError::Kind::Unsupported, std::move(m)}; }

}  // namespace

std::string DctError::display() const {
  return (kind == Kind::Malformed ? "malformed embedded RIFF/GSM container: "
                                  : "unsupported embedded audio: ") +
         message;
}

Result<bool> is_dictation_file(const fs::path& path) {
  Result<UniqueFd> file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  return is_dictation_fd(file->get());
}

Result<bool> is_dictation_fd(int fd) {
  uint8_t window[detect_window];
  ssize_t got;
  do {
    // pread leaves the descriptor's offset alone, so a caller can still read the file from where
    // it stood.
    got = ::pread(fd, window, sizeof window, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));

  const std::span<const uint8_t> b(window, static_cast<std::size_t>(got));
  const auto p = find_riff(b);
  if (!p || *p + 20 > b.size() || !has_id(b, *p + 8, "WAVE")) return false;
  // find_chunk sees only the window, so the fmt chunk and the chunks before it must end within
  // these bytes; otherwise the answer is false.
  const auto fmt = find_chunk(b, *p + 12, "fmt ");
  return fmt && fmt->data + 2 <= b.size() && le16(b, fmt->data) == gsm610_tag;
}

// Reads 36 bits of LARc values and four sub-frames of 56 bits, 260 in all. The same reader must be
// passed to both calls of a block: the second frame starts in the middle of byte 32, and its first
// four bits are still waiting in the reader.
GsmFrameParams unpack_gsm_block(GsmBitReader& reader) {
  static constexpr int lar_bits[8] = {6, 6, 5, 5, 4, 4, 3, 3};
  GsmFrameParams out{};
  std::size_t i = 0;
  for (const int w : lar_bits) out[i++] = static_cast<int16_t>(read_bits(reader, w));
  for (int sub = 0; sub < 4; ++sub) {
    out[i++] = static_cast<int16_t>(read_bits(reader, 7));  // Nc
    out[i++] = static_cast<int16_t>(read_bits(reader, 2));  // bc
    out[i++] = static_cast<int16_t>(read_bits(reader, 2));  // Mc
    out[i++] = static_cast<int16_t>(read_bits(reader, 6));  // xmaxc
    for (int k = 0; k < 13; ++k) out[i++] = static_cast<int16_t>(read_bits(reader, 3));
  }
  return out;
}

DictationResult decode_dictation(std::span<const uint8_t> bytes) {
  const auto p = find_riff(bytes);
  if (!p) return malformed("no RIFF magic found");
  if (*p + 12 > bytes.size() || !has_id(bytes, *p + 8, "WAVE"))
    return malformed("RIFF present but form type isn't WAVE");

  const auto fmt = find_chunk(bytes, *p + 12, "fmt ");
  if (!fmt) return malformed("no fmt chunk");
  // Sixteen bytes cover the fields read below except the samples per block at offset 18, which
  // needs a size of 20; without it the value is 0 and the shape check fails.
  if (fmt->size < 16) return malformed("fmt chunk too short (" + std::to_string(fmt->size) + " bytes)");
  const std::size_t f = fmt->data;
  const uint16_t tag = le16(bytes, f);
  const uint16_t channels = le16(bytes, f + 2);
  const uint32_t rate = le32(bytes, f + 4);
  const uint16_t block_align = le16(bytes, f + 12);
  const uint16_t per_block = fmt->size >= 20 ? le16(bytes, f + 18) : 0;
  if (tag != gsm610_tag) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%02x", tag);
    return unsupported(std::string("embedded audio format tag ") + hex + " is not WAVE_FORMAT_GSM610");
  }
  if (channels != 1)
    return unsupported("GSM610 with " + std::to_string(channels) +
                       " channels (only the standard mono dictation layout is supported)");
  if (block_align != block_bytes || per_block != samples_per_block)
    return unsupported("GSM610 block shape blockAlign=" + std::to_string(block_align) +
                       " samplesPerBlock=" + std::to_string(per_block) +
                       " (only the standard blockAlign=65/samplesPerBlock=320 layout is supported)");

  const auto data = find_chunk(bytes, *p + 12, "data");
  if (!data) return malformed("no data chunk");
  if (data->size < block_bytes) return malformed("data chunk holds less than one GSM block");
  if (const uint32_t rest = data->size % block_bytes; rest != 0)
    std::fprintf(stderr,
                 "dct: %u trailing byte(s) after the last complete 65-byte GSM block \u2014 ignored\n", rest);

  const std::size_t blocks = data->size / block_bytes;
  // Checked before the samples are allocated; the 64-bit product cannot wrap.
  if (auto r = check_16k_source(rate, uint64_t{blocks} * samples_per_block); !r)
    return unsupported(r.error());
  DictationAudio audio;
  audio.sample_rate = rate;
  audio.samples.resize(blocks * samples_per_block);
  FrameDecoder decoder;
  if (!decoder.ok()) return malformed("GSM decoder state could not be allocated");
  int16_t* out = audio.samples.data();
  for (std::size_t k = 0; k < blocks; ++k) {
    GsmBitReader reader{bytes.subspan(data->data + k * block_bytes, block_bytes)};
    const GsmFrameParams first = unpack_gsm_block(reader);
    const GsmFrameParams second = unpack_gsm_block(reader);
    decoder.decode(first, out);
    decoder.decode(second, out + 160);
    out += samples_per_block;
  }
  return audio;
}

fs::path playback_cache_dir() { return core::config_folders().playback_cache; }

Result<std::string> write_dictation_playback_wav(const fs::path& source, std::string_view id) {
  // The id becomes a file name in the cache, so it is checked before any file is opened or
  // created.
  if (!is_safe_file_id(id)) return fail("invalid file id: " + lossy_utf8(id));
  Result<UniqueFd> file = open_regular_file(source);
  if (!file) return fail("read " + path_text(source) + ": " + file.error());
  Result<std::string> bytes = read_whole(file->get());
  if (!bytes) return fail("read " + path_text(source) + ": " + bytes.error());
  DictationResult decoded = decode_dictation(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  bytes = std::string();
  if (const auto* e = std::get_if<DctError>(&decoded)) return fail(e->display());
  const DictationAudio& audio = std::get<DictationAudio>(decoded);

  const fs::path dir = playback_cache_dir();
  if (auto r = core::create_dir_all(dir); !r) return fail("create " + path_text(dir) + ": " + r.error());
  const fs::path target = dir / (std::string(id) + ".wav");
  const std::string target_text = path_text(target);

  // 36 counts the header bytes after the RIFF size field: 4 for WAVE, 24 for the fmt chunk and 8
  // for the data chunk's header.
  const uint64_t data_bytes = 2ull * audio.samples.size();
  if (data_bytes + 36 > 0xFFFFFFFFull)
    return fail("write " + target_text + ": PCM data too large for 32-bit WAV header");

  std::string wav;
  wav.reserve(44 + data_bytes);
  // Bytes are put out low first whatever the host's order: 16000 (0x3E80) as 32 bits becomes 80 3E
  // 00 00.
  const auto put16 = [&](uint32_t v) {
    wav.push_back(static_cast<char>(v & 0xFF));
    wav.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  wav += "RIFF";
  put32(static_cast<uint32_t>(data_bytes + 36));
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(audio.sample_rate);
  put32(audio.sample_rate * 2u);  // wraps modulo 2^32 like the header field
  put16(2);
  put16(16);
  wav += "data";
  put32(static_cast<uint32_t>(data_bytes));
  for (const int16_t s : audio.samples) put16(static_cast<uint16_t>(s));

  // A reader must never see half a copy.
  sweep_stale_temps_once(dir, TempForm::hidden, [](std::string_view t) { return t.ends_with(".wav"); });
  if (ReplaceStatus saved = replace_file(target, wav, TempForm::hidden); !saved)
    return fail("write " + target_text + ": " + saved.cause);
  return target_text;
}

}  // namespace lexaro::audio
