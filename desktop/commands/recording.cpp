/*
 * Connects the pages' recording commands to the audio recorder and the live take slot. Starting a
 * plain recording, pausing and resuming go to the recorder alone, while beginning a take and both
 * ways of finishing need the slot as well. Starting a recording or a take also hands over an event
 * emitter made from the shell.
 */
#include <memory>
#include <utility>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "audio/recordings.h"
#include "desktop/commands.h"
#include "transcribe/take_handover.h"

namespace lexaro::desktop {

Status start_recording_with_events(const std::shared_ptr<Shell>& shell, audio::AppAudio& audio,
                                   std::optional<std::string> device_id) {
  // The length limit is set here and not by the caller; an absent device id is passed on as
  // absent.
  return audio.start(make_event_emitter(shell), std::move(device_id), max_take_secs);
}

Status begin_take_handler(const std::shared_ptr<Shell>& shell, audio::AppAudio& audio,
                          transcribe::LiveTakeSlot& slot, const std::optional<std::string>& model_path,
                          const std::optional<std::string>& language,
                          const std::optional<std::string>& initial_prompt) {
  return transcribe::begin_live_take(slot, audio, make_event_emitter(shell), model_path, language,
                                     initial_prompt);
}

// Argument wrappers of the table.

Answer cmd_list_audio_input_devices(const DispatchContext&, Args&) {
  return Answer::value(list_json(audio::list_input_devices(), serialize_input_device));
}

Answer cmd_list_saved_recordings(const DispatchContext&, Args&) {
  // The recordings come as plain strings, so the element writer only has to put each one down as a
  // JSON string.
  return Answer::value(
      list_json(audio::list_recordings(), [](json::Writer& w, const std::string& s) { w.string(s); }));
}

Answer cmd_start_recording(const DispatchContext& ctx, Args& a) {
  return null_or_error(start_recording_with_events(ctx.shell, *a.audio(), std::move(a.opt_text("deviceId"))));
}

// Model path, language and prompt may each be missing and then reach begin_live_take as empty
// optionals.
Answer cmd_begin_take(const DispatchContext& ctx, Args& a) {
  return null_or_error(begin_take_handler(ctx.shell, *a.audio(), *a.live(), a.opt_text("modelPath"),
                                          a.opt_text("language"), a.opt_text("initialPrompt")));
}

Answer cmd_pause_take(const DispatchContext&, Args& a) { return null_or_error(a.audio()->pause_take()); }

Answer cmd_resume_take(const DispatchContext&, Args& a) { return null_or_error(a.audio()->resume_take()); }

Answer cmd_end_take(const DispatchContext&, Args& a) {
  LEXARO_TAKE(result, transcribe::end_take_and_finish(*a.live(), *a.audio()));
  std::string out;
  json::Writer w(out);
  serialize_end_take_result(w, result);
  return Answer::value(std::move(out));
}

// Hands over the live slot too, although cmd_start_recording never passes it on; the result has
// its own serializer, apart from the one of cmd_end_take.
Answer cmd_stop_recording(const DispatchContext&, Args& a) {
  LEXARO_TAKE(result, transcribe::stop_recording_and_finish(*a.live(), *a.audio()));
  std::string out;
  json::Writer w(out);
  serialize_stop_recording_result(w, result);
  return Answer::value(std::move(out));
}

}  // namespace lexaro::desktop
