#pragma once
// The command bodies: each converts nothing, calls one module and answers its result.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/update.h"
#include "desktop/dispatch_args.h"
#include "desktop/records.h"
#include "desktop/shell.h"
#include "transcribe/library.h"

namespace lexaro::desktop {

// Settings, window and small commands.

// Hands an address starting exactly "http://" or "https://" to open_with_desktop. Fails with
// "only http(s) URLs are allowed" or the spawn error.
Status open_url(std::string_view url);
// Shows and focuses the main window, then sets MAIN_WINDOW_SHOWN.
Status show_main_window(Shell& shell);
json::Value load_settings();
Status save_settings(const json::Value& settings);
// Writes `content` in place at a path the save dialog answered: "write {path}: {cause}".
Status export_transcript(Shell& shell, std::string_view path, std::string_view content);

// Library commands. Grants go to shell.assets(); a failed grant is ignored.

// Every entry with `missing`; starts playback copies for entries that need one.
std::vector<transcribe::ListedEntry> list_files(const std::shared_ptr<Shell>& shell,
                                                const std::shared_ptr<transcribe::Library>& library);
// The whole library after the import; playback copies of new video and dictation files start.
// Fails with the error of the first project file that could not be written (that entry and those
// after it were not added). `added` receives the ids of the entries this import made.
Result<std::vector<transcribe::EntryPtr>> import_files(const std::shared_ptr<Shell>& shell,
                                                       const std::shared_ptr<transcribe::Library>& library,
                                                       const std::vector<std::string>& paths,
                                                       std::vector<std::string>* added = nullptr);
// `revision`, when given, receives the new entry's revision.
transcribe::FileEntry import_recorded_take(Shell& shell, transcribe::Library& library,
                                           const std::string& path,
                                           std::vector<transcribe::SegmentDto> segments,
                                           std::uint64_t* revision = nullptr);
// The edits: `change`, when given, names the page and the revision it made the edit on (checked in
// the same step as the change) and receives the revision the change got.
Status delete_file(transcribe::Library& library, std::string_view id, transcribe::Change* change = nullptr);
Result<transcribe::FileEntry> rename_file(Shell& shell, transcribe::Library& library, std::string_view id,
                                          std::string_view new_name, transcribe::Change* change = nullptr);
Result<transcribe::FileEntry> set_file_summary(transcribe::Library& library, std::string_view id,
                                               const std::string& summary,
                                               transcribe::Change* change = nullptr);
Result<transcribe::FileEntry> set_segment_speaker(transcribe::Library& library, std::string_view id,
                                                  std::size_t segment_index,
                                                  const std::optional<std::string>& speaker, bool rename_all,
                                                  transcribe::Change* change = nullptr);
Result<transcribe::FileEntry> update_segment_text(transcribe::Library& library, std::string_view id,
                                                  std::size_t segment_index, std::string text,
                                                  transcribe::Change* change = nullptr);
bool cancel_job(transcribe::Library& library, std::string_view id);

// Queues the entry's playback copy on the two copy workers, unless one is pending or failed; the
// worker grants the copy and emits "file-playback-ready" {fileId, playbackPath}.
void spawn_playback_cache_thread(const std::shared_ptr<Shell>& shell,
                                 const std::shared_ptr<transcribe::Library>& library, const std::string& id,
                                 const std::string& media_path);

// Transcription and the default model.

// The model of core::choose_model_path; runs the whole job, then grants the entry's files. Every
// end that stored the entry's state (done, failed, cancelled, no model) is told once as
// "library-entry", in the window too. `revision`, when given, receives the stored state's revision.
Result<transcribe::FileEntry> transcribe_library_file(const std::shared_ptr<Shell>& shell,
                                                      transcribe::Library& library, const std::string& id,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<std::string>& model_path,
                                                      const std::optional<std::string>& initial_prompt,
                                                      std::uint64_t* revision = nullptr);

// Models.

// Downloads a catalogue model into "models" with "model-download-progress" events.
Result<std::string> download_model_with_progress(const std::shared_ptr<Shell>& shell, std::string_view id);

// Waveform.

inline constexpr std::size_t default_waveform_buckets = 400;
// The levels of the entry's playback copy, else its media file: "unknown file id: {id}".
Result<std::vector<float>> get_waveform_peaks(transcribe::Library& library, std::string_view id,
                                              std::optional<std::size_t> buckets);

// Recording.

// The longest take, in seconds: four hours.
inline constexpr std::uint64_t max_take_secs = 14400;
// Starts the recording on `device_id` (as received) with an emitter for its meters and reports.
Status start_recording_with_events(const std::shared_ptr<Shell>& shell, audio::AppAudio& audio,
                                   std::optional<std::string> device_id);
// Begins a take with a fresh emitter for its live transcriber's segments (begin_live_take).
Status begin_take_handler(const std::shared_ptr<Shell>& shell, audio::AppAudio& audio,
                          transcribe::LiveTakeSlot& slot, const std::optional<std::string>& model_path,
                          const std::optional<std::string>& language,
                          const std::optional<std::string>& initial_prompt);

// Updates and the page probe.

// The update record for this version; remembers its installer address and checksum for run_update.
core::UpdateInfo check_update();
// Only the last check's https address with its non-empty checksum: downloads and verifies the
// installer, opens it with xdg-open, then asks the shell to exit (or ends the process when it
// cannot). Fails with the refusal, download or start error, leaving the program running.
Status run_update(Shell& shell, AppState* state, std::string_view url, std::string_view sha256);
// Whether the page answers with a status 200 to 399.
bool probe_url(std::string_view url);

// The argument wrappers the command table lists, beside their bodies in desktop/commands/*.cpp.

Answer cmd_open_url(const DispatchContext& ctx, Args& a);
Answer cmd_app_version(const DispatchContext& ctx, Args& a);
Answer cmd_show_main_window(const DispatchContext& ctx, Args& a);
Answer cmd_load_settings(const DispatchContext& ctx, Args& a);
Answer cmd_save_settings(const DispatchContext& ctx, Args& a);
Answer cmd_export_transcript(const DispatchContext& ctx, Args& a);
Answer cmd_default_model_path(const DispatchContext& ctx, Args& a);
Answer cmd_models_dir_path(const DispatchContext& ctx, Args& a);
Answer cmd_list_available_models(const DispatchContext& ctx, Args& a);
Answer cmd_list_models_catalog(const DispatchContext& ctx, Args& a);
Answer cmd_delete_model(const DispatchContext& ctx, Args& a);
Answer cmd_cancel_model_download(const DispatchContext& ctx, Args& a);
Answer cmd_download_model(const DispatchContext& ctx, Args& a);
Answer cmd_import_recorded_take(const DispatchContext& ctx, Args& a);
Answer cmd_list_files(const DispatchContext& ctx, Args& a);
// What the start could not load, for every page that starts:
// {"count":2,"journal":{"keptAs":".journal.bad","records":8,"restored":5}} ("journal" null when none).
Answer cmd_load_failures(const DispatchContext& ctx, Args& a);
Answer cmd_import_files(const DispatchContext& ctx, Args& a);
Answer cmd_delete_file(const DispatchContext& ctx, Args& a);
Answer cmd_rename_file(const DispatchContext& ctx, Args& a);
Answer cmd_set_file_summary(const DispatchContext& ctx, Args& a);
Answer cmd_set_segment_speaker(const DispatchContext& ctx, Args& a);
Answer cmd_update_segment_text(const DispatchContext& ctx, Args& a);
Answer cmd_transcribe_file(const DispatchContext& ctx, Args& a);
// The running transcriptions with their last progress: [{"fileId":"f1","percent":42,"stage":"transcribing"}].
Answer cmd_list_jobs(const DispatchContext& ctx, Args& a);
Answer cmd_cancel_job(const DispatchContext& ctx, Args& a);
// lexaro-server: hands entries to the pages' transcription queue ({ids, language, modelPath,
// initialPrompt}); the window, whose page keeps its own queue, answers the refusal.
Answer cmd_queue_transcriptions(const DispatchContext& ctx, Args& a);
Answer cmd_get_waveform_peaks(const DispatchContext& ctx, Args& a);
Answer cmd_check_update(const DispatchContext& ctx, Args& a);
Answer cmd_run_update(const DispatchContext& ctx, Args& a);
Answer cmd_probe_url(const DispatchContext& ctx, Args& a);
Answer cmd_summarize_transcript(const DispatchContext& ctx, Args& a);
Answer cmd_ollama_status(const DispatchContext& ctx, Args& a);
Answer cmd_ollama_set_config(const DispatchContext& ctx, Args& a);
Answer cmd_send_feedback(const DispatchContext& ctx, Args& a);
Answer cmd_probe_stream(const DispatchContext& ctx, Args& a);
Answer cmd_list_audio_input_devices(const DispatchContext& ctx, Args& a);
Answer cmd_list_saved_recordings(const DispatchContext& ctx, Args& a);
Answer cmd_start_recording(const DispatchContext& ctx, Args& a);
Answer cmd_begin_take(const DispatchContext& ctx, Args& a);
Answer cmd_pause_take(const DispatchContext& ctx, Args& a);
Answer cmd_resume_take(const DispatchContext& ctx, Args& a);
Answer cmd_end_take(const DispatchContext& ctx, Args& a);
Answer cmd_stop_recording(const DispatchContext& ctx, Args& a);

}  // namespace lexaro::desktop
