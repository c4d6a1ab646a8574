/*
 * Turns the feedback form into a MIME message and submits it through libcurl. send_feedback_mail
 * drives the work: it checks the user's address, looks up account and password, composes headers
 * and parts, and only then connects. Free text from the form (name, subject, attachment names)
 * passes through one_line on its way into a header, so a line break in it cannot start a header of
 * its own. Account and password are looked up anew for each mail. The lists and the mime tree that
 * curl reads during the transfer belong to Curl, which frees them on every return path.
 */
#include "core/feedback_mail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "core/config.h"
#include "core/curl_setup.h"

#ifndef LEXARO_FEEDBACK_SMTP_SERVER
// The build may define this and the address below itself; at run time the environment variables of
// the same names come before both, see feedback_account.
#define LEXARO_FEEDBACK_SMTP_SERVER "mail.tessaly.example"
#endif
#ifndef LEXARO_FEEDBACK_ADDRESS
#define LEXARO_FEEDBACK_ADDRESS "feedback@tessaly.example"
#endif

namespace lexaro::core {

namespace {

constexpr std::string_view log_target = "lexaro_core::feedback_mail";
constexpr std::string_view product_name = "Orvane Lexaro";
constexpr std::string_view account_user = "feedback";
constexpr std::string_view not_configured = "feedback mail is not configured";
constexpr std::size_t max_password_file = 4096;
// Bounds three separate waits: the connect, a stalled transfer and the server's answer to a
// command. No total limit is set, so a large attachment may take longer as long as bytes keep
// moving.
constexpr std::chrono::seconds network_wait{60};

// Written out because std::isalnum follows the locale and is undefined for negative char values,
// which UTF-8 bytes are where char is signed.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The dot is left out on purpose: is_dot_atom handles dots itself, and display_phrase has to quote
// a word such as "J.".
bool is_atext(char c) { return is_alnum(c) || std::strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr; }

// RFC 7230 token characters.
bool is_tchar(char c) { return is_alnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// Holds for signed and unsigned char alike: the byte 0xC3 is negative in the first case and fails
// the lower bound, and lies above 0x7e in the second.
bool is_printable_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// "example.com", "mail-1.example"; at most 63 per label and 253 in all.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Walks label by label: in "example.com" the first dot is at 7, so the label is "example" and
  // start becomes 8 for "com". A leading, doubled or trailing dot yields an empty label and is
  // refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_address_literal(std::string_view d) {
  if (d.size() < 3 || d.front() != '[' || d.back() != ']') return false;
  std::string inner(d.substr(1, d.size() - 2));
  unsigned char buf[16];
  if (inner.rfind("IPv6:", 0) == 0) return inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
  return inet_pton(AF_INET, inner.c_str(), buf) == 1;
}

// The part before the @: dots may only stand between other characters, so "a.b" passes while ".a",
// "a." and "a..b" fail. prev starts at 0, which is no dot.
bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.' ? prev == '.' : !is_atext(c)) return false;
    prev = c;
  }
  return true;
}

// Every control character (CR and LF included) becomes a space.
std::string one_line(std::string_view text) {
  // The c >= 0 test below matters where char is signed: without it each byte of a multi-byte
  // character would count as below 0x20 and become a space.
  std::string out = lossy_utf8(text);
  for (char& c : out)
    if ((c >= 0 && c < 0x20) || c == 0x7f) c = ' ';
  return out;
}

// Encoded words of at most 45 bytes of text each (75 characters), never splitting a character.
std::string encoded_words(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // 45 bytes become 60 base64 characters, 72 with the 12 around them. If the cut falls on a
    // continuation byte (10xxxxxx), it moves back to the start of that character, as each encoded
    // word must decode on its own.
    std::size_t end = std::min(i + 45, utf8.size());
    while (end < utf8.size() && end > i && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    // A line break followed by a space folds the header, so the next encoded word still belongs to
    // the same header line.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(utf8.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// A display name word by word: atoms as they are, other ASCII words quoted, the rest as encoded
// words. Readers differ on the space between two encoded words; between words they all keep it.
std::string display_phrase(std::string_view name) {
  // "Ann (QA) Zoë" becomes: Ann "(QA)" =?UTF-8?B?Wm/Dqw==?=. Runs of spaces shrink to one, since
  // words are joined by a single space.
  const std::string line = one_line(name);
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(line.find(' ', i), line.size());
    const std::string_view word = std::string_view(line).substr(i, end - i);
    i = end;
    if (!out.empty()) out += ' ';
    // A word that contains "=?" could be taken for an encoded word by the reader, so it is neither
    // left bare nor quoted but encoded itself.
    if (std::all_of(word.begin(), word.end(), is_atext) && word.find("=?") == std::string_view::npos) {
      out += word;
    } else if (is_printable_ascii(word) && word.find("=?") == std::string_view::npos) {
      out += '"';
      for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += encoded_words(word);
    }
  }
  return out;
}

std::string mailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  return display_phrase(name) + " <" + std::string(address) + ">";
}

