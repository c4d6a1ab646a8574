#pragma once
// Library changes told to every page of lexaro-server, so that pages on one library agree: each
// added, changed or removed entry goes out as a "library-entry" event numbered with the revision of
// the state it carries (the library numbers every change; listings and answers carry the same
// number as the entry's `revision`). The edit commands of a page may name the revision they
// started from; the library refuses an edit that meets a newer change from elsewhere with
// stale_edit_text.
//
//   {"seq":1734470000123,"entry":{...,"revision":1734470000123},"origin":"p4"}   added or changed
//   {"seq":1734470000124,"removedId":"f3","origin":null}                           removed
//
// `origin` is the page whose change made that state, when it named itself.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "transcribe/library.h"

namespace lexaro::desktop {

class Shell;

inline constexpr std::string_view library_entry_event = "library-entry";

using transcribe::stale_edit_text;

// The event's text for the entry as the library holds it now; empty for an id the library never
// had in this run.
std::string library_entry_json(transcribe::Library& library, std::string_view id);

class LibraryFeed {
 public:
  // Tells every page the entry's state as the library holds it now (removed when it is gone).
  void touch(Shell& shell, transcribe::Library& library, std::string_view id);

 private:
  // The entry is read and its event delivered under one hold: an entry's events leave in number
  // order.
  std::mutex mu_;
};

// lexaro-server: LibraryFeed::touch on the shell's feed; nothing in the window, whose one page
// knows its own changes.
void announce_entry(Shell& shell, transcribe::Library& library, std::string_view id);

// The end of a transcription run, told in both executables: the window's page may have been
// loaded again since it started the run, and learns the outcome from this event.
void announce_run_end(Shell& shell, transcribe::Library& library, std::string_view id);

}  // namespace lexaro::desktop
