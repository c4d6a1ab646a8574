// The PulseAudio functions of the device code, opened on first use like FFmpeg's (ffmpeg_lazy.cpp):
// libpulse brings its own dozen libraries (libsndfile with its codecs, libpulsecommon, ...) that
// every start would otherwise map and relocate before main. Every use starts with a threaded main
// loop: without the library none is made (listing finds no devices, opening one fails) and the
// loader's reason goes to standard error; the other functions are only reached with a loop.
// The executables keep these names out of their dynamic symbols (audio/CMakeLists.txt).

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/lazy_library.h"

namespace {

// The one library handle that each function below looks its symbol up through. It is built on the
// first call, where C++ lets one thread construct it while others wait, so it does not depend on
// the order in which global objects are initialised.
lexaro::LazyLibrary& library() {
  static lexaro::LazyLibrary lib("libpulse.so.0", "[audio] PulseAudio");
  return lib;
}

}  // namespace

// Has the name and C linkage of libpulse's own function, so the device code's ordinary call lands
// here and is passed on. It is written out instead of using the macro because it has to survive a
// missing library: the result of find is tested for null, while the macro's functions call what
// require gives them without a test.
extern "C" pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
  // Looked up once per process. A null result is kept as well, so a failed lookup is not tried
  // again and each later call returns null.
  static const auto real =
      reinterpret_cast<decltype(&::pa_threaded_mainloop_new)>(library().find("pa_threaded_mainloop_new"));
  if (!real) {
    // The flag keeps the message to one line per process, however often a loop is asked for and
    // from however many threads.
    static std::once_flag told;
    std::call_once(told, [] {
      std::fprintf(stderr, "[audio] PulseAudio unavailable: %s\n", library().error().c_str());
    });
    return nullptr;
  }
  return real();
}

// Defines one forwarding function. `name` serves three times: as the function defined, as the
// declaration in libpulse's header that gives the pointer its type, and, through #name, as the
// text of the symbol to look up. The static pointer is filled on the function's first call and
// reused afterwards. `params` and `args` bring their own parentheses, which keeps their commas
// from splitting the macro's arguments and makes `real args` a call. `return` also works where ret
// is void, as the call then has type void.
#define LEXARO_PULSE(ret, name, params, args)                                               \
  extern "C" ret name params {                                                              \
    static const auto real = reinterpret_cast<decltype(&::name)>(library().require(#name)); \
    return real args;                                                                       \
  }

// Expands to a function returning int whose body ends in `return real(map, ss);`. The parameters
// have to match libpulse's header, and `args` has to repeat their names in the same order: two
// swapped arguments of one type would still compile.
LEXARO_PULSE(int, pa_channel_map_compatible, (const pa_channel_map* map, const pa_sample_spec* ss), (map, ss))
LEXARO_PULSE(int, pa_context_connect,
             (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
             (c, server, flags, api))
LEXARO_PULSE(void, pa_context_disconnect, (pa_context * c), (c))
LEXARO_PULSE(int, pa_context_errno, (const pa_context* c), (c))
LEXARO_PULSE(pa_operation*, pa_context_get_server_info,
             (pa_context * c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata))
LEXARO_PULSE(pa_operation*, pa_context_get_source_info_list,
             (pa_context * c, pa_source_info_cb_t cb, void* userdata), (c, cb, userdata))
LEXARO_PULSE(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
LEXARO_PULSE(pa_context*, pa_context_new, (pa_mainloop_api * mainloop, const char* name), (mainloop, name))
LEXARO_PULSE(void, pa_context_set_state_callback, (pa_context * c, pa_context_notify_cb_t cb, void* userdata),
             (c, cb, userdata))
LEXARO_PULSE(void, pa_context_unref, (pa_context * c), (c))
LEXARO_PULSE(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
LEXARO_PULSE(void, pa_operation_unref, (pa_operation * o), (o))
LEXARO_PULSE(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec))
LEXARO_PULSE(int, pa_stream_connect_record,
             (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),
             (s, dev, attr, flags))
LEXARO_PULSE(int, pa_stream_disconnect, (pa_stream * s), (s))
LEXARO_PULSE(int, pa_stream_drop, (pa_stream * p), (p))
LEXARO_PULSE(pa_context*, pa_stream_get_context, (const pa_stream* p), (p))
LEXARO_PULSE(pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p))
LEXARO_PULSE(pa_stream*, pa_stream_new,
             (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
             (c, name, ss, map))
LEXARO_PULSE(int, pa_stream_peek, (pa_stream * p, const void** data, size_t* nbytes), (p, data, nbytes))
LEXARO_PULSE(void, pa_stream_set_moved_callback, (pa_stream * p, pa_stream_notify_cb_t cb, void* userdata),
             (p, cb, userdata))
LEXARO_PULSE(void, pa_stream_set_overflow_callback, (pa_stream * p, pa_stream_notify_cb_t cb, void* userdata),
             (p, cb, userdata))
LEXARO_PULSE(void, pa_stream_set_read_callback, (pa_stream * p, pa_stream_request_cb_t cb, void* userdata),
             (p, cb, userdata))
LEXARO_PULSE(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata),
             (s, cb, userdata))
LEXARO_PULSE(void, pa_stream_unref, (pa_stream * s), (s))
LEXARO_PULSE(const char*, pa_strerror, (int error), (error))
LEXARO_PULSE(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(void, pa_threaded_mainloop_set_name, (pa_threaded_mainloop * m, const char* name), (m, name))
LEXARO_PULSE(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop * m, int wait_for_accept),
             (m, wait_for_accept))
LEXARO_PULSE(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m))
LEXARO_PULSE(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec))