// RFC 2231 parameter value: percent-encoded UTF-8.
std::string ext_value(std::string_view utf8) {
  // "é.txt" becomes UTF-8''%C3%A9.txt. The characters *, ' and % are missing from the plain set
  // because they have a meaning in this syntax. The shift works on an unsigned char, as a negative
  // value would index outside hex.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || std::strchr("!#$&+-.^_`|~", ch) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The disposition of an attachment; slashes would name folders on the receiving side.
std::string attachment_disposition(std::string_view name) {
  // The name a/b"c.txt gives filename="a_b\"c.txt". Names with other than printable ASCII, or
  // longer than 200 bytes, take the filename* form instead. An empty name becomes "attachment".
  std::string file = one_line(name);
  for (char& c : file)
    if (c == '/' || c == '\\') c = '_';
  if (file.empty()) file = "attachment";
  std::string out = "Content-Disposition: attachment";
  if (is_printable_ascii(file) && file.size() <= 200) {
    out += "; filename=\"";
    for (char c : file) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  return out + "; filename*=" + ext_value(file);
}

// The English names come from tables because strftime would follow the locale, while mail dates
// are always English. The time is UTC, hence the fixed +0000; tm_wday counts from Sunday and
// tm_year from 1900.
std::string date_header() {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// 128 random bits in hex, then the address from its last @ on. The address must contain an @, or
// substr throws; send_feedback_mail checks it beforehand.
std::string message_id(std::string_view address) {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return "Message-ID: <" + std::string(buf) + std::string(address.substr(address.rfind('@'))) + ">";
}

// The computer's name for the greeting, or the loopback literal when it is not a usable name.
std::string greeting_name() {
  // Zero-filled and offered one byte short, so the name is terminated even if gethostname cuts it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && is_host_name(name)) return name;
  return "[127.0.0.1]";
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    if (is_alnum(ch) || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else {
      out += '%';
      out += hex[static_cast<unsigned char>(ch) >> 4];
      out += hex[static_cast<unsigned char>(ch) & 15];
    }
  }
  return out;
}

// Owns what one mail hands to curl. The destructor body runs before h is destroyed and frees the
// mime tree before the part headers, because the parts point to those lists without owning them.
struct Curl {
  CurlPtr h = new_curl();
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* recipients = nullptr;
  std::vector<curl_slist*> part_headers;
  ~Curl() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(recipients);
    for (curl_slist* s : part_headers) curl_slist_free_all(s);
  }
};

Status mime_failure(CURLcode rc) {
  return fail(std::string("build feedback mail: ") + curl_easy_strerror(rc));
}

// Gives each header line to curl; a failed append leaves the list as it was and reports it.
bool append(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

}  // namespace

FeedbackAccount feedback_account() {
  FeedbackAccount account;
  std::string server = env_var_nonempty("LEXARO_FEEDBACK_SMTP_SERVER").value_or(LEXARO_FEEDBACK_SMTP_SERVER);
  // "host:port" or "[v6]:port"; a bare host keeps port 465.
  if (const auto colon = server.rfind(':'); colon != std::string::npos) {
    const std::string host = server.substr(0, colon);
    const std::optional<long> port = parse_count(std::string_view(server).substr(colon + 1));
    // Tells a port from the tail of a bare IPv6 address. "[::1]:587" splits into "[::1]" and 587;
    // "::1" would split into ":" and 1, but that host has a colon and no brackets, so the text
    // stays whole and the port 465.
    const bool one_colon =
        host.find(':') == std::string::npos || (host.size() > 1 && host.front() == '[' && host.back() == ']');
    if (port && *port > 0 && *port <= 65535 && one_colon) {
      account.port = static_cast<std::uint16_t>(*port);
      server = host;
    }
  }
  account.server = server;
  account.address = env_var_nonempty("LEXARO_FEEDBACK_ADDRESS").value_or(LEXARO_FEEDBACK_ADDRESS);
  return account;
}

std::filesystem::path feedback_password_file() { return config_dir() / "feedback_password"; }

Result<std::string> feedback_password() {
  // A value that is not valid UTF-8 is passed over, and the file is tried as if the variable were
  // not set.
  if (const char* env = std::getenv("ORVANE_FEEDBACK_PASS"); env != nullptr && is_valid_utf8(env))
    return std::string(env);
  const std::filesystem::path path = feedback_password_file();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
  // on a FIFO; the check for a regular file follows below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail(std::string(not_configured));
    if (err == ELOOP) return fail("feedback password file " + path_text(path) + " must be a regular file");
    return fail("read " + path_text(path) + ": " + std::strerror(err) + " (os error " + std::to_string(err) +
                ")");
  }
  struct stat st {};
  std::string text;
  std::string refusal;
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = "feedback password file " + path_text(path) + " must be a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "feedback password file " + path_text(path) + " must belong to the user running the program";
  } else if ((st.st_mode & 077) != 0) {
    // Any permission bit for group or others refuses the file: mode 0640 leaves 040 under the mask
    // 077, while 0600 and 0400 leave 0.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refusal = "feedback password file " + path_text(path) + " has mode " + mode +
              ": it must be readable by its owner only (chmod 600)";
  } else {
    // One byte more than allowed, so that a file of exactly 4096 bytes can be told from a longer
    // one.
    char buf[max_password_file + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > max_password_file) refusal = "feedback password file " + path_text(path) + " is too long";
    text.assign(buf, got);
  }
  ::close(fd);
  if (!refusal.empty()) return fail(std::move(refusal));
  // Removes a single "\n" or "\r\n" as editors leave it; further line breaks and spaces remain
  // part of the password.
  if (text.size() >= 1 && text.back() == '\n') text.pop_back();
  if (text.size() >= 1 && text.back() == '\r') text.pop_back();
  return text;
}

