#include "transcribe/edit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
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

// CRC-32C (Castagnoli, reflected), eight bytes a step: a 55 MiB summary is checked in tens of ms.
constexpr std::array<std::array<std::uint32_t, 256>, 8> crc_tables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? 0x82F63B78u : 0);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}();

std::uint32_t crc32c_soft(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  const auto& t = crc_tables;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    v ^= crc;
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; n > 0; ++p, --n) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, const unsigned char* p,
                                                             std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  crc = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) crc = __builtin_ia32_crc32qi(crc, *p);
  return crc;
}
#endif

std::uint32_t crc32c(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return ~crc32c_sse42(~0u, p, bytes.size());
#endif
  return ~crc32c_soft(~0u, p, bytes.size());
}

// A record's checksum as it ends its line: " " and 8 lower-case hex digits.
constexpr std::size_t checksum_chars = 9;

void append_checksum(std::string& line, std::string_view body) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::uint32_t c = crc32c(body);
  line += ' ';
  for (int shift = 28; shift >= 0; shift -= 4) line += hex[(c >> shift) & 0xF];
}

// The body of a line that ends in a checksum, when it has one and it matches.
enum class Checked { absent, matches, differs };
Checked check_line(std::string_view line, std::string_view& body) {
  if (line.size() <= checksum_chars || line[line.size() - checksum_chars] != ' ') return Checked::absent;
  std::uint32_t stored = 0;
  for (const char c : line.substr(line.size() - checksum_chars + 1)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return Checked::absent;
    stored = (stored << 4) | static_cast<std::uint32_t>(d);
  }
  body = line.substr(0, line.size() - checksum_chars);
  return crc32c(body) == stored ? Checked::matches : Checked::differs;
}

// One record without its checksum and line end: "17 s {...}" or "18 d f3".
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

// A journal's lines, read a piece at a time: only the line being read is held whole.
class LineReader {
 public:
  LineReader(int fd, const JournalLimits& limits)
      : fd_(fd), piece_(std::max<std::size_t>(limits.piece_bytes, 1)), most_(limits.record_bytes) {}

