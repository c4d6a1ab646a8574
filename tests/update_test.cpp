/*
 * Tests the self-updater from the text of its version file up to the start of the downloaded
 * package. The first tests feed strings straight to the core functions, and the later ones run
 * real requests against a loopback server whose paths and bodies each test fills in. The command
 * tests go through the dispatcher as the page would, where a check leaves an offer in the
 * application state that a later run must match. Environment variables steer the code under test:
 * the update base address, the folder for downloads, the trusted certificate and the search path
 * for the opener. They have to be set before the call that reads them, so the fixtures keep them
 * as members declared in order of dependence.
 */
#include "core/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop/commands.h"
#include "desktop/dispatch.h"
#include "desktop/shell.h"
#include "tests/http_test_server.h"
#include "tests/test_shell.h"
#include "tests/test_util.h"

namespace core = lexaro::core;
namespace desktop = lexaro::desktop;
namespace fs = std::filesystem;
namespace json = lexaro::json;

namespace {

using namespace lexaro::testing;

// Only the bytes matter: the tests compare them and their digest, and the package is handed to an
// opener that records its path without running it.
const std::string installer = "#!/bin/sh\necho installing\n";
// sha256 of `installer`.
std::string installer_sha() { return core::sha256_hex(installer); }

// Serves fixed bodies by path, 404 for every other path; records the paths asked for.
class UpdateServer {
 public:
  // The handler captures `this` and reads `mu_` and `files_`, so an UpdateServer has to stay where
  // it was built. With a certificate it speaks https, without one plain http.
  explicit UpdateServer(std::optional<TestCa::Cert> tls = std::nullopt)
      : server_(
            [this](const std::string& request) {
              // Takes the text between the first two spaces of the request line. For "GET /a.deb
              // HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters from index 4
              // give "/a.deb". A query string stays part of the key.
              const std::size_t sp = request.find(' ');
              const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
              // A test may call put() while the server is answering, so both sides take the lock
              // around the map.
              std::lock_guard lock(mu_);
              const auto it = files_.find(path);
              return CannedAnswer{it != files_.end() ? http_answer(200, it->second) : http_answer(404, "no")};
            },
            AF_INET, std::move(tls)) {}

