/*
 * Opens a shared library once, on first use, and looks names up in it. require() relies on find(),
 * which relies on handle(), and a failure leaves its text in error_, guarded by the mutex.
 */
#include "common/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace lexaro {

void* LazyLibrary::handle() {
  // A failed open also counts as done: later calls return null without trying again.
  std::call_once(once_, [this] {
    // The loader's error text is per thread: read at once, on this one.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::lock_guard lock(mu_);
      error_ = why != nullptr ? why : std::string(soname_) + ": cannot be opened";
    }
  });
  return handle_;
}

void* LazyLibrary::find(const char* name) {
  void* h = handle();
  if (h == nullptr) return nullptr;
  ::dlerror();
  // The dlerror() call above discards older text, so what is read after a failure belongs to this
  // lookup.
  void* f = ::dlsym(h, name);
  if (f == nullptr) {
    const char* why = ::dlerror();
    std::lock_guard lock(mu_);
    error_ = why != nullptr ? why : std::string(soname_) + ": no " + name;
  }
  return f;
}

void* LazyLibrary::require(const char* name) {
  void* f = find(name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s unavailable: %s (%s)\n", label_, error().c_str(), name);
    std::abort();
  }
  return f;
}

std::string LazyLibrary::error() {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace lexaro
