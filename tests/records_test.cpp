/*
 * Pins the JSON that the desktop records are written as and the exact error texts their readers
 * give. Writer tests pass a record and its serializer through one helper and compare the whole
 * string, so field order and number format count as much as values. Reader tests parse a text
 * first and hand the resulting value to the deserializer, which returns either a record or an
 * error. The remaining tests cover a project file saved and loaded through a temporary folder, and
 * the report of a damaged journal.
 */
#include "desktop/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "transcribe/library.h"

namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
namespace transcribe = lexaro::transcribe;
using lexaro::testing::EnvVar;
using lexaro::testing::TempDir;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Takes the serializer as a callable, so one helper serves records of different types. The Writer
// appends to out by reference, so out has to outlive it.
template <class T, class F>
std::string written(const T& record, F&& writer) {
  std::string out;
  json::Writer w(out);
  writer(w, record);
  return out;
}

TEST(Records, AnswerRecordsKeepDeclarationOrderAndValueRules) {
  // The second segment holds the awkward values: 0.00001 has to come out in plain decimal form,
  // not as 1e-5, and NaN, which JSON cannot express, has to become null.
  const std::vector<transcribe::SegmentDto> segments = {{2.0, 2.5, "a\"b", std::nullopt},
                                                        {0.00001, nan, "", "S"}};
  struct Case {
    std::string what, got, want;
  };
  // Absent optionals are written as null instead of being left out, and an empty list stays [], so
  // a stop without live segments differs from one whose list is empty. The size
  // 18446744073709551615 is the largest 64-bit unsigned value; passing through a double or a
  // signed integer would change its digits. Control characters are escaped, while the UTF-8 bytes
  // of é pass through unchanged.
  const Case cases[] = {
      {"model file with a tab and a non-ASCII letter",
       written(desktop::ModelFile{"t\tab-\xC3\xA9.bin", "/m/x.bin", 18446744073709551615ull},
               desktop::serialize_model_file),
       "{\"name\":\"t\\tab-\xC3\xA9.bin\",\"path\":\"/m/x.bin\",\"sizeBytes\":18446744073709551615}"},
      {"input device with a control character",
       written(desktop::InputDevice{"pulse:a\x01", "Mic (1)"}, desktop::serialize_input_device),
       "{\"id\":\"pulse:a\\u0001\",\"name\":\"Mic (1)\"}"},
      {"end take without live segments",
       written(desktop::EndTakeResult{"/r/t.wav", std::nullopt}, desktop::serialize_end_take_result),
       R"({"path":"/r/t.wav","liveSegments":null})"},
      {"end take with segments",
       written(desktop::EndTakeResult{"/r/t.wav", segments}, desktop::serialize_end_take_result),
       R"({"path":"/r/t.wav","liveSegments":[{"startS":2.0,"endS":2.5,"text":"a\"b","speaker":null},)"
       R"({"startS":0.00001,"endS":null,"text":"","speaker":"S"}]})"},
      {"stop without a take",
       written(desktop::StopRecordingResult{2, 48000, std::nullopt, std::nullopt},
               desktop::serialize_stop_recording_result),
       R"({"channels":2,"sampleRate":48000,"finishedTakePath":null,"liveSegments":null})"},
      {"stop with a take and no segments",
       written(
           desktop::StopRecordingResult{4294967295u, 1, "/r/a.wav", std::vector<transcribe::SegmentDto>{}},
           desktop::serialize_stop_recording_result),
       R"({"channels":4294967295,"sampleRate":1,"finishedTakePath":"/r/a.wav","liveSegments":[]})"},
      {"unreachable Ollama",
       written(desktop::OllamaStatus{false, "", "qwen2.5:1.5b", {}, "No Ollama server configured", false},
               desktop::serialize_ollama_status),
       R"({"reachable":false,"baseUrl":"","model":"qwen2.5:1.5b","models":[],)"
       R"("error":"No Ollama server configured","modelAvailable":false})"},
      {"reachable Ollama",
       written(desktop::OllamaStatus{true, "http://h:11434", "m", {"m", "n\\2"}, std::nullopt, true},
               desktop::serialize_ollama_status),
       R"({"reachable":true,"baseUrl":"http://h:11434","model":"m","models":["m","n\\2"],"error":null,)"
       R"("modelAvailable":true})"},
      {"update info",
       written(desktop::UpdateInfo{true, "35.1002", "35.1003", "https://u/s.exe", ""},
               desktop::serialize_update_info),
       R"({"available":true,"current":"35.1002","latest":"35.1003","url":"https://u/s.exe","sha256":""})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed text
  // names the failing one.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Records, FloatListsAreShortestThirtyTwoBitForms) {
  const float inf = std::numeric_limits<float>::infinity();
  // Digits must be the fewest that identify the 32-bit value. Widened to double first, 0.02f would
  // print as 0.0199999995 and more digits. Whole numbers keep ".0", and NaN and both infinities
  // become null.
  const std::vector<float> values = {0.02f, 0.95f, 1.0f, 0.1f, std::nanf(""), inf, -inf, 1e-7f, 3e38f, 0.0f};
  EXPECT_EQ(desktop::f32_list_json(values), "[0.02,0.95,1.0,0.1,null,null,null,1e-7,3e+38,0.0]");
  EXPECT_EQ(desktop::f32_list_json({}), "[]");
}