Status check_mail_address(std::string_view address) {
  const auto open = address.find('<');
  const auto close = address.find('>');
  if (open != std::string_view::npos || close != std::string_view::npos) {
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return fail("Unbalanced angle bracket");
    return fail("Invalid input");
  }
  // The last @ separates the two parts; an earlier one ends up in the user part, where is_dot_atom
  // refuses it.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return fail("Missing domain or user");
  const std::string_view user = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (!is_dot_atom(user)) return fail("Invalid email user");
  if (!is_host_name(domain) && !is_address_literal(domain)) return fail("Invalid email domain");
  return {};
}

bool is_content_type(std::string_view mime) {
  if (mime.empty() || mime.size() > 255) return false;
  // token and ows both move this shared position forward; token returns what it passed, which is
  // empty when no token character stands there.
  std::size_t i = 0;
  const auto token = [&] {
    const std::size_t start = i;
    while (i < mime.size() && is_tchar(mime[i])) ++i;
    return mime.substr(start, i - start);
  };
  const auto ows = [&] {
    while (i < mime.size() && (mime[i] == ' ' || mime[i] == '\t')) ++i;
  };
  const std::string_view type = token();
  if (type.empty() || i >= mime.size() || mime[i] != '/') return false;
  ++i;
  if (token().empty()) return false;
  // A composite type would make the attachment's bytes part of the mail's structure.
  if (ascii_iequals(type, "multipart") || ascii_iequals(type, "message")) return false;
  // Each round takes one "; name=value". A trailing ";" fails, because a name has to follow it.
  while (true) {
    ows();
    if (i == mime.size()) return true;
    if (mime[i] != ';') return false;
    ++i;
    ows();
    if (token().empty() || i >= mime.size() || mime[i] != '=') return false;
    ++i;
    if (i < mime.size() && mime[i] == '"') {
      ++i;
      while (i < mime.size() && mime[i] != '"') {
        // A backslash takes the next character with it, so \" does not end the quoted value; one
        // at the very end fails.
        if (mime[i] == '\\') ++i;
        if (i >= mime.size()) return false;
        const char c = mime[i];
        if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
        ++i;
      }
      if (i >= mime.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
}

std::string encode_header_text(std::string_view text) {
  // Plain text stays readable only when short: beyond 200 bytes even ASCII goes through
  // encoded_words, since that is where the folding happens.
  std::string line = one_line(text);
  if (is_printable_ascii(line) && line.find("=?") == std::string::npos && line.size() <= 200) return line;
  return encoded_words(line);
}

Status send_feedback_mail(FeedbackPayload payload) {
  // An empty address is allowed and merely leaves out Reply-To; a wrong one ends here, before the
  // password is read.
  const std::string user_address(trim(payload.from_email));
  if (!user_address.empty() && !check_mail_address(user_address))
    return fail("Invalid e-mail address: '" + user_address + "'");
  const std::string user_name(trim(payload.display_name));

  const FeedbackAccount account = feedback_account();
  if (Status s = check_mail_address(account.address); !s) return s;
  Result<std::string> password = feedback_password();
  if (!password) return std::move(password).take_error();

  Curl c;
  if (c.h == nullptr) return fail("build feedback mail: cannot start the mail client");
  const std::string product_mailbox = mailbox(product_name, account.address);
  // The sender stays the account's own address, and the user appears only in the display name, as
  // in "Ann via Orvane Lexaro", and in Reply-To. Without both a name and an address the product
  // name stands alone.
  std::string from = product_mailbox;
  if (!user_address.empty() && !user_name.empty())
    from = mailbox(user_name + " via " + std::string(product_name), account.address);
  const std::string lines[] = {"From: " + from, "To: " + product_mailbox,
                               "Subject: " + encode_header_text(payload.subject)};
  for (const std::string& line : lines)
    if (!append(c.headers, line)) return fail("build feedback mail: out of memory");
  if (!user_address.empty() && !append(c.headers, "Reply-To: " + mailbox(user_name, user_address)))
    return fail("build feedback mail: out of memory");
  if (!append(c.headers, date_header()) || !append(c.headers, message_id(account.address)))
    return fail("build feedback mail: out of memory");

  c.mime = curl_mime_init(c.h.get());
  if (c.mime == nullptr) return fail("build feedback mail: out of memory");
  curl_mimepart* html = curl_mime_addpart(c.mime);
  if (html == nullptr) return fail("build feedback mail: out of memory");
  // curl copies the bytes of a part, and the encoder set below keeps the lines short and in ASCII.
  if (CURLcode rc = curl_mime_data(html, payload.html_body.data(), payload.html_body.size()); rc != CURLE_OK)
    return mime_failure(rc);
  if (CURLcode rc = curl_mime_type(html, "text/html; charset=utf-8"); rc != CURLE_OK) return mime_failure(rc);
  if (CURLcode rc = curl_mime_encoder(html, "quoted-printable"); rc != CURLE_OK) return mime_failure(rc);
  for (const FeedbackAttachment& a : payload.attachments) {
    curl_mimepart* part = curl_mime_addpart(c.mime);
    if (part == nullptr) return fail("build feedback mail: out of memory");
    const char* data = reinterpret_cast<const char*>(a.data.data());
    if (CURLcode rc = curl_mime_data(part, data, a.data.size()); rc != CURLE_OK) return mime_failure(rc);
    // The type comes with the payload and ends up in a header line, so one that does not pass is
    // replaced, not sent.
    const std::string type = is_content_type(a.mime) ? a.mime : "text/plain; charset=utf-8";
    if (CURLcode rc = curl_mime_type(part, type.c_str()); rc != CURLE_OK) return mime_failure(rc);
    if (CURLcode rc = curl_mime_encoder(part, "base64"); rc != CURLE_OK) return mime_failure(rc);
    curl_slist* h = nullptr;
    if (!append(h, attachment_disposition(a.name))) return fail("build feedback mail: out of memory");
    // Handed to c before the next call can fail, so the list is freed on an early return too. The
    // 0 below tells curl not to take ownership.
    c.part_headers.push_back(h);
    if (CURLcode rc = curl_mime_headers(part, h, 0); rc != CURLE_OK) return mime_failure(rc);
  }

  const std::string envelope = "<" + account.address + ">";
  if (!append(c.recipients, envelope)) return fail("build feedback mail: out of memory");
  // A bare IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
  // becomes "[::1]".
  const bool v6 = account.server.find(':') != std::string::npos && account.server.front() != '[';
  const std::string host = v6 ? "[" + account.server + "]" : account.server;
  // For SMTP, curl takes the path of the URL as the name it gives in its EHLO greeting.
  const std::string url =
      "smtps://" + host + ":" + std::to_string(account.port) + "/" + percent_encode(greeting_name());

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = c.h.get();
  configure_curl(h, url, "smtps", {.connect = network_wait, .stall = network_wait}, errbuf);
  // curl copies string options, so a temporary will do here. The lists and the mime tree below are
  // not copied and have to outlive curl_easy_perform, which c sees to.
  curl_easy_setopt(h, CURLOPT_USERNAME, std::string(account_user).c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password->c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  // The account's mailbox is both envelope sender and only recipient; the user's address never
  // enters the envelope.
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, envelope.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, c.recipients);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, c.mime);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(network_wait.count()));
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = curl_failure_text(rc, errbuf);
    log::warn(log_target, "feedback mail failed: " + text);
    return fail(std::move(text));
  }
  log::info(log_target, "feedback mail accepted by " + account.server);
  return {};
}

}  // namespace lexaro::core
