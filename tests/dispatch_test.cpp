/*
 * Tests the desktop command dispatcher, the routing and path rules for network callers, and the
 * emitters and queues that carry events. The Dispatch fixture joins a test shell, an AppState and
 * a task pool into a DispatchContext, and its helpers turn a command name and JSON text into one
 * string that a table row can be compared with. Where it matters when an answer comes, a test
 * hands a Call with its own reply callback to invoke_handler and watches a future. The
 * CommandTable and Events tests do without the fixture and work on rules, folders, shells and
 * queues directly. Blocking is staged with a gate and a local server that holds its requests, so
 * the outcome does not hang on lucky timing.
 */
#include "desktop/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "core/ollama.h"
#include "desktop/dispatch_pool.h"
#include "desktop/events.h"
#include "desktop/library_feed.h"
#include "desktop/shell.h"
#include "tests/local_server.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"

namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
using namespace lexaro::testing;

namespace {

// Folds both outcomes into one string, so a single comparison checks success and text together. A
// value stays JSON, so a string keeps its quotes, and no JSON text can start with the error
// prefix.
std::string answer_text(const desktop::Answer& a) { return a.ok ? a.value_json : "error: " + a.error; }

// A configuration and projects folder of its own, a library, a pool and a test shell.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : config_env_("LEXARO_CONFIG_DIR", config_.path().string()),
        projects_env_("LEXARO_PROJECTS_DIR", (config_ / "projects").string()) {
    // Commands that need the library answer "state not managed" while this pointer is empty. The
    // recorder and the Ollama state stay unset here, and rows of the argument table count on that.
    state_.library = std::make_shared<lexaro::transcribe::Library>();
  }

  // Built anew for each call around pointers to the fixture's own state and pool, so a change a
  // test makes to state_ shows in its next call. A context must not outlive the fixture.
  desktop::DispatchContext context() { return {shell_, &state_, &pool_}; }

  // The answer, or none when the dispatcher did not take the name.
  std::optional<desktop::Answer> call(const std::string& name, const std::string& args_text,
                                      bool bytes = false) {
    // The parse result is dereferenced without a check, so args_text has to be valid JSON. Waiting
    // for the answer lets serial and worker commands be compared in the same way.
    return dispatch_and_wait(context(), name, *json::parse(args_text), bytes);
  }

  // Gives three kinds of text: the value, "error: " for a command that was taken and failed, and
  // "not handled: " for a name the dispatcher did not take.
  std::string text_of(const std::string& name, const std::string& args_text, bool bytes = false) {
    auto a = call(name, args_text, bytes);
    return a ? answer_text(*a) : "not handled: " + desktop::command_not_found(name);
  }

  // Members are built in the order they are declared, and both environment variables take their
  // values from this folder's path, so it has to come before them. On the way out the variables go
  // first and the folder after them.
  TempDir config_;
  EnvVar config_env_;
  EnvVar projects_env_;
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  desktop::AppState state_;
  // Declared last, so it is destroyed first, while the state and the shell that its tasks may use
  // still exist.
  desktop::TaskPool pool_{2};
};

