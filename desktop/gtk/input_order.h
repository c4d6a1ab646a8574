#pragma once
// Keeps the user's order of key presses and clicks on the web view: WebKitGTK sends each key only
// once the web process has handled the one before, on a queue of its own beside the mouse's, so a
// click on a busy page could overtake the keys typed before it and move the focus away from them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace lexaro::desktop {

// Main thread only. A button event that comes while keys sent to the page have not reached it
// (bridge.js counts its keydown and mousedown events) waits, and so does every key and button
// event after it; a key that comes right after such a held click waits for the click to reach the
// page. Once the page has taken nothing for 2 s the held events go anyway.
class InputOrder {
 public:
  InputOrder() = default;
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;
  ~InputOrder() { forget(); }

  // Connects to `view`'s key and button signals, ahead of WebKit's own handlers.
  void track(WebKitWebView* view);
  // A new page was committed: its counts start from zero; what is held goes now.
  void page_committed();
  // The web view is gone: the held events are dropped.
  void forget();

 private:
  static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer self);
  bool intercept(GdkEvent* event);
  // Delivers the held events from the front for as long as the page has caught up.
  void release();
  void deliver(GdkEvent* event);
  void poll();
  void poll_later();
  void on_counts(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts);
  // Whether WebKit has already had this key event: its own second delivery of a key the page left
  // unhandled, which goes on to the window's shortcuts.
  bool seen_key(const GdkEventKey& key) const;
  void note_key(const GdkEventKey& key);

  WebKitWebView* view_ = nullptr;
  std::deque<GdkEvent*> held_;
  bool replaying_ = false;
  bool polling_ = false;
  guint poll_source_ = 0;
  // Key presses handed to WebKit and keydown events the page last said it has had.
  std::uint64_t keys_sent_ = 0;
  std::uint64_t page_keys_ = 0;
  // The page's mousedown count that a key has to wait for after a held click went.
  std::optional<std::uint64_t> presses_due_;
  gint64 presses_due_at_ = 0;
  std::uint64_t page_presses_ = 0;
  // Since when the held events wait without the page taking any input (monotonic µs).
  gint64 waiting_since_ = 0;
  // The key events handed to WebKit lately: type, time and hardware code.
  struct KeyMark {
    GdkEventType type;
    guint32 time;
    guint16 code;
  };
  std::deque<KeyMark> keys_seen_;
  // Bumped by forget and page_committed: a late count answer for an earlier page is ignored.
  std::uint64_t generation_ = 0;
};

}  // namespace lexaro::desktop
