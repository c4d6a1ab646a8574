/*
 * Keeps a login password as an Argon2id hash in a file, holds sessions in memory, and slows down
 * repeated login attempts. Sessions are stored under the SHA-256 of their token, so the map never
 * contains a token itself. LoginBackoff delays a single address, while LoginQueue runs posted
 * checks one after another on its own thread and spaces them with GlobalLoginPause. The password,
 * session, backoff and queue classes each guard their state with their own mutex and do slow work,
 * such as hashing or a posted check, outside it. GlobalLoginPause has no lock and relies on
 * LoginQueue calling it under the queue's.
 */
#include "server/auth.h"

#include <fcntl.h>
#include <locale.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/durable.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace lexaro::server {
namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_upper(char32_t cp) {
  // C.UTF-8 classifies every script; without it only ASCII capitals count.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 != nullptr) return iswupper_l(static_cast<wint_t>(cp), utf8) != 0;
  return cp >= 'A' && cp <= 'Z';
}

// The buffer has one byte more than the digits because sodium_bin2hex also writes a terminating
// NUL, which pop_back removes: 32 bytes give 64 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

}  // namespace

std::string password_rule_error(std::string_view password) {
  // The text came out of the JSON reader, so it is valid UTF-8.
  const std::u32string chars = decode_utf8(password).value_or(std::u32string());
  // Length is counted in code points, not bytes, so eight two-byte letters count as 8 and not 16.
  const bool upper = std::any_of(chars.begin(), chars.end(), is_upper);
  if (chars.size() >= 8 && upper) return {};
  return "The password needs at least 8 characters, including one capital letter.";
}

PasswordStore::PasswordStore(std::filesystem::path file) : file_(std::move(file)) {}

Status PasswordStore::load() {
  int err = 0;
  Result<std::string> text = read_file(file_, &err);
  std::lock_guard lock(mu_);
  hash_.clear();
  if (!text) {
    // Only a missing file means that no password is set. On any other read error set_ stays true
    // with an empty hash, so verify refuses every password instead of the server appearing to have
    // none.
    set_ = err != ENOENT;
    if (set_) return fail("read " + file_.string() + ": " + text.error());
    return {};
  }
  set_ = true;
  std::string hash = std::string(trim(*text));
  // crypto_pwhash_STRBYTES includes the terminating NUL, so a valid hash must be shorter than it.
  // A rejected file leaves set_ true and hash_ empty.
  if (hash.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES)
    return fail(file_.string() + " does not hold an Argon2id password hash");
  hash_ = std::move(hash);
  return {};
}

bool PasswordStore::has_password() const {
  std::lock_guard lock(mu_);
  return set_;
}

// An empty password removes the stored one. Otherwise memory changes only once the new file is in
// place, so a failure before the rename leaves the old password working.
Status PasswordStore::set(std::string_view password) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  const std::filesystem::path dir = file_.parent_path();
  if (password.empty()) {
    std::lock_guard lock(mu_);
    // A file that is already gone counts as removed, so removing twice succeeds.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
      return fail("remove " + file_.string() + ": " + os_error_text(errno));
    set_ = false;
    hash_.clear();
    if (const int err = sync_folder(dir); err != 0)
      return fail("sync " + dir.string() + ": " + os_error_text(err));
    return {};
  }
  if (std::string rule = password_rule_error(password); !rule.empty()) return fail(rule);

  char out[crypto_pwhash_STRBYTES];
  // Hashing is slow by design and happens before the lock is taken, so verify and has_password
  // need not wait for it.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("hashing the password failed: out of memory");
  const std::string hash(out);

  std::lock_guard lock(mu_);
  // The temporary file is made 0600 before anything is written into it; the write keeps the mode.
  const std::filesystem::path tmp = file_.string() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("write " + tmp.string() + ": " + os_error_text(errno));
  // The mode given to open applies only to a newly created file; a leftover temporary file would
  // keep its old mode without this call.
  if (::fchmod(fd.get(), 0600) != 0) return fail("write " + tmp.string() + ": " + os_error_text(errno));
  if (Status w = write_all(fd.get(), hash + "\n"); !w) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail("write " + tmp.string() + ": " + w.error());
  }
  const ReplaceStatus saved = commit_streamed(std::move(fd), tmp, file_, Existing::replace);
  switch (saved.failed) {
    case ReplaceStatus::Step::none:
    // By the time the folder is synced the rename is done, so this failure must still update the
    // hash in memory; it is reported after that.
    case ReplaceStatus::Step::sync_folder:
      break;
    case ReplaceStatus::Step::rename:
      return fail("rename to " + file_.string() + ": " + saved.cause);
    case ReplaceStatus::Step::create:
    case ReplaceStatus::Step::write:
    case ReplaceStatus::Step::sync:
      return fail("write " + tmp.string() + ": " + saved.cause);
  }
  // The file holds the new hash from here on, whether or not its folder reached the disk.
  set_ = true;
  hash_ = hash;
  if (!saved) return fail("sync " + dir.string() + ": " + saved.cause);
  return {};
}