TEST(Records, FeedbackPayloadReader) {
  const std::string ok_attachment = R"({"name":"a.txt","mime":"text/plain","data":[0,255]})";
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // A payload is read either from an object, by key in whatever order with unknown keys ignored,
  // or from an array, by position. An object with several fields missing names the first in
  // declaration order, so {} reports displayName. A wrong type is reported ahead of missing
  // fields: {"displayName":7} complains about the 7, although four other fields are absent too. An
  // explicit null for attachments is a type error, not a missing field.
  const Case cases[] = {
      {R"({"displayName":"D","fromEmail":"e@x","subject":"S","htmlBody":"<p>","attachments":[]})", ""},
      {R"({"attachments":[)" + ok_attachment +
           R"(],"htmlBody":"h","subject":"s","fromEmail":"","displayName":"",
         "extra":{"any":1}})",
       ""},
      {R"(["D","e","s","h",[["n","m",[1]]]])", ""},
      {"{}", "missing field `displayName`"},
      {R"({"displayName":"D","fromEmail":"e","subject":"s","htmlBody":"h"})", "missing field `attachments`"},
      {R"({"displayName":"D","fromEmail":"e","subject":"s","htmlBody":"h","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"displayName":7})", "invalid type: integer `7`, expected a string"},
      {R"(["D","e","s","h"])", "invalid length 4, expected struct FeedbackPayload with 5 elements"},
      {R"(["D","e","s","h",[],0])", "invalid length 6, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct FeedbackPayload"},
      {R"({"displayName":"","fromEmail":"","subject":"","htmlBody":"","attachments":[5]})",
       "invalid type: integer `5`, expected struct FeedbackAttachment"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.input);
    // Stops on text that is not JSON, so the errors compared below come from the record reader and
    // not from the parser.
    ASSERT_TRUE(v.ok()) << c.input;
    auto r = desktop::deserialize_feedback_payload(*v);
    if (c.error.empty()) {
      // The message is fetched only on failure, since a successful result holds no error to read.
      EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
  // The table above checks only that good input is accepted; this reads one back and compares the
  // values. Bytes 0 and 255 are the two ends of the u8 range.
  auto full = desktop::deserialize_feedback_payload(
      *json::parse(R"({"displayName":"D","fromEmail":"e","subject":"s","htmlBody":"h","attachments":[)" +
                   ok_attachment + "]}"));
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->attachments.size(), 1u);
  EXPECT_EQ(full->attachments[0].name, "a.txt");
  EXPECT_EQ(full->attachments[0].mime, "text/plain");
  EXPECT_EQ(full->attachments[0].data, (std::vector<std::uint8_t>{0, 255}));
}

