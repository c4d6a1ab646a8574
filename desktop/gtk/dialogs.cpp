/*
 * Shows the GTK dialogs the page asks for: opening files or a folder, choosing a save target, and
 * WebKit's alert, confirm and prompt boxes. The page's JSON options are first parsed into
 * DialogOptions; each show function then builds its widgets, connects handlers and returns, and
 * the answer comes later through a callback or the script dialog itself. The state of an open
 * dialog lives on the heap and is freed by the handler that ends it or with its signal connection.
 * In the save dialog the name, the selected filter and the overwrite question are kept in step, so
 * that the question is about the path that is handed back. The folder of the last save is shared
 * by later save dialogs, which start there when no other folder is given.
 */
#include "desktop/gtk/dialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/paths.h"
#include "common/text.h"
#include "core/folders.h"
#include "desktop/shell.h"

namespace lexaro::desktop {

namespace fs = std::filesystem;

namespace {

// An absent key and an explicit null both give an empty optional, so the caller falls back to its
// default; any other type that is not a string is an error naming the option. An empty string is
// passed on as a value.
Result<std::optional<std::string>> opt_text(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid dialog option `") + key + "`: " + json::invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Absent and null both mean false; a number or a string is refused rather than converted.
Result<bool> opt_flag(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return fail(std::string("invalid dialog option `") + key + "`: " + json::invalid_type(*it, "a boolean"));
  return it->get<bool>();
}

// "*.[wW][aA][vV]": file chooser patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  // "mp3" becomes "*.[mM][pP]3": a character without two cases is copied once. The ASCII functions
  // leave the bytes of a multi-byte UTF-8 character alone, so these pass through unchanged.
  std::string p = "*.";
  for (char c : ext) {
    const char lo = static_cast<char>(g_ascii_tolower(c));
    const char up = static_cast<char>(g_ascii_toupper(c));
    if (lo == up) {
      // A pattern character is put in brackets to match itself: "[" becomes "[[]".
      if (c == '[' || c == ']' || c == '*' || c == '?') p += '[';
      p += c;
      if (c == '[' || c == ']' || c == '*' || c == '?') p += ']';
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

// Adds one chooser filter per filter, in order; the chooser owns them.
std::vector<GtkFileFilter*> add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  // The result runs parallel to `filters`: entry i is the widget made from filters[i]. A filter
  // without extensions still gets its entry, since callers convert between the two by index.
  std::vector<GtkFileFilter*> out;
  for (const FileFilter& f : filters) {
    GtkFileFilter* gf = gtk_file_filter_new();
    gtk_file_filter_set_name(gf, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(gf, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, gf);
    out.push_back(gf);
  }
  return out;
}

// The folder of the save dialog's last answer; main thread only.
fs::path& last_save_folder() {
  // Empty until a save has been answered with a path, and kept until the process ends.
  static fs::path folder;
  return folder;
}

// With "/music/take.wav" and an existing /music, the chooser starts in /music and a save dialog
// suggests "take.wav"; an open dialog takes over the folder alone. A bare "take.wav" has no
// parent, so a save dialog pairs it with the general start folder. When the parent does not exist,
// the folder is left to GTK but the name is still suggested.
void apply_default_path(GtkFileChooser* chooser, GtkFileChooserAction action,
                        const std::optional<std::string>& default_path) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  if (!default_path || default_path->empty()) {
    if (save) gtk_file_chooser_set_current_folder(chooser, save_start_folder().c_str());
    return;
  }
  // The error code overloads do not throw: a path that cannot be looked up counts as not being a
  // directory.
  std::error_code ec;
  const fs::path p(*default_path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else {
    if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    else if (save && !p.has_parent_path())
      gtk_file_chooser_set_current_folder(chooser, save_start_folder().c_str());
    if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  }
}

// A label shown as given: GTK would take an underscore for a mnemonic.
std::string literal_label(const std::string& text) {
  std::string out;
  // "my_take" becomes "my__take", which GTK draws as "my_take".
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// A given label is escaped, while GTK's own words keep their underscore and with it their keyboard
// mnemonic. An empty label counts as not given.
std::string label_or(const std::optional<std::string>& label, const char* gtk_words) {
  return label && !label->empty() ? literal_label(*label) : std::string(g_dgettext("gtk30", gtk_words));
}

// "A file named “{name}” ..." with the placeholder replaced once.
std::string fill_in(std::string text, std::string_view placeholder, const std::string& value) {
  // The value is inserted after the search, so a file that is itself called "{name}" is not
  // expanded again. Text without the placeholder comes back unchanged.
  if (const std::size_t at = text.find(placeholder); at != std::string::npos)
    text.replace(at, placeholder.size(), value);
  return text;
}

// Takes over a string GLib allocated and frees it; null becomes an empty string, which callers
// read as no path.
std::string take_path(gchar* p) {
  std::string s = p != nullptr ? p : "";
  g_free(p);
  return s;
}

// The open dialog; deleted when it is answered.
struct Chooser {
  // Holds the reference from gtk_file_chooser_native_new, dropped in on_open_response.
  GtkFileChooserNative* native = nullptr;
  GtkWindow* parent = nullptr;
  // Has the placeholder "{path}", filled in once for each missing path.
  std::string missing_text;
  std::function<void(std::vector<std::string>)> done;
};

// A path that names nothing: "/a/gone.wav", or "/a/file.wav/x" below a file.
bool names_nothing(const std::string& path) {
  // stat follows links, so a link whose target is gone names nothing as well. Other failures, such
  // as a folder that may not be searched, do not count as missing, and the path is passed on.
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The paths that exist, once the box that names the others has been closed.
struct MissingTold {
  std::function<void(std::vector<std::string>)> done;
  std::vector<std::string> existing;
};

// Takes ownership of `told`. The box lists one line per missing path, and `done` is called with
// the existing ones when the box is destroyed, not when this function returns.
void tell_missing(GtkWindow* parent, const std::string& missing_text, const std::vector<std::string>& missing,
                  MissingTold* told) {
  std::string text;
  for (const std::string& path : missing) {
    if (!text.empty()) text += '\n';
    // A file name need not be valid UTF-8, which GTK requires of the text it shows.
    gchar* shown = g_filename_display_name(path.c_str());
    text += fill_in(missing_text, "{path}", shown);
    g_free(shown);
  }
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(product_name).c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The button merely destroys the box; the answer is given in the destroy handler, so a click and
  // the loss of the parent window take the same path.
  g_signal_connect(box, "response",
                   G_CALLBACK(+[](GtkDialog* b, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(b)); }),
                   nullptr);
  // Answered once, however the box goes (also with its window).
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* t = static_cast<MissingTold*>(data);
        // `done` is emptied before it is called, because GTK may emit "destroy" more than once for
        // a widget. `told` itself is freed when the closure goes.
        if (t->done) std::exchange(t->done, nullptr)(std::move(t->existing));
      }),
      told, [](gpointer p, GClosure*) { delete static_cast<MissingTold*>(p); }, GConnectFlags{});
  gtk_widget_show(box);
}

void on_open_response(GtkNativeDialog*, gint response, gpointer data) {
  // Takes back the Chooser that show_open_dialog left to the signal, so it is freed on every
  // return below.
  std::unique_ptr<Chooser> c(static_cast<Chooser*>(data));
  std::vector<std::string> paths;
  // Any other response leaves `paths` empty, and `done` then gets an empty list: that is how a
  // cancelled dialog is reported.
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and its strings: take_path frees each string, g_slist_free the
    // nodes.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c->native));
    for (GSList* f = files; f != nullptr; f = f->next)
      paths.push_back(take_path(static_cast<gchar*>(f->data)));
    g_slist_free(files);
  }
  g_object_unref(c->native);
  // Only a typed path can name nothing: it makes no entry, and the user is told which it was.
  std::vector<std::string> existing, missing;
  // With "/a/x.wav" present and "/a/gone.wav" not, the first goes to `existing` and the second to
  // `missing`, each in the order chosen.
  for (std::string& p : paths) (names_nothing(p) ? missing : existing).push_back(std::move(p));
  if (missing.empty()) return c->done(std::move(existing));
  // `done` waits until the box is closed. If no path exists it then gets an empty list, the same
  // answer as for a cancelled dialog.
  tell_missing(c->parent, c->missing_text, missing, new MissingTold{std::move(c->done), std::move(existing)});
}

}  // namespace

// Arguments that are no object, or that have no "options", give the defaults. Otherwise the first
// option of a wrong type ends the parsing with its error, and no partly filled options are
// returned.
Result<DialogOptions> parse_dialog_options(const json::Value& args) {
  DialogOptions o;
  if (!args.is_object()) return o;
  const auto it = args.find("options");
  if (it == args.end() || it->is_null()) return o;
  if (!it->is_object()) return fail("invalid dialog options: " + json::invalid_type(*it, "a map"));
  const json::Value& v = *it;
  Result<bool> multiple = opt_flag(v, "multiple");
  if (!multiple) return std::move(multiple).take_error();
  Result<bool> directory = opt_flag(v, "directory");
  if (!directory) return std::move(directory).take_error();
  Result<std::optional<std::string>> default_path = opt_text(v, "defaultPath");
  if (!default_path) return std::move(default_path).take_error();
  Result<std::optional<std::string>> title = opt_text(v, "title");
  if (!title) return std::move(title).take_error();
  // Pairs each JSON key with the member it fills, so all the optional texts go through the same
  // check. A new text option needs a row here.
  const std::pair<const char*, std::optional<std::string> DialogOptions::*> labels[] = {
      {"acceptLabel", &DialogOptions::accept_label},
      {"cancelLabel", &DialogOptions::cancel_label},
      {"replaceQuestion", &DialogOptions::replace_question},
      {"replaceDetail", &DialogOptions::replace_detail},
      {"replaceLabel", &DialogOptions::replace_label},
      {"missingPath", &DialogOptions::missing_path}};
  for (const auto& [key, member] : labels) {
    Result<std::optional<std::string>> text = opt_text(v, key);
    if (!text) return std::move(text).take_error();
    o.*member = *text;
  }
  o.multiple = *multiple;
  o.directory = *directory;
  o.default_path = *default_path;
  o.title = *title;
  if (const auto f = v.find("filters"); f != v.end() && !f->is_null()) {
    if (!f->is_array())
      return fail("invalid dialog option `filters`: " + json::invalid_type(*f, "a sequence"));
    for (const json::Value& e : *f) {
      FileFilter filter;
      if (!e.is_object()) return fail("invalid dialog filter: " + json::invalid_type(e, "a map"));
      // The name is optional: one that is missing or not a string is passed over without an error,
      // unlike the extensions, which are required.
      if (const auto n = e.find("name"); n != e.end() && n->is_string()) filter.name = n->get<std::string>();
      const auto exts = e.find("extensions");
      if (exts == e.end() || !exts->is_array())
        return fail("invalid dialog filter: missing field `extensions`");
      for (const json::Value& x : *exts) {
        if (!x.is_string()) return fail("invalid dialog filter: " + json::invalid_type(x, "a string"));
        std::string ext = x.get<std::string>();
        // ".wav" and "wav" mean the same. One leading dot is removed, and an entry of "." is thus
        // left empty and dropped.
        if (ext.starts_with('.')) ext.erase(0, 1);
        if (!ext.empty()) filter.extensions.push_back(std::move(ext));
      }
      // Added even when no extension was left, so the filters keep the page's order and number.
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

namespace {

// Tells an extension that can be appended to a name from a pattern: "wav" is plain, "*" is not.
bool plain_extension(const std::string& ext) {
  return !ext.empty() && ext.find_first_of("*?[") == std::string::npos;
}

bool same_extension(const std::string& a, const std::string& b) { return ascii_iequals(a, b); }

// A wildcard entry is skipped, so a filter for "*" alone does not claim "take.wav" as its own
// kind.
bool names_extension(const FileFilter& f, const std::string& ext) {
  for (const std::string& e : f.extensions)
    if (plain_extension(e) && same_extension(e, ext)) return true;
  return false;
}

// The save dialog with what it needs to name its target; deleted when it is answered.
struct SaveDialog {
  GtkWidget* chooser = nullptr;
  DialogOptions options;
  // Must not change while the dialog is open: the functions below take pointers into this vector
  // and subtract its start to get an index into `gtk_filters`.
  std::vector<FileFilter> filters;
  // Borrowed from the chooser and used to recognise the current filter by its address.
  std::vector<GtkFileFilter*> gtk_filters;
  std::function<void(std::optional<std::string>)> done;
  // True while the overwrite question is open; responses of the chooser are ignored meanwhile.
  bool asking = false;
};

// Finds the filter by the position of the chooser's current widget. Null when none is selected,
// for instance when the page gave no filters.
const FileFilter* chosen_filter(const SaveDialog& d) {
  GtkFileFilter* current = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d.chooser));
  for (std::size_t i = 0; i < d.gtk_filters.size(); ++i)
    if (d.gtk_filters[i] == current) return &d.filters[i];
  return nullptr;
}

// Ends the dialog and frees `d`, so callers must not touch it afterwards. The chooser is gone
// before `done` runs; no path means cancelled, and then the remembered folder stays as it was.
void finish(SaveDialog* d, std::optional<std::string> path) {
  std::unique_ptr<SaveDialog> owned(d);
  if (path) last_save_folder() = fs::path(*path).parent_path();
  gtk_widget_destroy(d->chooser);
  d->done(std::move(path));
}

// Choosing an MP3 filter while the name is "take.wav" turns it into "take.mp3", provided another
// filter lists "wav". A name that already fits is left alone.
void on_filter_changed(GObject*, GParamSpec*, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d->chooser);
  const std::string name = take_path(gtk_file_chooser_get_current_name(fc));
  const std::string renamed = name_for_filter(name, d->filters, chosen_filter(*d));
  if (renamed != name) gtk_file_chooser_set_current_name(fc, renamed.c_str());
}

// Lives as long as the question's "response" connection. It borrows the SaveDialog, which outlives
// the question when the user declines.
struct ReplaceQuestion {
  SaveDialog* dialog;
  std::string target;
};

void on_replace_answer(GtkDialog* question, gint response, gpointer data) {
  // Copied first: destroying the question disconnects its handler, which frees the object `data`
  // points to.
  const ReplaceQuestion q = *static_cast<ReplaceQuestion*>(data);
  gtk_widget_destroy(GTK_WIDGET(question));
  // Cleared before the user is back in the chooser, or its next Save would be ignored.
  q.dialog->asking = false;
  if (response == GTK_RESPONSE_ACCEPT) return finish(q.dialog, q.target);
  // Back in the chooser with the name that would have been written, as a path when it lies in
  // another folder than the one shown (as typed): the next Save writes there.
  const fs::path target(q.target);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(q.dialog->chooser);
  gchar* shown = gtk_file_chooser_get_current_folder(chooser);
  // With /music shown, a target of "/music/take.wav" is put back as "take.wav", but
  // "/tmp/take.wav" as the full path.
  const bool here = shown != nullptr && fs::path(shown) == target.parent_path();
  g_free(shown);
  gtk_file_chooser_set_current_name(chooser, here ? target.filename().c_str() : target.c_str());
}

// The page's words when it gave them, else GTK's own (in the system's language).
void ask_replace(SaveDialog* d, const std::string& target) {
  // Set before the question is shown and cleared by on_replace_answer.
  d->asking = true;
  gchar* name_text = g_filename_display_basename(target.c_str());
  gchar* folder_path = g_path_get_dirname(target.c_str());
  gchar* folder_text = g_filename_display_basename(folder_path);
  const std::string name = name_text, folder = folder_text;
  g_free(name_text);
  g_free(folder_text);
  g_free(folder_path);
  const DialogOptions& o = d->options;
  // GTK's translated sentence is only searched for "%s", not used as a format string, so both
  // sources of text are filled in the same way.
  const std::string text =
      o.replace_question
          ? fill_in(*o.replace_question, "{name}", name)
          : fill_in(g_dgettext("gtk30", "A file named “%s” already exists.  Do you want to replace it?"),
                    "%s", name);
  const std::string detail =
      o.replace_detail
          ? fill_in(*o.replace_detail, "{folder}", folder)
          : fill_in(g_dgettext("gtk30",
                               "The file already exists in “%s”.  Replacing it will overwrite its contents."),
                    "%s", folder);
  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(d->chooser), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(question), std::string(product_name).c_str());
  gtk_dialog_add_button(GTK_DIALOG(question), label_or(o.cancel_label, "_Cancel").c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), label_or(o.replace_label, "_Replace").c_str(),
                        GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  // The closure owns the ReplaceQuestion and deletes it when the question is destroyed, whatever
  // the answer was.
  g_signal_connect_data(
      question, "response", G_CALLBACK(on_replace_answer), new ReplaceQuestion{d, target},
      [](gpointer p, GClosure*) { delete static_cast<ReplaceQuestion*>(p); }, GConnectFlags{});
  gtk_widget_show(question);
}

// Either ends the dialog through finish or, for a target that exists, leaves it open behind the
// question. Closing the chooser's window counts as cancelling, like every response other than
// ACCEPT.
void on_save_response(GtkDialog*, gint response, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  if (d->asking) return;
  if (response != GTK_RESPONSE_ACCEPT) return finish(d, std::nullopt);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser);
  const std::string path = take_path(gtk_file_chooser_get_filename(chooser));
  // The chooser gives no name for a file without a local path; this is answered as cancelled.
  if (path.empty()) return finish(d, std::nullopt);
  // A typed kind wins over the selected filter, which then shows it.
  if (const FileFilter* typed = typed_filter(path, d->filters);
      typed != nullptr && typed != chosen_filter(*d))
    gtk_file_chooser_set_filter(chooser, d->gtk_filters[static_cast<std::size_t>(typed - d->filters.data())]);
  // The dialog's name may still lack the filter's extension: the question is about the real target.
  const std::string target = save_target(path, d->filters, chosen_filter(*d));
  std::error_code ec;
  // symlink_status looks at the link itself, so a link that points to nothing also counts as
  // existing and is asked about.
  if (!fs::exists(fs::symlink_status(target, ec))) return finish(d, target);
  ask_replace(d, target);
}

