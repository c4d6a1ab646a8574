#include "desktop/gtk/dialogs.h"

#include <filesystem>
#include <memory>

namespace lexaro::desktop {

namespace fs = std::filesystem;

namespace {

Result<std::optional<std::string>> opt_text(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid dialog option `") + key + "`: " + json::invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> opt_flag(const json::Value& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return fail(std::string("invalid dialog option `") + key + "`: " + json::invalid_type(*it, "a boolean"));
  return it->get<bool>();
}

// "*.[wW][aA][vV]": file chooser patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  for (char c : ext) {
    const char lo = static_cast<char>(g_ascii_tolower(c));
    const char up = static_cast<char>(g_ascii_toupper(c));
    if (lo == up) {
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

struct Chooser {
  GtkFileChooserNative* native = nullptr;
  std::vector<FileFilter> filters;
  std::vector<GtkFileFilter*> gtk_filters;  // owned by the chooser
  std::function<void(Chooser&, gint response)> done;
};

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<Chooser> c(static_cast<Chooser*>(data));
  c->done(*c, response);
  g_object_unref(c->native);
}

Chooser* make_chooser(GtkWindow* parent, GtkFileChooserAction action, const DialogOptions& o,
                      const char* default_title, const char* accept) {
  auto* c = new Chooser;
  c->native = gtk_file_chooser_native_new(o.title ? o.title->c_str() : default_title, parent, action, accept,
                                          nullptr);
  c->filters = o.filters;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(c->native);
  for (const FileFilter& f : o.filters) {
    GtkFileFilter* gf = gtk_file_filter_new();
    gtk_file_filter_set_name(gf, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(gf, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, gf);
    c->gtk_filters.push_back(gf);
  }
  if (o.default_path && !o.default_path->empty()) {
    std::error_code ec;
    const fs::path p(*o.default_path);
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE && p.has_filename())
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  return c;
}

std::string take_path(gchar* p) {
  std::string s = p != nullptr ? p : "";
  g_free(p);
  return s;
}

}  // namespace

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
      if (const auto n = e.find("name"); n != e.end() && n->is_string()) filter.name = n->get<std::string>();
      const auto exts = e.find("extensions");
      if (exts == e.end() || !exts->is_array())
        return fail("invalid dialog filter: missing field `extensions`");
      for (const json::Value& x : *exts) {
        if (!x.is_string()) return fail("invalid dialog filter: " + json::invalid_type(x, "a string"));
        std::string ext = x.get<std::string>();
        if (ext.starts_with('.')) ext.erase(0, 1);
        if (!ext.empty()) filter.extensions.push_back(std::move(ext));
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

std::string with_filter_extension(const std::string& path, const FileFilter* filter) {
  if (filter == nullptr) return path;
  const fs::path p(path);
  if (p.has_extension() && p.extension() != ".") return path;
  for (const std::string& ext : filter->extensions) {
    if (ext == "*" || ext.find_first_of("*?[") != std::string::npos) continue;
    return path + (path.ends_with('.') ? "" : ".") + ext;
  }
  return path;
}

void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  Chooser* c =
      make_chooser(parent, action, options, options.directory ? "Open Folder" : "Open File", "_Open");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(c->native), options.multiple);
  c->done = [done = std::move(done)](Chooser& ch, gint response) {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(ch.native));
      for (GSList* f = files; f != nullptr; f = f->next)
        paths.push_back(take_path(static_cast<gchar*>(f->data)));
      g_slist_free(files);
    }
    done(std::move(paths));
  };
  g_signal_connect(c->native, "response", G_CALLBACK(on_response), c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c->native));
}

void show_save_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  Chooser* c = make_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options, "Save File", "_Save");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(c->native), TRUE);
  c->done = [done = std::move(done)](Chooser& ch, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    std::string path = take_path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(ch.native)));
    if (path.empty()) return done(std::nullopt);
    const FileFilter* chosen = nullptr;
    GtkFileFilter* current = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(ch.native));
    for (std::size_t i = 0; i < ch.gtk_filters.size(); ++i)
      if (ch.gtk_filters[i] == current) chosen = &ch.filters[i];
    done(with_filter_extension(path, chosen));
  };
  g_signal_connect(c->native, "response", G_CALLBACK(on_response), c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c->native));
}

}  // namespace lexaro::desktop
