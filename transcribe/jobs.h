#pragma once
// The running transcriptions: at most one per entry id, each with its cancel token and last progress.
//
//   JobRegistry jobs;
//   Cancel cancel = make_cancel();
//   if (!jobs.start("f1", cancel)) return;        // one job per entry
//   jobs.note_progress("f1", 40, "transcribing");
//   jobs.note_segment("f1", {0.0, 1.5, "Hello", std::nullopt});
//   jobs.cancel("f1");                            // triggers the token; the job ends itself
//   jobs.end("f1", cancel);

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "transcribe/project_file.h"

namespace lexaro::transcribe {

class JobRegistry {
 public:
  // A running job's last progress, as "transcribe-progress" carried it.
  struct Progress {
    std::string file_id;
    std::int32_t percent = 0;
    std::optional<std::string> stage;
    // The segments found so far, for a page that follows the job after a reload.
    std::vector<SegmentDto> segments;
  };

  // Registers a running transcription's cancel token; false when one runs for the id already.
  bool start(std::string_view id, Cancel cancel);
  // Removes the id's token when it is still `cancel`.
  void end(std::string_view id, const Cancel& cancel);
  // How many transcriptions are registered.
  std::size_t running();
  // Notes the last progress of the id's running job; ignored when none runs.
  void note_progress(std::string_view id, std::int32_t percent, std::optional<std::string> stage);
  // Keeps a segment the id's running job found; ignored when none runs.
  void note_segment(std::string_view id, SegmentDto segment);
  // The running jobs in id order ("f2" before "f10"), each with its last progress (0 and no stage
  // before the first).
  std::vector<Progress> progress();
  // Triggers the cancel token of the id's running transcription; false when none runs.
  bool cancel(std::string_view id);

 private:
  std::mutex mu_;
  std::map<std::string, Cancel, std::less<>> jobs_;
  std::map<std::string, std::pair<std::int32_t, std::optional<std::string>>, std::less<>> progress_;
  std::map<std::string, std::vector<SegmentDto>, std::less<>> segments_;
};

}  // namespace lexaro::transcribe
