#include "desktop/gtk/bridge.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/log.h"
#include "desktop/dispatch.h"
#include "desktop/gtk/dialogs.h"
#include "desktop/gtk/window.h"

namespace lexaro::desktop {

namespace {

constexpr std::string_view log_target = "lexaro_desktop::bridge";

std::string property_json(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v != nullptr) {
    if (jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      out = s != nullptr ? s : "";
      g_free(s);
    } else if (!jsc_value_is_undefined(v)) {
      gchar* s = jsc_value_to_json(v, 0);
      out = s != nullptr ? s : "";
      g_free(s);
    }
    g_object_unref(v);
  }
  return out;
}

bool has_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  const bool present = v != nullptr && !jsc_value_is_undefined(v);
  if (v != nullptr) g_object_unref(v);
  return present;
}

// The event that carries the answer of a call to the page (bridge.js).
constexpr std::string_view answer_event = "__answer";

// The page's number of the call: a whole number from 1 to 2^53 - 1; none for anything else.
std::optional<std::uint64_t> call_number(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(message, "call");
  std::optional<std::uint64_t> out;
  if (v != nullptr && jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (d >= 1 && d <= 9007199254740991.0 && std::floor(d) == d) out = static_cast<std::uint64_t>(d);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// The reply to a script message, {ok:true} or {ok:false,error}, made in the message's context and
// handed back before the handler returns.
void acknowledge(JSCValue* message, WebKitScriptMessageReply* reply, const char* error) {
  JSCContext* js = jsc_value_get_context(message);
  JSCValue* out = jsc_value_new_object(js, nullptr, nullptr);
  JSCValue* ok = jsc_value_new_boolean(js, error == nullptr);
  jsc_value_object_set_property(out, "ok", ok);
  g_object_unref(ok);
  if (error != nullptr) {
    JSCValue* text = jsc_value_new_string(js, error);
    jsc_value_object_set_property(out, "error", text);
    g_object_unref(text);
  }
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
}

}  // namespace

// {"call":7,"ok":true,"value":<the value's JSON text>} or {"call":7,"ok":false,"error":"..."}.
std::string answer_json(std::uint64_t call, Answer answer) {
  if (answer.ok && !json::Value::accept(answer.value_json))
    answer = Answer::failure("the answer is not JSON");
  std::string out;
  if (answer.ok) {
    out.reserve(answer.value_json.size() + 40);
    out = "{\"call\":" + std::to_string(call) + ",\"ok\":true,\"value\":";
    out += answer.value_json;
    out += '}';
    return out;
  }
  json::Writer w(out);
  w.begin_object()
      .key("call")
      .uint64(call)
      .key("ok")
      .boolean(false)
      .key("error")
      .string(answer.error)
      .end_object();
  return out;
}

namespace {

void grant(AssetScope& scope, const std::string& path) {
  std::error_code ec;
  // A grant that fails is ignored, as every other grant.
  if (std::filesystem::is_directory(path, ec))
    (void)scope.allow_dir(path);
  else
    (void)scope.allow_file(path);
}

#ifdef LEXARO_TEST_HOOKS
std::optional<std::string> test_answer(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
#endif

}  // namespace

std::string bridge_script(std::string_view asset_base_url) {
  std::string config;
  json::Writer w(config);
  w.begin_object().key("assetBase").string(std::string(asset_base_url) + "asset?path=").end_object();
  std::string out(bridge_script_source);
  out += "(" + config + ");\n";
  return out;
}

std::string events_script(std::span<const QueuedEvent> events) {
  std::size_t size = 64;
  // The texts of "rec-chunk" hold numbers and base64 only and are not searched.
  bool proto_key = false;
  for (const QueuedEvent& e : events) {
    size += e.name.size() + e.json_text.size() + 8;
    if (e.name != "rec-chunk" && e.json_text.find("__proto__") != std::string::npos) proto_key = true;
  }
  std::string list;
  std::string out;
  out.reserve(64);
  out = proto_key ? "window.__LEXARO_BRIDGE__.__eventsText=" : "window.__LEXARO_BRIDGE__.__events=";
  std::string& to = proto_key ? list : out;
  to.reserve(to.size() + size);
  to += '[';
  for (const QueuedEvent& e : events) {
    if (&e != events.data()) to += ',';
    json::append_string(to, e.name);
    to += ',';
    to += e.json_text;
  }
  to += ']';
  if (proto_key) json::append_string(out, list);
  // The script's value goes back to the shell: a second assignment makes it null, not the events.
  out += ";window.__LEXARO_BRIDGE__.__events=null;\n";
  return out;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
  try {
    static_cast<GtkShell*>(self)->on_script_message(message, reply);
  } catch (const std::exception& e) {
    log::error(log_target, std::string("a call failed: ") + e.what());
  }
  return TRUE;
}

void GtkShell::on_script_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Acknowledged at once, in the context WebKit made the message in: nothing of WebKit's is kept
  // past this handler, since WebKit lets its context go on its own (a call can wait for minutes).
  // The answer follows as an event, from any thread, in order with the events sent before it.
#ifdef LEXARO_TEST_HOOKS
  note_context(jsc_value_get_context(message));
#endif
  const std::optional<std::uint64_t> call = call_number(message);
  if (!call) return acknowledge(message, reply, "invalid call");
  const char* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
  if (uri == nullptr || !is_app_uri(uri))
    return acknowledge(message, reply, "commands are answered only for the application's page");
  acknowledge(message, reply, nullptr);
  if (++calls_ == 1) log_startup_step("first call from the page");
  unanswered_.fetch_add(1);
  const std::uint64_t page = page_loads_.load();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto answer = [this, number = *call, page, answered](Answer a) {
    if (answered->exchange(true)) return;
    unanswered_.fetch_sub(1);
    // A page loaded since the call numbers its calls anew.
    if (page_loads_.load() != page) return;
    deliver_event(answer_event, answer_json(number, std::move(a)));
  };
  try {
    on_script_call(message, answer);
  } catch (const std::exception& e) {
    // The page waits for an answer to every acknowledged call.
    answer(Answer::failure(std::string("the call failed: ") + e.what()));
  }
}

void GtkShell::note_context(JSCContext* context) {
  message_context_ = context;
  // WebKit's context carries our mark until WebKit lets it go and makes a new one.
  constexpr const char* mark_name = "__lexaroContextMark";
  JSCValue* mark = jsc_context_get_value(context, mark_name);
  const bool fresh = mark == nullptr || !jsc_value_is_number(mark);
  if (mark != nullptr) g_object_unref(mark);
  if (!fresh) return;
  ++contexts_seen_;
  JSCValue* v = jsc_value_new_number(context, static_cast<double>(contexts_seen_));
  jsc_context_set_value(context, mark_name, v);
  g_object_unref(v);
}

void GtkShell::on_script_call(JSCValue* message, const std::function<void(Answer)>& reply) {
  const std::string name = property_json(message, "cmd");
  if (has_property(message, "bytes")) {
    Result<json::Value> list = json::parse(property_json(message, "bytes"));
    if (!list || !list->is_array()) return reply(Answer::failure("invalid byte body"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(list->size());
    for (const json::Value& b : *list) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return reply(Answer::failure("invalid byte body"));
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return handle_call(name, json::Value::binary(std::move(bytes)), true, reply);
  }
  Result<json::Value> args = json::parse(property_json(message, "args"));
  if (!args) return reply(Answer::failure("invalid args for command " + name + ": " + args.error()));
  handle_call(name, std::move(*args), false, reply);
}

void GtkShell::handle_call(std::string name, json::Value args, bool bytes_body,
                           std::function<void(Answer)> reply) {
  if (name.starts_with("plugin:")) return handle_plugin(name, args, std::move(reply));
  Call call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.bytes_body = bytes_body;
  call.reply = std::move(reply);
  // Calls arrive on the window's thread, which is the serial one.
  route_call(dispatch_, std::move(call), Route{});
}

void GtkShell::handle_plugin(const std::string& name, const json::Value& args,
                             std::function<void(Answer)> reply) {
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    Result<DialogOptions> options = parse_dialog_options(args);
    if (!options) return reply(Answer::failure(options.error()));
    if (name == "plugin:dialog|open") {
      const bool multiple = options->multiple;
      auto done = [this, multiple, reply = std::move(reply)](std::vector<std::string> paths) {
        for (const std::string& p : paths) grant(assets_, p);
        json::Value answer;
        if (paths.empty()) {
          answer = nullptr;
        } else if (multiple) {
          answer = json::Value::array();
          for (const std::string& p : paths) answer.push_back(p);
        } else {
          answer = paths.front();
        }
        reply(Answer::value(json::dump(answer)));
      };
#ifdef LEXARO_TEST_HOOKS
      if (std::optional<std::string> fake = test_answer("LEXARO_TEST_OPEN_DIALOG")) {
        std::vector<std::string> paths;
        std::string_view rest = *fake;
        while (!rest.empty()) {
          const std::size_t nl = rest.find('\n');
          if (nl != 0) paths.emplace_back(rest.substr(0, nl));
          rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        return done(std::move(paths));
      }
#endif
      return show_open_dialog(window_, *options, done);
    }
    const std::vector<FileFilter> filters = options->filters;
    auto done = [this, reply = std::move(reply)](std::optional<std::string> path) {
      if (!path) return reply(Answer::value("null"));
      allow_export(*path);
      reply(Answer::value(json::dump(json::Value(*path))));
    };
#ifdef LEXARO_TEST_HOOKS
    if (std::optional<std::string> fake = test_answer("LEXARO_TEST_SAVE_DIALOG")) {
      if (fake->empty()) return done(std::nullopt);
      // As if the answered name had been typed with its own kind's filter chosen.
      return done(name_for_filter(*fake, filters, filter_for_name(*fake, filters)));
    }
#endif
    return show_save_dialog(window_, *options, done);
  }
  // The page's part in closing: it guards the close while a take runs (each call also takes up a
  // pending request), and ends the program the way a closed window does.
  if (name == "plugin:window|guard_close") {
    const auto guard = args.find("guard");
    if (guard == args.end() || !guard->is_boolean())
      return reply(Answer::failure("invalid args `guard` for command " + name + ": a boolean is required"));
    close_guarded_ = guard->get<bool>();
    close_asked_us_ = 0;
    return reply(Answer::value("null"));
  }
  if (name == "plugin:window|close") {
    reply(Answer::value("null"));
    if (on_close_) on_close_();
    return;
  }
#ifdef LEXARO_TEST_HOOKS
  if (name == "plugin:test|threads") {
    std::string out;
    json::Writer w(out);
    // This call itself is still waiting.
    w.begin_object().key("waitingReplies").uint64(unanswered_.load() - 1).end_object();
    return reply(Answer::value(std::move(out)));
  }
  // A call left unanswered until the page sends "plugin:test|release", which tells whether WebKit
  // has made a new script context since the held call came.
  if (name == "plugin:test|hold") {
    held_.push_back(std::move(reply));
    held_in_context_ = contexts_seen_;
    // Cleared when the last reference of the message's context goes.
    if (held_context_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(held_context_), &held_context_);
    held_context_ = message_context_;
    if (held_context_ != nullptr) g_object_add_weak_pointer(G_OBJECT(held_context_), &held_context_);
    return;
  }
  if (name == "plugin:test|release") {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .key("released")
        .uint64(held_.size())
        .key("contextReplaced")
        .boolean(contexts_seen_ != held_in_context_)
        .key("contextKept")
        .boolean(held_context_ != nullptr)
        .end_object();
    // A large answer of many strings, as a long call may have.
    std::string value;
    json::Writer list(value);
    list.begin_array();
    for (int i = 0; i < 2000; ++i) list.string("held " + std::to_string(i));
    list.end_array();
    for (std::function<void(Answer)>& held : std::exchange(held_, {})) held(Answer::value(value));
    return reply(Answer::value(std::move(out)));
  }
  if (name == "plugin:test|drop") {
    DropEvent e;
    e.type = "drop";
    if (const auto p = args.find("paths"); p != args.end() && p->is_array())
      for (const json::Value& v : *p)
        if (v.is_string()) e.paths.push_back(v.get<std::string>());
    if (const auto pos = args.find("position"); pos != args.end() && pos->is_object()) {
      const int scale = web_view_ != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(web_view_)) : 1;
      e.has_position = true;
      e.x = pos->value("x", 0.0) * scale;
      e.y = pos->value("y", 0.0) * scale;
    }
    on_drop_event(e);
    return reply(Answer::value("null"));
  }
#endif
  reply(Answer::failure("Command " + name + " not allowed"));
}

void GtkShell::on_drop_event(const DropEvent& event) {
  if (event.type == "drop")
    for (const std::string& p : event.paths) grant(assets_, p);
  if (web_view_ == nullptr) return;
  const std::string script =
      "window.__LEXARO_BRIDGE__&&window.__LEXARO_BRIDGE__.__drag(" + drop_event_json(event) + ");";
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace lexaro::desktop
