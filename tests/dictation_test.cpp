/*
 * Checks the reading of dictation recordings: GSM 6.10 audio in a RIFF/WAVE container that may
 * stand behind other bytes. Small builders assemble containers from little-endian numbers, chunks
 * and a RIFF form, so a case can alter one header field and keep the rest valid. Expected samples
 * come from a decoded fixture that is loaded once and shared by the tests. Detection, decoding,
 * bit unpacking and the playback copy are tested separately, and the playback tests first point
 * the configuration folder at a temporary one.
 */
#include "audio/dictation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace fs = std::filesystem;
using namespace lexaro::audio;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

namespace {

const fs::path fixtures_dir = LEXARO_FIXTURES_DIR;

// A view without a copy: the string must outlive the span, so callers keep the bytes in a named
// variable or use the view within the same expression.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Low byte first: 0x1234 becomes 34 12. The braced list builds the string from two characters, so
// zero bytes are kept rather than ending it.
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Goes from the highest byte down. The cast to uint8_t is needed because a plain char may be
// signed, and a byte of 0x80 or more would then set all the higher bits.
uint32_t read32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The size field holds the length without the pad byte that follows odd-sized data. "abc" gives
// size 3 but takes 12 bytes in all: 8 of header, 3 of data and 1 of padding.
std::string chunk(const std::string& id, const std::string& data) {
  std::string c = id + le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() % 2) c += '\0';
  return c;
}

// The defaults describe the one layout the decoder accepts. size is not written as a field; it
// sets how many bytes of the fmt data are kept.
struct Fmt {
  uint16_t tag = 49;
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t block_align = 65;
  uint16_t per_block = 320;
  std::size_t size = 20;
};

std::string fmt_chunk(const Fmt& f) {
  // The fields fill 20 bytes. 1625 is the byte rate of the default layout: 8000 / 320 = 25 blocks
  // per second of 65 bytes. Resizing to 18 cuts off the samples per block, and 14 ends right after
  // the block align.
  std::string d = le16(f.tag) + le16(f.channels) + le32(f.rate) + le32(1625) + le16(f.block_align) + le16(0) +
                  le16(2) + le16(f.per_block);
  d.resize(f.size, '\0');
  return chunk("fmt ", d);
}

// The RIFF size counts "WAVE" and the chunks but not the eight bytes before them, hence 4 +
// chunks.
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The sox-made fixture and FFmpeg's gsm_ms decoding of it (made by the fixtures script).
struct Reference {
  std::string file;
  std::string gsm_data;
  std::vector<int16_t> samples;
};

const Reference& reference() {
  // A function-local static, so the files are read on first use and later calls share the result.
  // Without a "data" mark gsm_data stays empty, which the size check in the first test reports.
  static const Reference ref = [] {
    Reference r;
    r.file = read_text(fixtures_dir / "speech-gsm.wav");
    const std::size_t at = r.file.find("data");
    if (at != std::string::npos) r.gsm_data = r.file.substr(at + 8, read32(r.file, at + 4));
    const std::string pcm = read_text(fixtures_dir / "speech-gsm.s16");
    r.samples.resize(pcm.size() / 2);
    // Copies the raw 16-bit samples as they are stored, which relies on the host having the file's
    // byte order.
    std::memcpy(r.samples.data(), pcm.data(), r.samples.size() * 2);
    return r;
  }();
  return ref;
}

// A container of `blocks` real GSM blocks from the fixture, then `extra` bytes of them.
std::string dictation(std::size_t blocks, std::size_t extra = 0, uint32_t rate = 8000) {
  // The block count and the extra bytes go into one data chunk: dictation(10, 2) holds 652 bytes,
  // which is ten whole blocks and two left over. The substring is clipped at the fixture's end, so
  // at most 92 blocks are available.
  Fmt f;
  f.rate = rate;
  return riff(fmt_chunk(f) + chunk("data", reference().gsm_data.substr(0, blocks * 65 + extra)));
}

