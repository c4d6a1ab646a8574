// The LibVLC functions the audio code calls, opened on first use like FFmpeg's (ffmpeg_lazy.cpp):
// libvlc and libvlccore would otherwise be mapped and relocated before main in every process.
// Without the library, creating an instance fails with the loader's reason (libvlc_new gives null
// and libvlc_errmsg says why); the other functions are only reached with an instance made by it.
// LibVLC's headers mark these names as exported; the executables keep them out of their dynamic
// symbols (audio/CMakeLists.txt), so LibVLC never binds to them.

#include <vlc/vlc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/lazy_library.h"

namespace {

// Forwards LibVLC calls made under their usual names to the library itself, which is looked up at
// run time through one shared handle. Two paths lead there. Creating an instance and asking for
// the error text go through a cached pair of pointers that may be missing, so both can answer
// without the library. The remaining functions come from a macro that looks its target up on the
// first call and keeps the pointer. An instance therefore has to be created, and checked for null,
// before the others are called.
lexaro::LazyLibrary& library() {
  // The number in the name is the library's binary interface version, so it has to fit the LibVLC
  // headers this is compiled against: the pointer types below come from those headers.
  static lexaro::LazyLibrary lib("libvlc.so.5", "[audio] LibVLC");
  return lib;
}

using New = decltype(&::libvlc_new);
using Errmsg = decltype(&::libvlc_errmsg);

// Either both pointers are set and `why` is empty, or `errmsg` is null and `why` holds the text to
// report.
struct Entry {
  New make = nullptr;
  Errmsg errmsg = nullptr;
  std::string why;  // "LibVLC unavailable: ..." when either is missing
};

const Entry& entry() {
  // The lambda runs once, even when several threads arrive together. A failure is kept as well:
  // later calls get the same `why` and do not search again.
  static const Entry e = [] {
    Entry out;
    out.make = reinterpret_cast<New>(library().find("libvlc_new"));
    // Looked up only after libvlc_new was found, so a non-null `errmsg` implies a non-null `make`.
    // The two wrappers below rely on this and test `errmsg` alone.
    if (out.make) out.errmsg = reinterpret_cast<Errmsg>(library().find("libvlc_errmsg"));
    if (!out.make || !out.errmsg) out.why = "LibVLC unavailable: " + library().error();
    return out;
  }();
  return e;
}

}  // namespace

extern "C" libvlc_instance_t* libvlc_new(int argc, const char* const* argv) {
  const Entry& e = entry();
  // With libvlc_new found but libvlc_errmsg missing, this still gives null, so no instance exists
  // whose errors could not be read.
  return e.errmsg ? e.make(argc, argv) : nullptr;
}

extern "C" const char* libvlc_errmsg(void) {
  const Entry& e = entry();
  // The fallback text belongs to the static entry, which is not changed once built, so the pointer
  // stays valid between calls and must not be freed by the caller.
  return e.errmsg ? e.errmsg() : e.why.c_str();
}

