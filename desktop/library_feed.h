#pragma once
// Library changes told to every page of lexaro-server, so that pages on one library agree: each
// added, changed or removed entry goes out as a "library-entry" event with a sequence number, which
// is also the entry's revision. The edit commands of a page may name the revision they started
// from; an edit begun before a newer change from elsewhere is refused with stale_edit_text.
//
//   {"seq":1734470000123,"entry":{...},"origin":"p4"}      an entry added or changed
//   {"seq":1734470000124,"removedId":"f3","origin":null}   an entry removed

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lexaro::transcribe {
class Library;
}

namespace lexaro::desktop {

class Shell;

inline constexpr std::string_view library_entry_event = "library-entry";

// "changed in another window: f3": the page recognises it by its start.
std::string stale_edit_text(std::string_view id);

class LibraryFeed {
 public:
  // Numbers start at this run's clock in milliseconds, so a restarted server's revisions are all
  // newer than those pages kept from before.
  LibraryFeed();

  // Tells every page the entry's state as the library holds it now (removed when it is gone);
  // `origin` is the page that caused the change, when it named itself.
  void touch(Shell& shell, transcribe::Library& library, std::string_view id,
             const std::optional<std::string>& origin);

  // The revision of the entry's last change told in this run; 0 when none was.
  std::uint64_t revision(std::string_view id);

  // Fails with stale_edit_text when `seen` (the revision a page's edit started from) is older than
  // the entry's last change and that change came from elsewhere than `origin` (a page's own edits
  // follow each other before it hears of them); no `seen` always passes.
  Status check(std::string_view id, const std::optional<std::uint64_t>& seen,
               const std::optional<std::string>& origin);

 private:
  std::mutex mu_;
  std::uint64_t seq_;
  struct Revision {
    std::uint64_t seq = 0;
    std::optional<std::string> origin;
  };
  std::map<std::string, Revision, std::less<>> revisions_;
};

// lexaro-server: LibraryFeed::touch on the shell's feed; nothing in the window, whose one page
// knows its own changes.
void announce_entry(Shell& shell, transcribe::Library& library, std::string_view id,
                    const std::optional<std::string>& origin = std::nullopt);

// lexaro-server: LibraryFeed::check on the shell's feed; the window always passes.
Status check_revision(Shell& shell, std::string_view id, const std::optional<std::size_t>& seen,
                      const std::optional<std::string>& origin);

}  // namespace lexaro::desktop
