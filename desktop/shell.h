#pragma once
// The application handle: what command bodies and event raisers need of the window framework.
// The desktop window and the service server each provide one.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_emitter.h"
#include "common/result.h"
#include "desktop/assets.h"
#include "desktop/version.h"
#include "transcribe/transcribe.h"

namespace lexaro::desktop {

// The program's version as the front end shows it: the project VERSION of CMakeLists.txt.
inline constexpr std::string_view app_version_text = LEXARO_APP_VERSION;
inline constexpr std::string_view product_name = "Orvane Lexaro";
// Reverse-domain application identifier: names the instance lock, the socket and the
// window-state folder.
inline constexpr std::string_view app_identifier = "com.tessaly.orvane.lexaro";

// Set once the main window has been shown and focused; read by the start-up watchdog.
inline std::atomic<bool> MAIN_WINDOW_SHOWN{false};

class LibraryFeed;
class TranscribeQueue;

class Shell : public transcribe::ApplicationHandle {
 public:
  // Hands an event whose name passed the check, with its JSON text, to every listener.
  // Called from any thread; never blocks on the page.
  virtual void deliver_event(std::string_view name, std::string json_text) = 0;

  // Shows the window "main" and gives it the focus: "main window not found" or the framework's
  // text. The server answers success without a window.
  virtual Status show_main_window() = 0;

  // The allow-list of the local files the page may load.
  virtual AssetScope& assets() = 0;

  // Whether `path` was answered by this run's save dialog; export_transcript writes no other path.
  virtual bool export_path_allowed(std::string_view path) = 0;

  // Asks the event loop to end as a closed window does (exit hook, exit code 0); from any thread.
  // False when there is no loop to end.
  virtual bool request_exit() { return false; }

  // Whether "rec-chunk" events come in the window's form (rec_chunk_window_json) instead of their
  // JSON text.
  virtual bool takes_window_chunks() const { return false; }

  // lexaro-server's library events and transcription queue, shared by all its pages; none in the
  // window, whose one page keeps its own queue.
  virtual LibraryFeed* library_feed() { return nullptr; }
  virtual TranscribeQueue* transcribe_queue() { return nullptr; }

  // Checks the name, then delivers a record written directly (declaration order).
  void emit_record(std::string_view name, std::string json_text);

  // The transcription job's events: "transcribe-progress" and "transcribe-segment".
  void emit(std::string_view event, const transcribe::TranscribeProgress& payload) override;
  void emit(std::string_view event, const transcribe::TranscribeSegment& payload) override;
};

// An emitter bound to a fresh reference of the handle: a JSON value is written in key byte order
// and delivered, a JSON text is delivered as it is; chunk_text gives the window's form of a chunk
// when the handle takes it.
EventEmitter make_event_emitter(std::shared_ptr<Shell> shell);

}  // namespace lexaro::desktop
