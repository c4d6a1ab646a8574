/*
 * Fits a thread's name to the system's limit before setting it, and reads the system's own copy
 * back.
 */
#include "common/thread_name.h"

#include <pthread.h>

namespace lexaro {

std::string thread_name_for_system(std::string_view name) {
  constexpr std::size_t max_bytes = 15;
  if (name.size() <= max_bytes) return std::string(name);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses a name that is too long instead of cutting it, so it is shortened
  // first.
  const std::string n = thread_name_for_system(name);
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace lexaro
