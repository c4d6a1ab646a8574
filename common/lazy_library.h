#pragma once
// A shared library opened on the first call that needs it rather than by the loader before main:
// the program then neither maps nor relocates it, nor its dependencies, in runs that never use it.
//
//   LazyLibrary& vlc() { static LazyLibrary lib("libvlc.so.5", "[audio] LibVLC"); return lib; }
//   auto* f = reinterpret_cast<decltype(&libvlc_new)>(vlc().find("libvlc_new"));
//   if (f == nullptr) report(vlc().error());
//   auto* g = reinterpret_cast<decltype(&libvlc_release)>(vlc().require("libvlc_release"));

#include <mutex>
#include <string>

namespace lexaro {

class LazyLibrary {
 public:
  // `label` names the library in the text of require(): "[audio] LibVLC".
  LazyLibrary(const char* soname, const char* label) : soname_(soname), label_(label) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's handle (opened once, by the first caller), or null when it cannot be opened.
  void* handle();
  // The function or object `name` of the library, or null.
  void* find(const char* name);
  // Like find(), for a name the caller cannot go on without: when it cannot be had, the process
  // ends with "<label> unavailable: <the loader's text> (<name>)" on standard error.
  void* require(const char* name);
  // Why the library or the last missing name could not be had: the loader's text.
  std::string error();

 private:
  const char* soname_;
  const char* label_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::mutex mu_;
  std::string error_;
};

}  // namespace lexaro