  // A line without its end; the rest of the file when it ends without one; a line longer than a
  // record may be (read past to its end); the end of the file; a failed read.
  enum class Got { line, tail, too_long, end, failed };
  // `line` is valid until the next call.
  Got next(std::string_view& line) {
    std::size_t scanned = begin_;
    while (true) {
      if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + begin_, at - begin_);
        begin_ = at + 1;
        return Got::line;
      }
      scanned = end_;
      if (end_ - begin_ > most_) return skip_line();
      if (eof_) {
        if (begin_ == end_) return Got::end;
        line = std::string_view(buf_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return Got::tail;
      }
      // The start of the line moves to the front; the buffer grows only for a line longer than a piece.
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        scanned -= begin_;
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() < end_ + piece_) buf_.resize(end_ + piece_);
      if (!read_more()) return Got::failed;
    }
  }

  int error() const { return err_; }

 private:
  bool read_more() {
    while (true) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = errno;
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // Drops what is held of the line and reads on past its end.
  Got skip_line() {
    while (true) {
      begin_ = end_ = 0;
      if (eof_) return Got::too_long;
      if (buf_.size() < piece_) buf_.resize(piece_);
      if (!read_more()) return Got::failed;
      if (const void* nl = std::memchr(buf_.data(), '\n', end_)) {
        begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
        return Got::too_long;
      }
    }
  }

  const int fd_;
  const std::size_t piece_;
  const std::size_t most_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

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

std::string journal_line(std::string_view body) {
  std::string line;
  line.reserve(body.size() + checksum_chars + 1);
  line += body;
  append_checksum(line, body);
  line += '\n';
  return line;
}

std::string journal_state_line(const FileEntry& entry, std::uint64_t seq) {
  std::string line = std::to_string(seq);
  line += " s ";
  line += file_entry_json(entry);
  const std::size_t body = line.size();
  line.reserve(body + checksum_chars + 1);
  append_checksum(line, std::string_view(line).substr(0, body));
  line += '\n';
  return line;
}

std::string journal_delete_line(std::string_view id, std::uint64_t seq) {
  return journal_line(std::to_string(seq) + " d " + std::string(id));
}

JournalReplay replay_journal(const fs::path& dir, const JournalLimits& limits) {
  JournalReplay out;
  const fs::path journal = dir / journal_file_name;
  // A rewrite cut short: the journal it was to replace is still whole.
  ::unlink((dir / rewrite_name).c_str());
  const auto set_aside = [&](std::string problem) {
    out.kept_aside = true;
    out.problem = std::move(problem);
    const std::optional<fs::path> bad = keep_aside(journal);
    if (bad) out.kept_as = bad->filename().native();
    if (log::enabled())
      log::error(log_target, "edit journal " + path_text(journal) + ": " + out.problem +
                                 (bad ? "; kept as " + path_text(*bad) : "; removed"));
    return out;
  };
  errno = 0;
  Result<UniqueFd> fd = open_regular_file(journal);
  if (!fd) {
    const int err = errno;
    struct stat st;
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(journal.c_str(), &st) != 0) return out;
    return set_aside(fd.error());
  }
  LineReader reader(fd->get(), limits);

  // Every record up to the first damaged one counts, as in a write-ahead log; each id's newest is
  // kept, with how many records of the id were replayed.
  std::map<std::string, Record> newest;
  std::map<std::string, std::size_t> replayed_of;
  std::string damage;
  bool checksummed = false;
  while (true) {
    std::string_view line;
    const LineReader::Got got = reader.next(line);
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::failed) {
      if (damage.empty()) damage = "reading: " + os_error_text(reader.error());
      break;
    }
    if (got == LineReader::Got::too_long) {
      ++out.records;
      if (damage.empty())
        damage = "record " + std::to_string(out.records) + ": longer than " +
                 std::to_string(limits.record_bytes) + " bytes";
      continue;
    }
    // NUL bytes are what appends that never reached the disk leave after a power cut: the records
    // they cover are lost, and what follows them to the line end is the rest of one.
    const std::size_t nul = line.rfind('\0');
    if (nul != std::string_view::npos) {
      out.padded = true;
      ++out.cut;
      ++out.records;
      line = line.substr(nul + 1);
    }
    if (got == LineReader::Got::tail) {
      // The last write was cut by a kill: that batch never reached the writer.
      out.torn = true;
      break;
    }
    if (nul != std::string_view::npos && line.empty()) continue;
    ++out.records;
    if (!damage.empty()) continue;
    std::string_view body = line;
    const Checked checked = check_line(line, body);
    Result<Record> r = fail("");
    if (checked == Checked::differs) {
      // A record of the earlier form whose last word reads as a checksum ("11 d f1234567").
      if (!checksummed) r = parse_record(line);
      if (checksummed || !r) r = fail("the checksum does not match");
    } else if (checked == Checked::absent && checksummed) {
      r = fail("no checksum");
    } else {
      checksummed = checksummed || checked == Checked::matches;
      r = parse_record(body);
    }
    if (!r) {
      // After padding this is the end of a record whose start was lost with it.
      if (nul != std::string_view::npos) {
        --out.records;
        continue;
      }
      damage = "record " + std::to_string(out.records) + ": " + r.error();
      continue;
    }
    ++out.replayed;
    ++replayed_of[r->id];
    const auto [it, added] = newest.try_emplace(r->id);
    if (added || r->seq > it->second.seq) it->second = std::move(r).value();
  }
  fd->reset();

  // An id whose newest record says deleted loses a project file a kill left behind.
  for (const auto& [id, r] : newest)
    if (!r.state && ::unlink((dir / (id + ".json")).c_str()) == 0) ++out.removed;
  if (out.removed > 0) (void)sync_folder(dir);
  std::vector<const FileEntry*> states;
  for (const auto& [id, r] : newest)
    if (r.state) states.push_back(&*r.state);
  const std::vector<Status> saved = save_entries(dir, states);
  std::set<std::string> failed;
  std::string save_problem;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (saved[i]) {
      ++out.written;
    } else {
      failed.insert(states[i]->id);
      if (save_problem.empty()) save_problem = saved[i].error();
    }
  }
  for (const auto& [id, n] : replayed_of)
    if (!failed.contains(id)) out.restored += n;
  if (!damage.empty() || !save_problem.empty()) {
    std::string problem = damage;
    if (!save_problem.empty())
      problem += (problem.empty() ? "" : "; ") + std::string("a state could not be saved: ") + save_problem;
    return set_aside(std::move(problem));
  }
  ::unlink(journal.c_str());
  if (log::enabled() && (out.written > 0 || out.removed > 0 || out.torn || out.padded))
    log::info(log_target,
              "edit journal: " + std::to_string(out.written) + " states written into their project files, " +
                  std::to_string(out.removed) + " deleted ones removed" +
                  (out.torn ? "; a cut last record ignored" : "") +
                  (out.padded ? "; " + std::to_string(out.cut) + " records cut by NUL bytes lost" : ""));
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

Status JournalFile::rewrite(std::string_view lines, bool in_place) {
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
    if (in_place && fd_ && lines.size() <= size_ && ::ftruncate(fd_.get(), 0) == 0) {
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

Status JournalFile::sync() {
  if (fd_ && ::fdatasync(fd_.get()) != 0) return fail(os_error_text(errno));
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