// `params` and `args` carry their own parentheses, so their commas do not split the macro's
// arguments: `real args` becomes real(p, fd) for libvlc_media_new_fd. The name serves as the
// looked-up string and, through decltype, as the pointer's type.
#define LEXARO_VLC(ret, name, params, args)                                                 \
  extern "C" ret name params {                                                              \
    static const auto real = reinterpret_cast<decltype(&::name)>(library().require(#name)); \
    return real args;                                                                       \
  }

// Arguments must be passed on in the order of the parameters. The compiler catches a swap only
// where types differ; the pause, resume and flush callbacks share one signature.
LEXARO_VLC(void, libvlc_release, (libvlc_instance_t * p), (p))
LEXARO_VLC(void, libvlc_free, (void* p), (p))
LEXARO_VLC(libvlc_media_t*, libvlc_media_new_fd, (libvlc_instance_t * p, int fd), (p, fd))
LEXARO_VLC(libvlc_media_t*, libvlc_media_new_callbacks,
           (libvlc_instance_t * p, libvlc_media_open_cb open, libvlc_media_read_cb read,
            libvlc_media_seek_cb seek, libvlc_media_close_cb close, void* opaque),
           (p, open, read, seek, close, opaque))
LEXARO_VLC(libvlc_media_t*, libvlc_media_new_path, (libvlc_instance_t * p, const char* path), (p, path))
LEXARO_VLC(libvlc_media_t*, libvlc_media_new_location, (libvlc_instance_t * p, const char* mrl), (p, mrl))
LEXARO_VLC(void, libvlc_media_release, (libvlc_media_t * m), (m))
LEXARO_VLC(void, libvlc_media_add_option, (libvlc_media_t * m, const char* option), (m, option))
LEXARO_VLC(int, libvlc_media_parse_with_options,
           (libvlc_media_t * m, libvlc_media_parse_flag_t flags, int timeout), (m, flags, timeout))
LEXARO_VLC(void, libvlc_media_parse_stop, (libvlc_media_t * m), (m))
LEXARO_VLC(libvlc_media_parsed_status_t, libvlc_media_get_parsed_status, (libvlc_media_t * m), (m))
LEXARO_VLC(unsigned, libvlc_media_tracks_get, (libvlc_media_t * m, libvlc_media_track_t*** tracks),
           (m, tracks))
LEXARO_VLC(void, libvlc_media_tracks_release, (libvlc_media_track_t * *tracks, unsigned count),
           (tracks, count))
LEXARO_VLC(char*, libvlc_media_get_mrl, (libvlc_media_t * m), (m))
LEXARO_VLC(libvlc_media_list_t*, libvlc_media_subitems, (libvlc_media_t * m), (m))
LEXARO_VLC(void, libvlc_media_list_lock, (libvlc_media_list_t * l), (l))
LEXARO_VLC(void, libvlc_media_list_unlock, (libvlc_media_list_t * l), (l))
LEXARO_VLC(void, libvlc_media_list_release, (libvlc_media_list_t * l), (l))
LEXARO_VLC(int, libvlc_media_list_count, (libvlc_media_list_t * l), (l))
LEXARO_VLC(libvlc_media_t*, libvlc_media_list_item_at_index, (libvlc_media_list_t * l, int i), (l, i))
LEXARO_VLC(libvlc_media_player_t*, libvlc_media_player_new_from_media, (libvlc_media_t * m), (m))
LEXARO_VLC(void, libvlc_media_player_release, (libvlc_media_player_t * p), (p))
LEXARO_VLC(int, libvlc_media_player_play, (libvlc_media_player_t * p), (p))
LEXARO_VLC(void, libvlc_media_player_stop, (libvlc_media_player_t * p), (p))
LEXARO_VLC(libvlc_state_t, libvlc_media_player_get_state, (libvlc_media_player_t * p), (p))
LEXARO_VLC(libvlc_time_t, libvlc_media_player_get_length, (libvlc_media_player_t * p), (p))
LEXARO_VLC(libvlc_media_t*, libvlc_media_player_get_media, (libvlc_media_player_t * p), (p))
LEXARO_VLC(void, libvlc_media_player_set_media, (libvlc_media_player_t * p, libvlc_media_t* m), (p, m))
LEXARO_VLC(libvlc_track_description_t*, libvlc_audio_get_track_description, (libvlc_media_player_t * p), (p))
LEXARO_VLC(void, libvlc_track_description_list_release, (libvlc_track_description_t * t), (t))
LEXARO_VLC(int, libvlc_audio_set_track, (libvlc_media_player_t * p, int track), (p, track))
LEXARO_VLC(void, libvlc_audio_set_format_callbacks,
           (libvlc_media_player_t * p, libvlc_audio_setup_cb setup, libvlc_audio_cleanup_cb cleanup),
           (p, setup, cleanup))
LEXARO_VLC(void, libvlc_audio_set_callbacks,
           (libvlc_media_player_t * p, libvlc_audio_play_cb play, libvlc_audio_pause_cb pause,
            libvlc_audio_resume_cb resume, libvlc_audio_flush_cb flush, libvlc_audio_drain_cb drain,
            void* opaque),
           (p, play, pause, resume, flush, drain, opaque))
