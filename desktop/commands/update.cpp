/*
 * Fetches update information, downloads and opens the installer, and probes URLs, with a JSON
 * wrapper for each command. A check stores the address and checksum it got in a process-wide slot,
 * and a later run must pass the same two strings back, so a check has to come first. The command
 * table runs these calls on pool threads, so a mutex guards the slot.
 */
#include "core/update.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "core/http.h"
#include "desktop/app_setup.h"
#include "desktop/commands.h"
#include "desktop/opener.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "orvane_lexaro_lib";

// The installer address and checksum of this run's last check: the only pair run_update takes.
struct Offer {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> last;
};

Offer& offer() {
  static Offer o;
  return o;
}

// Both strings are compared exactly, under one lock, so they match a single check's result. Before
// the first check the slot is empty and nothing matches.
bool offered(std::string_view url, std::string_view sha256) {
  std::lock_guard lock(offer().mu);
  return offer().last && offer().last->first == url && offer().last->second == sha256;
}

std::string update_info_json(const core::UpdateInfo& info) {
  std::string out;
  json::Writer w(out);
  serialize_update_info(w, info);
  return out;
}

}  // namespace

// The fetch finishes before the lock is taken, so a slow request doesn't block offered(). Each
// check replaces the previous pair.
core::UpdateInfo check_update() {
  core::UpdateInfo info = core::fetch_update_info(app_version_text);
  std::lock_guard lock(offer().mu);
  offer().last.emplace(info.url, info.sha256);
  return info;
}

Status run_update(Shell& shell, AppState* state, std::string_view url, std::string_view sha256) {
  // Downloaded code gets opened: only the checked offer, over TLS, with a checksum to hold it to.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("update URL must be http(s)://");
  if (!url.starts_with("https://"))
    return fail("update refused: the installer must be fetched over https://");
  if (trim(sha256).empty())
    return fail("update refused: the update server named no SHA-256 for the installer");
  if (!offered(url, sha256))
    return fail("update refused: the address and checksum are not those of the last update check");
  Result<std::string> path = core::download_update(url, sha256);
  if (!path) return std::move(path).take_error();
  log::info(log_target, "update saved to " + *path + ", launching installer");
  // Opening comes before the exit request: if it fails, the error is returned and the program
  // keeps running.
  if (Status started = open_with_desktop(*path); !started) return started;
  if (!shell.request_exit()) {
    // No event loop to end: run what the exit hook runs and end here.
    if (state != nullptr) exit_app(*state, "lexaro");
    leave_app(0);
  }
  return {};
}

bool probe_url(std::string_view url) { return core::url_reachable(url); }

Answer cmd_check_update(const DispatchContext&, Args&) {
  return Answer::value(update_info_json(check_update()));
}

Answer cmd_run_update(const DispatchContext& ctx, Args& a) {
  return null_or_error(run_update(*ctx.shell, ctx.state, a.text("url"), a.text("sha256")));
}

Answer cmd_probe_url(const DispatchContext&, Args& a) {
  return Answer::value(probe_url(a.text("url")) ? "true" : "false");
}

}  // namespace lexaro::desktop