  // Replaces an earlier body under the same path, which lets one test publish several version
  // files in turn.
  void put(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }
  // The scheme is only text here and is not checked against how the server was built, so a test
  // can form an http address for an https server.
  std::string origin(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(server_.port());
  }
  int port() const { return server_.port(); }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  // Keep `server_` last: members are built in declaration order and destroyed in reverse, so the
  // lock and the map exist before the handler can run and outlive the server object.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  CannedServer server_;
};

// Both spellings give major * 10000 + minor * 100 + patch: "35.1002" splits its four digits into
// 10 and 02, so it equals "35.10.2" at 350000 + 1000 + 2 = 351002. With a single dot exactly four
// digits must follow, hence no number for "35.100" or "35.10021". Blanks at the ends and one plus
// sign before a part of the three-part form are accepted, and 2^64 overflows to no number.
TEST(UpdateVersion, NumbersAndPartWiseComparison) {
  struct Number {
    const char* text;
    std::optional<std::uint64_t> want;
  } numbers[] = {
      {"35.1002", 351002},
      {"35.10.2", 351002},
      {" +1.+2.+3\t", 10203},
      {"0.0.0", 0},
      {"35.100", std::nullopt},
      {"35.10021", std::nullopt},
      {"35.+100", std::nullopt},
      {"35", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.++3", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Number& n : numbers) EXPECT_EQ(core::parse_version_number(n.text), n.want) << n.text;

  // An unreadable version on either side means "not newer", so a damaged or empty version file
  // offers nothing.
  struct Compare {
    const char *current, *latest;
    bool newer;
  } pairs[] = {
      {"35.1002", "35.10.3", true},
      {"35.1002", "35.10.2", false},
      {"35.10.2", "35.1002", false},
      {"35.1002", "35.1001", false},
      {"35.1002", "36.0.0", true},
      // The combined number says 10500 > 10300; the parts say otherwise.
      {"1.3.0", "1.2.300", false},
      {"1.2.300", "1.3.0", true},
      {"35.1002", "35.100", false},
      {"", "99.0.0", false},
      {"35.1002", "", false},
  };
  for (const Compare& c : pairs)
    EXPECT_EQ(core::version_is_newer(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
}

// The lines are version, address and checksum, by position: a blank address line falls back to the
// default package but still counts, so "ABC" on line three remains the checksum. Each line is
// trimmed, which also removes the CR of a CRLF ending, and further lines are ignored.
TEST(UpdateVersion, VersionFileLines) {
  // The slash at the end of the base must not be doubled in the fallback address below.
  EnvVar base("LEXARO_UPDATE_BASE_URL", "https://updates.test/");
  const std::string fallback = "https://updates.test/updates/lexaro/lexaro_amd64.deb";
  struct Case {
    const char* what;
    std::string file;
    std::string latest, url, sha;
    bool available;
  } cases[] = {
      {"one line", "35.10.3", "35.10.3", fallback, "", true},
      {"blank second line", "35.10.3\n   \nABC", "35.10.3", fallback, "ABC", true},
      {"all three, CRLF and blanks", " 36.0.0 \r\n https://x/y.deb \r\n ab12 \r\nignored\n", "36.0.0",
       "https://x/y.deb", "ab12", true},
      {"three-digit second part", "35.100\nhttps://x/y.deb\n", "35.100", "https://x/y.deb", "", false},
      {"same version", "35.10.2\n", "35.10.2", fallback, "", false},
      {"empty", "", "", fallback, "", false},
      {"invalid UTF-8 kept readable", "35.10.3\nhttps://x/\xff.deb", "35.10.3", "https://x/\uFFFD.deb", "",
       true},
  };
  for (const Case& c : cases) {
    // The version text is reported even when it can't be compared: "35.100" comes back as `latest`
    // with `available` false.
    const core::UpdateInfo info = core::parse_update_info("35.1002", c.file);
    EXPECT_EQ(info.current, "35.1002") << c.what;
    EXPECT_EQ(info.latest, c.latest) << c.what;
    EXPECT_EQ(info.url, c.url) << c.what;
    EXPECT_EQ(info.sha256, c.sha) << c.what;
    EXPECT_EQ(info.available, c.available) << c.what;
  }
}

// Digests known in advance, in lowercase hex. The other tests get their expected digest from this
// same function through installer_sha(), so this is the one that ties it to real SHA-256 values.
TEST(UpdateVersion, Sha256Digest) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateCheck, FetchesTheLinuxVersionFile) {
  UpdateServer server;
  EnvVar base("LEXARO_UPDATE_BASE_URL", server.origin("http"));
  const std::string folder = server.origin("http") + "/updates/lexaro/";
  EXPECT_EQ(core::version_file_url(), folder + "linux_version.txt");

  // Not there yet: 404 reads as an empty file.
  core::UpdateInfo info = core::fetch_update_info("35.1002");
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.latest, "");
  EXPECT_EQ(info.url, folder + "lexaro_amd64.deb");
  // A 404 is taken as the answer at once, without a second request.
  EXPECT_EQ(server.requests(), 1u);

  // The blank second line selects the default address, and "AB" passes through as it stands: its
  // length and case are not judged at this stage.
  server.put("/updates/lexaro/linux_version.txt", "35.10.3\n\nAB\n");
  info = core::fetch_update_info("35.1002");
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "35.10.3");
  EXPECT_EQ(info.url, folder + "lexaro_amd64.deb");
  EXPECT_EQ(info.sha256, "AB");

  // Nobody listening.
  EnvVar gone("LEXARO_UPDATE_BASE_URL", "http://127.0.0.1:1");
  // A failed connection gives an ordinary record with no version. Its address follows the new
  // base, so the variable has to be read on each call and not kept from the first.
  info = core::fetch_update_info("35.1002");
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.latest, "");
  EXPECT_EQ(info.url, "http://127.0.0.1:1/updates/lexaro/lexaro_amd64.deb");
}

// Each test gets a new fixture and so an empty download folder. `tmp_` must come before `tmpdir_`,
// which reads its path while being built.
class UpdateDownload : public ::testing::Test {
 protected:
  // Installers land under a temporary folder of the test's own.
  TempDir tmp_;
  EnvVar tmpdir_{"TMPDIR", tmp_.path().string()};
  UpdateServer server_;

