#pragma once
// The server's login: the stored password hash, the sessions and the back-off of failed logins.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

}  // namespace lexaro::server