// n must not exceed the fixture's sample count. A block decodes to 320 samples, so callers pass
// 320 times their number of blocks.
std::vector<int16_t> reference_prefix(std::size_t n) {
  return {reference().samples.begin(), reference().samples.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

TEST(Dct, DecodesByteExactlyAsFfmpegBehindAnyRecorderHeader) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.gsm_data.size(), 92u * 65) << "fixture changed shape";
  ASSERT_EQ(ref.samples.size(), 92u * 320);
  for (const std::size_t header : {0, 500, 4091}) {
    const std::string bytes = std::string(header, '\x5a') + ref.file;
    const DictationResult r = decode_dictation(as_bytes(bytes));
    // The streamed message is evaluated only on failure, so std::get<DctError> is not reached
    // while the result holds audio.
    ASSERT_TRUE(std::holds_alternative<DictationAudio>(r))
        << "header " << header << ": " << std::get<DctError>(r).display();
    const DictationAudio& audio = std::get<DictationAudio>(r);
    EXPECT_EQ(audio.sample_rate, 8000u);
    ASSERT_EQ(audio.samples.size(), ref.samples.size());
    for (std::size_t i = 0; i < ref.samples.size(); ++i)
      ASSERT_EQ(audio.samples[i], ref.samples[i]) << "header " << header << ", sample " << i;
  }
}

