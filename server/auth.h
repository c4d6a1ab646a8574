#pragma once
// The server's login: the stored password hash, the sessions and the back-off of failed logins.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/result.h"

namespace lexaro::server {

using Clock = std::chrono::steady_clock;

// The password file in the configuration folder.
inline constexpr std::string_view password_file_name = "ui_password.dat";

// Empty when `password` has at least 8 characters and one upper-case letter (any script), else
// the text that says what is missing.
std::string password_rule_error(std::string_view password);

// The Argon2id hash of the password, kept in a file of mode 0600. Thread-safe.
class PasswordStore {
 public:
  explicit PasswordStore(std::filesystem::path file);

  // Reads the file: a missing file means no password; a file that cannot be read or does not hold
  // an Argon2id hash keeps a password set that nothing verifies (network logins stay refused).
  Status load();
  bool has_password() const;
  // Hashes and stores a password that passes the rule, or removes the file for an empty text.
  // Ok once the change is on disk; after a failed sync of the folder the store follows the file.
  Status set(std::string_view password);
  // Whether `password` matches the stored hash (slow on purpose: run it off the I/O thread).
  bool verify(std::string_view password) const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  bool set_ = false;
  std::string hash_;
};

// Logged-in browsers: only a hash of each token is kept, with an idle expiry. Thread-safe.
class SessionStore {
 public:
  explicit SessionStore(Clock::duration idle, std::size_t max_sessions = 1024);

  // A new session's token: 64 hex characters from 256 random bits.
  std::string create(Clock::time_point now);
  // The key of a live session (the token's hash), refreshing its idle time; none when unknown or
  // expired.
  std::optional<std::string> touch(std::string_view token, Clock::time_point now);
  // Whether the session with this key is still live; does not refresh it.
  bool alive(const std::string& key, Clock::time_point now) const;
  void remove(std::string_view token);
  void clear();
  std::size_t size() const;

 private:
  Clock::duration idle_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_used_;
};

// The hash under which a session token is kept: SHA-256 as hex.
std::string session_key(std::string_view token);

// Per-address delays after failed logins: 1 s after the first, doubling, capped; a success resets.
// One attempt per address at a time. Thread-safe.
class LoginBackoff {
 public:
  LoginBackoff(Clock::duration first, Clock::duration cap, std::size_t max_addresses = 4096);

  // Starts an attempt from `address`, or answers how long it must still wait.
  std::optional<Clock::duration> try_begin(const std::string& address, Clock::time_point now);
  // Ends the attempt that try_begin allowed.
  void finish(const std::string& address, bool success, Clock::time_point now);
  // Ends an allowed attempt that was never checked, as if it had not begun.
  void abandon(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    bool in_flight = false;
    Clock::time_point blocked_until{};
  };
  void prune(Clock::time_point now);

  Clock::duration first_;
  Clock::duration cap_;
  std::size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The global part of the login back-off: after failed logins from any address, remote password
// checks are spaced by a pause that doubles per failure from `first` up to `cap`; a success, or
// `quiet` without a failure, ends it.
class GlobalLoginPause {
 public:
  GlobalLoginPause(Clock::duration first, Clock::duration cap, Clock::duration quiet);

  void failed(Clock::time_point now);
  void succeeded();
  // The pause due before the next remote check: 0 s when none.
  Clock::duration pause(Clock::time_point now) const;

 private:
  Clock::duration first_;
  Clock::duration cap_;
  Clock::duration quiet_;
  int failures_ = 0;
  Clock::time_point last_failure_{};
};

// Password checks and hashing, one at a time on a thread of their own (each needs 64 MiB and a
// noticeable time). This machine's jobs go first and are never refused. Remote checks are spaced by
// the global pause; each address group (an IPv6 /64 counts as one) has at most one waiting. Checks
// of a group that logged in before, or with a live session, go next, at most `max_trusted_waiting`
// of them; then the others, at most `max_waiting`, so that a flood from many addresses cannot keep
// a known user out. Thread-safe.
class LoginQueue {
 public:
  struct Options {
    std::size_t max_waiting = 4;
    Clock::duration pause_first = std::chrono::milliseconds(50);
    Clock::duration pause_cap = std::chrono::milliseconds(500);
    Clock::duration quiet = std::chrono::minutes(1);
    std::size_t max_trusted_waiting = 16;
  };
  explicit LoginQueue(Options options);
  ~LoginQueue();  // stop()
  LoginQueue(const LoginQueue&) = delete;
  LoginQueue& operator=(const LoginQueue&) = delete;

  // Runs `job` ahead of the waiting remote checks.
  void post_local(std::function<void()> job);
  // Queues a check from `group` that answers whether the password matched; false when the group
  // has one waiting already or its part of the queue is full. `has_session`: the caller showed a
  // live session. `answer` gets the result once a match has made the group known, so that the
  // user's next login, sent on that answer, is already taken as a known one.
  bool post_remote(const std::string& group, bool has_session, std::function<bool()> check,
                   std::function<void(bool)> answer = {});
  // Forgets which groups logged in (the password changed).
  void forget_logins();
  // Runs the local jobs still waiting, drops the remote checks and joins; later posts are dropped.
  void stop();

 private:
  void run();

  struct Remote {
    std::string group;
    std::function<bool()> check;
    std::function<void(bool)> answer;
  };
  // The groups that logged in, oldest first, at most this many.
  static constexpr std::size_t max_known = 1024;

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> local_;
  std::deque<Remote> trusted_;
  std::deque<Remote> remote_;
  std::unordered_set<std::string> waiting_;
  std::deque<std::string> known_order_;
  std::unordered_set<std::string> known_;
  GlobalLoginPause pause_;
  Clock::time_point last_check_end_{};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lexaro::server