// The rows share one fixture and run from top to bottom, so later rows see what earlier ones did:
// load_settings returns what the save_settings row above it stored. The empty lists near the end
// also show that the failed imports before them left nothing in the library.
TEST_F(Dispatch, ArgumentRulesAndAnswers) {
  struct Case {
    std::string command, args, want;
  };
  const std::string ia = "error: invalid args ";
  // A required text refuses null, while an optional argument takes null as absent: a null
  // `speaker` and a null `renameAll` pass, and the call gets as far as "unknown file id: f1".
  // Indexes must be JSON integers, so even 1.0 is refused. Stored settings come back with sorted
  // keys: {"z":1,"a":[true]} is read as {"a":[true],"z":1}.
  const Case cases[] = {
      // Names match exactly and only the table's names.
      {"Open_url", R"({"url":"http://a"})", "not handled: Command Open_url not found"},
      {"open_url ", R"({"url":"http://a"})", "not handled: Command open_url  not found"},
      {"openUrl", "{}", "not handled: Command openUrl not found"},
      {"", "{}", "not handled: Command  not found"},
      {"send_feedback", "{}",
       ia + "`payload` for command `send_feedback`: command send_feedback missing required key payload"},
      {"ollama_status", "{}",
       "error: state not managed for field `state` on command `ollama_status`. You must call `.manage()` "
       "before "
       "using this command"},
      // The recorder is looked up before the arguments are read.
      {"begin_take", R"({"modelPath":5})",
       "error: state not managed for field `state` on command `begin_take`. You must call `.manage()` before "
       "using this command"},
      // Texts.
      {"open_url", R"({"url":5})",
       ia + "`url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"open_url", "{}", ia + "`url` for command `open_url`: command open_url missing required key url"},
      {"open_url", "[\"http://a\"]",
       ia + "`url` for command `open_url`: command open_url missing required key url"},
      {"open_url", R"({"url":null})",
       ia + "`url` for command `open_url`: invalid type: null, expected a string"},
      {"open_url", R"({"url":"HTTP://a"})", "error: only http(s) URLs are allowed"},
      {"open_url", R"({"url":" http://a"})", "error: only http(s) URLs are allowed"},
      {"open_url", R"({"url":"https:/"})", "error: only http(s) URLs are allowed"},
      {"open_url", R"({"url":"file:///etc/passwd"})", "error: only http(s) URLs are allowed"},
      // Commands without arguments ignore the body; extra keys are ignored everywhere.
      {"app_version", R"({"x":1})", "\"35.1002\""},
      {"cancel_job", R"({"fileId":"f1","extra":[1,2]})", "false"},
      {"list_jobs", R"({"x":1})", "[]"},
      {"cancel_model_download", R"({"id":"tiny"})", "false"},
      {"delete_model", R"({"id":"Tiny"})", "error: unknown model id: 'Tiny'"},
      // The first failing argument is the one named.
      {"set_segment_speaker", R"({"fileId":5,"segmentIndex":"x"})",
       ia + "`fileId` for command `set_segment_speaker`: invalid type: integer `5`, expected a string"},
      {"set_segment_speaker", R"({"fileId":"f1","segmentIndex":-1})",
       ia + "`segmentIndex` for command `set_segment_speaker`: invalid value: integer `-1`, expected usize"},
      {"set_segment_speaker", R"({"fileId":"f1","segmentIndex":0,"speaker":7})",
       ia + "`speaker` for command `set_segment_speaker`: invalid type: integer `7`, expected a string"},
      {"set_segment_speaker", R"({"fileId":"f1","segmentIndex":0,"renameAll":"yes"})",
       ia +
           "`renameAll` for command `set_segment_speaker`: invalid type: string \"yes\", expected a boolean"},
      {"set_segment_speaker", R"({"fileId":"f1","segmentIndex":0,"speaker":null,"renameAll":null})",
       "error: unknown file id: f1"},
      {"update_segment_text", R"({"fileId":"f1","segmentIndex":1.0,"text":"t"})",
       ia + "`segmentIndex` for command `update_segment_text`: invalid type: floating point `1.0`, expected "
            "usize"},
      {"set_file_summary", R"({"fileId":"f1","summary":null})",
       ia + "`summary` for command `set_file_summary`: invalid type: null, expected a string"},
      {"rename_file", R"({"id":"f9","newName":"x"})", "error: unknown file id: f9"},
      // The window's pages share no library: what names the page is not read.
      {"rename_file", R"({"id":"f9","newName":"x","origin":5,"revision":"r"})", "error: unknown file id: f9"},
      // Only lexaro-server keeps the pages' queue; the window refuses before it reads the arguments.
      {"queue_transcriptions", R"({"ids":5})",
       "error: queue_transcriptions is only answered by lexaro-server"},
      {"delete_file", R"({"id":"f9"})", "error: unknown file id: f9"},
      // Task commands answer their argument failures from the worker.
      {"get_waveform_peaks", R"({"fileId":"f1","numBuckets":-1})",
       ia + "`numBuckets` for command `get_waveform_peaks`: invalid value: integer `-1`, expected usize"},
      {"get_waveform_peaks", R"({"fileId":"f1","numBuckets":2.5})",
       ia + "`numBuckets` for command `get_waveform_peaks`: invalid type: floating point `2.5`, expected "
            "usize"},
      {"get_waveform_peaks", R"({"fileId":"f1","numBuckets":null})", "error: unknown file id: f1"},
      {"get_waveform_peaks", R"({"numBuckets":3})",
       ia + "`fileId` for command `get_waveform_peaks`: command get_waveform_peaks missing required key "
            "fileId"},
      {"import_files", R"({"paths":"a"})",
       ia + "`paths` for command `import_files`: invalid type: string \"a\", expected a sequence"},
      {"import_files", R"({"paths":["a",5]})",
       ia + "`paths` for command `import_files`: invalid type: integer `5`, expected a string"},
      {"import_files", "{}",
       ia + "`paths` for command `import_files`: command import_files missing required key paths"},
      {"import_recorded_take", R"({"path":"/x.wav","segments":{}})",
       ia + "`segments` for command `import_recorded_take`: invalid type: map, expected a sequence"},
      {"import_recorded_take", R"({"path":"/x.wav","segments":[5]})",
       ia + "`segments` for command `import_recorded_take`: invalid type: integer `5`, expected struct "
            "SegmentDto"},
      {"import_recorded_take", R"({"path":"/x.wav","segments":[{"startS":"1","endS":true,"text":"a"}]})",
       ia + "`segments` for command `import_recorded_take`: invalid type: boolean `true`, expected f64"},
      {"transcribe_file", R"({"id":"f1","modelPath":5})",
       ia + "`modelPath` for command `transcribe_file`: invalid type: integer `5`, expected a string"},
      {"transcribe_file", R"({"id":"f1","modelPath":"/no/model.bin"})",
       "error: Whisper model not found: /no/model.bin"},
      {"export_transcript", R"({"path":"/tmp/x.txt"})",
       ia + "`content` for command `export_transcript`: command export_transcript missing required key "
            "content"},
      {"save_settings", "{}",
       ia + "`settings` for command `save_settings`: command save_settings missing required key settings"},
      // The settings document is any JSON value, null included.
      {"save_settings", R"({"settings":null})", "null"},
      {"load_settings", "{}", "null"},
      {"save_settings", R"({"settings":{"z":1,"a":[true]}})", "null"},
      {"load_settings", "{}", R"({"a":[true],"z":1})"},
      {"list_saved_recordings", "{}", "[]"},
      {"list_files", "{}", "[]"},
      {"import_files", R"({"paths":[]})", "[]"},
      {"default_model_path", "{}", "null"},
      {"list_available_models", "{}", "[]"},
  };
  // EXPECT lets the loop go on after a failing row, and the message names the row by its command
  // and arguments.
  for (const Case& c : cases) EXPECT_EQ(text_of(c.command, c.args), c.want) << c.command << " " << c.args;
}

// The third argument marks the call as one that came with bytes instead of JSON. The wording then
// changes from "missing required key" to "expected a value for key", and reading stops at the
// first argument.
TEST_F(Dispatch, BytesBodyFailsTheFirstJsonArgumentOnly) {
  const std::string suffix = " but the IPC call used a bytes payload";
  EXPECT_EQ(
      text_of("open_url", "{}", true),
      "error: invalid args `url` for command `open_url`: command open_url expected a value for key url" +
          suffix);
  EXPECT_EQ(text_of("set_segment_speaker", "{}", true),
            "error: invalid args `fileId` for command `set_segment_speaker`: command set_segment_speaker "
            "expected a "
            "value for key fileId" +
                suffix);
  EXPECT_EQ(
      text_of("transcribe_file", "{}", true),
      "error: invalid args `id` for command `transcribe_file`: command transcribe_file expected a value for "
      "key id" +
          suffix);
  // A command that reads no arguments has nothing to fail on, so a bytes body does not disturb it.
  EXPECT_EQ(text_of("app_version", "{}", true), "\"35.1002\"");
  EXPECT_EQ(text_of("list_files", "{}", true), "[]");
}

TEST_F(Dispatch, UnmanagedLibraryIsReportedBeforeTheArguments) {
  // With "{}" three of these four commands would also fail for a missing key, so getting the state
  // error shows that the library is looked up first.
  state_.library.reset();
  for (const std::string command :
       {"delete_file", "list_files", "get_waveform_peaks", "import_recorded_take"})
    EXPECT_EQ(text_of(command, "{}"), "error: state not managed for field `state` on command `" + command +
                                          "`. You must call `.manage()` before using this command");
  // A command that does not use the library still answers without one.
  EXPECT_EQ(text_of("app_version", "{}"), "\"35.1002\"");
}

// Three ways to run are told apart by when the reply comes: delete_model inside the call,
// get_waveform_peaks from the blocked pool, download_model beside the pool. All three get empty
// arguments, so their answers are plain missing-key errors and no model is deleted or fetched.
TEST_F(Dispatch, SerialCommandsAnswerInsideTheDispatchAndTasksAfterIt) {
  // Every worker waits on the gate, so a task can only have been posted, not run. The gate is
  // shared with the workers, which may still be leaving it when the test body ends.
  struct Gate {
    // Guards open and waiting; the condition variable serves both directions, workers reporting in
    // and the test letting them go.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 4; ++i)
    pool_.post([gate] {
      // The count goes up under the lock and the test is notified before this worker sleeps.
      // Waiting releases the mutex, which lets the next worker in to count itself.
      std::unique_lock lock(gate->mu);
      ++gate->waiting;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  {
    std::unique_lock lock(gate->mu);
    // The count reaches 4 only if four tasks are inside the gate at the same time, because none
    // leaves before it opens. From here on a newly posted task finds no free worker.
    gate->cv.wait(lock, [&] { return gate->waiting == 4; });
  }

  // The reply holds the promise by reference, so the promise must still exist when the answer
  // comes; the test collects all three answers before it ends. A second reply to the same call
  // would make set_value throw.
  const auto invoke = [&](const std::string& name, const std::string& args,
                          std::promise<desktop::Answer>& p) {
    desktop::Call c;
    c.name = name;
    c.args = *json::parse(args);
    c.reply = [&p](desktop::Answer a) { p.set_value(std::move(a)); };
    return desktop::invoke_handler(context(), std::move(c));
  };
  std::promise<desktop::Answer> serial, task, long_work;
  auto serial_answer = serial.get_future();
  auto task_answer = task.get_future();
  auto long_answer = long_work.get_future();
  ASSERT_TRUE(invoke("delete_model", R"({})", serial));
  // A wait of zero seconds only polls, so "ready" means the reply had already run when
  // invoke_handler returned.
  EXPECT_EQ(serial_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(invoke("get_waveform_peaks", R"({})", task));
  // This cannot race with a quick worker: the gate still holds them all, so the posted call has
  // not begun.
  EXPECT_EQ(task_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Long work does not queue behind the tasks.
  ASSERT_TRUE(invoke("download_model", R"({})", long_work));
  // This get would block for good if the download were queued in the pool, since the gate opens
  // only further down.
  EXPECT_EQ(answer_text(long_answer.get()),
            "error: invalid args `id` for command `download_model`: command download_model missing required "
            "key id");
  // Still pending after the download has answered, so the long command overtook the task and did
  // not merely follow it.
  EXPECT_EQ(task_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    // Setting the flag under the mutex closes the gap between a worker testing it and going to
    // sleep; without the lock the notification could fall into that gap and be lost.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(
      answer_text(task_answer.get()),
      "error: invalid args `fileId` for command `get_waveform_peaks`: command get_waveform_peaks missing "
      "required key fileId");
  EXPECT_EQ(
      answer_text(serial_answer.get()),
      "error: invalid args `id` for command `delete_model`: command delete_model missing required key id");
}

// Eight summaries whose Ollama server takes each request and never answers: each one is held
// until the test lets it go.
TEST_F(Dispatch, ShortCommandsAnswerWhileEightLongOnesAreBlocked) {
  // The number of requests that must be open at the same moment; the connection count below is
  // compared with it.
  constexpr int held = 8;
  // Declared before the server, whose handler reads it by reference, so the flag outlives the
  // server.
  std::atomic<bool> release{false};
  // The handler reads the request and then polls the flag every 10 ms, writing no response at all.
  // The limit of 90 seconds ends it even if the flag is never set, so a failing test cannot hang
  // here for good.
  lexaro::testing::LocalServer ollama([&release](int fd, int) {
    lexaro::testing::read_head(fd);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!release && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  state_.ollama = std::make_shared<lexaro::core::OllamaState>();
  // The server's own port is used, so the summaries talk to this process and need no real Ollama.
  state_.ollama->host = "127.0.0.1:" + std::to_string(ollama.port());
  lexaro::transcribe::FileEntry entry;
  entry.id = "f8";
  entry.name = "talk.wav";
  entry.path = (config_ / "talk.wav").string();
  // Gives list_files a recognisable entry to return. The file talk.wav itself is never written, as
  // listing is expected to work from the entry alone.
  state_.library->set_entries({entry});

  std::vector<std::future<desktop::Answer>> long_answers;
  for (int i = 0; i < held; ++i) {
    desktop::Call c;
    c.name = "summarize_transcript";
    c.args = {{"text", "Summary number " + std::to_string(i)}, {"locale", "en"}};
    // Shared with the reply, because the answer arrives long after this pass of the loop has
    // ended.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    long_answers.push_back(promise->get_future());
    c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    ASSERT_TRUE(desktop::invoke_handler(context(), std::move(c)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until all eight requests have connected or 30 seconds have passed. The check after it is
  // an EXPECT, so a failure still reaches the release below instead of returning with the handlers
  // held.
  while (ollama.connections() < held && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ollama.connections(), held) << "not every summary started at once";

  // Runs on a thread of its own, so a dispatcher that blocks shows up as a timeout after 30
  // seconds and does not freeze the test.
  auto listed = std::async(std::launch::async, [&] { return text_of("list_files", "{}"); });
  const bool answered = listed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "list_files waited behind the blocked summaries";

  // Has to come before `listed` goes out of scope: the destructor of a future from std::async
  // waits for its thread, which may be stuck behind the summaries.
  release = true;
  if (answered) {
    EXPECT_NE(listed.get().find("\"id\":\"f8\""), std::string::npos);
  }
  // The server hangs up without a response, so each summary must end in an error. Collecting them
  // here also makes sure no reply is still due when the fixture goes away.
  for (auto& a : long_answers) EXPECT_FALSE(a.get().ok);
}

// A row no table holds: what it lists is taken in its order, the first failure is the answer, and a
// wrapper that reads what its row does not declare is a fault of the program.
TEST_F(Dispatch, ArgsAreTakenAsTheRowListsThem) {
  namespace arg = desktop::arg;
  // The state stands between `a` and `b` so that the order can be seen. With no library and a
  // wrong `b`, a missing `a` is named first; once `a` is right the library is reported; only with
  // both in place does `b` fail.
  const desktop::CommandRules rules{"probe",
                                    desktop::Runs::serial,
                                    false,
                                    {arg::text("a"), arg::state(desktop::Take::library), arg::opt_flag("b"),
                                     arg::shared_pages(arg::opt_text("origin"))}};
  // A shell that returns a feed is what makes the shared_pages arguments count; with the plain
  // test shell `origin` is not read, even when it holds a number.
  struct SharedPages : TestShell {
    desktop::LibraryFeed feed;
    desktop::LibraryFeed* library_feed() override { return &feed; }
  };
  const auto shared = std::make_shared<SharedPages>();
  struct Case {
    bool with_library, shared_pages;
    std::string args, want;
  };
  // Lacks the "error: " prefix of the other tables, because Args::take is called directly and
  // returns the bare message.
  const std::string ia = "invalid args ";
  // In the wanted text "-" stands for an absent flag and "none" for an absent origin. The last row
  // gives both back as absent: null counts as no flag, and the origin "p1" is ignored without
  // shared pages.
  const Case cases[] = {
      {true, false, R"({"a":5,"b":"x"})",
       ia + "`a` for command `probe`: invalid type: integer `5`, expected a string"},
      {false, false, R"({"b":"x"})", ia + "`a` for command `probe`: command probe missing required key a"},
      {false, false, R"({"a":"t","b":"x"})",
       "state not managed for field `state` on command `probe`. You must call `.manage()` before using this "
       "command"},
      {true, false, R"({"a":"t","b":"x"})",
       ia + "`b` for command `probe`: invalid type: string \"x\", expected a boolean"},
      // Only where the pages share the library is the page read.
      {true, false, R"({"a":"t","origin":5})", "ok t - none"},
      {true, true, R"({"a":"t","origin":5})",
       ia + "`origin` for command `probe`: invalid type: integer `5`, expected a string"},
      {true, true, R"({"a":"t","b":true,"origin":"p1"})", "ok t 1 p1"},
      {true, false, R"({"a":"t","b":null,"origin":"p1"})", "ok t - none"},
  };
  for (const Case& c : cases) {
    // A fresh state for each row, so a library is there only when the row asks for one.
    desktop::AppState state;
    if (c.with_library) state.library = state_.library;
    // No pool is given, since taking the arguments posts no work.
    const desktop::DispatchContext ctx{c.shared_pages ? shared : shell_, &state, nullptr};
    desktop::Call call;
    call.name = "probe";
    call.args = *json::parse(c.args);
    lexaro::Result<desktop::Args> a = desktop::Args::take(ctx, rules, call);
    std::string got;
    if (!a) {
      got = a.error();
    } else {
      const std::optional<bool> b = a->opt_flag("b");
      const std::optional<std::string>& origin = a->opt_text("origin");
      // std::to_string turns true into "1", hence "ok t 1 p1".
      got = "ok " + a->text("a") + " " + (b ? std::to_string(*b) : "-") + " " + origin.value_or("none");
      // Compares pointers: the wrapper gets the very library of the state.
      EXPECT_EQ(a->library(), state_.library);
      EXPECT_THROW(a->text("c"), std::logic_error) << "a key the row does not declare";
      EXPECT_THROW(a->opt_text("a"), std::logic_error) << "a key read as another kind";
      EXPECT_THROW(a->audio(), std::logic_error) << "state the row does not list";
    }
    EXPECT_EQ(got, c.want) << c.args;
  }
}

// The first half reads the flags and path keys of the command table; the second runs confine_paths
// against real files, because symbolic links and ".." only mean something on disk.
TEST(CommandTable, ServerRefusalsAndConfinedPaths) {
  std::vector<std::string> refused;
  // Refused names are mixed with allowed ones and with the unknown "nothing", which the null check
  // skips. Names are collected in loop order, so the expected list has to keep that order.
  for (const char* name : {"open_url", "show_main_window", "check_update", "run_update", "export_transcript",
                           "list_files", "import_files", "transcribe_file", "app_version", "nothing",
                           "start_recording", "begin_take", "end_take", "stop_recording"})
    if (const auto* rules = desktop::command_rules(name); rules != nullptr && rules->server_refuses)
      refused.emplace_back(name);
  EXPECT_EQ(refused, (std::vector<std::string>{"open_url", "show_main_window", "check_update", "run_update",
                                               "export_transcript"}));
  // Gives the argument keys that hold file paths. An unknown name yields the same empty list as a
  // command without such keys.
  const auto confined = [](const char* name) {
    const auto* rules = desktop::command_rules(name);
    return rules == nullptr ? std::vector<std::string_view>{} : rules->confined_paths();
  };
  EXPECT_EQ(confined("import_files"), std::vector<std::string_view>{"paths"});
  EXPECT_EQ(confined("import_recorded_take"), std::vector<std::string_view>{"path"});
  EXPECT_EQ(confined("transcribe_file"), std::vector<std::string_view>{"modelPath"});
  EXPECT_EQ(confined("begin_take"), std::vector<std::string_view>{"modelPath"});
  EXPECT_TRUE(confined("start_recording").empty()) << "a device id or stream address, not a file";
  EXPECT_TRUE(confined("list_files").empty());

  TempDir dir;
  std::filesystem::create_directories(dir / "recordings" / "sub");
  lexaro::testing::write_text(dir / "recordings" / "a.wav", "x");
  lexaro::testing::write_text(dir / "recordings" / "sub" / "b.wav", "x");
  lexaro::testing::write_text(dir / "secret.txt", "x");
  // The link lies inside the allowed folder and points out of it, so a check of the path's text
  // alone would let it through.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "recordings" / "link.wav");
  // The second root is never created: a missing root must neither break the check nor keep the
  // first one from working.
  const std::vector<std::filesystem::path> roots = {dir / "recordings", dir / "models-missing"};
  // The path with ".." and the link both lead to secret.txt and are refused. The root folder
  // itself and a file that does not exist are refused as well, so a path has to lead to an
  // existing file below a root.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {(dir / "recordings" / "a.wav").string(), true},
      {(dir / "recordings" / "sub" / "b.wav").string(), true},
      {(dir / "recordings" / ".." / "secret.txt").string(), false},
      {(dir / "recordings" / "link.wav").string(), false},
      {(dir / "secret.txt").string(), false},
      {(dir / "recordings").string(), false},
      {(dir / "recordings" / "missing.wav").string(), false},
  };
  const auto& import_rules = *desktop::command_rules("import_files");
  for (const auto& c : cases) {
    // Built again for each row, because confine_paths may rewrite the paths in the arguments it is
    // given.
    json::Value args = {{"paths", {c.path}}};
    const auto s = desktop::confine_paths(import_rules, args, roots);
    EXPECT_EQ(s.ok(), c.ok) << c.path;
    if (!s.ok()) {
      // Only the fixed part of the message is searched for, since the text before it changes with
      // the path.
      EXPECT_NE(s.error().find("only files inside the program's recordings or models folders"),
                std::string::npos)
          << s.error();
    }
  }
  // An accepted path is written back resolved, so the command opens the path that was checked:
  // sub/../a.wav becomes a.wav directly under recordings.
  json::Value dotted = {{"paths", {(dir / "recordings" / "sub" / ".." / "a.wav").string()}}};
  ASSERT_TRUE(desktop::confine_paths(import_rules, dotted, roots).ok());
  EXPECT_EQ(dotted["paths"][0], (dir / "recordings" / "a.wav").string()) << "replaced by the canonical form";
  const auto& transcribe_rules = *desktop::command_rules("transcribe_file");
  // Here the key holds a single text instead of a list, and the rule has to cover both forms.
  json::Value model = {{"id", "1"}, {"modelPath", (dir / "secret.txt").string()}};
  EXPECT_FALSE(desktop::confine_paths(transcribe_rules, model, roots).ok());
  // A null model path names no file, so there is nothing to confine.
  json::Value no_model = {{"id", "1"}, {"modelPath", nullptr}};
  EXPECT_TRUE(desktop::confine_paths(transcribe_rules, no_model, roots).ok());
  json::Value blank_model = {{"modelPath", " \t"}};
  EXPECT_TRUE(desktop::confine_paths(*desktop::command_rules("begin_take"), blank_model, roots).ok())
      << "a blank model path records a take without live transcription";
  // The blank text must stay as it was and not be resolved into some folder's path.
  EXPECT_EQ(blank_model["modelPath"], " \t");
  // Confinement judges texts only; a number passes through, so the error about its type comes from
  // the command's own argument check.
  json::Value wrong_type = {{"path", 5}};
  EXPECT_TRUE(desktop::confine_paths(*desktop::command_rules("import_recorded_take"), wrong_type, roots).ok())
      << "left to the command";
}

// Compares three callers: the window with a default Route, a server caller, and a remote caller,
// which is the server route with one more flag. Unlike invoke_handler, route_call turns an unknown
// name into an ordinary error answer.
TEST_F(Dispatch, RouterAppliesTheRowsForTheServerAndRemoteCallers) {
  // A folder apart from config_, so outside.wav lies outside the only allowed root.
  TempDir roots_dir;
  const std::vector<std::filesystem::path> roots = {roots_dir.path()};
  lexaro::testing::write_text(config_ / "outside.wav", "x");
  int serial_posts = 0;
  desktop::Route server;
  server.server = true;
  server.roots = roots;
  // Runs the work at once on the calling thread and counts it, so the count shows which calls got
  // as far as the serial runner. Refused and unknown names are answered before that.
  server.serial = [&](const std::function<void()>& work) {
    ++serial_posts;
    work();
  };
  // The copy takes the serial runner along, so remote calls raise the same counter.
  desktop::Route remote = server;
  remote.remote = true;
  const desktop::Route window;
  const auto routed = [&](const desktop::Route& route, const std::string& name, const std::string& args) {
    desktop::Call c;
    c.name = name;
    c.args = *json::parse(args);
    // Shared with the reply, so it exists for as long as the router holds the call, whichever
    // thread answers.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answered = promise->get_future();
    c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    desktop::route_call(context(), std::move(c), route);
    return answer_text(answered.get());
  };
  // The path is pasted into the JSON text unescaped, which needs a temporary path without quotes
  // or backslashes.
  const std::string outside = R"({"paths":[")" + (config_ / "outside.wav").string() + R"("]})";
  struct Case {
    const desktop::Route* route;
    std::string name, args, want;
  } cases[] = {
      // Refused to local server callers too, also the names this build has no body for.
      {&server, "open_url", R"({"url":"https://example.com"})",
       "error: open_url is not available over the network"},
      {&server, "export_transcript", "{}", "error: export_transcript is not available over the network"},
      {&server, "check_update", "{}", "error: check_update is not available over the network"},
      {&server, "run_update", R"({"url":"https://example.com/x.deb","sha256":"ab"})",
       "error: run_update is not available over the network"},
      {&window, "open_url", R"({"url":"file:///x"})", "error: only http(s) URLs are allowed"},
      {&server, "List_files", "{}", "error: Command List_files not found"},
      {&server, "app_version", "{}", "\"35.1002\""},
      // Only a remote caller is confined.
      {&remote, "import_files", outside,
       "error: " + (config_ / "outside.wav").string() +
           ": over the network only files inside the program's recordings or models folders can be used"},
      {&remote, "import_files", R"({"paths":[]})", "[]"},
  };
  // The window's open_url row fails on the URL itself, which shows that the call reached the
  // command there, while the server's is stopped by name.
  for (const Case& c : cases) EXPECT_EQ(routed(*c.route, c.name, c.args), c.want) << c.name;
  EXPECT_NE(routed(server, "import_files", outside).find("outside.wav"), std::string::npos);
  // app_version is the one serial command that reached the server's serial runner.
  EXPECT_EQ(serial_posts, 1);
}

// Events enter by four ways: emit_record, the emitter with a value, the emitter with ready text,
// and a struct given to the shell. Names are checked on each way tried with a bad one, and such an
// event is dropped without an error.
TEST(Events, NamesAreCheckedAndValuesWrittenInKeyOrder) {
  auto shell = std::make_shared<TestShell>();
  for (const char* bad : {"a b", "a.b", "a+b", "rec-chunk!"}) shell->emit_record(bad, "{}");
  // An empty name is allowed, and so are letters beyond ASCII, digits and the marks - / : _ in the
  // next one.
  shell->emit_record("", "1");
  // The literal is split after \xBC because a hex escape takes in all hex digits that follow, and
  // the "be" of "ber" would be read as part of it.
  shell->emit_record(
      "\xC3\xBC"
      "ber-2/x:y_z",
      "2");
  const lexaro::EventEmitter emit = desktop::make_event_emitter(shell);
  // Filled out of alphabetical order on purpose, so the sorted keys expected below cannot come
  // from the order of insertion.
  json::Value payload = json::Value::object();
  payload["totalBytes"] = 10;
  payload["modelId"] = "tiny";
  payload["bytesDownloaded"] = 0;
  payload["percent"] = 0;
  emit("model-download-progress", payload);
  emit("bad name", payload);
  json::Value chunk = json::Value::object();
  // Widening 0.1f to double gives 0.10000000149011612, the number expected below; a plain 0.1
  // would print as 0.1 and differ from the capture's text.
  chunk["samples"] = json::Value::array({static_cast<double>(0.1f), 0.5});
  chunk["channels"] = 1;
  chunk["sampleRate"] = 48000;
  emit("rec-chunk", chunk);
  // The capture's text goes through as it is, the same text as its value's.
  const float samples[2] = {0.1f, 0.5f};
  emit.emit_text("rec-chunk", lexaro::audio::rec_chunk_json(samples, 1, 48000));
  EXPECT_FALSE(emit.chunk_text(samples, 1, 48000)) << "a handle other than the window got the window's form";
  emit.emit_text("a.b", "{}");
  lexaro::transcribe::TranscribeProgress progress{"f1", 2, "extracting"};
  shell->emit("transcribe-progress", progress);

  // An emitter that takes values only gets a text parsed; a text that is not JSON is dropped.
  std::vector<std::string> values;
  // Built from a function that takes values, so emit_text has to parse the text first. Dumping the
  // value again sorts its keys, which is why {"b":1,"a":[0.5]} is recorded as {"a":[0.5],"b":1}.
  const lexaro::EventEmitter value_only([&](std::string_view name, const json::Value& v) {
    values.push_back(std::string(name) + json::dump(v));
  });
  value_only.emit_text("x", R"({"b":1,"a":[0.5]})");
  value_only.emit_text("y", "{");
  value_only.emit_text("a b", "1");
  EXPECT_EQ(values, std::vector<std::string>{R"(x{"a":[0.5],"b":1})"});

  auto events = shell->events();
  // Six survive: the empty name, the non-ASCII name, the download progress, the chunk as value,
  // the chunk as text and the transcription progress. An ASSERT, because the indexing below needs
  // them all.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].json_text, events[3].json_text);
  // The text chunk has been compared with its twin and is taken out, which moves the transcription
  // progress from index 5 to 4.
  events.erase(events.begin() + 4);
  EXPECT_EQ(events[0].name, "");
  EXPECT_EQ(events[1].name,
            "\xC3\xBC"
            "ber-2/x:y_z");
  EXPECT_EQ(events[2].json_text, R"({"bytesDownloaded":0,"modelId":"tiny","percent":0,"totalBytes":10})");
  EXPECT_EQ(events[3].json_text, R"({"channels":1,"sampleRate":48000,"samples":[0.10000000149011612,0.5]})");
  EXPECT_EQ(events[4].json_text, R"({"fileId":"f1","percent":2,"stage":"extracting"})");
}

// The window's form holds the chunk's float32 bits exactly (little-endian, base64 with its padding);
// the window's emitter writes it and raises it as it is, in order with the other events.
TEST(Events, WindowFormOfAChunkIsItsSampleBytes) {
  // Builds a float from raw bits, for values such as a NaN with a payload that a plain literal
  // cannot express.
  const auto bits = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  struct Case {
    std::vector<float> samples;
    std::uint32_t channels;
    std::string want;
  };
  // The form is [channels, rate, base64]. 1.0f is 0x3f800000, stored as the bytes 00 00 80 3f,
  // which encode to "AACAPw==". One sample leaves one byte over after a group of three and needs
  // two padding signs, two samples need one, three samples none.
  const std::vector<Case> cases = {
      {{}, 2, R"([2,48000,""])"},
      {{1.0f}, 1, R"([1,48000,"AACAPw=="])"},
      {{1.0f, -2.0f}, 2, R"([2,48000,"AACAPwAAAMA="])"},
      {{1.0f, -2.0f, 0.5f}, 1, R"([1,48000,"AACAPwAAAMAAAAA/"])"},
      // A NaN's payload, -0 and a subnormal keep their bits.
      {{bits(0x7fc00001), -0.0f, bits(1), 0.1f}, 2, R"([2,48000,"AQDAfwAAAIABAAAAzczMPQ=="])"},
  };
  // This override is what makes chunk_text return a text; a shell without it gets none.
  struct WindowShell : TestShell {
    bool takes_window_chunks() const override { return true; }
  };
  auto window = std::make_shared<WindowShell>();
  const lexaro::EventEmitter emit = desktop::make_event_emitter(window);
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::rec_chunk_window_json(c.samples, c.channels, 48000), c.want);
    const std::optional<std::string> text = emit.chunk_text(c.samples, c.channels, 48000);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
    emit.emit_text("rec-chunk", *text);
    // A second event after each chunk shows that chunks and other events keep their common order.
    emit("a", json::Value(1));
  }
  const auto events = window->events();
  // Two events per row, so row i has its chunk at 2 * i and the plain event right after it.
  ASSERT_EQ(events.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[2 * i].name, "rec-chunk");
    EXPECT_EQ(events[2 * i].json_text, cases[i].want);
    EXPECT_EQ(events[2 * i + 1].name, "a");
  }
}

// The limit of 3 counts chunks alone. push returns true for an event that finds the queue empty,
// which is when a sleeping consumer has to be woken.
TEST(Events, QueueDropsOnlyTheOldestChunks) {
  desktop::EventQueue queue(3);
  EXPECT_TRUE(queue.push("rec-chunk", "c0"));
  EXPECT_FALSE(queue.push("project-save-failed", "p0"));
  // c1 and c2 fill the limit beside c0; c3 then pushes out c0 and c4 pushes out c1. That leaves p0
  // c2 c3 c4 with two chunks dropped, and p0 keeps its place although it is older than the chunks
  // that remain.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(queue.push("rec-chunk", "c" + std::to_string(i)));
  EXPECT_FALSE(queue.push("stream-error", "s0"));
  EXPECT_EQ(queue.dropped_chunks(), 2u);
  std::string order;
  for (const auto& e : queue.take_all()) order += e.json_text + " ";
  EXPECT_EQ(order, "p0 c2 c3 c4 s0 ");
  EXPECT_TRUE(queue.take_all().empty());
  // After the consumer caught up, chunks count from zero again.
  EXPECT_TRUE(queue.push("rec-chunk", "c5"));
  EXPECT_FALSE(queue.push("rec-chunk", "c6"));
  EXPECT_EQ(queue.take_all().size(), 2u);
  // The drop count runs over the queue's whole life; taking the events does not reset it.
  EXPECT_EQ(queue.dropped_chunks(), 2u);
}

// A socket's queue of shared messages: within its bytes it keeps everything (old chunks aside);
// the event that would pass them gives it up for good, and it holds nothing afterwards.
TEST(Events, SocketQueueGivesUpPastItsBytes) {
  using Pushed = desktop::SocketEventQueue::Pushed;
  // Makes an event whose text has exactly the given size, so the byte sums below can be done by
  // hand.
  const auto event = [](std::size_t size, bool chunk = false) {
    return desktop::SharedEvent{std::make_shared<const std::string>(size, 'x'), chunk};
  };
  // At most 1000 waiting bytes and two waiting chunks.
  desktop::SocketEventQueue queue(1000, 2);
  // Alone, an event larger than the limit is taken; once taken, it no longer counts.
  EXPECT_EQ(queue.push(event(5000)), Pushed::first);
  std::vector<desktop::SharedEvent> taken;
  queue.take_all(taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(queue.waiting_bytes(), 0u);

  EXPECT_EQ(queue.push(event(400)), Pushed::first);
  // 400 + 600 is exactly 1000 and is still accepted, so the limit itself belongs to the allowed
  // range.
  EXPECT_EQ(queue.push(event(600)), Pushed::queued);
  EXPECT_EQ(queue.waiting_bytes(), 1000u);
  taken.clear();
  queue.take_all(taken);
  EXPECT_EQ(taken.size(), 2u);

  // Chunks beyond two drop the oldest chunk, whose bytes go with it: they never give the queue up.
  EXPECT_EQ(queue.push(event(300)), Pushed::first);
  // One plain event and two chunks make 900 bytes. A third chunk would make 1200, but the oldest
  // goes first, so the sum stays at 900 and eight of the ten chunks are dropped.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(queue.push(event(300, true)), Pushed::queued) << i;
  EXPECT_EQ(queue.waiting_bytes(), 900u);
  EXPECT_EQ(queue.dropped_chunks(), 8u);
  EXPECT_FALSE(queue.gave_up());

  // One byte too many.
  EXPECT_EQ(queue.push(event(101)), Pushed::gave_up);
  EXPECT_TRUE(queue.gave_up());
  EXPECT_EQ(queue.waiting_bytes(), 0u);
  // Even a single byte is turned away now, although nothing is waiting: giving up is final.
  EXPECT_EQ(queue.push(event(1)), Pushed::refused);
  taken.clear();
  queue.take_all(taken);
  EXPECT_TRUE(taken.empty());
}

// Four producers push while this thread drains. The interleaving differs from run to run, so only
// sums that hold for any order are checked.
TEST(Events, QueueTakesPushesFromManyThreads) {
  desktop::EventQueue queue(16);
  std::atomic<int> wakeups{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      // Odd numbers push chunks and even ones the other event, so each thread sends 250 of each
      // kind.
      for (int i = 0; i < 500; ++i)
        if (queue.push(i % 2 ? "rec-chunk" : "transcribe-segment", std::to_string(t))) ++wakeups;
    });
  std::size_t others = 0;
  std::size_t chunks = 0;
  const auto drain = [&] {
    // The conditional picks one of the two counters and the increment applies to the one picked.
    for (const auto& e : queue.take_all()) (e.name == "rec-chunk" ? chunks : others)++;
  };
  // These drains overlap with the producers if the scheduler allows it; the one after the joins
  // collects whatever is left, so nothing is missing from the sums.
  for (int i = 0; i < 50; ++i) drain();
  for (auto& t : producers) t.join();
  drain();
  EXPECT_EQ(others, 1000u) << "an event other than rec-chunk was dropped";
  // A chunk is either delivered or counted as dropped, so the two together make 4 * 250.
  EXPECT_EQ(chunks + queue.dropped_chunks(), 1000u);
  // Only the first push into the empty queue is sure to ask for a wakeup; further ones depend on
  // how often a drain empties it in between.
  EXPECT_GE(wakeups.load(), 1);
}

}  // namespace