TEST(Dct, DetectsFromTheFirst4096BytesOnly) {
  TempDir dir;
  const std::string gsm = reference().file;
  Fmt two_channels;
  two_channels.channels = 2;
  // In "mark beyond 4096" the mark takes bytes 4093 to 4096, so its last letter is just outside
  // the window. In "fmt cut by the window" the remaining 20 bytes hold the RIFF header and the fmt
  // chunk's own header but none of its data. Two channels still count as a dictation file here,
  // although decoding refuses them.
  const struct {
    const char* name;
    std::string bytes;
    bool expected;
  } cases[] = {
      {"plain", gsm, true},
      {"recorder header", std::string(500, '\x01') + gsm, true},
      {"fmt after another chunk",
       riff(chunk("LIST", std::string(101, 'x')) + fmt_chunk({}) + chunk("data", "")), true},
      {"two channels", riff(fmt_chunk(two_channels)), true},
      {"mark beyond 4096", std::string(4093, '\0') + gsm, false},
      {"pcm wav", read_text(fixtures_dir / "speech-16k.wav"), false},
      {"only the first mark counts", "RIFF" + std::string(40, '\0') + gsm, false},
      {"fmt cut by the window", std::string(4096 - 20, '\0') + gsm, false},
      {"not media", "this is not a media file\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "f.dct";
    write_text(p, c.bytes);
    const lexaro::Result<bool> r = is_dictation_file(p);
    // Content of another kind is a successful false; an error is kept for files that cannot be
    // read.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }

  // Not recognised, yet decodable: only the detection is limited to the window.
  EXPECT_TRUE(
      std::holds_alternative<DictationAudio>(decode_dictation(as_bytes(std::string(4093, '\0') + gsm))));

  const lexaro::Result<bool> missing = is_dictation_file(dir / "missing.dct");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(is_dictation_file(dir.path()).ok()) << "a folder cannot be read";
}

TEST(Dct, RefusesMalformedAndUnsupportedContainers) {
  const std::string data = chunk("data", std::string(650, '\0'));
  // Starts from a valid header and lets the case change one field, so the expected message can
  // come from that field alone.
  const auto with = [&](auto change) {
    Fmt f;
    change(f);
    return riff(fmt_chunk(f) + data);
  };
  // "fmt runs past the end" keeps 12 of the 20 bytes its size claims and is treated as having no
  // fmt chunk. With 18 bytes the samples per block are missing and reported as 0. One byte too
  // many in the data size, 651 for 650, already means no data chunk.
  const struct {
    const char* name;
    std::string bytes;
    DctError::Kind kind;
    std::string text;
  } cases[] = {
      {"no RIFF", "RIFX" + std::string(100, '\0'), DctError::Kind::Malformed, "no RIFF magic found"},
      {"short", "RIF", DctError::Kind::Malformed, "no RIFF magic found"},
      {"AVI form", "RIFF" + le32(4) + "AVI " + data, DctError::Kind::Malformed,
       "RIFF present but form type isn't WAVE"},
      {"cut after RIFF", "RIFF" + le32(4) + "WAV", DctError::Kind::Malformed,
       "RIFF present but form type isn't WAVE"},
      {"no fmt", riff(data), DctError::Kind::Malformed, "no fmt chunk"},
      {"fmt runs past the end", riff(chunk("fmt ", std::string(20, '\0')).substr(0, 20)),
       DctError::Kind::Malformed, "no fmt chunk"},
      {"fmt of 14 bytes", with([](Fmt& f) { f.size = 14; }), DctError::Kind::Malformed,
       "fmt chunk too short (14 bytes)"},
      {"pcm tag", with([](Fmt& f) { f.tag = 1; }), DctError::Kind::Unsupported,
       "embedded audio format tag 0x01 is not WAVE_FORMAT_GSM610"},
      {"mp3 tag", with([](Fmt& f) { f.tag = 85; }), DctError::Kind::Unsupported,
       "embedded audio format tag 0x55 is not WAVE_FORMAT_GSM610"},
      {"wma tag", with([](Fmt& f) { f.tag = 353; }), DctError::Kind::Unsupported,
       "embedded audio format tag 0x161 is not WAVE_FORMAT_GSM610"},
      {"two channels", with([](Fmt& f) { f.channels = 2; }), DctError::Kind::Unsupported,
       "GSM610 with 2 channels (only the standard mono dictation layout is supported)"},
      {"fmt of 18 bytes", with([](Fmt& f) { f.size = 18; }), DctError::Kind::Unsupported,
       "GSM610 block shape blockAlign=65 samplesPerBlock=0 (only the standard "
       "blockAlign=65/samplesPerBlock=320 "
       "layout is supported)"},
      {"block align 33", with([](Fmt& f) { f.block_align = 33; }), DctError::Kind::Unsupported,
       "GSM610 block shape blockAlign=33 samplesPerBlock=320 (only the standard "
       "blockAlign=65/samplesPerBlock=320 "
       "layout is supported)"},
      {"no data", riff(fmt_chunk({})), DctError::Kind::Malformed, "no data chunk"},
      {"data claims more than the file", riff(fmt_chunk({}) + "data" + le32(651) + std::string(650, '\0')),
       DctError::Kind::Malformed, "no data chunk"},
      {"data of 64 bytes", riff(fmt_chunk({}) + chunk("data", std::string(64, '\0'))),
       DctError::Kind::Malformed, "data chunk holds less than one GSM block"},
  };
  for (const auto& c : cases) {
    const DictationResult r = decode_dictation(as_bytes(c.bytes));
    ASSERT_TRUE(std::holds_alternative<DctError>(r)) << c.name;
    const DctError& e = std::get<DctError>(r);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.message, c.text) << c.name;
    const std::string prefix = c.kind == DctError::Kind::Malformed ? "malformed embedded RIFF/GSM container: "
                                                                   : "unsupported embedded audio: ";
    EXPECT_EQ(e.display(), prefix + c.text) << c.name;
  }
}

TEST(Dct, DecodesWholeBlocksAndReportsTrailingBytes) {
  const struct {
    std::size_t extra;
    std::string line;
  } cases[] = {
      {0, ""},
      {2, "dct: 2 trailing byte(s) after the last complete 65-byte GSM block \u2014 ignored\n"},
      {64, "dct: 64 trailing byte(s) after the last complete 65-byte GSM block \u2014 ignored\n"},
  };
  for (const auto& c : cases) {
    // Ten whole blocks in every case, so the samples must be the same 3200 whatever is left over.
    const std::string bytes = dictation(10, c.extra);
    ::testing::internal::CaptureStderr();
    // Runs between starting and reading the capture, so the compared text is what this call wrote,
    // including nothing at all when no bytes are left over.
    const DictationResult r = decode_dictation(as_bytes(bytes));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(std::holds_alternative<DictationAudio>(r)) << c.extra;
    EXPECT_EQ(std::get<DictationAudio>(r).samples, reference_prefix(3200)) << "extra " << c.extra;
  }

  // The data chunk may come first, and other chunks (odd-sized ones padded) may stand between.
  const std::string data_first =
      riff(chunk("data", reference().gsm_data.substr(0, 130)) + chunk("junk", "abc") + fmt_chunk({}));
  const DictationResult r = decode_dictation(as_bytes(data_first));
  ASSERT_TRUE(std::holds_alternative<DictationAudio>(r)) << std::get<DctError>(r).display();
  EXPECT_EQ(std::get<DictationAudio>(r).samples, reference_prefix(640));
}

TEST(Dct, UnpacksFieldWidthsLeastSignificantBitFirst) {
  // All ones: every parameter at its field's maximum, and two frames use exactly 65 bytes.
  const std::vector<uint8_t> ones(65, 0xFF);
  // A frame has 8 values and then 4 groups of 17, 76 in all. Their widths add up to 36 + 4 × 56 =
  // 260 bits, so two frames fill 520 bits or 65 bytes, and the second begins in the middle of a
  // byte.
  GsmBitReader reader{ones};
  GsmFrameParams expected{};
  // Each maximum is 2^width - 1, for widths 6, 6, 5, 5, 4, 4, 3 and 3.
  const int lar[8] = {63, 63, 31, 31, 15, 15, 7, 7};
  std::copy(std::begin(lar), std::end(lar), expected.begin());
  for (int sub = 0; sub < 4; ++sub) {
    int16_t* p = expected.data() + 8 + sub * 17;
    p[0] = 127;
    p[1] = 3;
    p[2] = 3;
    p[3] = 63;
    std::fill(p + 4, p + 17, 7);
  }
  EXPECT_EQ(unpack_gsm_block(reader), expected);
  EXPECT_EQ(unpack_gsm_block(reader), expected);
  // The reader carries its position from the first frame into the second, and after both nothing
  // is left over.
  EXPECT_EQ(reader.pos, 65u);
  EXPECT_EQ(reader.count, 0);

  // Bit 0 is LARc[1]'s lowest bit; the second frame starts at bit 4 of byte 32.
  std::vector<uint8_t> block(65, 0);
  block[0] = 0x01 | 0x40;  // LARc[1] = 1, LARc[2] low bits 01
  block[32] = 0x50;        // second frame: LARc[1] = 0b0101
  GsmBitReader r2{block};
  const GsmFrameParams first = unpack_gsm_block(r2);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[1], 1);
  EXPECT_EQ(unpack_gsm_block(r2)[0], 5);

  // Past the block's end the reader gives zero bits.
  const std::vector<uint8_t> short_block(10, 0xFF);
  // Ten bytes give 80 bits, enough for the first value but far short of the last, index 75.
  GsmBitReader r3{short_block};
  const GsmFrameParams cut = unpack_gsm_block(r3);
  EXPECT_EQ(cut[0], 63);
  EXPECT_EQ(cut[75], 0);
}