// Works on a copy of the hash, so the slow check runs without the lock. False can also mean that
// no usable hash is loaded; has_password tells whether a password is set.
bool PasswordStore::verify(std::string_view password) const {
  if (!sodium_ready()) return false;
  std::string hash;
  {
    std::lock_guard lock(mu_);
    hash = hash_;
  }
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string session_key(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hex(digest, sizeof digest);
}

SessionStore::SessionStore(Clock::duration idle, std::size_t max_sessions)
    : idle_(idle), max_(max_sessions) {}

std::string SessionStore::create(Clock::time_point now) {
  (void)sodium_ready();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string token = hex(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);

  std::lock_guard lock(mu_);
  // Expired sessions go first, so a live one is evicted only when max_ sessions are still live.
  std::erase_if(last_used_, [&](const auto& kv) { return now - kv.second >= idle_; });
  if (last_used_.size() >= max_) {
    // The least recently used session gives way.
    auto oldest = std::min_element(last_used_.begin(), last_used_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    last_used_.erase(oldest);
  }
  last_used_[session_key(token)] = now;
  return token;
}

// Returns the session's key and restarts its idle time. A session idle for exactly idle_ has
// already expired, here as in alive.
std::optional<std::string> SessionStore::touch(std::string_view token, Clock::time_point now) {
  if (token.empty()) return std::nullopt;
  std::string key = session_key(token);
  std::lock_guard lock(mu_);
  auto it = last_used_.find(key);
  if (it == last_used_.end()) return std::nullopt;
  if (now - it->second >= idle_) {
    last_used_.erase(it);
    return std::nullopt;
  }
  it->second = now;
  return key;
}

// Takes the key that touch returned, not the token, and leaves the idle time as it is, so polling
// this does not prolong a session.
bool SessionStore::alive(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = last_used_.find(key);
  return it != last_used_.end() && now - it->second < idle_;
}

void SessionStore::remove(std::string_view token) {
  const std::string key = session_key(token);
  std::lock_guard lock(mu_);
  last_used_.erase(key);
}

void SessionStore::clear() {
  std::lock_guard lock(mu_);
  last_used_.clear();
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return last_used_.size();
}

LoginBackoff::LoginBackoff(Clock::duration first, Clock::duration cap, std::size_t max_addresses)
    : first_(first), cap_(std::max(cap, first)), max_(max_addresses) {}

// An empty result lets the attempt start; a duration is how long to wait. Every started attempt
// must end in finish or abandon, because an entry in flight refuses its address and is never
// pruned.
std::optional<Clock::duration> LoginBackoff::try_begin(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= max_) prune(now);
    // A table still full of blocked addresses refuses newcomers rather than forgetting a block.
    if (entries_.size() >= max_) return first_;
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.in_flight) return first_;
  if (now < e.blocked_until) return e.blocked_until - now;
  e.in_flight = true;
  return std::nullopt;
}

void LoginBackoff::finish(const std::string& address, bool success, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (success) {
    entries_.erase(it);
    return;
  }
  Entry& e = it->second;
  e.in_flight = false;
  Clock::duration delay = first_;
  // Doubles once per earlier failure: with first_ 1 s and cap_ 5 s, successive failures block for
  // 1, 2, 4 and then 5 s, the last being 8 cut to the cap.
  for (int i = 0; i < e.failures && delay < cap_; ++i) delay *= 2;
  e.failures = std::min(e.failures + 1, 62);
  e.blocked_until = now + std::min(delay, cap_);
}

// Ends an attempt that gave no verdict. Earlier failures keep their count; an entry without any is
// dropped, so it takes no room in the table.
void LoginBackoff::abandon(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (it->second.failures == 0)
    entries_.erase(it);
  else
    it->second.in_flight = false;
}

void LoginBackoff::prune(Clock::time_point now) {
  // An address whose block ended a full cap ago starts afresh anyway.
  std::erase_if(entries_, [&](const auto& kv) {
    // Entries in flight stay because finish still needs them. With a cap of 60 s, a block that
    // ended at 100 s can be dropped from 160 s on.
    return !kv.second.in_flight && now >= kv.second.blocked_until + cap_;
  });
}

