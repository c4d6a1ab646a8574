#include "audio/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "audio/dictation.h"
#include "audio/ffmpeg_log.h"
#include "audio/resample.h"
#include "common/fs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

namespace fs = std::filesystem;

namespace lexaro::audio {

namespace {

constexpr int io_buffer_size = 65536;
// Room for this much more than the container's duration promises.
constexpr double reserve_margin = 1.1;

// Demuxers of the containers we support: WAV (PCM, ADPCM, u-law, ...), MP3/MP2, MP4/M4A, FLAC,
// Ogg (Vorbis, Opus, FLAC), Matroska/WebM, and AIFF, CAF, .au, .voc, ASF/WMA, raw GSM and WavPack,
// whose last block LibVLC's stream output never hands over, and MPEG-TS, whose .m2ts form (192-byte
// packets) LibVLC does not read from an open file. Anything else is left to LibVLC. Their extensions
// are rows of media_formats.h, which the dialogs offer.
constexpr const char* supported_demuxers = "wav,mp3,mov,flac,ogg,matroska,aiff,caf,au,voc,asf,gsm,wv,mpegts";

DecodeError error_of(DecodeError::Kind kind, std::string detail) {
  return DecodeError{kind, std::move(detail)};
}

DecodeError cancelled() { return error_of(DecodeError::Kind::Decode, "transcription cancelled"); }

bool is_set(const Cancel& cancel) { return is_triggered(cancel); }

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg's own log lines go to the program's log, never to standard error.
void quiet_ffmpeg() { route_ffmpeg_log(); }

// The checked file that FFmpeg reads through; owned by the caller.
struct Source {
  int fd = -1;
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const int fd = static_cast<Source*>(opaque)->fd;
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<Source*>(opaque)->fd;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? AVERROR(errno) : pos;
}

// Playlists, references and the like would make FFmpeg open further files or addresses.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Everything FFmpeg needs for one decode, released on every path.
struct Session {
  Source file;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Session() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

template <class S>
void to_float(const AVFrame* frame, int channels, float scale, float offset, float* out) {
  const int n = frame->nb_samples;
  const auto* in = reinterpret_cast<const S*>(frame->extended_data[0]);
  for (int i = 0; i < n * channels; ++i) out[i] = (static_cast<float>(in[i]) - offset) * scale;
}

template <class S>
void planar_to_float(const AVFrame* frame, int channels, float scale, float offset, float* out) {
  const int n = frame->nb_samples;
  for (int c = 0; c < channels; ++c) {
    const auto* in = reinterpret_cast<const S*>(frame->extended_data[c]);
    for (int i = 0; i < n; ++i) out[i * channels + c] = (static_cast<float>(in[i]) - offset) * scale;
  }
}

// The planes of a planar frame mixed straight to mono: per sample the same sum, in the same order, and
// the same division as converting to interleaved floats and then mix_into.
template <class S>
void planar_to_mono(const AVFrame* frame, int channels, float scale, float offset, float* out) {
  const int n = frame->nb_samples;
  std::fill_n(out, n, 0.0f);
  for (int c = 0; c < channels; ++c) {
    const auto* in = reinterpret_cast<const S*>(frame->extended_data[c]);
    for (int i = 0; i < n; ++i) out[i] += (static_cast<float>(in[i]) - offset) * scale;
  }
  const auto div = static_cast<float>(channels);
  for (int i = 0; i < n; ++i) out[i] /= div;
}

// Mono floats from a planar frame of several channels; false for an interleaved or unknown format.
bool mix_planar_frame(const AVFrame* frame, int channels, float* out) {
  constexpr float s16 = 1.0f / 32768.0f;
  constexpr float s32 = 1.0f / 2147483648.0f;
  constexpr float s64 = 1.0f / 9223372036854775808.0f;
  switch (static_cast<AVSampleFormat>(frame->format)) {
    case AV_SAMPLE_FMT_U8P:
      planar_to_mono<std::uint8_t>(frame, channels, 1.0f / 128.0f, 128.0f, out);
      return true;
    case AV_SAMPLE_FMT_S16P:
      planar_to_mono<std::int16_t>(frame, channels, s16, 0, out);
      return true;
    case AV_SAMPLE_FMT_S32P:
      planar_to_mono<std::int32_t>(frame, channels, s32, 0, out);
      return true;
    case AV_SAMPLE_FMT_S64P:
      planar_to_mono<std::int64_t>(frame, channels, s64, 0, out);
      return true;
    case AV_SAMPLE_FMT_FLTP:
      planar_to_mono<float>(frame, channels, 1.0f, 0, out);
      return true;
    case AV_SAMPLE_FMT_DBLP:
      planar_to_mono<double>(frame, channels, 1.0f, 0, out);
      return true;
    default:
      return false;
  }
}

// Interleaved floats scaled the usual way: 16-bit by 1/32768, 8-bit unsigned around 128, floats as they are.
bool convert_frame(const AVFrame* frame, int channels, float* out) {
  constexpr float s16 = 1.0f / 32768.0f;
  constexpr float s32 = 1.0f / 2147483648.0f;
  constexpr float s64 = 1.0f / 9223372036854775808.0f;
  switch (static_cast<AVSampleFormat>(frame->format)) {
    case AV_SAMPLE_FMT_U8:
      to_float<std::uint8_t>(frame, channels, 1.0f / 128.0f, 128.0f, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      to_float<std::int16_t>(frame, channels, s16, 0, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      to_float<std::int32_t>(frame, channels, s32, 0, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      to_float<std::int64_t>(frame, channels, s64, 0, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      to_float<float>(frame, channels, 1.0f, 0, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      to_float<double>(frame, channels, 1.0f, 0, out);
      return true;
    case AV_SAMPLE_FMT_U8P:
      planar_to_float<std::uint8_t>(frame, channels, 1.0f / 128.0f, 128.0f, out);
      return true;
    case AV_SAMPLE_FMT_S16P:
      planar_to_float<std::int16_t>(frame, channels, s16, 0, out);
      return true;
    case AV_SAMPLE_FMT_S32P:
      planar_to_float<std::int32_t>(frame, channels, s32, 0, out);
      return true;
    case AV_SAMPLE_FMT_S64P:
      planar_to_float<std::int64_t>(frame, channels, s64, 0, out);
      return true;
    case AV_SAMPLE_FMT_FLTP:
      planar_to_float<float>(frame, channels, 1.0f, 0, out);
      return true;
    case AV_SAMPLE_FMT_DBLP:
      planar_to_float<double>(frame, channels, 1.0f, 0, out);
      return true;
    default:
      return false;
  }
}

// Float formats may carry NaN and infinities, and a double past the float range becomes one;
// integer samples always land in [-1, 1].
bool is_floating(int format) {
  switch (static_cast<AVSampleFormat>(format)) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

DecodeResult<std::vector<float>> dictation_to_16k(int fd) {
  auto bytes = read_whole(fd);
  if (!bytes) return error_of(DecodeError::Kind::Io, bytes.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  DictationResult decoded = decode_dictation(std::span<const std::uint8_t>(data, bytes->size()));
  bytes = std::string();
  if (const auto* err = std::get_if<DctError>(&decoded))
    return error_of(DecodeError::Kind::Decode, err->display());
  const DictationAudio& audio = std::get<DictationAudio>(decoded);
  std::vector<float> samples(audio.samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(audio.samples[i]) / 32768.0f;
  if (audio.sample_rate == 16000) return samples;
  return resample_to_16k(samples, audio.sample_rate);
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::Io:
      return "io error: " + detail;
    case Kind::UnsupportedContainer:
      return "unsupported container: " + detail;
    case Kind::UnsupportedCodec:
      return "unsupported codec: " + detail;
    case Kind::NoTrack:
      return "no decodeable audio track found";
    case Kind::Decode:
      return "decode error: " + detail;
    case Kind::Resample:
      return "resample error: " + detail;
  }
  return detail;
}

void mix_into(std::span<const float> interleaved, std::uint32_t channels, std::vector<float>& out) {
  const std::size_t n = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = interleaved.size() / n;
  out.resize(frames);
  const float* in = interleaved.data();
  if (n == 1) {
    std::copy_n(in, frames, out.begin());
    return;
  }
  if (n == 2) {
    // Halving is exact, so it gives what the division gives.
    for (std::size_t f = 0; f < frames; ++f) out[f] = ((0.0f + in[2 * f]) + in[2 * f + 1]) * 0.5f;
    return;
  }
  const auto div = static_cast<float>(n);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* s = in + f * n;
    float sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += s[c];
    out[f] = sum / div;
  }
}

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  std::vector<float> out;
  mix_into(interleaved, channels, out);
  return out;
}

DecodeResult<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  auto resampler = MonoTo16k::create(rate);
  if (!resampler) return error_of(DecodeError::Kind::Resample, resampler.error());
  resampler->reserve_for_input(samples.size());
  if (auto r = resampler->push(samples); !r) return error_of(DecodeError::Kind::Resample, r.error());
  auto out = resampler->finish();
  if (!out) return error_of(DecodeError::Kind::Resample, out.error());
  return std::move(out).value();
}

namespace {

// decode_builtin_mono with the rate of the first decoded buffer handed to the sink as well; the
// sink answers false to end the decode there.
using RatedSink = std::function<bool(std::uint32_t rate, std::span<const float> mono)>;

DecodeError rate_refused(std::uint32_t rate) {
  return error_of(DecodeError::Kind::Decode, check_16k_source(rate, 0).error());
}

// The stream's duration in seconds, else the container's; 0 when neither is known.
double duration_seconds(const AVFormatContext* format, const AVStream* stream) {
  if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  if (format->duration > 0) return static_cast<double>(format->duration) / AV_TIME_BASE;
  return 0;
}

// `seconds` is set to the expected duration before the first buffer reaches the sink.
// `fd` is read from its start; `path` only hints at the format. `refused` is set when the source's
// rate is refused.
DecodeResult<std::optional<std::uint32_t>> decode_mono(int fd, const fs::path& path, const Cancel& cancel,
                                                       const RatedSink& sink, double* seconds = nullptr,
                                                       bool* refused = nullptr) {
  using Kind = DecodeError::Kind;
  quiet_ffmpeg();
  Session s;
  s.file.fd = fd;
  if (::lseek(fd, 0, SEEK_SET) < 0) return error_of(Kind::Io, os_error_text(errno));

  auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
  if (!buffer) return error_of(Kind::Io, av_error_text(AVERROR(ENOMEM)));
  s.io = avio_alloc_context(buffer, io_buffer_size, 0, &s.file, read_packet, nullptr, seek_file);
  if (!s.io) {
    av_free(buffer);
    return error_of(Kind::Io, av_error_text(AVERROR(ENOMEM)));
  }

  // The file name only hints at the format: the content decides.
  const std::string hint = path.filename().string();
  const AVInputFormat* input_format = nullptr;
  int err = av_probe_input_buffer2(s.io, &input_format, hint.c_str(), nullptr, 0, 0);
  if (err < 0) return error_of(Kind::UnsupportedContainer, av_error_text(err));
  if (av_match_list(input_format->name, supported_demuxers, ',') <= 0)
    return error_of(Kind::UnsupportedContainer,
                    std::string("format ") + input_format->name + " is not a supported container");

  s.format = avformat_alloc_context();
  if (!s.format) return error_of(Kind::UnsupportedContainer, av_error_text(AVERROR(ENOMEM)));
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.format->io_open = refuse_nested_open;
  s.format->format_whitelist = av_strdup(supported_demuxers);
  err = avformat_open_input(&s.format, hint.c_str(), input_format, nullptr);
  if (err < 0) return error_of(Kind::UnsupportedContainer, av_error_text(err));  // s.format is freed
  err = avformat_find_stream_info(s.format, nullptr);
  if (err < 0) return error_of(Kind::UnsupportedContainer, av_error_text(err));

  // The first audio stream with a known codec: never a video's picture or its cover art.
  int track = -1;
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    const AVCodecParameters* par = s.format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return error_of(Kind::NoTrack, "");
  const AVStream* stream = s.format->streams[track];
  if (const int declared = stream->codecpar->sample_rate;
      declared > 0 && static_cast<std::uint32_t>(declared) < min_source_rate) {
    if (refused) *refused = true;
    return rate_refused(static_cast<std::uint32_t>(declared));
  }
  if (seconds) *seconds = duration_seconds(s.format, stream);
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder)
    return error_of(Kind::UnsupportedCodec,
                    std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec) return error_of(Kind::UnsupportedCodec, av_error_text(AVERROR(ENOMEM)));
  err = avcodec_parameters_to_context(s.codec, stream->codecpar);
  if (err >= 0) {
    s.codec->pkt_timebase = stream->time_base;
    err = avcodec_open2(s.codec, decoder, nullptr);
  }
  if (err < 0) return error_of(Kind::UnsupportedCodec, av_error_text(err));

  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) return error_of(Kind::Decode, av_error_text(AVERROR(ENOMEM)));

  std::optional<std::uint32_t> rate;
  bool stopped = false;          // by the sink
  std::vector<float> converted;  // lives for the whole decode
  std::vector<float> mono;
  // Takes the frames the decoder has ready. Malformed data drops the rest of the packet; while
  // draining it costs only that frame.
  const auto receive = [&](bool draining) -> std::optional<DecodeError> {
    for (;;) {
      const int r = avcodec_receive_frame(s.codec, s.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) {
        if (draining) continue;
        return std::nullopt;
      }
      if (r < 0) return error_of(Kind::Decode, av_error_text(r));
      if (!rate) {
        rate = static_cast<std::uint32_t>(std::max(s.frame->sample_rate, 0));
        if (*rate < min_source_rate) {
          av_frame_unref(s.frame);
          if (refused) *refused = true;
          return rate_refused(*rate);
        }
      }
      const int channels = std::max(s.frame->ch_layout.nb_channels, 1);
      const std::size_t count =
          static_cast<std::size_t>(s.frame->nb_samples) * static_cast<std::size_t>(channels);
      const bool floating = is_floating(s.frame->format);
      if (channels > 1) {
        mono.resize(static_cast<std::size_t>(s.frame->nb_samples));
        if (mix_planar_frame(s.frame, channels, mono.data())) {
          av_frame_unref(s.frame);
          if (floating) zero_non_finite(mono);
          if (!sink(*rate, mono)) {
            stopped = true;
            return std::nullopt;
          }
          continue;
        }
      }
      if (converted.size() < count) converted = std::vector<float>(count);
      const bool known = convert_frame(s.frame, channels, converted.data());
      const int format = s.frame->format;
      av_frame_unref(s.frame);
      if (!known) {
        const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
        return error_of(Kind::Decode, std::string("unsupported sample format ") + (name ? name : "unknown"));
      }
      const std::span<float> interleaved(converted.data(), count);
      if (channels == 1) {
        if (floating) zero_non_finite(interleaved);
        stopped = !sink(*rate, interleaved);
      } else {
        mix_into(interleaved, static_cast<std::uint32_t>(channels), mono);
        if (floating) zero_non_finite(mono);
        stopped = !sink(*rate, mono);
      }
      if (stopped) return std::nullopt;
    }
  };

  for (;;) {
    if (is_set(cancel)) return cancelled();
    err = av_read_frame(s.format, s.packet);
    if (err == AVERROR_EOF) break;
    if (err < 0) return error_of(Kind::Decode, av_error_text(err));
    if (s.packet->stream_index != track) {
      av_packet_unref(s.packet);
      continue;
    }
    err = avcodec_send_packet(s.codec, s.packet);
    if (err == AVERROR(EAGAIN)) {
      if (auto e = receive(false)) return std::move(*e);
      if (stopped) return rate;
      err = avcodec_send_packet(s.codec, s.packet);
    }
    av_packet_unref(s.packet);
    if (err == AVERROR_INVALIDDATA) continue;
    if (err < 0) return error_of(Kind::Decode, av_error_text(err));
    if (auto e = receive(false)) return std::move(*e);
    if (stopped) return rate;
  }
  // Drain what the decoder still holds, so the end of the file is not lost.
  err = avcodec_send_packet(s.codec, nullptr);
  if (err < 0 && err != AVERROR_EOF) return error_of(Kind::Decode, av_error_text(err));
  if (auto e = receive(true)) return std::move(*e);
  return rate;
}

// Room for the expected output plus the margin, so neither output grows by copying.
std::size_t expected_output(double seconds) {
  const double n = seconds * 16000.0 * reserve_margin;
  if (!(n > 0)) return 0;
  return n >= static_cast<double>(MonoTo16k::max_output_samples) ? MonoTo16k::max_output_samples
                                                                 : static_cast<std::size_t>(n);
}

// The FFmpeg road to 16 kHz. Buffers go to the resampler as they arrive, in the same fixed chunks
// as resample_to_16k of the whole list, so the signal is never held at its source rate; the
// resampler works on a second thread while the decoder goes on.
// `refused` tells a source whose rate or declared length no road may take.
DecodeResult<std::vector<float>> builtin_to_16k(int fd, const fs::path& path, const Cancel& cancel,
                                                bool& refused) {
  std::vector<float> same_rate;
  std::optional<MonoTo16k> resampler;
  std::optional<DecodeError> resample_error;
  std::size_t total = 0;
  double seconds = 0;
  auto rate = decode_mono(
      fd, path, cancel,
      [&](std::uint32_t first_rate, std::span<const float> mono) {
        if (total == 0) {
          // The declared length decides before the output is built, not once it has grown.
          const double frames = std::ceil(seconds * first_rate);
          if (auto r = check_16k_source(first_rate, static_cast<std::uint64_t>(std::min(frames, 1e18))); !r) {
            resample_error = error_of(DecodeError::Kind::Resample, r.error());
            refused = true;
            return false;
          }
        }
        if (total == 0 && first_rate == 16000) {
          try {
            same_rate.reserve(expected_output(seconds));
          } catch (const std::bad_alloc&) {
            // Without the room the output grows as it goes.
          }
        }
        total += mono.size();
        if (first_rate == 16000) {
          if (same_rate.size() + mono.size() > MonoTo16k::max_output_samples) {
            resample_error = error_of(DecodeError::Kind::Resample, check_16k_source(16000, total).error());
            return false;
          }
          prefault(same_rate, same_rate.size(), same_rate.size() + mono.size());
          same_rate.insert(same_rate.end(), mono.begin(), mono.end());
          return true;
        }
        if (!resampler) {
          auto made = MonoTo16k::create(first_rate, true);
          if (!made) {
            resample_error = error_of(DecodeError::Kind::Resample, made.error());
            return false;
          }
          resampler.emplace(std::move(made).value());
          resampler->reserve(expected_output(seconds));
        }
        if (auto r = resampler->push(mono); !r) {
          resample_error = error_of(DecodeError::Kind::Resample, r.error());
          return false;
        }
        return true;
      },
      &seconds, &refused);
  if (!rate) return std::move(rate).take_error();
  if (resample_error) return std::move(*resample_error);
  if (!rate.value() || total == 0) return error_of(DecodeError::Kind::NoTrack, "");
  if (*rate.value() == 16000) return same_rate;
  auto out = resampler->finish();
  if (!out) return error_of(DecodeError::Kind::Resample, out.error());
  return std::move(out).value();
}

}  // namespace

DecodeResult<std::optional<std::uint32_t>> decode_builtin_mono(const fs::path& path, const Cancel& cancel,
                                                               const MonoSink& sink) {
  Result<UniqueFd> file = open_regular_file(path);
  if (!file) return error_of(DecodeError::Kind::Io, file.error());
  return decode_builtin_mono(file->get(), path, cancel, sink);
}

DecodeResult<std::optional<std::uint32_t>> decode_builtin_mono(int fd, const fs::path& path,
                                                               const Cancel& cancel, const MonoSink& sink) {
  return decode_mono(fd, path, cancel, [&](std::uint32_t, std::span<const float> mono) {
    sink(mono);
    return true;
  });
}

namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A plain 16-bit PCM mono WAV at 16 kHz, read straight from the file: the samples FFmpeg's WAV
// road gives (the data chunk's samples / 32768), without its set-up. Answers none for anything
// else and for whatever FFmpeg reads in a way of its own (an open-ended or missing data size, data
// past the end, a second data chunk, chunks it parses and may refuse), which then goes there.
std::optional<DecodeResult<std::vector<float>>> read_plain_16k_wav(int fd, const Cancel& cancel) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[12];
  if (!read_at(fd, head, sizeof head, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;

  bool plain_format = false;
  std::uint64_t data_at = 0, data_size = 0;
  // Chunks start at even offsets; the walk ends where the next header would pass the file's end.
  for (std::uint64_t offset = 12, chunks = 0; offset + 8 <= file_size; ++chunks) {
    unsigned char h[8];
    if (chunks == 256 || !read_at(fd, h, sizeof h, offset)) return std::nullopt;
    const std::uint32_t size = le32(h + 4);
    offset += 8;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (plain_format || size < sizeof f || !read_at(fd, f, sizeof f, offset)) return std::nullopt;
      // Tag 1 (PCM), one channel, 16000 Hz, frames of 2 bytes, 16 bits.
      plain_format =
          le16(f) == 1 && le16(f + 2) == 1 && le32(f + 4) == 16000 && le16(f + 12) == 2 && le16(f + 14) == 16;
      if (!plain_format) return std::nullopt;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!plain_format || data_at != 0 || size < 2 || size == 0xFFFFFFFFu || offset + size > file_size)
        return std::nullopt;
      data_at = offset;
      data_size = size;
    } else if (std::memcmp(h, "LIST", 4) == 0
                   ? size < 4
                   : std::memcmp(h, "bext", 4) == 0 || std::memcmp(h, "SMV0", 4) == 0 ||
                         std::memcmp(h, "XMA2", 4) == 0) {
      return std::nullopt;
    }
    offset += std::uint64_t{size} + (size & 1u);
  }
  if (data_at == 0) return std::nullopt;

  std::vector<float> out(data_size / 2);
  constexpr std::size_t chunk_samples = 1 << 19;
  std::vector<unsigned char> bytes(std::min(out.size(), chunk_samples) * 2);
  for (std::size_t done = 0; done < out.size();) {
    if (is_set(cancel)) return cancelled();
    const std::size_t n = std::min(chunk_samples, out.size() - done);
    if (!read_at(fd, bytes.data(), n * 2, data_at + done * 2)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      out[done + i] = static_cast<float>(static_cast<std::int16_t>(le16(&bytes[i * 2]))) * (1.0f / 32768.0f);
    done += n;
  }
  return out;
}

}  // namespace

DecodeResult<std::vector<float>> decode_for_transcription(const fs::path& path, const Cancel& cancel) {
  if (is_set(cancel)) return cancelled();
  // Every road reads this one checked file, never the path again.
  Result<UniqueFd> file = open_regular_file(path);
  if (!file) return error_of(DecodeError::Kind::Io, file.error());
  const int fd = file->get();
  const auto dictation = is_dictation_fd(fd);
  if (!dictation) return error_of(DecodeError::Kind::Io, dictation.error());
  // A dictation file never goes to LibVLC.
  if (dictation.value()) return dictation_to_16k(fd);

  if (is_video_path(path)) {
    if (auto samples = vlc_decode_to_16k_mono(fd, path, cancel)) return std::move(samples).value();
  }
  if (auto plain = read_plain_16k_wav(fd, cancel)) return std::move(*plain);
  bool refused = false;
  auto builtin = builtin_to_16k(fd, path, cancel, refused);
  if (builtin) return builtin;
  // A refused rate or length holds for LibVLC too.
  if (refused) return builtin;
  // LibVLC's own failure text is dropped: the built-in road's error explains more.
  if (auto samples = vlc_decode_to_16k_mono(fd, path, cancel)) return std::move(samples).value();
  return builtin;
}

DecodeResult<std::vector<float>> decode_for_transcription_no_cancel(const fs::path& path) {
  return decode_for_transcription(path, nullptr);
}

}  // namespace lexaro::audio