struct ScriptQuestion {
  // A reference of our own, released in answer_script; not to be used once `answered` is set.
  WebKitScriptDialog* dialog;
  // Set for a prompt and null for the other kinds.
  GtkWidget* entry = nullptr;
  bool answered = false;
};

// Passes the user's choice to WebKit and closes the script dialog. Both the "response" and the
// "destroy" handler call it, and the first call wins.
void answer_script(ScriptQuestion& q, gint response) {
  if (q.answered) return;
  q.answered = true;
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(q.dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(q.dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Not set means cancelled: the page's prompt() then answers null.
      if (ok) webkit_script_dialog_prompt_set_text(q.dialog, gtk_entry_get_text(GTK_ENTRY(q.entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // The result has to be set before this call, since closing is what lets the page's script go on.
  // The reference taken in show_script_dialog is dropped last.
  webkit_script_dialog_close(q.dialog);
  webkit_script_dialog_unref(q.dialog);
}

}  // namespace

// With filters for wav and mp3 and mp3 chosen: "take" becomes "take.mp3", "take.wav" becomes
// "take.mp3", and "take.MP3" stays. "v1.2" becomes "v1.2.mp3", because no filter lists "2" and the
// ending is therefore taken as part of the name.
std::string name_for_filter(const std::string& name, const std::vector<FileFilter>& filters,
                            const FileFilter* filter) {
  if (filter == nullptr) return name;
  // The first plain extension is the one to append. A filter that has only wildcards leaves every
  // name as it is.
  const auto want = std::find_if(filter->extensions.begin(), filter->extensions.end(), plain_extension);
  if (want == filter->extensions.end()) return name;
  if (last_component(name).empty()) return name;
  // A leading dot makes a hidden name, not an extension.
  if (const auto found = path_extension(name)) {
    const std::string ext(*found);
    // The name ends in a dot, as "take." does, so the extension is added without a second one.
    if (ext.empty()) return name + *want;
    if (names_extension(*filter, ext)) return name;
    for (const FileFilter& f : filters)
      if (names_extension(f, ext)) return name.substr(0, name.size() - ext.size()) + *want;
  }
  return name + "." + *want;
}

// The result points into `filters`, so it is valid only as long as that vector; show_save_dialog
// relies on this to compute an index. A name of no listed kind gets the first filter, and an empty
// list gives null.
const FileFilter* filter_for_name(const std::string& name, const std::vector<FileFilter>& filters) {
  if (const FileFilter* typed = typed_filter(name, filters); typed != nullptr) return typed;
  return filters.empty() ? nullptr : &filters.front();
}

const FileFilter* typed_filter(const std::string& path, const std::vector<FileFilter>& filters) {
  const auto found = path_extension(path);
  if (!found || found->empty()) return nullptr;
  const std::string ext(*found);
  // The first match wins when several filters list the same extension.
  for (const FileFilter& f : filters)
    if (names_extension(f, ext)) return &f;
  return nullptr;
}

// A listed extension in the typed path is kept even if another filter is chosen: "/music/take.wav"
// stays as it is under an mp3 filter, where name_for_filter alone would rename it. "/music/take"
// gets the chosen filter's extension.
std::string save_target(const std::string& path, const std::vector<FileFilter>& filters,
                        const FileFilter* chosen) {
  if (typed_filter(path, filters) != nullptr) return path;
  return name_for_filter(path, filters, chosen);
}

// Tries the last save's folder, the user's documents folder, "Documents" in the home folder, and
// then the home folder itself. The first three must exist now, so a remembered folder that has
// since been deleted is passed over. The current directory serves when there is no home.
fs::path save_start_folder() {
  std::error_code ec;
  if (const fs::path& last = last_save_folder(); !last.empty() && fs::is_directory(last, ec)) return last;
  const fs::path home = core::home_dir();
  if (std::optional<fs::path> documents = core::xdg_documents_dir(home);
      documents && fs::is_directory(*documents, ec))
    return *documents;
  if (!home.empty() && fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home.empty() ? fs::current_path(ec) : home;
}

void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* default_title = options.directory ? "Open Folder" : "Open File";
  // Owned by the "response" handler from here on, which frees it; `done` is called from there or
  // after the box about missing paths.
  auto* c = new Chooser;
  c->parent = parent;
  c->missing_text = options.missing_path.value_or("The file \u201c{path}\u201d does not exist.");
  c->done = std::move(done);
  const std::string accept = label_or(options.accept_label, "_Open");
  const std::string cancel = label_or(options.cancel_label, "_Cancel");
  c->native = gtk_file_chooser_native_new(options.title ? options.title->c_str() : default_title, parent,
                                          action, accept.c_str(), cancel.c_str());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(c->native);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, action, options.default_path);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  g_signal_connect(c->native, "response", G_CALLBACK(on_open_response), c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c->native));
}

// A chooser dialog of our own rather than a native one: only it tells us of a filter change while
// it is open and lets the overwrite question name the file that is really written.
void show_save_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  auto* d = new SaveDialog;
  // A copy, because the caller's options need not outlive this call while the overwrite question
  // still reads its texts later.
  d->options = options;
  d->filters = options.filters;
  d->done = std::move(done);
  d->chooser = gtk_file_chooser_dialog_new(
      options.title ? options.title->c_str() : "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
      label_or(options.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL,
      label_or(options.accept_label, "_Save").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser);
  gtk_window_set_modal(GTK_WINDOW(d->chooser), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d->chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(d->chooser), GTK_RESPONSE_ACCEPT);
  // GTK's own question would be about the name as typed, before the filter's extension is added;
  // on_save_response asks instead.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  d->gtk_filters = add_filters(chooser, d->filters);
  apply_default_path(chooser, GTK_FILE_CHOOSER_ACTION_SAVE, options.default_path);
  // The filter starts as the one the suggested name belongs to.
  if (options.default_path) {
    // Searched in `d->filters` rather than in the caller's list, since the index is computed from
    // the start of that vector.
    if (const FileFilter* f = filter_for_name(*options.default_path, d->filters); f != nullptr)
      gtk_file_chooser_set_filter(chooser, d->gtk_filters[static_cast<std::size_t>(f - d->filters.data())]);
  }
  // Connected after the starting filter is set, so that this does not rewrite the suggested name.
  g_signal_connect(d->chooser, "notify::filter", G_CALLBACK(on_filter_changed), d);
  g_signal_connect(d->chooser, "response", G_CALLBACK(on_save_response), d);
  gtk_widget_show(d->chooser);
}

void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // The page's text is shown as text, never as markup.
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(product_name).c_str());
  // The reference keeps WebKit's dialog alive after this function has returned, until the user
  // answers.
  auto* q = new ScriptQuestion{webkit_script_dialog_ref(dialog)};
  // An alert has nothing to refuse, so it gets OK alone.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
    gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    q->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(q->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // Return in the text field presses the default button, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(q->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), q->entry, FALSE,
                     FALSE, 0);
    gtk_widget_show(q->entry);
    gtk_widget_grab_focus(q->entry);
  } else {
    // Return answers OK, as in the page's own dialogs.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
  }
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* b, gint response, gpointer data) {
                     // The answer must come before the destroy: the "destroy" handler answers with
                     // cancel, which is ignored only because this call has already set `answered`.
                     answer_script(*static_cast<ScriptQuestion*>(data), response);
                     gtk_widget_destroy(GTK_WIDGET(b));
                   }),
                   q);
  // A dialog that goes with its window still lets the page's call return.
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        answer_script(*static_cast<ScriptQuestion*>(data), GTK_RESPONSE_CANCEL);
      }),
      q, [](gpointer p, GClosure*) { delete static_cast<ScriptQuestion*>(p); }, GConnectFlags{});
  gtk_widget_show(box);
}

}  // namespace lexaro::desktop