GlobalLoginPause::GlobalLoginPause(Clock::duration first, Clock::duration cap, Clock::duration quiet)
    : first_(first), cap_(std::max(cap, first)), quiet_(quiet) {}

void GlobalLoginPause::failed(Clock::time_point now) {
  // A failure after a quiet spell starts a new series, so it counts as the first.
  if (failures_ > 0 && now - last_failure_ >= quiet_) failures_ = 0;
  failures_ = std::min(failures_ + 1, 62);
  last_failure_ = now;
}

void GlobalLoginPause::succeeded() { failures_ = 0; }

Clock::duration GlobalLoginPause::pause(Clock::time_point now) const {
  if (failures_ == 0 || now - last_failure_ >= quiet_) return Clock::duration::zero();
  Clock::duration delay = first_;
  // Starts at 1 because failed has already counted the latest failure: one failure gives first_,
  // three give four times first_, up to cap_.
  for (int i = 1; i < failures_ && delay < cap_; ++i) delay *= 2;
  return std::min(delay, cap_);
}

// The thread enters run while the object is still being constructed, so the members run uses must
// be declared before thread_.
LoginQueue::LoginQueue(Options options)
    : opts_(options),
      pause_(options.pause_first, options.pause_cap, options.quiet),
      thread_([this] { run(); }) {}

LoginQueue::~LoginQueue() { stop(); }

void LoginQueue::post_local(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    local_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// Accepts one waiting check per group. False means refused, and then neither callback is ever
// called. When the trusted_ lane is full, the check falls back to the remote_ lane.
bool LoginQueue::post_remote(const std::string& group, bool has_session, std::function<bool()> check,
                             std::function<void(bool)> answer) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || waiting_.contains(group)) return false;
    const bool trusted = has_session || known_.contains(group);
    if (trusted && trusted_.size() < opts_.max_trusted_waiting) {
      trusted_.push_back({group, std::move(check), std::move(answer)});
    } else if (remote_.size() < opts_.max_waiting) {
      remote_.push_back({group, std::move(check), std::move(answer)});
    } else {
      return false;
    }
    waiting_.insert(group);
  }
  cv_.notify_one();
  return true;
}

void LoginQueue::forget_logins() {
  std::lock_guard lock(mu_);
  known_.clear();
  known_order_.clear();
}

// Discards waiting remote checks without calling their answers, but local jobs already queued
// still run. Must not be called from a job or callback of this queue, since the thread would join
// itself.
void LoginQueue::stop() {
  std::deque<Remote> dropped;
  std::deque<Remote> dropped_trusted;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Swapped out so that the callbacks, and whatever they captured, are destroyed after the lock
    // is released.
    dropped.swap(remote_);
    dropped_trusted.swap(trusted_);
    waiting_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoginQueue::run() {
  set_current_thread_name("server-login");
  std::unique_lock lock(mu_);
  for (;;) {
    // Local jobs come before the stop test and the pause, so they are neither delayed by failed
    // logins nor lost on stop.
    if (!local_.empty()) {
      auto job = std::move(local_.front());
      local_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while the lock is still released.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (trusted_.empty() && remote_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // Counts from the end of the last check: one that ended at 10 s with a pause of 4 s lets the
    // next start at 14 s. A wake-up before then goes round the loop again, so a new local job or a
    // stop is handled at once.
    const auto ready = last_check_end_ + pause_.pause(Clock::now());
    if (Clock::now() < ready) {
      cv_.wait_until(lock, ready);
      continue;
    }
    std::deque<Remote>& lane = trusted_.empty() ? remote_ : trusted_;
    Remote next = std::move(lane.front());
    lane.pop_front();
    // Released before the check runs, so the group may already queue its next attempt meanwhile.
    waiting_.erase(next.group);
    lock.unlock();
    const bool ok = next.check();
    next.check = nullptr;
    lock.lock();
    if (ok) {
      pause_.succeeded();
      if (known_.insert(next.group).second) known_order_.push_back(next.group);
      // Forgets the group that became known first; a repeated login does not move a group back in
      // the order.
      while (known_order_.size() > max_known) {
        known_.erase(known_order_.front());
        known_order_.pop_front();
      }
    } else {
      pause_.failed(Clock::now());
    }
    last_check_end_ = Clock::now();
    if (next.answer) {
      // The answer runs unlocked, so it may post to this queue, but the next check waits until it
      // returns.
      lock.unlock();
      next.answer(ok);
      next.answer = nullptr;
      lock.lock();
    }
  }
}

}  // namespace lexaro::server
