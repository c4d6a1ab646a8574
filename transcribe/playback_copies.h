#pragma once
// Which entries' playback copies are being made, and which failed in this run.
//
//   PlaybackCopies copies;
//   if (copies.begin("f1")) {                 // not pending, not failed: now pending
//     bool made = ...;
//     copies.end("f1", made);                 // a failure is remembered until forget("f1")
//   }
//   copies.pending();  copies.failed("f1");

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace lexaro::transcribe {

// Two locks, nested only as pending before failed.
class PlaybackCopies {
 public:
  // Marks the id pending; false when its copy is pending already or failed in this run.
  bool begin(std::string_view id);
  // Clears the pending mark; a failed copy marks the id failed.
  void end(std::string_view id, bool succeeded);
  // Whether any copy is being made; whether the id's copy failed in this run.
  bool pending();
  bool failed(std::string_view id);
  // Drops the failed mark of an entry that is gone.
  void forget(std::string_view id);

 private:
  std::mutex cache_pending_mu_;
  std::set<std::string, std::less<>> cache_pending;
  std::mutex cache_failed_mu_;
  std::set<std::string, std::less<>> cache_failed;
};

}  // namespace lexaro::transcribe
