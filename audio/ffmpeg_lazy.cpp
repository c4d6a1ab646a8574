// The FFmpeg functions the audio code calls, opened on first use: libavformat brings more than a
// hundred shared libraries, which every process would otherwise map and relocate before main
// (tens of milliseconds), while many runs never decode through FFmpeg (plain 16 kHz WAV files,
// the window on its own). Each function looks up the library's own on its first call. The
// definitions are hidden, so FFmpeg's libraries never bind to them.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include "common/lazy_library.h"

namespace {

// libavformat.so.59; its dependencies (libavcodec, libavutil) come with it and lookups search them.
// The program cannot decode without FFmpeg, as it could not start without it before: a missing one
// ends the process at its first decode.
constexpr const char* avformat_library = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

lexaro::LazyLibrary& library() {
  static lexaro::LazyLibrary lib(avformat_library, "[audio] FFmpeg");
  return lib;
}

}  // namespace

#define LEXARO_FFMPEG(ret, name, params, args)                                              \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                        \
    static const auto real = reinterpret_cast<decltype(&::name)>(library().require(#name)); \
    return real args;                                                                       \
  }

LEXARO_FFMPEG(AVFrame*, av_frame_alloc, (void), ())
LEXARO_FFMPEG(void, av_frame_free, (AVFrame * *frame), (frame))
LEXARO_FFMPEG(void, av_frame_unref, (AVFrame * frame), (frame))
LEXARO_FFMPEG(void, av_free, (void* ptr), (ptr))
LEXARO_FFMPEG(void, av_freep, (void* ptr), (ptr))
LEXARO_FFMPEG(const char*, av_get_sample_fmt_name, (enum AVSampleFormat sample_fmt), (sample_fmt))
LEXARO_FFMPEG(int, av_log_format_line2,
              (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size,
               int* print_prefix),
              (ptr, level, fmt, vl, line, line_size, print_prefix))
LEXARO_FFMPEG(int, av_log_get_level, (void), ())
LEXARO_FFMPEG(void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
LEXARO_FFMPEG(void*, av_malloc, (size_t size), (size))
LEXARO_FFMPEG(int, av_match_list, (const char* name, const char* list, char separator),
              (name, list, separator))
LEXARO_FFMPEG(AVPacket*, av_packet_alloc, (void), ())
LEXARO_FFMPEG(void, av_packet_free, (AVPacket * *pkt), (pkt))
LEXARO_FFMPEG(void, av_packet_unref, (AVPacket * pkt), (pkt))
LEXARO_FFMPEG(int, av_probe_input_buffer2,
              (AVIOContext * pb, const AVInputFormat** fmt, const char* url, void* logctx,
               unsigned int offset, unsigned int max_probe_size),
              (pb, fmt, url, logctx, offset, max_probe_size))
LEXARO_FFMPEG(int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
LEXARO_FFMPEG(char*, av_strdup, (const char* s), (s))
LEXARO_FFMPEG(int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
LEXARO_FFMPEG(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
LEXARO_FFMPEG(const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
LEXARO_FFMPEG(void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
LEXARO_FFMPEG(const char*, avcodec_get_name, (enum AVCodecID id), (id))
LEXARO_FFMPEG(int, avcodec_open2, (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
              (avctx, codec, options))
LEXARO_FFMPEG(int, avcodec_parameters_to_context, (AVCodecContext * codec, const AVCodecParameters* par),
              (codec, par))
LEXARO_FFMPEG(int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame), (avctx, frame))
LEXARO_FFMPEG(int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt), (avctx, avpkt))
LEXARO_FFMPEG(AVFormatContext*, avformat_alloc_context, (void), ())
LEXARO_FFMPEG(void, avformat_close_input, (AVFormatContext * *s), (s))
LEXARO_FFMPEG(int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary** options), (ic, options))
LEXARO_FFMPEG(int, avformat_open_input,
              (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt, AVDictionary** options),
              (ps, url, fmt, options))
LEXARO_FFMPEG(AVIOContext*, avio_alloc_context,
              (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
               int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
               int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
               int64_t (*seek)(void* opaque, int64_t offset, int whence)),
              (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
LEXARO_FFMPEG(void, avio_context_free, (AVIOContext * *s), (s))
