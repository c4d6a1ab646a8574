/*
 * Writes command results as JSON and reads the feedback form's arguments from it. Each record
 * writer appends one whole object to the caller's json::Writer, so it can stand alone or inside a
 * larger document, with its keys in the order of the calls. Each reader builds a table that ties
 * field names to functions storing into a local record, then passes it to the shared map or
 * sequence reader. The record is returned only if that succeeds. A payload reads its attachments
 * through the attachment reader, so both forms are accepted at that level too.
 */
#include "desktop/records.h"

#include <array>
#include <utility>

namespace lexaro::desktop {

namespace {

// The caller has just written the key, so a value must follow on both paths. Null means that there
// is no list at all, which differs from a list that is present but empty.
void opt_segments(json::Writer& w, const std::optional<std::vector<transcribe::SegmentDto>>& segments) {
  if (segments)
    transcribe::serialize_segments_field(w, *segments);
  else
    w.null();
}

// File content arrives as a list of numbers, one for each byte: [72,105] becomes the two bytes 72
// and 105.
Result<std::vector<std::uint8_t>> read_bytes(const json::Value& v) {
  return json::read_seq<std::uint8_t>(v, json::read_u8);
}

}  // namespace

void serialize_model_file(json::Writer& w, const ModelFile& file) {
  w.begin_object();
  w.key("name").string(file.name);
  w.key("path").string(file.path);
  w.key("sizeBytes").uint64(file.size_bytes);
  w.end_object();
}

void serialize_input_device(json::Writer& w, const InputDevice& device) {
  w.begin_object();
  w.key("id").string(device.id);
  w.key("name").string(device.name);
  w.end_object();
}

void serialize_end_take_result(json::Writer& w, const EndTakeResult& result) {
  w.begin_object();
  w.key("path").string(result.path);
  w.key("liveSegments");
  opt_segments(w, result.live_segments);
  w.end_object();
}

void serialize_stop_recording_result(json::Writer& w, const StopRecordingResult& result) {
  w.begin_object();
  w.key("channels").uint64(result.channels);
  w.key("sampleRate").uint64(result.sample_rate);
  w.key("finishedTakePath").opt_string(result.finished_take_path);
  w.key("liveSegments");
  opt_segments(w, result.live_segments);
  w.end_object();
}

void serialize_ollama_status(json::Writer& w, const OllamaStatus& status) {
  w.begin_object();
  w.key("reachable").boolean(status.reachable);
  w.key("baseUrl").string(status.base_url);
  w.key("model").string(status.model);
  w.key("models").begin_array();
  // With no models the loop writes nothing and the value is an empty array, not null, so a reader
  // can go through it without a check.
  for (const std::string& m : status.models) w.string(m);
  w.end_array();
  w.key("error").opt_string(status.error);
  w.key("modelAvailable").boolean(status.model_available);
  w.end_object();
}

void serialize_update_info(json::Writer& w, const UpdateInfo& info) {
  w.begin_object();
  w.key("available").boolean(info.available);
  w.key("current").string(info.current);
  w.key("latest").string(info.latest);
  w.key("url").string(info.url);
  w.key("sha256").string(info.sha256);
  w.end_object();
}

// The three keys are written in every case, so a reader tests `journal` and `queue` for null, not
// for presence. The two are independent: a damaged journal says nothing about the queue file.
void serialize_load_report(json::Writer& w, const transcribe::Library::LoadReport& report,
                           const TranscribeQueue::LoadReport& queue) {
  w.begin_object();
  w.key("count").uint64(report.unreadable);
  w.key("journal");
  if (report.journal_damaged) {
    w.begin_object();
    w.key("keptAs").string(report.journal_kept_as);
    w.key("records").uint64(report.journal_records);
    w.key("restored").uint64(report.journal_restored);
    w.end_object();
  } else {
    w.null();
  }
  w.key("queue");
  if (queue.kept_aside) {
    w.begin_object();
    w.key("keptAs").string(queue.kept_as);
    w.key("restored").uint64(queue.restored);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

std::string f32_list_json(std::span<const float> values) {
  std::string out;
  // Room for about 8 characters a number and the two brackets, so 3 values reserve 26. This is
  // only an estimate to save reallocations; longer output still grows the string.
  out.reserve(values.size() * 8 + 2);
  json::Writer w(out);
  w.begin_array();
  for (float v : values) w.f32(v);
  w.end_array();
  return out;
}

namespace {

// The readers of the argument records' fields, into `a` and `p`.
std::array<json::Field, 3> feedback_attachment_fields(FeedbackAttachment& a) {
  using json::store;
  // The functions hold a reference to `a`, so the table must not be used after that record is
  // gone. The order of the rows matters as well: the array form has no names and goes by position,
  // as in ["a.txt","text/plain",[72,105]]. Moving a row would change what such an array means.
  return {{
      {"name", true, [&a](const json::Value& x) { return store(json::read_string(x), a.name); }},
      {"mime", true, [&a](const json::Value& x) { return store(json::read_string(x), a.mime); }},
      {"data", true, [&a](const json::Value& x) { return store(read_bytes(x), a.data); }},
  }};
}

std::array<json::Field, 5> feedback_payload_fields(FeedbackPayload& p) {
  using json::store;
  // Makes the reader for one text field. The returned function refers to the payload's own string,
  // not to anything local to this helper, so it stays valid after this function returns, for as
  // long as `p` lives.
  const auto text = [](std::string& out) {
    return [&out](const json::Value& x) { return store(json::read_string(x), out); };
  };
  return {{
      {"displayName", true, text(p.display_name)},
      {"fromEmail", true, text(p.from_email)},
      {"subject", true, text(p.subject)},
      {"htmlBody", true, text(p.html_body)},
      {"attachments", true,
       [&p](const json::Value& x) {
         // Each element goes through the reader that accepts both forms, so one list may mix
         // attachments given as objects with others given as arrays.
         return store(json::read_seq<FeedbackAttachment>(x, deserialize_feedback_attachment), p.attachments);
       }},
  }};
}

}  // namespace

Result<FeedbackAttachment> deserialize_feedback_attachment_map(const json::Value& v) {
  FeedbackAttachment a;
  // The fields are stored into `a` while the value is being read, so a failure can leave it half
  // filled. Returning the error here drops that record, and the caller gets either a complete
  // attachment or none.
  if (auto r = json::read_record_map(v, "FeedbackAttachment", feedback_attachment_fields(a)); !r)
    return std::move(r).take_error();
  return a;
}

Result<FeedbackAttachment> deserialize_feedback_attachment_seq(const json::Value& v) {
  FeedbackAttachment a;
  // Uses the same table as the object form, so a field added there is taken up by both.
  if (auto r = json::read_record_seq(v, "FeedbackAttachment", feedback_attachment_fields(a)); !r)
    return std::move(r).take_error();
  return a;
}

Result<FeedbackAttachment> deserialize_feedback_attachment(const json::Value& v) {
  // Only an array takes the sequence path. Anything else, a number or null included, goes to the
  // map reader, whose error then describes the wrong type.
  return v.is_array() ? deserialize_feedback_attachment_seq(v) : deserialize_feedback_attachment_map(v);
}

Result<FeedbackPayload> deserialize_feedback_payload_map(const json::Value& v) {
  FeedbackPayload p;
  // An error inside a nested attachment comes back through the `attachments` row, so one bad
  // attachment fails the whole payload.
  if (auto r = json::read_record_map(v, "FeedbackPayload", feedback_payload_fields(p)); !r)
    return std::move(r).take_error();
  return p;
}

Result<FeedbackPayload> deserialize_feedback_payload_seq(const json::Value& v) {
  FeedbackPayload p;
  // Here the five values are taken in table order, with the list of attachments last.
  if (auto r = json::read_record_seq(v, "FeedbackPayload", feedback_payload_fields(p)); !r)
    return std::move(r).take_error();
  return p;
}

Result<FeedbackPayload> deserialize_feedback_payload(const json::Value& v) {
  // The form is chosen for this level only: a payload given as an object may hold attachments
  // given as arrays, and the other way round.
  return v.is_array() ? deserialize_feedback_payload_seq(v) : deserialize_feedback_payload_map(v);
}

}  // namespace lexaro::desktop
