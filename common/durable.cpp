#include "common/durable.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fs.h"

namespace fs = std::filesystem;

namespace lexaro {

namespace {

// Gives every counted save its own temporary name, even two saves of one file at the same time.
std::atomic<std::uint64_t> save_counter{0};

// At most this many files are synced at once; the file system commits concurrent syncs together.
constexpr std::size_t max_parallel_syncs = 16;

ReplaceStatus failed(ReplaceStatus::Step step, int err, fs::path temp) {
  return ReplaceStatus{step, os_error_text(err), std::move(temp)};
}

// Removes a temporary we made: only a regular file, never a folder or link planted at its name.
void remove_temp(const fs::path& temp, int dir = AT_FDCWD) {
  struct stat st;
  if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::unlinkat(dir, temp.c_str(), 0);
}

fs::path named_temp(const fs::path& target, TempForm form) {
  fs::path temp = target;
  temp += "." + std::to_string(::getpid());
  if (form == TempForm::counted) temp += "." + std::to_string(save_counter.fetch_add(1));
  temp += ".tmp";
  return temp;
}

// Creates the temporary (truncating a named one, never through a link); its descriptor.
UniqueFd open_temp(const fs::path& target, TempForm form, fs::path& temp, int& err) {
  if (form == TempForm::hidden) {
    std::string tmpl = (target.parent_path() /
                        ("." + target.filename().native() + "." + std::to_string(::getpid()) + ".XXXXXX"))
                           .native();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    err = errno;
    if (fd) temp = std::move(tmpl);
    return fd;
  }
  temp = named_temp(target, form);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  err = errno;
  return fd;
}

// Creates and fills the temporary of one file, not yet synced.
ReplaceStatus write_temp(const fs::path& target, std::string_view bytes, TempForm form) {
  ReplaceStatus st;
  int err = 0;
  UniqueFd fd = open_temp(target, form, st.temp, err);
  if (!fd) return failed(ReplaceStatus::Step::create, err, std::move(st.temp));
  Status w = write_all(fd.get(), bytes);
  if (w && ::close(fd.release()) != 0) w = fail(os_error_text(errno));
  if (!w) {
    remove_temp(st.temp);
    return ReplaceStatus{ReplaceStatus::Step::write, w.error(), std::move(st.temp)};
  }
  return st;
}

// Flushes each file to disk, many at a time: syncs in series would each wait for a commit of
// their own. The errno per file, 0 for success; the open files `fds` are synced with them and
// their errno values follow the files'.
std::vector<int> sync_files(const std::vector<const fs::path*>& files, const std::vector<int>& fds = {}) {
  const std::size_t total = files.size() + fds.size();
  std::vector<int> errors(total);
  if (total == 0) return errors;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < total;) {
      if (i >= files.size()) {
        if (::fsync(fds[i - files.size()]) != 0) errors[i] = errno;
        continue;
      }
      UniqueFd fd(::open(files[i]->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fsync(fd.get()) != 0) errors[i] = errno;
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(total, max_parallel_syncs) - 1;
  try {
    while (helpers.size() < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the rest is synced by those that started and by this thread.
  }
  work();
  for (std::thread& t : helpers) t.join();
  return errors;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int sync_folder(const fs::path& dir) {
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return errno;
  return 0;
}

ReplaceStatus replace_file(const fs::path& target, std::string_view bytes, TempForm form) {
  ReplaceStatus st = write_temp(target, bytes, form);
  if (!st) return st;
  return commit_temp(st.temp, target);
}

std::vector<ReplaceStatus> replace_files(const std::vector<fs::path>& targets,
                                         const std::function<std::string(std::size_t)>& bytes_of,
                                         TempForm form, ReplaceRound* round) {
  std::vector<ReplaceStatus> out;
  out.reserve(targets.size());
  std::vector<std::size_t> written;
  written.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    out.push_back(write_temp(targets[i], bytes_of(i), form));
    if (out.back()) written.push_back(i);
  }
  if (written.empty() && !round) return out;

  std::vector<const fs::path*> temps;
  temps.reserve(written.size());
  for (std::size_t i : written) temps.push_back(&out[i].temp);
  const std::vector<int> sync_errors = sync_files(temps, round ? round->also_sync : std::vector<int>{});
  if (round)
    round->also_errors.assign(sync_errors.begin() + static_cast<std::ptrdiff_t>(written.size()),
                              sync_errors.end());
  // Folders to sync, each once, with the files renamed into them.
  std::vector<std::pair<fs::path, std::vector<std::size_t>>> folders;
  for (std::size_t k = 0; k < written.size(); ++k) {
    const std::size_t i = written[k];
    ReplaceStatus& st = out[i];
    if (sync_errors[k] != 0) {
      remove_temp(st.temp);
      st = failed(ReplaceStatus::Step::sync, sync_errors[k], std::move(st.temp));
    } else if (::rename(st.temp.c_str(), targets[i].c_str()) != 0) {
      const int err = errno;
      remove_temp(st.temp);
      st = failed(ReplaceStatus::Step::rename, err, std::move(st.temp));
    } else {
      const fs::path dir = targets[i].parent_path();
      auto f = std::find_if(folders.begin(), folders.end(), [&](const auto& d) { return d.first == dir; });
      if (f == folders.end()) f = folders.insert(folders.end(), {dir, {}});
      f->second.push_back(i);
    }
  }
  if (round && round->before_folder_sync && round->before_folder_sync(out)) {
    const fs::path& dir = round->step_folder;
    if (std::none_of(folders.begin(), folders.end(), [&](const auto& d) { return d.first == dir; }))
      folders.push_back({dir, {}});
  }
  // The new names reach the disk with their folder.
  for (const auto& [dir, renamed] : folders) {
    if (const int err = sync_folder(dir); err != 0)
      for (std::size_t i : renamed) out[i] = failed(ReplaceStatus::Step::sync_folder, err, out[i].temp);
  }
  return out;
}

ReplaceStatus make_temp(const fs::path& target, TempForm form, UniqueFd* fd) {
  ReplaceStatus st;
  int err = 0;
  UniqueFd made = open_temp(target, form, st.temp, err);
  if (!made) return failed(ReplaceStatus::Step::create, err, std::move(st.temp));
  if (fd) *fd = std::move(made);
  return st;
}

ReplaceStatus commit_temp(const fs::path& temp, const fs::path& target) {
  UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    remove_temp(temp);
    return failed(ReplaceStatus::Step::sync, err, temp);
  }
  return commit_streamed(std::move(fd), temp, target, Existing::replace);
}

namespace {

// The rule every commit follows: the file's bytes reach the disk, then its name, then the folder's.
// `rename_to` gives the file its name (0 or the errno); `sync_dir` syncs the folder.
ReplaceStatus commit_open_file(UniqueFd fd, int dir, const fs::path& temp,
                               const std::function<int()>& rename_to, const std::function<int()>& sync_dir) {
  const auto failure = [&](ReplaceStatus::Step step, int err) {
    remove_temp(temp, dir);
    return failed(step, err, temp);
  };
  if (::fsync(fd.get()) != 0) return failure(ReplaceStatus::Step::sync, errno);
  if (::close(fd.release()) != 0) return failure(ReplaceStatus::Step::write, errno);
  if (const int err = rename_to(); err != 0) return failure(ReplaceStatus::Step::rename, err);
  if (const int err = sync_dir(); err != 0) return failed(ReplaceStatus::Step::sync_folder, err, temp);
  return ReplaceStatus{ReplaceStatus::Step::none, {}, temp};
}

int rename_at(int dir, const char* from, const char* to, Existing existing) {
  const unsigned flags = existing == Existing::keep ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir, from, dir, to, flags) == 0) return 0;
  const int err = errno;
  if (flags == 0 || (err != EINVAL && err != ENOSYS)) return err;
  // A file system without RENAME_NOREPLACE (NFS): a new link is refused on a taken name as well.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

ReplaceStatus commit_streamed(UniqueFd fd, const fs::path& temp, const fs::path& target, Existing existing) {
  return commit_open_file(
      std::move(fd), AT_FDCWD, temp,
      [&] { return rename_at(AT_FDCWD, temp.c_str(), target.c_str(), existing); },
      [&] { return sync_folder(target.parent_path()); });
}

ReplaceStatus commit_streamed_at(int dir, UniqueFd fd, const std::string& temp,
                                 const std::function<std::string(unsigned)>& name_at, unsigned tries,
                                 std::string& taken) {
  const auto take_free_name = [&] {
    for (unsigned n = 0; n < tries; ++n) {
      std::string name = name_at(n);
      const int err = rename_at(dir, temp.c_str(), name.c_str(), Existing::keep);
      if (err == 0) taken = std::move(name);
      if (err != EEXIST) return err;
    }
    return EEXIST;
  };
  return commit_open_file(std::move(fd), dir, temp, take_free_name,
                          [&] { return ::fsync(dir) == 0 ? 0 : errno; });
}

int sync_in_place(int fd) {
  // The size is part of what fdatasync writes: a truncated or grown file reads back whole.
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

std::optional<TempOwner> temp_owner(std::string_view name, TempForm form) {
  const auto split_last = [](std::string_view& s) -> std::optional<std::string_view> {
    const std::size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view tail = s.substr(dot + 1);
    s = s.substr(0, dot);
    return tail;
  };
  std::string_view rest = name;
  if (form == TempForm::hidden) {
    if (!rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    const auto random = split_last(rest);
    if (!random || random->size() != 6) return std::nullopt;
  } else {
    if (!rest.ends_with(".tmp")) return std::nullopt;
    rest.remove_suffix(4);
    if (form == TempForm::counted) {
      const auto n = split_last(rest);
      if (!n || !all_digits(*n)) return std::nullopt;
    }
  }
  const auto pid_text = split_last(rest);
  if (!pid_text || !all_digits(*pid_text) || rest.empty()) return std::nullopt;
  const std::optional<long> pid = parse_pid(*pid_text);
  if (!pid) return std::nullopt;
  return TempOwner{rest, *pid};
}

void sweep_stale_temps(const fs::path& dir, TempForm form,
                       const std::function<bool(std::string_view)>& ours) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const std::optional<TempOwner> owner = temp_owner(name, form);
    if (owner && ours(owner->target) && temp_left_behind(owner->pid, it->path()))
      ::unlink(it->path().c_str());
  }
}

void sweep_stale_temps_once(const fs::path& dir, TempForm form,
                            const std::function<bool(std::string_view)>& ours) {
  static std::mutex mu;
  static std::set<std::pair<std::string, TempForm>> done;
  {
    std::lock_guard lock(mu);
    if (!done.emplace(dir.native(), form).second) return;
  }
  sweep_stale_temps(dir, form, ours);
}

}  // namespace lexaro