  // Counts the folders directly under the temporary one. Each saved download makes one of its own,
  // so the number tells how many were saved and whether a failure left one behind.
  std::size_t folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.is_directory() ? 1 : 0;
    return n;
  }
};

TEST_F(UpdateDownload, ChecksumDecidesWhatIsSaved) {
  server_.put("/pkg/lexaro_36.deb", installer);
  const std::string url = server_.origin("http") + "/pkg/lexaro_36.deb";

  // Wrong checksum: nothing written.
  const std::string wrong(64, '0');
  auto r = core::download_update(url, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checksum mismatch: expected " + wrong + ", got " + installer_sha());
  EXPECT_EQ(folders(), 0u);

  // Capitals and blanks around the expected digest still match.
  std::string upper = installer_sha();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = core::download_update(url, "  " + upper + "\t");
  ASSERT_TRUE(r) << r.error();
  const fs::path saved = *r;
  EXPECT_EQ(saved.filename(), "lexaro_36.deb");
  // The layout is TMPDIR, then a folder for this download, then the file, so two parents up is the
  // temporary folder itself.
  EXPECT_EQ(saved.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(read_text(saved), installer);
  struct stat st {};
  ASSERT_EQ(stat(saved.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must give access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No checksum: saved unchecked, in a folder of its own.
  r = core::download_update(url, " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(fs::path(*r).parent_path(), saved.parent_path());
  EXPECT_EQ(read_text(*r), installer);
  EXPECT_EQ(folders(), 2u);
}

TEST_F(UpdateDownload, FailuresAndFileNames) {
  struct Failure {
    std::string url, error;
  } failures[] = {
      {"ftp://host/x.deb", "update URL must be http(s)://"},
      {"HTTPS://host/x.deb", "update URL must be http(s)://"},
      {server_.origin("http") + "/missing.deb", "HTTP 404"},
      {"http://127.0.0.1:1/x.deb", "download failed"},
  };
  for (const Failure& f : failures) {
    const auto r = core::download_update(f.url, "");
    ASSERT_FALSE(r) << f.url;
    EXPECT_EQ(r.error(), f.error) << f.url;
  }
  EXPECT_EQ(folders(), 0u);

  // Clients don't send the fragment, so "/x.deb#part" is stored as "/x.deb". Without a '#', find()
  // gives npos and substr() keeps the whole path.
  for (const char* path : {"/", "/dir/", "/x.deb?v=2", "/x.deb#part", "/..", "/dir/."})
    server_.put(std::string(path).substr(0, std::string(path).find('#')), installer);
  const std::string port = std::to_string(server_.port());
  // The name is what follows the last slash of the address text. It gives way to a fixed name when
  // it is empty, "." or "..", or has a query. A fragment stays in the name, and an address without
  // a path yields its host and port.
  struct Name {
    std::string path, file;
  } names[] = {
      {"/dir/", "Orvane_Lexaro_Update.deb"},  {"/x.deb?v=2", "Orvane_Lexaro_Update.deb"},
      {"/x.deb#part", "x.deb#part"},          {"/..", "Orvane_Lexaro_Update.deb"},
      {"/dir/.", "Orvane_Lexaro_Update.deb"}, {"", "127.0.0.1:" + port},
  };
  for (const Name& n : names) {
    const auto r = core::download_update(server_.origin("http") + n.path, installer_sha());
    ASSERT_TRUE(r) << n.path << ": " << r.error();
    EXPECT_EQ(fs::path(*r).filename(), n.file) << n.path;
    // A name such as ".." used as it stands would lead out of the download's own folder; the fixed
    // name keeps the file exactly two levels below TMPDIR.
    EXPECT_EQ(fs::path(*r).parent_path().parent_path(), tmp_.path()) << n.path;
  }
}

// The update commands through the dispatcher, against an https update server trusted through a
// test CA, with a stand-in xdg-open on PATH that records its arguments.
class UpdateCommands : public ::testing::Test {
 protected:
  // Runs after the members are built, so PATH already names this folder. The script writes its
  // records beside itself, using argv[0] as the prefix, which is where `opened_`, `fds_` and
  // `mask_` look.
  UpdateCommands() {
    fs::create_directories(bin_.path());
    // What it was started with: its descriptors and blocked signals first, then its arguments.
    // Python, unlike a shell, keeps the signal mask it was given.
    write_text(bin_.path() / "xdg-open",
               "#!/usr/bin/python3\nimport os, sys\n"
               "fds = []\n"
               "for f in os.listdir('/proc/self/fd'):\n"
               "    try: fds.append(os.readlink('/proc/self/fd/' + f))\n"
               "    except OSError: pass\n"
               "open(sys.argv[0] + '.fds', 'w').write('\\n'.join(fds) + '\\n')\n"
               "mask = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
               "open(sys.argv[0] + '.mask', 'w').write(''.join(mask))\n"
               "open(sys.argv[0] + '.txt', 'a').write(str(len(sys.argv) - 1) + '\\n' + "
               "''.join(a + '\\n' for a in sys.argv[1:]))\n");
    // Without the execute bit a PATH search would pass over this script and could start an
    // xdg-open from /usr/bin.
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
  }

  // Flattens the outcome into one string for comparison: JSON text such as `true` or `null` on
  // success, the message after "error: " on failure.
  std::string call(const std::string& name, const json::Value& args) {
    const std::optional<desktop::Answer> a = dispatch_and_wait({shell_, &state_, nullptr}, name, args);
    if (!a) return "not a command";
    return a->ok ? a->value_json : "error: " + a->error;
  }
  // Also stores the offer in `state_` that run() is then held to. The answer is dereferenced
  // unchecked, so this is only for checks that succeed; an error text would not parse as JSON.
  json::Value check() { return *json::parse(call("check_update", json::Value::object())); }
  std::string run(const std::string& url, const std::string& sha) {
    return call("run_update", {{"url", url}, {"sha256", sha}});
  }
  // Changes only what the server says; run() goes by it after the next check(). Version 99.0.0 is
  // newer than the running 35.1002, and an empty `sha` leaves the third line blank.
  void publish(const std::string& installer_url, const std::string& sha) {
    server_.put("/updates/lexaro/linux_version.txt", "99.0.0\n" + installer_url + "\n" + sha + "\n");
  }

  TestCa ca_;
  EnvVar trust_{"SSL_CERT_FILE", ca_.ca_file().string()};
  UpdateServer server_{ca_.issue("updates", "IP:127.0.0.1")};
  EnvVar base_{"LEXARO_UPDATE_BASE_URL", server_.origin("https")};
  TempDir bin_;
  fs::path opened_ = bin_.path() / "xdg-open.txt";
  fs::path fds_ = bin_.path() / "xdg-open.fds";
  fs::path mask_ = bin_.path() / "xdg-open.mask";
  TempDir tmp_;
  EnvVar tmpdir_{"TMPDIR", tmp_.path().string()};
  // The test's folder stands first, so its xdg-open is found before one installed on the system.
  EnvVar path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  std::shared_ptr<TestShell> shell_ = [] {
    auto shell = std::make_shared<TestShell>();
    shell->has_event_loop = true;
    return shell;
  }();
  // Shared by the calls of one test, so a check is remembered by the run after it, and new for
  // each test, so none starts with an offer.
  desktop::AppState state_;
};

// Compares the raw text, which fixes the order of the keys as well as their values. An unreachable
// server is still a successful answer, with an empty version. The literal holds the program's own
// version and has to change with it.
TEST_F(UpdateCommands, CheckAnswersTheRecordInItsOrder) {
  EnvVar nowhere("LEXARO_UPDATE_BASE_URL", "https://127.0.0.1:1");
  EXPECT_EQ(
      call("check_update", json::Value::object()),
      R"({"available":false,"current":"35.1002","latest":"","url":"https://127.0.0.1:1/updates/lexaro/lexaro_amd64.deb","sha256":""})");
}

TEST_F(UpdateCommands, RunTakesOnlyTheCheckedHttpsOfferWithItsChecksum) {
  const std::string good_url = server_.origin("https") + "/pkg/lexaro_99.deb";
  server_.put("/pkg/lexaro_99.deb", installer);

  // Before any check nothing is offered.
  EXPECT_EQ(run(good_url, installer_sha()),
            "error: update refused: the address and checksum are not those of the last update check");

  // The first two cases differ from the offer and are refused for that. In the others the page
  // repeats the offer exactly, so they get past that comparison and meet the later rules: the
  // scheme, the presence of a checksum, the transfer and the digest.
  struct Case {
    const char* what;
    std::string offered_url, offered_sha;  // what the version file says
    std::string url, sha;                  // what the page asks for
    std::string want;
  } cases[] = {
      {"another address", good_url, installer_sha(), server_.origin("https") + "/pkg/other.deb",
       installer_sha(),
       "error: update refused: the address and checksum are not those of the last update check"},
      {"another checksum", good_url, installer_sha(), good_url, std::string(64, 'a'),
       "error: update refused: the address and checksum are not those of the last update check"},
      {"plain http", server_.origin("http") + "/pkg/lexaro_99.deb", installer_sha(),
       server_.origin("http") + "/pkg/lexaro_99.deb", installer_sha(),
       "error: update refused: the installer must be fetched over https://"},
      {"no checksum", good_url, "", good_url, "",
       "error: update refused: the update server named no SHA-256 for the installer"},
      {"not http at all", "ftp://host/x.deb", installer_sha(), "ftp://host/x.deb", installer_sha(),
       "error: update URL must be http(s)://"},
      {"checksum of another file", good_url, std::string(64, 'b'), good_url, std::string(64, 'b'),
       "error: checksum mismatch: expected " + std::string(64, 'b') + ", got " + installer_sha()},
      {"installer gone", server_.origin("https") + "/pkg/gone.deb", installer_sha(),
       server_.origin("https") + "/pkg/gone.deb", installer_sha(), "error: HTTP 404"},
  };
  for (const Case& c : cases) {
    publish(c.offered_url, c.offered_sha);
    const json::Value info = check();
    // Makes sure the check took in this case's version file; with a stale offer the run below
    // could be refused for the wrong reason.
    ASSERT_EQ(info["url"], c.offered_url) << c.what;
    EXPECT_EQ(run(c.url, c.sha), c.want) << c.what;
  }
  EXPECT_FALSE(fs::exists(opened_)) << "an installer was started after a refusal";
  EXPECT_EQ(shell_->exit_requests, 0);
  // Has to come before the marker file is made in this folder. It shows that even the cases that
  // got as far as a download left nothing.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // The checked offer: downloaded, verified, opened with exactly its path, then the exit. The
  // opener gets neither a descriptor of ours nor this thread's blocked signals.
  publish(good_url, installer_sha());
  const json::Value info = check();
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["latest"], "99.0.0");
  const fs::path marker = tmp_.path() / "inherited-marker";
  write_text(marker, "x");
  // Opened without O_CLOEXEC on purpose, so the descriptor would survive an exec unless the launch
  // closes it.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t usr2, before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // A signal mask is inherited by new threads and through fork and exec, so the opener would start
  // with SIGUSR2 blocked unless the launch resets it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  const std::string answer = run(good_url, installer_sha());
  // The mask, the descriptor and the marker are put back before the answer is checked, so a failed
  // check can't leave them behind.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  fs::remove(marker);
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(shell_->exit_requests, 1);
  // The opener runs on its own after the command has answered, hence the wait. The script writes
  // this file last, so once it ends in a newline the descriptor and mask records are there too.
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened_) && read_text(opened_).ends_with("\n"); },
                         std::chrono::seconds(20)));
  const std::string opened = read_text(opened_);
  ASSERT_TRUE(opened.starts_with("1\n")) << opened;
  // Cuts the leading "1\n" and the final newline: "1\n/a/b\n" has 7 characters, and 7 - 3 = 4 of
  // them from index 2 give "/a/b". The check for "1\n" above makes the offset of 2 right and
  // proves there was a single argument.
  const fs::path path = opened.substr(2, opened.size() - 3);
  EXPECT_EQ(path.filename(), "lexaro_99.deb");
  EXPECT_EQ(path.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(read_text(path), installer);
  // A search for part of the text is enough even if the marker was removed before the opener
  // looked, since the link then reads as the path followed by " (deleted)".
  EXPECT_EQ(read_text(fds_).find(marker.string()), std::string::npos) << read_text(fds_);
  // The kernel prints the mask in hex with signal n at bit n - 1, so a SIGUSR2 numbered 12 left
  // blocked would show as 0000000000000800.
  EXPECT_EQ(read_text(mask_), "SigBlk:\t0000000000000000\n");
}

// The arguments are checked before the offer: no update check has run yet, and still the error
// names the argument. A missing key and a null value give different messages.
TEST_F(UpdateCommands, ArgumentsAndAMissingOpener) {
  EXPECT_EQ(call("run_update", {{"url", "https://x/y.deb"}}),
            "error: invalid args `sha256` for command `run_update`: command run_update missing required key "
            "sha256");
  EXPECT_EQ(call("run_update", {{"url", "https://x/y.deb"}, {"sha256", nullptr}}),
            "error: invalid args `sha256` for command `run_update`: invalid type: null, expected a string");
  EXPECT_EQ(
      call("probe_url", {{"url", 5}}),
      "error: invalid args `url` for command `probe_url`: invalid type: integer `5`, expected a string");

  // Without an xdg-open the start fails, and the program stays.
  const std::string url = server_.origin("https") + "/pkg/lexaro_99.deb";
  server_.put("/pkg/lexaro_99.deb", installer);
  publish(url, installer_sha());
  check();
  // Set only after the check, and it names a folder without an xdg-open. The offer matches and the
  // package can be fetched, so the error is that of the start itself, and the exit must not be
  // requested before a start has succeeded.
  EnvVar empty_path("PATH", tmp_.path().string());
  EXPECT_EQ(run(url, installer_sha()), "error: No such file or directory (os error 2)");
  EXPECT_EQ(shell_->exit_requests, 0);
}

// A probe answers true or false, and an unreachable, silent or non-http address is a plain false,
// not an error. The redirect points back to the server that sent it, so following it would never
// reach a 200; the 301 itself has to count as present.
TEST_F(UpdateCommands, ProbeUrl) {
  CannedServer ok(lexaro::testing::always(http_answer(200, "")));
  CannedServer moved(lexaro::testing::always("HTTP/1.0 301 Moved\r\nLocation: /\r\n\r\n", true));
  CannedServer missing(lexaro::testing::always(http_answer(404, "")));
  CannedServer silent(lexaro::testing::always("", true));
  const auto at = [](const CannedServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/"; };
  struct Case {
    std::string url, want;
  } cases[] = {
      {at(ok), "true"},
      {at(moved), "true"},
      {at(missing), "false"},
      {at(silent), "false"},
      {server_.origin("https") + "/updates/lexaro/linux_version.txt", "false"},
      {"file:///etc/passwd", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("probe_url", {{"url", c.url}}), c.want) << c.url;
  // The same address was false in the table while the file was missing, so the probe reflects the
  // server's present state. It also shows that an address need not belong to a checked offer to be
  // probed.
  publish("https://x/y.deb", "");
  EXPECT_EQ(call("probe_url", {{"url", server_.origin("https") + "/updates/lexaro/linux_version.txt"}}),
            "true");
}

}  // namespace
