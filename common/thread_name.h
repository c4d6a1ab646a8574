#pragma once
// Thread names as the system shows them (ps, gdb, /proc/<pid>/task/<tid>/comm).

#include <string>
#include <string_view>

namespace lexaro {

// Linux keeps at most 15 bytes: "audio-record-writer" -> "audio-record-wr".
// The cut never splits a UTF-8 character.
std::string thread_name_for_system(std::string_view name);

// Names the calling thread; a failure is ignored (names are only a diagnostic aid).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system has it.
std::string current_thread_name();

}  // namespace lexaro
