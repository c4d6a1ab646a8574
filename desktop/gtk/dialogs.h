#pragma once
// The native open and save dialogs of the page ("plugin:dialog|open", "plugin:dialog|save").

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace lexaro::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // "wav", no dot
};

struct DialogOptions {
  bool multiple = false;   // open only
  bool directory = false;  // open only
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

// The `options` member of the call's arguments; absent or null means the defaults.
Result<DialogOptions> parse_dialog_options(const json::Value& args);

// The chosen filter's first extension appended when the name has none: ("/a/notes", txt) -> "/a/notes.txt".
std::string with_filter_extension(const std::string& path, const FileFilter* filter);

// Shows the open dialog; `done` gets the chosen paths (empty when cancelled).
void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::vector<std::string>)> done);
// Shows the save dialog; `done` gets the path (the filter's extension added) or none.
void show_save_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace lexaro::desktop