TEST(Records, FeedbackAttachmentReader) {
  const std::string head = R"({"name":"n","mime":"m","data":)";
  struct Case {
    std::string input, error;
  };
  // Numbers just outside the byte range, 256 and -1, are invalid values, while 1.0 is an invalid
  // type: a floating point number is refused even when it is whole. The string case shows that
  // quotes inside a quoted value are escaped again in the message.
  const Case cases[] = {
      {head + "[256]}", "invalid value: integer `256`, expected u8"},
      {head + "[-1]}", "invalid value: integer `-1`, expected u8"},
      {head + "[1.0]}", "invalid type: floating point `1.0`, expected u8"},
      {head + "[true]}", "invalid type: boolean `true`, expected u8"},
      {head + R"("a\"b"})", R"(invalid type: string "a\"b", expected a sequence)"},
      {R"({"name":"n","data":[]})", "missing field `mime`"},
      {R"(["n","m"])", "invalid length 2, expected struct FeedbackAttachment with 3 elements"},
      {R"(["n","m",[],1])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FeedbackAttachment"},
  };
  for (const Case& c : cases) {
    // Inputs added to this table must be valid JSON, because the parse result is dereferenced
    // directly.
    auto r = desktop::deserialize_feedback_attachment(*json::parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Records, ProjectFileWithANonFiniteTimeStillLoads) {
  TempDir projects;
  // Points the library at the temporary folder, so load() below finds the file that save_entry
  // writes there.
  EnvVar dir("LEXARO_PROJECTS_DIR", projects.path().string());
  transcribe::FileEntry e;
  e.id = "f3";
  e.name = "a.wav";
  e.path = "/nowhere/a.wav";
  e.status = transcribe::FileStatus::done;
  // One segment has non-finite times and the other ordinary ones, so the test also shows that the
  // good segment survives beside the bad one.
  e.segments = {{nan, std::numeric_limits<double>::infinity(), "x", std::nullopt}, {1.0, 2.0, "y", "S"}};
  ASSERT_TRUE(transcribe::save_entry(projects.path(), e).ok());
  EXPECT_NE(lexaro::testing::read_text(projects / "f3.json").find("\"startS\": null"), std::string::npos);

  transcribe::Library library;
  const auto loaded = library.load();
  ASSERT_EQ(loaded.size(), 1u) << "the project file with a null time was skipped";
  ASSERT_EQ(loaded[0].segments.size(), 2u);
  // Both times were saved as null, which keeps no trace of which value stood there. The infinity
  // therefore comes back as NaN, like the start time.
  EXPECT_TRUE(std::isnan(loaded[0].segments[0].start_s));
  EXPECT_TRUE(std::isnan(loaded[0].segments[0].end_s));
  EXPECT_EQ(loaded[0].segments[1].end_s, 2.0);
  // A command argument still refuses null for a time.
  auto arg = transcribe::deserialize_segment_dto(*json::parse(R"({"startS":null,"endS":1,"text":""})"));
  ASSERT_FALSE(arg.ok());
  EXPECT_EQ(arg.error(), "invalid type: null, expected f64");
}

// A journal whose records a power cut left as NUL bytes is told as a damaged one that was not kept.
TEST(Records, LoadFailuresTellADamagedJournalWhetherKeptOrNot) {
  using Report = transcribe::Library::LoadReport;
  // The flag decides whether a journal object is written at all: the first case carries counts of
  // 4 and 4, yet gives "journal":null. With the flag set, an empty name still gives the object,
  // with an empty keptAs, so a damaged journal that was not kept is still reported.
  const struct {
    Report report;
    const char* json;
  } cases[] = {
      {Report{2, false, "", 4, 4}, R"({"count":2,"journal":null,"queue":null})"},
      {Report{0, true, ".journal.bad", 8, 5},
       R"({"count":0,"journal":{"keptAs":".journal.bad","records":8,"restored":5},"queue":null})"},
      {Report{0, true, "", 7, 6},
       R"({"count":0,"journal":{"keptAs":"","records":7,"restored":6},"queue":null})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    // The default queue report stands for a queue with nothing to tell, hence "queue":null in each
    // expected text.
    desktop::serialize_load_report(w, c.report, desktop::TranscribeQueue::LoadReport{});
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
