// The libcurl functions the program calls, opened on first use like FFmpeg's
// (audio/ffmpeg_lazy.cpp): libcurl brings a dozen shared libraries (GnuTLS, LDAP, SSH, RTMP, ...)
// that every start would otherwise map and relocate before main, while only model downloads,
// Ollama and the feedback mail use it. The definitions are hidden, so libcurl never binds to them.

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/lazy_library.h"

// curl.h's three-argument guards; the definitions below take the variadic forms.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The program cannot reach any server without libcurl, as it could not start without it before: a
// missing one ends the process at its first use.
lexaro::LazyLibrary& library() {
  static lexaro::LazyLibrary lib("libcurl.so.4", "[core] libcurl");
  return lib;
}

}  // namespace

#define LEXARO_CURL(ret, name, params, args)                                                \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                        \
    static const auto real = reinterpret_cast<decltype(&::name)>(library().require(#name)); \
    return real args;                                                                       \
  }

LEXARO_CURL(CURLcode, curl_global_init, (long flags), (flags))
LEXARO_CURL(CURL*, curl_easy_init, (void), ())
LEXARO_CURL(void, curl_easy_cleanup, (CURL * h), (h))
LEXARO_CURL(CURLcode, curl_easy_perform, (CURL * h), (h))
LEXARO_CURL(const char*, curl_easy_strerror, (CURLcode rc), (rc))
LEXARO_CURL(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data))
LEXARO_CURL(void, curl_slist_free_all, (curl_slist * list), (list))
LEXARO_CURL(curl_mime*, curl_mime_init, (CURL * h), (h))
LEXARO_CURL(void, curl_mime_free, (curl_mime * mime), (mime))
LEXARO_CURL(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime))
LEXARO_CURL(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t size),
            (part, data, size))
LEXARO_CURL(CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type))
LEXARO_CURL(CURLcode, curl_mime_encoder, (curl_mimepart * part, const char* encoding), (part, encoding))
LEXARO_CURL(CURLcode, curl_mime_headers, (curl_mimepart * part, curl_slist* headers, int take),
            (part, headers, take))
LEXARO_CURL(CURLU*, curl_url, (void), ())
LEXARO_CURL(void, curl_url_cleanup, (CURLU * u), (u))
LEXARO_CURL(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
            (u, what, part, flags))
LEXARO_CURL(const char*, curl_url_strerror, (CURLUcode rc), (rc))

// The option's number says the type of its one argument, as libcurl reads it.
extern "C" __attribute__((visibility("hidden"))) CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Setopt>(library().require("curl_easy_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // NOLINTBEGIN(bugprone-branch-clone): the branches differ in va_arg's type, which the check ignores.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(h, option, va_arg(ap, curl_off_t));
  else
    rc = real(h, option, va_arg(ap, void*));
  // NOLINTEND(bugprone-branch-clone)
  va_end(ap);
  return rc;
}

// Every kind of information is answered through a pointer.
extern "C" __attribute__((visibility("hidden"))) CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto real = reinterpret_cast<Getinfo>(library().require("curl_easy_getinfo"));
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, out);
}
