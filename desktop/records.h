#pragma once
// The JSON forms of the records that cross the command boundary, beyond those of the library and
// the model catalogue (transcribe/library.h, core/models.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "common/json.h"
#include "common/result.h"
#include "core/feedback_mail.h"
#include "core/models.h"
#include "core/ollama.h"
#include "core/update.h"
#include "desktop/transcribe_queue.h"
#include "transcribe/library.h"
#include "transcribe/take_handover.h"

namespace lexaro::desktop {

// One model file found in the models folders.
using ModelFile = core::ModelFile;

// One audio input device, as the device lister makes it.
using InputDevice = audio::InputDevice;

// The answers of end_take and stop_recording: the take hand-over's own records.
using EndTakeResult = transcribe::EndTakeResult;
using StopRecordingResult = transcribe::StopRecordingResult;

// The Ollama server's state as the configuration dialog shows it, and the update check's answer.
using OllamaStatus = core::OllamaStatus;
using UpdateInfo = core::UpdateInfo;

// The feedback form's content and its attached files: the mail's own records.
using FeedbackAttachment = core::FeedbackAttachment;
using FeedbackPayload = core::FeedbackPayload;

// Record writers, keys in declaration order: {"name","path","sizeBytes"}, {"id","name"},
// {"path","liveSegments"}, {"channels","sampleRate","finishedTakePath","liveSegments"},
// {"reachable","baseUrl","model","models","error","modelAvailable"},
// {"available","current","latest","url","sha256"}.
void serialize_model_file(json::Writer& w, const ModelFile& file);
void serialize_input_device(json::Writer& w, const InputDevice& device);
void serialize_end_take_result(json::Writer& w, const EndTakeResult& result);
void serialize_stop_recording_result(json::Writer& w, const StopRecordingResult& result);
void serialize_ollama_status(json::Writer& w, const OllamaStatus& status);
void serialize_update_info(json::Writer& w, const UpdateInfo& info);
// {"count","journal","queue"}: journal null, or {"keptAs","records","restored"}; queue (the
// transcription queue file of lexaro-server) null, or {"keptAs","restored"}.
void serialize_load_report(json::Writer& w, const transcribe::Library::LoadReport& report,
                           const TranscribeQueue::LoadReport& queue = {});

// A bare list of 32-bit floats: [0.02,0.95,null] (non-finite values as null).
std::string f32_list_json(std::span<const float> values);

// Readers from an object or an array of 3 (attachment) or 5 (payload) elements, failing with the
// reader texts: "missing field `displayName`", "invalid value: integer `256`, expected u8".
Result<FeedbackAttachment> deserialize_feedback_attachment(const json::Value& v);
Result<FeedbackPayload> deserialize_feedback_payload(const json::Value& v);
// The object form only and the array form only; any other value fails with the invalid-type text.
Result<FeedbackAttachment> deserialize_feedback_attachment_map(const json::Value& v);
Result<FeedbackAttachment> deserialize_feedback_attachment_seq(const json::Value& v);
Result<FeedbackPayload> deserialize_feedback_payload_map(const json::Value& v);
Result<FeedbackPayload> deserialize_feedback_payload_seq(const json::Value& v);

}  // namespace lexaro::desktop
