#include "transcribe/edit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "core/config.h"

namespace fs = std::filesystem;

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = "lexaro_transcribe::journal";
constexpr std::string_view rewrite_name = ".journal.new";

struct Record {
  std::uint64_t seq = 0;
  std::string id;
  std::optional<FileEntry> state;
};

// One line without its end: "17 s {...}" or "18 d f3".
Result<Record> parse_record(std::string_view line) {
  Record r;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), r.seq);
  const std::size_t digits = static_cast<std::size_t>(end - line.data());
  if (ec != std::errc() || digits == 0 || line.size() < digits + 3 || line[digits] != ' ' ||
      line[digits + 2] != ' ')
    return fail("not a journal record");
  const char kind = line[digits + 1];
  const std::string_view payload = line.substr(digits + 3);
  if (kind == 'd') {
    r.id = std::string(payload);
  } else if (kind == 's') {
    Result<FileEntry> e = parse_file_entry(payload);
    if (!e) return std::move(e).take_error();
    r.id = e->id;
    r.state = std::move(e).value();
  } else {
    return fail("not a journal record");
  }
  if (!is_safe_file_id(r.id)) return fail("invalid file id: " + lossy_utf8(r.id));
  return r;
}

// Moves the journal aside, never over another file; removes it when no name is free.
std::optional<fs::path> keep_aside(const fs::path& journal) {
  for (int n = 1; n <= 100; ++n) {
    fs::path bad = journal;
    bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, journal.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno != EEXIST) break;
  }
  ::unlink(journal.c_str());
  return std::nullopt;
}

}  // namespace

std::string journal_state_line(const FileEntry& entry, std::uint64_t seq) {
  std::string line = std::to_string(seq);
  line += " s ";
  line += file_entry_json(entry);
  line += '\n';
  return line;
}

std::string journal_delete_line(std::string_view id, std::uint64_t seq) {
  std::string line = std::to_string(seq);
  line += " d ";
  line += id;
  line += '\n';
  return line;
}

JournalReplay replay_journal(const fs::path& dir) {
  JournalReplay out;
  const fs::path journal = dir / journal_file_name;
  // A rewrite cut short: the journal it was to replace is still whole.
  ::unlink((dir / rewrite_name).c_str());
  const auto set_aside = [&](std::string problem) {
    out.kept_aside = true;
    out.problem = std::move(problem);
    const std::optional<fs::path> bad = keep_aside(journal);
    if (log::enabled())
      log::error(log_target, "edit journal " + path_text(journal) + ": " + out.problem +
                                 (bad ? "; kept as " + path_text(*bad) : "; removed"));
    return out;
  };
  int err = 0;
  Result<std::string> text = read_project_file(journal, &err);
  if (!text) {
    struct stat st;
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(journal.c_str(), &st) != 0) return out;
    return set_aside(text.error());
  }

  std::map<std::string, Record> newest;
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t nl = text->find('\n', at);
    if (nl == std::string::npos) {
      // The last write was cut by a kill: that batch never reached the writer.
      out.torn = true;
      break;
    }
    ++line_no;
    Result<Record> r = parse_record(std::string_view(*text).substr(at, nl - at));
    at = nl + 1;
    if (!r) return set_aside("record " + std::to_string(line_no) + ": " + r.error());
    const auto [it, added] = newest.try_emplace(r->id);
    if (added || r->seq > it->second.seq) it->second = std::move(r).value();
  }

  // An id whose newest record says deleted loses a project file a kill left behind.
  for (const auto& [id, r] : newest)
    if (!r.state && ::unlink((dir / (id + ".json")).c_str()) == 0) ++out.removed;
  if (out.removed > 0) (void)sync_folder(dir);
  std::vector<const FileEntry*> states;
  for (const auto& [id, r] : newest)
    if (r.state) states.push_back(&*r.state);
  const std::vector<Status> saved = save_entries(dir, states);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (saved[i]) {
      ++out.written;
    } else if (out.problem.empty()) {
      out.problem = saved[i].error();
    }
  }
  if (!out.problem.empty()) return set_aside("a state could not be saved: " + out.problem);
  ::unlink(journal.c_str());
  if (log::enabled() && (out.written > 0 || out.removed > 0 || out.torn))
    log::info(log_target, "edit journal: " + std::to_string(out.written) +
                              " states written into their project files, " + std::to_string(out.removed) +
                              " deleted ones removed" + (out.torn ? "; a cut last record ignored" : ""));
  return out;
}

Status JournalFile::open_file() {
  if (Status made = core::create_dir_all(dir_); !made) return made;
  const fs::path path = dir_ / journal_file_name;
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Status JournalFile::append(std::string_view lines) {
  if (!fd_)
    if (Status opened = open_file(); !opened) return opened;
  Status w = write_all(fd_.get(), lines);
  if (!w) {
    // A part written would end in a cut record that later records follow.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) close();
    return w;
  }
  size_ += lines.size();
  return {};
}

Status JournalFile::rewrite(std::string_view lines) {
  if (lines.empty()) {
    remove();
    return {};
  }
  if (Status made = core::create_dir_all(dir_); !made) return made;
  const fs::path temp = dir_ / rewrite_name;
  UniqueFd fd(::open(temp.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  Status w = fd ? write_all(fd.get(), lines) : fail(os_error_text(errno));
  if (w && ::rename(temp.c_str(), (dir_ / journal_file_name).c_str()) != 0) w = fail(os_error_text(errno));
  if (!w) {
    if (fd) ::unlink(temp.c_str());
    // Without room for a second copy the journal is rewritten where it is: its old records free
    // the room the new ones take.
    if (fd_ && ::ftruncate(fd_.get(), 0) == 0) {
      size_ = 0;
      if (write_all(fd_.get(), lines)) {
        size_ = lines.size();
        return {};
      }
      if (::ftruncate(fd_.get(), 0) != 0) close();
    }
    return w;
  }
  fd_ = std::move(fd);
  size_ = lines.size();
  return {};
}

UniqueFd JournalFile::duplicate() const {
  return fd_ ? UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)) : UniqueFd();
}

void JournalFile::remove() {
  close();
  ::unlink((dir_ / journal_file_name).c_str());
}

void JournalFile::close() {
  fd_.reset();
  size_ = 0;
}

}  // namespace lexaro::transcribe
