// Linked into lexaro-e2e only: once the window shows the front end, runs the page script named by
// LEXARO_E2E_DRIVER and appends what it reports (window.__lexaroE2e, one JSON text a line) to the
// file named by LEXARO_E2E_REPORT.

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* drain_script = "JSON.stringify((window.__lexaroE2e||[]).splice(0))";

struct Driver {
  std::string script;
  std::string report;
  bool started = false;
  bool draining = false;
};

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The shown window's web view once the front end's page has loaded.
WebKitWebView* shown_page() {
  if (gdk_display_get_default() == nullptr) return nullptr;
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) view = find_web_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (view == nullptr || webkit_web_view_is_loading(view)) return nullptr;
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, "lexaro:") ? view : nullptr;
}

void on_drained(GObject* source, GAsyncResult* result, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  driver->draining = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    g_clear_error(&error);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  // The array's JSON text is appended whole; the test splits it.
  if (text != nullptr && std::string(text) != "[]") {
    std::ofstream out(driver->report, std::ios::app);
    out << text << '\n';
  }
  g_free(text);
  g_object_unref(value);
}

gboolean tick(gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  WebKitWebView* view = shown_page();
  if (view == nullptr) return G_SOURCE_CONTINUE;
  if (!driver->started) {
    driver->started = true;
    webkit_web_view_evaluate_javascript(view, driver->script.data(),
                                        static_cast<gssize>(driver->script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  if (!driver->draining) {
    driver->draining = true;
    webkit_web_view_evaluate_javascript(view, drain_script, -1, nullptr, nullptr, nullptr, on_drained,
                                        driver);
  }
  return G_SOURCE_CONTINUE;
}

Driver the_driver;

// Installed before main: the timer fires once the program's main loop runs.
[[maybe_unused]] const bool installed = [] {
  const char* script = std::getenv("LEXARO_E2E_DRIVER");
  const char* report = std::getenv("LEXARO_E2E_REPORT");
  if (script == nullptr || report == nullptr) return false;
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  the_driver.script = text.str();
  the_driver.report = report;
  g_timeout_add(200, tick, &the_driver);
  return true;
}();

}  // namespace