TEST(Dct, WritesThePlaybackCopy) {
  TempDir config;
  // Set before the call, so that the cache folder is created under the temporary folder and not in
  // the user's configuration.
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  const fs::path source = config / "two-blocks.dct";
  write_text(source, std::string(300, 'h') + dictation(2));

  const lexaro::Result<std::string> r = write_dictation_playback_wav(source, "f12");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path copy = config.path() / "playback_cache" / "f12.wav";
  EXPECT_EQ(*r, copy.string());
  EXPECT_EQ(playback_cache_dir(), config.path() / "playback_cache");

  const std::string wav = read_text(copy);
  // 44 bytes of header and 2 × 320 samples of 2 bytes make 1324. The RIFF size leaves out the
  // first eight bytes, giving 1316.
  ASSERT_EQ(wav.size(), 1324u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(read32(wav, 4), 1316u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // Plain PCM, mono, 8000 samples and 16000 bytes per second, 2 bytes per sample frame, 16 bits.
  EXPECT_EQ(wav.substr(16, 20), le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(read32(wav, 40), 1280u);
  std::vector<int16_t> samples(640);
  std::memcpy(samples.data(), wav.data() + 44, 1280);
  EXPECT_EQ(samples, reference_prefix(640));

  // A second copy replaces the first whole, and no temporary file stays behind.
  write_text(source, dictation(3));
  ASSERT_TRUE(write_dictation_playback_wav(source, "f12").ok());
  EXPECT_EQ(fs::file_size(copy), 44u + 3 * 640);
  // Counts the entries in the cache folder: one means the second write reused the name and left
  // nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);
}

TEST(Dct, PlaybackCopyFailures) {
  TempDir config;
  EnvVar env("LEXARO_CONFIG_DIR", config.path().string());
  const fs::path good = config / "good.dct";
  write_text(good, dictation(2));
  const fs::path pcm = config / "pcm.wav";
  write_text(pcm, read_text(fixtures_dir / "speech-16k.wav"));

  // These failing calls must not create the cache folder, because a plain file is written under
  // its name further down.
  const lexaro::Result<std::string> missing = write_dictation_playback_wav(config / "missing.dct", "f1");
  EXPECT_EQ(missing.error(),
            "read " + (config / "missing.dct").string() + ": No such file or directory (os error 2)");

  EXPECT_EQ(write_dictation_playback_wav(pcm, "f1").error(),
            "unsupported embedded audio: embedded audio format tag 0x01 is not WAVE_FORMAT_GSM610");

  // An id is a file name in the cache: a path in it would write elsewhere.
  EXPECT_EQ(write_dictation_playback_wav(good, "../f1").error(), "invalid file id: ../f1");
  EXPECT_FALSE(fs::exists(config.path() / "f1.wav"));

  // A file where the cache folder belongs (root ignores permission bits).
  write_text(config / "playback_cache", "in the way");
  // The source is valid and the id is accepted, so the error can come only from creating the
  // folder.
  const lexaro::Result<std::string> blocked = write_dictation_playback_wav(good, "f1");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(),
            "create " + (config.path() / "playback_cache").string() + ": File exists (os error 17)");
}
