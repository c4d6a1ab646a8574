#include "desktop/gtk/input_order.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace lexaro::desktop {

namespace {

// Held events go anyway once the page has taken no key or click for this long: a key WebKit never
// hands the page, or a click on something that gets no mousedown, must not stall the input longer.
constexpr gint64 give_up_us = 2 * G_USEC_PER_SEC;
// Between two questions to a page that is behind.
constexpr guint poll_interval_ms = 5;
constexpr std::size_t keys_remembered = 64;
constexpr std::string_view counts_script =
    "(() => { const b = window.__LEXARO_BRIDGE__; return b && b.__inputs ? b.__inputs() : ''; })()";

bool is_key(const GdkEvent* e) { return e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE; }

bool is_button(const GdkEvent* e) {
  return e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS ||
         e->type == GDK_BUTTON_RELEASE;
}

// A press the page sees as a mousedown (buttons 1 to 3; GTK's double-click events repeat a press).
bool is_page_press(const GdkEvent* e) {
  return e->type == GDK_BUTTON_PRESS && e->button.button >= 1 && e->button.button <= 3;
}

struct Question {
  InputOrder* order;
  std::uint64_t generation;
};

}  // namespace

void InputOrder::track(WebKitWebView* view) {
  view_ = view;
  for (const char* signal :
       {"key-press-event", "key-release-event", "button-press-event", "button-release-event"})
    g_signal_connect(view, signal, G_CALLBACK(on_event), this);
}

void InputOrder::page_committed() {
  ++generation_;
  polling_ = false;
  keys_sent_ = page_keys_ = page_presses_ = 0;
  presses_due_.reset();
  // What was held was meant for the page before; it goes now, in order.
  while (!held_.empty()) {
    GdkEvent* e = held_.front();
    held_.pop_front();
    deliver(e);
  }
  keys_sent_ = page_keys_ = 0;
  presses_due_.reset();
  waiting_since_ = 0;
}

void InputOrder::forget() {
  ++generation_;
  polling_ = false;
  for (GdkEvent* e : held_) gdk_event_free(e);
  held_.clear();
  if (poll_source_ != 0) g_source_remove(poll_source_);
  poll_source_ = 0;
  view_ = nullptr;
}

gboolean InputOrder::on_event(GtkWidget*, GdkEvent* event, gpointer self) {
  return static_cast<InputOrder*>(self)->intercept(event) ? TRUE : FALSE;
}

bool InputOrder::seen_key(const GdkEventKey& key) const {
  return std::any_of(keys_seen_.begin(), keys_seen_.end(), [&](const KeyMark& m) {
    return m.type == key.type && m.time == key.time && m.code == key.hardware_keycode;
  });
}

void InputOrder::note_key(const GdkEventKey& key) {
  keys_seen_.push_back({key.type, key.time, key.hardware_keycode});
  if (keys_seen_.size() > keys_remembered) keys_seen_.pop_front();
}

// True when the event is held (WebKit does not see it now).
bool InputOrder::intercept(GdkEvent* event) {
  if (view_ == nullptr) return false;
  if (is_key(event)) {
    // WebKit's second delivery of a key the page did not handle goes straight on.
    if (seen_key(event->key)) return false;
    // A click that never became a mousedown (a disabled control) holds no key for long.
    if (presses_due_ && g_get_monotonic_time() - presses_due_at_ > give_up_us) presses_due_.reset();
    const bool wait = !replaying_ && (!held_.empty() || (presses_due_ && page_presses_ < *presses_due_));
    if (!wait) {
      note_key(event->key);
      if (event->type == GDK_KEY_PRESS) ++keys_sent_;
      return false;
    }
  } else if (is_button(event)) {
    if (replaying_ || (held_.empty() && page_keys_ >= keys_sent_)) return false;
  } else {
    return false;
  }
  if (held_.empty()) waiting_since_ = g_get_monotonic_time();
  held_.push_back(gdk_event_copy(event));
  poll();
  return true;
}

void InputOrder::deliver(GdkEvent* event) {
  // The web view itself takes it again: the window's shortcuts have already passed it on.
  if (view_ != nullptr) {
    replaying_ = true;
    gtk_widget_event(GTK_WIDGET(view_), event);
    replaying_ = false;
  }
  gdk_event_free(event);
}

void InputOrder::release() {
  while (!held_.empty()) {
    GdkEvent* e = held_.front();
    const bool blocked = is_key(e) ? presses_due_ && page_presses_ < *presses_due_ : page_keys_ < keys_sent_;
    if (blocked) {
      if (g_get_monotonic_time() - waiting_since_ < give_up_us) return poll_later();
      // Taken as arrived: the counts start again from what the page said.
      keys_sent_ = page_keys_;
      presses_due_.reset();
    }
    held_.pop_front();
    if (is_page_press(e)) {
      presses_due_ = std::max(presses_due_.value_or(page_presses_), page_presses_) + 1;
      presses_due_at_ = g_get_monotonic_time();
    }
    deliver(e);
    waiting_since_ = g_get_monotonic_time();
  }
  waiting_since_ = 0;
}

void InputOrder::poll_later() {
  if (poll_source_ != 0) return;
  poll_source_ = g_timeout_add(
      poll_interval_ms,
      [](gpointer p) -> gboolean {
        auto* order = static_cast<InputOrder*>(p);
        order->poll_source_ = 0;
        order->poll();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Asks the page for its counts ("keydowns mousedowns"); one question at a time.
void InputOrder::poll() {
  if (polling_ || view_ == nullptr) return;
  polling_ = true;
  webkit_web_view_evaluate_javascript(
      view_, counts_script.data(), static_cast<gssize>(counts_script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        const std::unique_ptr<Question> q(static_cast<Question*>(p));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
        if (v != nullptr && jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          unsigned long long keys = 0, presses = 0;
          if (std::sscanf(text, "%llu %llu", &keys, &presses) == 2) counts = std::make_pair(keys, presses);
          g_free(text);
        }
        if (v != nullptr) g_object_unref(v);
        if (error != nullptr) g_error_free(error);
        if (q->generation != q->order->generation_) return;
        q->order->polling_ = false;
        q->order->on_counts(counts);
      },
      new Question{this, generation_});
}

void InputOrder::on_counts(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts) {
  if (counts) {
    // A page that is slow but moves keeps the order; only one that stands still is given up on.
    if (counts->first > page_keys_ || counts->second > page_presses_)
      waiting_since_ = presses_due_at_ = g_get_monotonic_time();
    page_keys_ = counts->first;
    page_presses_ = counts->second;
    if (presses_due_ && page_presses_ >= *presses_due_) presses_due_.reset();
  } else {
    // A page without the bridge cannot tell: nothing is held for it.
    page_keys_ = keys_sent_;
    presses_due_.reset();
  }
  release();
}

}  // namespace lexaro::desktop
