#pragma once
// The open and save dialogs of the page ("plugin:dialog|open", "plugin:dialog|save"), and the
// page's own alert, confirm and prompt.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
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
  // Button labels in the program's language; GTK's own words when none.
  std::optional<std::string> accept_label;
  std::optional<std::string> cancel_label;
  // The save dialog's overwrite question: "{name}" and "{folder}" are filled in.
  std::optional<std::string> replace_question;
  std::optional<std::string> replace_detail;
  std::optional<std::string> replace_label;
  // The open dialog's word on a typed path that does not exist: "{path}" is filled in.
  std::optional<std::string> missing_path;
};

// The `options` member of the call's arguments; absent or null means the defaults.
Result<DialogOptions> parse_dialog_options(const json::Value& args);

// The name (or path) with the chosen filter's extension: one that another of `filters` names is
// replaced, any other kept and the filter's added: ("talk.html", srt) -> "talk.srt",
// ("talk", srt) -> "talk.srt", ("talk.v2", srt) -> "talk.v2.srt", ("talk.SRT", srt) -> "talk.SRT".
// A filter without a plain extension ("*") leaves the name as it is.
std::string name_for_filter(const std::string& name, const std::vector<FileFilter>& filters,
                            const FileFilter* filter);

// The filter whose extensions name the name's own, else the first; none without filters:
// ("talk.srt", [html, srt]) -> srt, ("talk", [html, srt]) -> html.
const FileFilter* filter_for_name(const std::string& name, const std::vector<FileFilter>& filters);

// The filter whose extensions name the path's own, in any case; none otherwise:
// ("/a/talk.SRT", [html, srt]) -> srt, ("talk.v2", [html, srt]) -> none.
const FileFilter* typed_filter(const std::string& path, const std::vector<FileFilter>& filters);

// The file a save dialog answer writes: a typed extension of one of `filters` decides, any other
// name gets the chosen filter's: ("talk.srt", html) -> "talk.srt", ("talk", html) -> "talk.html".
std::string save_target(const std::string& path, const std::vector<FileFilter>& filters,
                        const FileFilter* chosen);

// Where a save dialog opens for a bare suggested name: the folder of its last answer in this
// run when that still exists, else the Documents folder, else home.
std::filesystem::path save_start_folder();

// Shows the open dialog; `done` gets the chosen paths (empty when cancelled). A typed path that
// does not exist is not answered: a box over `parent` names it, and `done` comes once it is closed.
void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::vector<std::string>)> done);
// Shows the save dialog; `done` gets the path (see save_target), or none. Its name follows the
// filter as it changes, the filter follows a typed extension, and an existing target is replaced
// only once the user agreed to that very file; a refusal returns to the dialog as it was typed.
void show_save_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// Answers one of the page's alert, confirm, prompt or leave-page questions with a dialog of ours,
// modal over `parent` and titled with the program's name.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog);

}  // namespace lexaro::desktop
