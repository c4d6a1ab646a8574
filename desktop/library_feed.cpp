#include "desktop/library_feed.h"

#include <chrono>

#include "common/json.h"
#include "desktop/shell.h"
#include "transcribe/library.h"
#include "transcribe/project_file.h"

namespace lexaro::desktop {

std::string stale_edit_text(std::string_view id) { return "changed in another window: " + std::string(id); }

LibraryFeed::LibraryFeed()
    : seq_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())) {}

void LibraryFeed::touch(Shell& shell, transcribe::Library& library, std::string_view id,
                        const std::optional<std::string>& origin) {
  // The entry is read and its event delivered under one hold: events leave in number order, and
  // the newest number always carries the newest state.
  std::lock_guard lock(mu_);
  const std::optional<transcribe::FileEntry> entry = library.find(id);
  const std::uint64_t seq = ++seq_;
  std::string out = "{\"seq\":" + std::to_string(seq);
  if (entry) {
    revisions_.insert_or_assign(std::string(id), Revision{seq, origin});
    out += ",\"entry\":" + transcribe::file_entry_json(*entry);
  } else {
    if (const auto it = revisions_.find(id); it != revisions_.end()) revisions_.erase(it);
    out += ",\"removedId\":";
    json::append_string(out, id);
  }
  out += ",\"origin\":";
  if (origin)
    json::append_string(out, *origin);
  else
    out += "null";
  out += '}';
  shell.emit_record(library_entry_event, std::move(out));
}

std::uint64_t LibraryFeed::revision(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = revisions_.find(id);
  return it == revisions_.end() ? 0 : it->second.seq;
}

Status LibraryFeed::check(std::string_view id, const std::optional<std::uint64_t>& seen,
                          const std::optional<std::string>& origin) {
  if (!seen) return {};
  std::lock_guard lock(mu_);
  const auto it = revisions_.find(id);
  if (it == revisions_.end() || it->second.seq <= *seen) return {};
  if (origin && it->second.origin == origin) return {};
  return fail(stale_edit_text(id));
}

void announce_entry(Shell& shell, transcribe::Library& library, std::string_view id,
                    const std::optional<std::string>& origin) {
  if (LibraryFeed* feed = shell.library_feed()) feed->touch(shell, library, id, origin);
}

Status check_revision(Shell& shell, std::string_view id, const std::optional<std::size_t>& seen,
                      const std::optional<std::string>& origin) {
  LibraryFeed* feed = shell.library_feed();
  if (feed == nullptr || !seen) return {};
  return feed->check(id, static_cast<std::uint64_t>(*seen), origin);
}

}  // namespace lexaro::desktop
