// The feedback mail against a local SMTP server with implicit TLS (aiosmtpd, a certificate of a test
// CA made with openssl), read back through Python's mail parser; and the send_feedback command.
#include "core/feedback_mail.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/dispatch.h"
#include "desktop/dispatch_pool.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace core = lexaro::core;
namespace desktop = lexaro::desktop;
namespace json = lexaro::json;
namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;
using ::testing::HasSubstr;

namespace {

// The part before the @ is also the login the mail code must use: the first test expects the
// server to see "feedback".
constexpr const char* feedback_address = "feedback@tessaly.example";
// The space and the non-ASCII letter make the password a harder case, as it has to survive the
// environment, the password file and the SMTP login byte for byte.
constexpr const char* account_password = "s3cret pässword";

// Gathers six bits per character and emits a byte whenever eight are there. Characters outside the
// alphabet are skipped, so line breaks and "=" padding do no harm. For "aGk=" the values 26, 6 and
// 36 give 'h' after the second character with 4 bits left over, then 'i' after the third with 2
// left over.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const auto at = chars.find(c);
    if (at == std::string::npos) continue;
    // Old bits are never cleared: at most 6 of them still count, the mask below cuts off the rest,
    // and overflow of an unsigned shift is well defined.
    v = (v << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Goes through the shell, so a command may chain steps with &&; the first step that fails gives a
// nonzero status and so an exception.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The aiosmtpd server with a certificate for 127.0.0.1 and localhost, shared by the whole suite.
class SmtpServer {
 public:
  // Works in a fixed order: make the certificates, start the script with them, then wait for the
  // line on its output that names its port. A script that does not start or reports nothing leaves
  // `port` at 0 instead of throwing, and SetUp turns that into a failure with the script's error
  // output.
  SmtpServer() {
    const std::string d = dir_.path().string();
    run("cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Lexaro "
        "Test "
        "CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "
        "'/CN=127.0.0.1' 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile "
        "ext.cnf 2>/dev/null");
    // `argv` only points into these strings, so `args` has to stay alive and unchanged until the
    // spawn is done.
    std::vector<std::string> args = {"/usr/bin/python3", LEXARO_SMTPS_SERVER_SCRIPT, d + "/srv.pem",
                                     d + "/srv.key",     account_password,           log().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets just the two copies
    // made below. If the child inherited the write end of its own input, it would never see that
    // input end.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Its standard input stays open while this process lives: the server ends with it.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The port line comes back over standard output; errors go to a file, so they cannot mix with
    // it.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (d + "/smtp-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // A failed spawn is marked by -1, which skips both the wait for the port and the kill in the
    // destructor.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    // The parent keeps the write end and sends nothing on it; closing it, by the destructor or by
    // the death of this process, is the signal. The parent's copies of the child's ends are closed
    // above, so that a child that dies early ends the read below instead of letting it wait.
    lifeline_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads on until a whole line is there, as a pipe may deliver it in pieces. The 30 seconds
    // apply to each wait, not to the loop as a whole; a timeout, an end of file or an error leaves
    // the line as it is.
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[128];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // For "port 45123\n" the number starts at index 5, and stoi stops at the line break.
    if (line.rfind("port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  // Ends the input first, then sends SIGTERM, and waits so that no zombie remains. The directory
  // member is destroyed after this body, when the process that writes into it is gone.
  ~SmtpServer() {
    ::close(lifeline_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path log() const { return dir_ / "log.jsonl"; }
  std::string err_text() const { return read_text(dir_ / "smtp-stderr.txt"); }
  // Reads the whole log afresh at each call, so a test sees what the server has written up to
  // then. A line that does not parse is left out.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    std::istringstream lines(read_text(log()));
    for (std::string l; std::getline(lines, l);)
      if (auto v = json::parse(l)) out.push_back(*v);
    return out;
  }

  // 0 until the server has reported its port.
  std::uint16_t port = 0;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int lifeline_ = -1;
};

// A TCP listener that only tells whether anyone tried to connect.
class Tripwire {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then reads it back. Since the socket listens, a client could connect even though nobody
  // accepts.
  Tripwire() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("tripwire socket");
    port = ntohs(a.sin_port);
  }
  ~Tripwire() { ::close(fd_); }
  // A connection waiting to be accepted makes the listening socket readable. Nothing accepts it,
  // so it stays visible to a later call; the 100 ms give an attempt still under way time to
  // arrive.
  bool touched() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

core::FeedbackAttachment attachment(std::string name, std::string mime, std::string bytes) {
  return {std::move(name), std::move(mime), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// One server serves the whole suite, while the configuration directory and the environment
// variables are set up anew for each test. The suite set-up runs before a fixture is constructed,
// which the member initializers below rely on when they ask `server_` for its port and CA file.
class FeedbackMail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SmtpServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running against a server that never came up.
  void SetUp() override { ASSERT_NE(server_->port, 0) << server_->err_text(); }

  std::string smtp() const { return "127.0.0.1:" + std::to_string(server_->port); }
  // Taken before a send, this is the mark to hand to since() or only_mail(), as the log also holds
  // the records of earlier tests.
  std::size_t count() const { return server_->records().size(); }
  // The records logged since `from`.
  std::vector<json::Value> since(std::size_t from) const {
    // The min keeps the start within the vector if the log is shorter than the mark.
    auto all = server_->records();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Gives null if no mail was logged. Login records are passed over, and a second mail fails the
  // test without stopping it.
  json::Value only_mail(std::size_t from) const {
    json::Value mail;
    for (const auto& r : since(from))
      if (r.contains("mail")) {
        EXPECT_TRUE(mail.is_null()) << "more than one mail";
        mail = r["mail"];
      }
    return mail;
  }
  // Keeps the order and any duplicates, which the checks on header order and on Bcc need.
  static std::vector<std::string> header_names(const json::Value& mail) {
    std::vector<std::string> names;
    for (const auto& h : mail["headers"]) names.push_back(h[0].get<std::string>());
    return names;
  }
  // Takes the first header spelled exactly so. No value means the header is absent, which differs
  // from a header that is present but empty.
  static std::optional<std::string> header(const json::Value& mail, const std::string& name) {
    for (const auto& h : mail["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
  }

  static SmtpServer* server_;
  // Members are initialized in the order they are declared, so the directory exists before the
  // variable that names it.
  TempDir config_;
  EnvVar config_env_{"LEXARO_CONFIG_DIR", config_.path().string()};
  EnvVar server_env_{"LEXARO_FEEDBACK_SMTP_SERVER", smtp()};
  EnvVar address_env_{"LEXARO_FEEDBACK_ADDRESS", std::string(feedback_address)};
  EnvVar ca_env_{"SSL_CERT_FILE", server_->ca().string()};
  EnvVar pass_env_{"ORVANE_FEEDBACK_PASS", std::string(account_password)};
};

SmtpServer* FeedbackMail::server_ = nullptr;

TEST_F(FeedbackMail, SendsFromTheFeedbackMailboxWithTheUsersAddressAsReplyTo) {
  // Every byte value once, including NUL, CR and LF, so that an attachment treated as text
  // anywhere on the way would not come back equal.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Long and non-ASCII, so it must be encoded and folded, and with a line break that would start a
  // Bcc header if it were written as it stands.
  const std::string subject =
      "Grüße — Ärger mit dem Export, ein ziemlich langer Betreff, der gefaltet wird "
      "und weitergeht\r\nBcc: evil@example.com";
  // The run of 1500 characters exceeds the 998 that a mail line may hold, so the HTML cannot go
  // out unencoded.
  const std::string html = "<p>Hallo é</p>\n<p>" + std::string(1500, 'x') + "</p>\n";
  core::FeedbackPayload p{" Zoë \"Z\" Ärger\r\nBcc: evil@example.com ",
                          "  zoe@example.org \t",
                          subject,
                          html,
                          {
                              attachment("résumé 2024/ä.txt", "text/plain; charset=utf-8", "hä\r\n"),
                              attachment("shot.png", "image/png", all_bytes),
                              attachment("evil.txt", "text/html\r\nBcc: evil@example.com", "x"),
                              attachment("untyped.bin", "", "u"),
                              attachment("nested.eml", "multipart/mixed; boundary=zz", "n"),
                              attachment("quoted", "application/x-thing; name=\"a b\"", "q"),
                              attachment("say \"hi\".txt", "text", "s"),
                          }};
  const std::size_t before = count();
  const lexaro::Status sent = core::send_feedback_mail(p);
  ASSERT_TRUE(sent.ok()) << sent.error();

  // One login and one message, in that order: the send must neither retry nor log in twice.
  const auto records = since(before);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["auth"]["login"], "feedback");
  EXPECT_EQ(records[0]["auth"]["password"], account_password);
  EXPECT_THAT(records[0]["auth"]["mechanism"].get<std::string>(), ::testing::AnyOf("PLAIN", "LOGIN"));
  const json::Value mail = only_mail(before);
  EXPECT_EQ(mail["authenticated"], true);
  EXPECT_EQ(mail["from"], feedback_address) << "the envelope sender is the account's own mailbox";
  EXPECT_EQ(mail["to"], json::Value::array({feedback_address}));
  EXPECT_FALSE(mail["ehlo"].get<std::string>().empty());

  // Line breaks become spaces, and a display name's runs of spaces read as one.
  const std::string name = "Zoë \"Z\" Ärger Bcc: evil@example.com";
  EXPECT_EQ(mail["addresses"]["From"][0][0], name + " via Orvane Lexaro");
  EXPECT_EQ(mail["addresses"]["From"][0][1], feedback_address);
  EXPECT_EQ(mail["addresses"]["To"],
            json::parse(R"([["Orvane Lexaro","feedback@tessaly.example"]])").value());
  EXPECT_EQ(mail["addresses"]["Reply-To"][0][0], name);
  EXPECT_EQ(mail["addresses"]["Reply-To"][0][1], "zoe@example.org");
  EXPECT_EQ(header(mail, "Subject"),
            "Grüße — Ärger mit dem Export, ein ziemlich langer Betreff, der gefaltet wird "
            "und weitergeht  Bcc: evil@example.com");
  const std::vector<std::string> names = header_names(mail);
  // A missing header gets the index names.size(). Each header must therefore come before the next,
  // and the last comparison proves that Reply-To, and with it the whole chain, is there.
  const auto at = [&](const char* h) { return std::find(names.begin(), names.end(), h) - names.begin(); };
  EXPECT_LT(at("From"), at("To"));
  EXPECT_LT(at("To"), at("Subject"));
  EXPECT_LT(at("Subject"), at("Reply-To"));
  EXPECT_LT(at("Reply-To"), static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_TRUE(header(mail, "Date").has_value());
  EXPECT_TRUE(header(mail, "Message-ID").has_value());
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bcc"), 0);

  // The message on the wire: 7-bit, short lines, no header made of user text.
  const std::string raw = base64_decode(mail["raw"].get<std::string>());
  // getline splits at LF alone, so a CR before it counts towards the length checked here.
  std::istringstream lines(raw);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 998u);
    EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
  }
  for (char c : raw) ASSERT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << "8-bit byte on the wire";

  EXPECT_EQ(mail["type"], "multipart/mixed");
  const json::Value& parts = mail["parts"];
  // The HTML body and the seven attachments.
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[0]["type"], "text/html");
  EXPECT_EQ(parts[0]["charset"], "utf-8");
  EXPECT_TRUE(parts[0]["disposition"].is_null());
  EXPECT_EQ(base64_decode(parts[0]["data"].get<std::string>()), html);
  // What each attachment must arrive as: a slash in a name turns into an underscore, a usable
  // content type keeps its parameters, and an empty, incomplete, multipart or line-breaking one is
  // replaced by plain text. The bytes stay as they were in each case.
  struct Want {
    const char* filename;
    const char* content_type;
    std::string bytes;
  } wants[] = {
      {"résumé 2024_ä.txt", "text/plain; charset=utf-8", "hä\r\n"},
      {"shot.png", "image/png", all_bytes},
      {"evil.txt", "text/plain; charset=utf-8", "x"},
      {"untyped.bin", "text/plain; charset=utf-8", "u"},
      {"nested.eml", "text/plain; charset=utf-8", "n"},
      {"quoted", "application/x-thing; name=\"a b\"", "q"},
      {"say \"hi\".txt", "text/plain; charset=utf-8", "s"},
  };
  // Part 0 is the HTML, so attachment i is part i + 1.
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const json::Value& part = parts[i + 1];
    EXPECT_EQ(part["disposition"], "attachment") << i;
    EXPECT_EQ(part["filename"], wants[i].filename) << i;
    EXPECT_EQ(part["contentType"], wants[i].content_type) << i;
    EXPECT_EQ(base64_decode(part["data"].get<std::string>()), wants[i].bytes) << wants[i].filename;
  }
}

// A name without an address is dropped altogether, as there is nobody to reply to. An address
// without a name gives a Reply-To with an empty name and leaves From as the plain mailbox.
TEST_F(FeedbackMail, WithoutAnAddressOnlyTheFeedbackMailboxAppears) {
  struct Case {
    const char* display_name;
    const char* from_email;
    json::Value from, reply_to;
  } cases[] = {
      {"Ann Example", " \t ", json::parse(R"([["Orvane Lexaro","feedback@tessaly.example"]])").value(),
       nullptr},
      {"   ", "ann@example.org", json::parse(R"([["Orvane Lexaro","feedback@tessaly.example"]])").value(),
       json::parse(R"([["","ann@example.org"]])").value()},
  };
  for (const auto& c : cases) {
    const std::size_t before = count();
    ASSERT_TRUE(core::send_feedback_mail({c.display_name, c.from_email, "", "<p>x</p>", {}}).ok());
    const json::Value mail = only_mail(before);
    EXPECT_EQ(mail["addresses"]["From"], c.from) << c.from_email;
    EXPECT_EQ(mail["addresses"]["To"], c.from);
    if (c.reply_to.is_null())
      EXPECT_FALSE(mail["addresses"].contains("Reply-To"));
    else
      EXPECT_EQ(mail["addresses"]["Reply-To"], c.reply_to);
    EXPECT_EQ(base64_decode(mail["raw"].get<std::string>()).find("Ann"), std::string::npos);
    // The optional must hold an empty string: an empty subject still yields a Subject header.
    EXPECT_EQ(header(mail, "Subject"), "");
    ASSERT_EQ(mail["parts"].size(), 1u) << "the HTML part alone";
    EXPECT_EQ(mail["parts"][0]["type"], "text/html");
  }
}

// The configured server is the tripwire here, so the test proves not only the error texts but also
// that the addresses are checked before the network is used.
TEST_F(FeedbackMail, RefusesBadAddressesBeforeAnyConnection) {
  Tripwire wire;
  EnvVar to_wire("LEXARO_FEEDBACK_SMTP_SERVER", "127.0.0.1:" + std::to_string(wire.port));
  for (const char* from : {"Zoe <zoe@example.org>", "zoe", "zoe@", "@example.org", "zo e@example.org",
                           "zoe@exa mple.org", "zoe@example..org", "zoe@-example.org", ".zoe@example.org",
                           "zoe@example.org\r\nBcc: x@example.com", "zoé@example.org", "<zoe@example.org>"}) {
    // Each address is sent with a space on either side, yet the error quotes it trimmed. A line
    // break inside the address stays in the message.
    const std::string trimmed(lexaro::trim(from));
    EXPECT_EQ(core::send_feedback_mail({"Zoe", std::string(" ") + from + " ", "s", "h", {}}).error(),
              "Invalid e-mail address: '" + trimmed + "'");
  }
  // These are faults in the configured mailbox. The user's name and address are empty in these
  // sends, so the errors can only come from the mailbox.
  struct Account {
    const char* address;
    const char* error;
  } accounts[] = {
      {"nobody", "Missing domain or user"},           {"Fb <fb@tessaly.example", "Unbalanced angle bracket"},
      {"Fb <fb@tessaly.example>", "Invalid input"},   {"f b@tessaly.example", "Invalid email user"},
      {"fb@tessaly_example", "Invalid email domain"},
  };
  for (const auto& a : accounts) {
    EnvVar address("LEXARO_FEEDBACK_ADDRESS", std::string(a.address));
    EXPECT_EQ(core::send_feedback_mail({"", "", "s", "h", {}}).error(), a.error) << a.address;
  }
  EXPECT_FALSE(wire.touched());

  // Forms that a stricter check might refuse: a plus sign, address literals in brackets, a host
  // without a dot, an apostrophe.
  for (const char* ok :
       {"a.b+c@example.org", "x@[127.0.0.1]", "x@[IPv6:::1]", "root@localhost", "O'Brien@x.ie"})
    EXPECT_TRUE(core::check_mail_address(ok).ok()) << ok;
}

TEST_F(FeedbackMail, PasswordComesFromTheEnvironmentOrAnOwnerOnlyFile) {
  Tripwire wire;
  const fs::path file = core::feedback_password_file();
  EXPECT_EQ(file, config_.path() / "feedback_password");
  {
    // Both overrides end with this block, so the sends after it read the fixture's values again
    // and reach the real server.
    EnvVar no_pass("ORVANE_FEEDBACK_PASS", std::nullopt);
    EnvVar to_wire("LEXARO_FEEDBACK_SMTP_SERVER", "127.0.0.1:" + std::to_string(wire.port));
    EXPECT_EQ(core::send_feedback_mail({"", "", "s", "h", {}}).error(), "feedback mail is not configured");

    // The content is the right password, so the open mode alone can be the reason for the refusal.
    write_text(file, std::string(account_password) + "\n");
    ::chmod(file.c_str(), 0644);
    const std::string refused = core::send_feedback_mail({"", "", "s", "h", {}}).error();
    EXPECT_THAT(refused, HasSubstr(file.string()));
    EXPECT_THAT(refused, HasSubstr("mode 0644"));

    fs::remove(file);
    // The target has the right password and mode 0600, which leaves the symbolic link as the only
    // thing to object to.
    write_text(config_ / "elsewhere", account_password);
    ::chmod((config_ / "elsewhere").c_str(), 0600);
    fs::create_symlink(config_ / "elsewhere", file);
    EXPECT_THAT(core::send_feedback_mail({"", "", "s", "h", {}}).error(),
                HasSubstr("must be a regular file"));
    fs::remove(file);
  }
  EXPECT_FALSE(wire.touched()) << "a connection was opened without a usable password";

  // A variable that is set wins over the file, even when it is empty: the third case offers "" and
  // fails although the file holds the right password. Only an unset variable leads to the file,
  // whose trailing line break is not part of the password.
  struct Case {
    std::optional<std::string> env;
    std::string file;  // written with mode 0600 when not empty
    std::string offered;
    bool ok;
  } cases[] = {
      {std::nullopt, std::string(account_password) + "\r\n", account_password, true},
      {std::nullopt, std::string(account_password), account_password, true},
      {"", std::string(account_password), "", false},
      {"wr0ng-pass", std::string(account_password), "wr0ng-pass", false},
  };
  // Every record of the sends below, at every level: none may show a password.
  std::mutex logged_mu;
  std::string logged;
  lexaro::log::install_sink([&](lexaro::log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(logged_mu);
    logged += std::string(target) + " " + std::string(message) + "\n";
  });
  for (const auto& c : cases) {
    EnvVar pass("ORVANE_FEEDBACK_PASS", c.env);
    fs::remove(file);
    write_text(file, c.file);
    ::chmod(file.c_str(), 0600);
    const std::size_t before = count();
    const lexaro::Status s = core::send_feedback_mail({"", "", "s", "h", {}});
    EXPECT_EQ(s.ok(), c.ok) << c.offered << ": " << (s ? "" : s.error());
    if (!s.ok()) {
      EXPECT_FALSE(s.error().empty());
    }
    const auto records = since(before);
    ASSERT_FALSE(records.empty()) << c.offered;
    // The login record comes first and shows what was really offered; a mail record follows only
    // when the login was accepted.
    EXPECT_EQ(records[0]["auth"]["password"], c.offered);
    EXPECT_EQ(records.back().contains("mail"), c.ok) << c.offered;
  }
  lexaro::log::install_sink({});
  // Without this check, an empty log would pass the search for passwords below.
  EXPECT_THAT(logged, HasSubstr("feedback mail")) << "the sends left no record to look at";
  for (const char* secret : {account_password, "wr0ng-pass"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

// Unsetting the variable hides the test CA that the fixture offers, so the certificate's issuer is
// unknown. The handshake has to fail before the login, hence no record at all on the server's
// side.
TEST_F(FeedbackMail, RefusesAServerTheSystemStoreDoesNotTrust) {
  EnvVar system_store("SSL_CERT_FILE", std::nullopt);
  const std::size_t before = count();
  const lexaro::Status s = core::send_feedback_mail({"", "", "s", "h", {}});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(lexaro::testing::lower(s.error()), HasSubstr("certificate"));
  EXPECT_TRUE(since(before).empty()) << "credentials reached an unverified server";
}

TEST(FeedbackHeaders, ContentTypesAndEncodedWords) {
  // Beyond the syntax, multipart and message types are refused even when well formed. A quoted
  // parameter may hold spaces and escaped quotes, but no line break.
  struct TypeCase {
    const char* mime;
    bool ok;
  } types[] = {
      {"image/png", true},
      {"text/plain; charset=utf-8", true},
      {"application/vnd.ms-excel", true},
      {"application/x-thing; a=1; b=\"two words\"", true},
      {"text/plain;charset=\"a\\\"b\"", true},
      {"", false},
      {"text", false},
      {"/plain", false},
      {"text/", false},
      {"text /plain", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain; a=\"open", false},
      {"text/plain\r\nBcc: x@example.com", false},
      {"text/plain; a=\"x\ny\"", false},
      {"multipart/mixed; boundary=x", false},
      {"message/rfc822", false},
      {"text/plain; charset=ü", false},
  };
  for (const auto& t : types) EXPECT_EQ(core::is_content_type(t.mime), t.ok) << t.mime;

  EXPECT_EQ(core::encode_header_text("Export fails"), "Export fails");
  EXPECT_EQ(core::encode_header_text("a\r\nBcc: b"), "a  Bcc: b");
  EXPECT_EQ(core::encode_header_text("Zoë"), "=?UTF-8?B?Wm/Dqw==?=");
  // Plain ASCII that already looks like an encoded word is encoded once more; otherwise a mail
  // reader would decode it and show "A" instead of the text typed.
  EXPECT_EQ(core::encode_header_text("=?UTF-8?B?QQ==?="), "=?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?=");
  // A hundred lead bytes without their continuation bytes offer no proper character boundary to
  // split at, and the lines must stay short all the same. The limit leaves room for the 76
  // characters that RFC 2047 allows on such a line and a CR that getline would leave.
  const std::string long_text =
      core::encode_header_text(std::string(100, 'a') + std::string(100, '\xC3') + "é");
  std::istringstream lines(long_text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 77u) << line;
}

// ---- the command

class FeedbackCommand : public FeedbackMail {
 protected:
  // Turns the callback interface into a plain call: the reply fulfils a promise, and get() blocks
  // until it has. The promise is shared because the reply is stored and copied as a function
  // object. A command the dispatcher does not know is reported at once, without waiting.
  std::string call(const std::string& args) {
    desktop::Call c;
    c.name = "send_feedback";
    c.args = *json::parse(args);
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answered = promise->get_future();
    c.reply = [promise](desktop::Answer a) { promise->set_value(std::move(a)); };
    if (!desktop::invoke_handler({nullptr, &app_, &pool_}, std::move(c))) return "not handled";
    const desktop::Answer a = answered.get();
    return a.ok ? a.value_json : "error: " + a.error;
  }
  desktop::AppState app_;
  // Declared after `app_` and so destroyed before it, as the handlers are given both.
  desktop::TaskPool pool_{4};
};

TEST_F(FeedbackCommand, ThroughTheDispatcher) {
  const std::string ia = "error: invalid args `payload` for command `send_feedback`: ";
  // The first cases fail while the arguments are read, each at the first thing missing. The
  // payload may also be an array with the fields by position, where 256 does not fit into a byte.
  // The last one is well formed and fails in the mail code, so its error lacks the prefix.
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {"{}", ia + "command send_feedback missing required key payload"},
      {R"({"payload":{}})", ia + "missing field `displayName`"},
      {R"({"payload":{"displayName":"","fromEmail":"","subject":"","htmlBody":""}})",
       ia + "missing field `attachments`"},
      {R"({"payload":["","","","",[["a","b",[256]]]]})", ia + "invalid value: integer `256`, expected u8"},
      {R"({"payload":{"displayName":"Zoe","fromEmail":"zoe","subject":"","htmlBody":"","attachments":[]}})",
       "error: Invalid e-mail address: 'zoe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args;

  const std::size_t before = count();
  EXPECT_EQ(call(R"({"payload":{"displayName":"Zoe","fromEmail":"zoe@example.org","subject":"Hi",)"
                 R"("htmlBody":"<p>x</p>","attachments":[{"name":"a.bin","mime":"application/octet-stream",)"
                 R"("data":[0,255,10]}]}})"),
            "null");
  const json::Value mail = only_mail(before);
  ASSERT_EQ(mail["parts"].size(), 2u);
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  EXPECT_EQ(base64_decode(mail["parts"][1]["data"].get<std::string>()), std::string("\0\xFF\n", 3));
  EXPECT_EQ(mail["addresses"]["Reply-To"], json::parse(R"([["Zoe","zoe@example.org"]])").value());
}

// The same command in a server process of its own, which gets its settings through the list below.
TEST_F(FeedbackCommand, ThroughTheServer) {
  TempDir dir;
  const fs::path config = dir / "config";
  fs::create_directories(config);
  // The data bytes 104 and 105 are "hi" in ASCII.
  const json::Value payload = {
      {"displayName", "Zoe"},
      {"fromEmail", "zoe@example.org"},
      {"subject", "Über"},
      {"htmlBody", "<p>ok</p>"},
      {"attachments",
       json::Value::array(
           {{{"name", "n.txt"}, {"mime", "text/plain"}, {"data", json::Value::array({104, 105})}}})}};
  // The password has to stay last, as the second half of the test replaces the last entry.
  const std::vector<std::string> env = {
      "LEXARO_FEEDBACK_SMTP_SERVER=" + smtp(), std::string("LEXARO_FEEDBACK_ADDRESS=") + feedback_address,
      "SSL_CERT_FILE=" + server_->ca().string(), std::string("ORVANE_FEEDBACK_PASS=") + account_password};
  {
    lexaro::testing::ServerProcess server(config, env);
    ASSERT_NE(server.port, 0) << server.err_text();
    const std::size_t before = count();
    EXPECT_EQ(server.invoke("send_feedback", {{"payload", payload}}), R"({"ok":true,"value":null})");
    const json::Value mail = only_mail(before);
    EXPECT_EQ(header(mail, "Subject"), "Über");
    ASSERT_EQ(mail["parts"].size(), 2u);
    EXPECT_EQ(base64_decode(mail["parts"][1]["data"].get<std::string>()), "hi");
  }
  std::vector<std::string> unconfigured = env;
  // A bare name in place of NAME=value. The configuration directory made above holds no password
  // file either, so the server must find no password at all.
  unconfigured.back() = "ORVANE_FEEDBACK_PASS";
  lexaro::testing::ServerProcess server(config, unconfigured);
  ASSERT_NE(server.port, 0) << server.err_text();
  EXPECT_EQ(server.invoke("send_feedback", {{"payload", payload}}),
            R"({"ok":false,"error":"feedback mail is not configured"})");
}

}  // namespace
