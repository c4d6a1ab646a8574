#pragma once
// Durable replacement of files: the new bytes go to a temporary file beside the target, are synced,
// renamed over the target, and the folder is synced, so a reader sees the old file or the new one
// and a crash leaves at most a temporary, which a later sweep removes.
//
//   replace_file(dir / "settings.json", text, TempForm::by_pid);               // one file
//   replace_files({dir / "f1.json", dir / "f2.json"}, text_of, TempForm::counted);  // one sync round
//   ReplaceStatus t = make_temp(target, TempForm::hidden);  // a file another writer fills (LibVLC),
//   commit_temp(t.temp, target);                            // then put in place
//   commit_streamed(std::move(fd), temp, target, Existing::keep);  // a file streamed into `fd`
//   sweep_stale_temps(dir, TempForm::counted, [](std::string_view target) { return target == "a"; });

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"

namespace lexaro {

// How the temporary of a save is named after its target's name and this process's id.
enum class TempForm {
  by_pid,   // "{name}.{pid}.tmp": the caller makes one save of a target at a time
  counted,  // "{name}.{pid}.{n}.tmp": a name of its own for every save of the process
  hidden,   // ".{name}.{pid}.XXXXXX", made exclusively (mkstemp), mode 0600
};

// How a replacement went: the step that failed with the system's text, and the temporary's name.
// A temporary we made is removed on failure; a folder or link found at its name is left alone.
struct ReplaceStatus {
  enum class Step { none, create, write, sync, rename, sync_folder };
  Step failed = Step::none;
  std::string cause;
  std::filesystem::path temp;
  explicit operator bool() const { return failed == Step::none; }
};

// Writes `bytes` over `target` durably. The folder must exist.
ReplaceStatus replace_file(const std::filesystem::path& target, std::string_view bytes, TempForm form);

// replace_file for many files with one sync round: every temporary is written with the bytes
// `bytes_of(i)` makes for targets[i] (one at a time, so they are never all held at once), all are
// synced together (many at a time), renamed, and each folder synced once. One status per file.
// `round` adds open files synced with the temporaries (their errno in `also_errors`, 0 when synced)
// and a step run after the renames, before the folders' syncs, given the statuses so far; when it
// answers true it changed `step_folder`, which is then synced with them even when nothing was
// renamed into it.
struct ReplaceRound {
  std::vector<int> also_sync;
  std::vector<int> also_errors;
  std::function<bool(const std::vector<ReplaceStatus>& so_far)> before_folder_sync;
  std::filesystem::path step_folder;
};
std::vector<ReplaceStatus> replace_files(const std::vector<std::filesystem::path>& targets,
                                         const std::function<std::string(std::size_t)>& bytes_of,
                                         TempForm form, ReplaceRound* round = nullptr);

// Syncs a folder, so that the names made and removed in it reach the disk; 0 or the errno.
int sync_folder(const std::filesystem::path& dir);

// Makes an empty temporary for `target` (never through a link), for a writer that fills it by name,
// or through `fd` when given: it is then left open there (for reading too in the hidden form).
ReplaceStatus make_temp(const std::filesystem::path& target, TempForm form, UniqueFd* fd = nullptr);
// Syncs a filled temporary, renames it over `target` and syncs the folder; removes it on failure.
ReplaceStatus commit_temp(const std::filesystem::path& temp, const std::filesystem::path& target);

// What the commit of a streamed file does with a name that is taken.
enum class Existing {
  replace,  // the new file takes its place
  keep,     // never replaced nor followed (a link too): the rename step fails with EEXIST
};

// For a writer that streamed into the open temporary `fd`, named `temp`: syncs the file, closes it,
// renames it to `target` and syncs the folder, so that the name holds the whole file or what it
// held before. A failed sync, close (reported as the write step) or rename removes the temporary;
// a failed folder sync comes after the rename, so the file then has its name.
ReplaceStatus commit_streamed(UniqueFd fd, const std::filesystem::path& temp,
                              const std::filesystem::path& target, Existing existing);

// commit_streamed inside the open folder `dir`, with names relative to it, never replacing: the
// file takes the first of name_at(0), name_at(1), ... name_at(tries - 1) that is free (`taken`
// receives it; the rename step fails with EEXIST when none is), and `dir` is synced.
ReplaceStatus commit_streamed_at(int dir, UniqueFd fd, const std::string& temp,
                                 const std::function<std::string(unsigned n)>& name_at, unsigned tries,
                                 std::string& taken);

// Flushes the data and size of a file changed in place (no new name to commit); 0 or the errno.
int sync_in_place(int fd);

// The target's name a temporary of that form stands for, and the process that made it:
// ("f2.json.77.3.tmp", counted) -> {"f2.json", 77}; none for any other name.
struct TempOwner {
  std::string_view target;
  long pid = 0;
};
std::optional<TempOwner> temp_owner(std::string_view file_name, TempForm form);

// Removes the temporaries of that form in `dir` whose target `ours` accepts and whose process
// ended (or that this process left before it started); other files stay.
void sweep_stale_temps(const std::filesystem::path& dir, TempForm form,
                       const std::function<bool(std::string_view target)>& ours);
// The same once per folder and form in this process.
void sweep_stale_temps_once(const std::filesystem::path& dir, TempForm form,
                            const std::function<bool(std::string_view target)>& ours);

}  // namespace lexaro
