/*
 * Checks the shared helpers by calling them with known input: text and UTF-8 handling, paths and
 * files, page policies, thread names, channels, the log sink, event emitting and CPU counting.
 * Many tests are tables of input and expected result walked by one loop, with the input added to
 * the failure message so that a failing row can be told apart. The channel, emitter and affinity
 * tests run real threads and join them before reading what those threads wrote. The log sink is
 * shared by the whole process, so a test that installs one must put the empty sink back before it
 * ends.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include "common/channel.h"
#include "common/cores.h"
#include "common/event_emitter.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "common/web_page.h"
#include "tests/event_recorder.h"
#include "tests/fifo_util.h"
#include "tests/test_util.h"

using namespace std::chrono_literals;
namespace lx = lexaro;
using lexaro::EventEmitter;
using lexaro::json::Value;
using lexaro::testing::Recorder;

namespace {

// Trimming goes by whole code points, not bytes. A lone 0xC2 is the first byte of both U+0085 and
// U+00A0, yet it stays, because a sequence that is cut off is no blank.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b\t\n", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x83\xE2\x80\xA8", "x"},  // U+3000, U+2003, U+2028
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F
      {"\v\f\rx\x0B", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E stopped being white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {" \xFF ", "\xFF"},                                          // invalid bytes stay, blanks around go
      {" \xC2", "\xC2"},
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lx::trim(in), out) << in;
}

TEST(Text, LossyUtf8ReplacesEachBadSequenceOnce) {
  // The UTF-8 form of U+FFFD, three bytes long.
  const std::string r = "\xEF\xBF\xBD";
  // A start that could still have become a valid character counts as one bad sequence, so E2 82
  // gives one replacement. Bytes that cannot continue what stands before them count one by one: ED
  // allows no A0 after it, so ED A0 80 gives three. The literal after \xFF is split because the
  // letter b is a hex digit and would be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x8E\xA4", "plain \xC3\xA9 \xF0\x9F\x8E\xA4"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // cut-off sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\x80", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x8E", r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lx::lossy_utf8(in), out) << in;
    // Ties the two functions together: a text is valid exactly when the lossy conversion leaves it
    // unchanged.
    EXPECT_EQ(lx::is_valid_utf8(in), in == out) << in;
  }
  EXPECT_EQ(lx::path_text(std::filesystem::path("/tmp/\xFE.wav")), "/tmp/" + r + ".wav");
}

TEST(Text, Utf8ChecksHoldAroundTheEightByteAsciiSteps) {
  // Every position of a bad or cut-off sequence inside long ASCII runs, so that each falls into a
  // different place of the 8-byte steps.
  for (std::size_t at = 0; at < 20; ++at) {
    // 24 bytes make three steps of eight, and the positions 0 to 19 reach into each of them.
    std::string text(24, 'a');
    text[at] = '\xFF';
    EXPECT_FALSE(lx::is_valid_utf8(text)) << at;
    // One bad byte becomes the three bytes of U+FFFD, hence two more than before.
    EXPECT_EQ(lx::lossy_utf8(text).size(), text.size() + 2) << at;
    std::string accented(24, 'a');
    // Replacing two bytes by two keeps the length at 24. At position 7 the character lies across
    // the border between the first and the second step.
    accented.replace(at, 2, "\xC3\xA9");
    EXPECT_TRUE(lx::is_valid_utf8(accented)) << at;
    // Here the text ends inside the character. At position 6 it is exactly eight bytes long, at 7
    // the last byte falls just behind the first step.
    EXPECT_FALSE(lx::is_valid_utf8(std::string(at, 'a') + "\xE2\x82")) << at;
    // The nine letters behind the surrogate are more than a full step, so an error must not be
    // forgotten when plain ASCII follows it.
    EXPECT_FALSE(lx::is_valid_utf8(std::string(at, 'a') + "\xED\xA0\x80" + std::string(9, 'b'))) << at;
  }
  EXPECT_TRUE(lx::is_valid_utf8(std::string(1000, 'x')));
  EXPECT_TRUE(lx::is_valid_utf8(""));
}

TEST(Text, DecodeUtf8GivesCodePointsOfValidTextOnly) {
  // One character each of one, two, three and four bytes, so every sequence length is decoded.
  EXPECT_EQ(lx::decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4"),
            std::u32string(U"a\u00E9\u20AC\U0001F3A4"));
  EXPECT_EQ(lx::decode_utf8(""), std::u32string());
  // Unlike lossy_utf8, decoding gives no partial result: "a\xC3" yields nothing at all, not the
  // leading "a".
  for (const std::string bad : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_EQ(lx::decode_utf8(bad), std::nullopt) << bad;
}

TEST(Text, AsciiCaseAndPercentDecoding) {
  // Bytes outside ASCII pass through: C3 84 is a capital letter with an umlaut and keeps its case.
  EXPECT_EQ(lx::ascii_lowercase("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(lx::ascii_iequals("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(lx::ascii_iequals("keep-alive", "keep-alive "));
  // "<HTML>" takes the bytes 0 to 5, so the match starts at 6.
  EXPECT_EQ(lx::ascii_ifind("<HTML><Head>", "<head"), 6u);
  // The start offset 1 skips the match at 0, but the result still counts from the beginning of the
  // text.
  EXPECT_EQ(lx::ascii_ifind("<head><head>", "<head", 1), 6u);
  // A search text longer than what is searched gives npos.
  EXPECT_EQ(lx::ascii_ifind("<he", "<head"), std::string_view::npos);

  // Hex digits count in either case, and a plus sign stays a plus sign, not a blank as in form
  // data. One bad escape refuses the whole text. "%+1" must fail although a number parser might
  // take the sign, and "%00" fails because a NUL would end a C string early.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"%2Fa%20b", "/a b"},
      {"C%3a%5CMedia", "C:\\Media"},
      {"a+b", "a+b"},
      {"%C3%BC", "\xC3\xBC"},
      {"", ""},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%+1", std::nullopt},
      {"a%00b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lx::percent_decode(c.in), c.out) << c.in;
}

TEST(Text, ParseCountTakesWholeNonNegativeNumbersOnly) {
  // The entire text must be digits, with no sign or blank. A number too large for long gives
  // nullopt instead of a clamped or wrapped value.
  const struct {
    std::string_view in;
    std::optional<long> out;
  } cases[] = {{"0", 0L},
               {"250", 250L},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"2x", std::nullopt},
               {" 5", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(lx::parse_count(c.in), c.out) << c.in;
}

TEST(Text, Base64PadsAndCoversEveryByte) {
  // The last row needs its explicit length of 3, since a view built from the bare literal would
  // stop at the leading NUL. Its bytes 00 FF FE split into the six-bit values 0, 15, 63 and 62,
  // which are A, P, / and +, so both special characters of the alphabet appear.
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"},
                                                                 {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, coded] : cases) EXPECT_EQ(lexaro::base64(plain), coded) << coded;
}

TEST(Fs, PathInsideComparesWholeComponents) {
  // A folder is not inside itself, with or without a slash at the end. "/a/bc" begins with the
  // text "/a/b" but its second component differs, so comparing strings would give the wrong answer
  // there. Doubled slashes make no difference.
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b/c/d", "/a/b/", true}, {"/a//b/c", "/a/b", true},
      {"/a/b", "/a/b", false},  {"/a/b/", "/a/b", false},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x/b/c", "/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lx::path_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(WebPage, HeadScriptHashesAndTheAddedScript) {
  // The page holds four scripts, of which two count. The one with src has no inline text to hash,
  // and the one in the body is outside the head. The attribute data-src must not be taken for src,
  // so b() stays in the list.
  const std::string html =
      "<html><head><script>a()</script><SCRIPT type=\"module\" src=\"./x.js\"></SCRIPT>"
      "<script data-src=\"no\">b()</script></head><body><script>c()</script></body></html>";
  EXPECT_EQ(lx::inline_head_scripts(html), (std::vector<std::string>{"a()", "b()"}));
  // The single quotes belong to the result, since a policy takes a hash source only in quotes.
  EXPECT_EQ(lx::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The hashes follow the order of the scripts in the page, behind 'self'.
  EXPECT_EQ(lx::script_sources(html), "'self' " + lx::csp_hash("a()") + " " + lx::csp_hash("b()"));
  // The third argument ends up in connect-src, behind 'self'.
  const std::string policy = lx::entry_page_policy("'self'", "'self'", "ws://h:1");
  // The semicolon is part of the search text: it shows that the directive ends there and allows no
  // further source.
  EXPECT_NE(policy.find("script-src 'self'; "), std::string::npos) << policy;
  EXPECT_NE(policy.find("media-src 'self'; connect-src 'self' ws://h:1;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
  // This build names no news page: frames come from the page's own origin only.
  EXPECT_NE(policy.find("frame-src 'self';"), std::string::npos) << policy;

  // The script goes directly behind the opening head tag, whatever its case and attributes, so it
  // runs before anything else in the head.
  const std::string added =
      lx::with_head_script("<!doctype html><HEAD lang=x><title>t</title></HEAD>", "s()");
  EXPECT_EQ(added, "<!doctype html><HEAD lang=x><script>s()</script><title>t</title></HEAD>");
  // inline_head_scripts must find the added script again, or a policy built from the finished page
  // would lack its hash and the browser would block it.
  EXPECT_EQ(lx::inline_head_scripts(added), std::vector<std::string>{"s()"});
  // Without a head tag the script is put in front of the whole text.
  EXPECT_EQ(lx::with_head_script("<p>x</p>", "s()"), "<script>s()</script><p>x</p>");
  EXPECT_TRUE(lx::inline_head_scripts(lx::no_front_end_page).empty());
}

TEST(WebPage, FrameSourcesAddOnlyAPlainNewsAddress) {
  // The address becomes part of a policy, where some characters have a meaning: a semicolon begins
  // a new directive, a comma a new policy, a quote a keyword, and a star stands for many hosts. An
  // address with one of these, with another scheme or without a host is left out, which leaves
  // 'self' alone.
  const struct {
    std::string_view url;
    std::string sources;
  } cases[] = {
      {"", "'self'"},
      {"https://news.example/lexaro/", "'self' https://news.example/lexaro/"},
      {"http://127.0.0.1:8080/n", "'self' http://127.0.0.1:8080/n"},
      {"https://", "'self'"},
      {"ftp://news.example/", "'self'"},
      {"javascript:alert(1)", "'self'"},
      {"https://a.example; script-src *", "'self'"},
      {"https://a.example/,b", "'self'"},
      {"https://*.example/", "'self'"},
      {"https://a.example/'unsafe-inline'", "'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lx::frame_sources(c.url), c.sources) << c.url;
}

TEST(WebPage, OnlyTheManualPagesMayBeFramed) {
  // A manual page is an .html file directly in /manual/. The folder itself, other file types,
  // deeper folders, a prefix before /manual/ and a path without the leading slash do not count.
  for (const std::string_view path : {"/manual/user_manual_en.html", "/manual/user_manual_pt.html"})
    EXPECT_TRUE(lx::is_manual_page(path)) << path;
  for (const std::string_view path : {"/index.html", "/manual/", "/manual/x.css", "/manual/sub/a.html",
                                      "/a/manual/b.html", "manual/a.html"})
    EXPECT_FALSE(lx::is_manual_page(path)) << path;
  EXPECT_NE(lx::manual_page_policy.find("frame-ancestors 'self'"), std::string_view::npos);
  // When a policy has no script-src, scripts fall under its default-src, if it has one.
  EXPECT_EQ(lx::manual_page_policy.find("script-src"), std::string_view::npos);
  // The manuals' shared style sheet (/manual/manual.css) comes from the page's own origin.
  EXPECT_NE(lx::manual_page_policy.find("style-src 'self'"), std::string_view::npos);
}

TEST(ThreadName, CutTo15BytesOnACharacterBoundary) {
  // Linux keeps 16 bytes for a thread name with the closing NUL, which leaves 15. The second name
  // is exactly that long and stays whole.
  EXPECT_EQ(lx::thread_name_for_system("audio-record-writer"), "audio-record-wr");
  EXPECT_EQ(lx::thread_name_for_system("live-transcribe"), "live-transcribe");
  // After 14 letters the two-byte character would need bytes 15 and 16, so it is dropped whole and
  // 14 bytes remain. With 13 letters, in the next check, it just fits.
  EXPECT_EQ(lx::thread_name_for_system("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
  EXPECT_EQ(lx::thread_name_for_system("abcdefghijklm\xC3\xA9xyz"), "abcdefghijklm\xC3\xA9");
  std::string seen;
  // The name is set in a separate thread, so the thread that runs the tests keeps its own. Reading
  // seen is right only after the join.
  std::thread t([&] {
    lx::set_current_thread_name("startup-watchdog");
    seen = lx::current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "startup-watchdo");
}

TEST(Channel, UnboundedKeepsOrderAndSeesTheEnd) {
  auto [tx, rx] = lx::make_channel<int>();
  // The thread takes over the only sender, which is destroyed together with the lambda. That lets
  // the recv after the join report the end instead of waiting.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, queue drained
  // An empty result alone does not tell a queue that is empty for now from one that has ended, so
  // the status does.
  lx::Recv status;
  EXPECT_EQ(rx.try_recv(&status), std::nullopt);
  EXPECT_EQ(status, lx::Recv::disconnected);
}

TEST(Channel, ManySendersEndOnlyWhenTheLastOneGoes) {
  auto [tx, rx] = lx::make_channel<int>();
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the sender, and its numbers lie in a range of their own:
  // thread 2 sends 2000 to 2249.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < 250; ++i) tx.send(t * 1000 + i);
    });
  // The test's own sender has to go as well. While it lived, the loop below would wait forever
  // after the last message.
  tx.reset();
  long sum = 0;
  int n = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++n;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(n, 1000);
  // Each thread adds 0 to 249, which is 31125, plus 250 times its offset: 124500 + 1500000 =
  // 1624500. The sum catches a message that was lost while another came twice, which the count
  // alone would miss.
  EXPECT_EQ(sum, 4 * (250 * 249 / 2) + 250 * (0 + 1000 + 2000 + 3000));
}

TEST(Channel, SendersFailOnceTheReceiverIsGone) {
  auto [tx, rx] = lx::make_channel<int>();
  EXPECT_FALSE(tx.is_disconnected());
  { auto drop = std::move(rx); }
  // Moving the receiver into a variable of an inner block ends it there, although rx itself is
  // still in scope.
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_FALSE(tx.send(1));
  // A missing receiver is reported as such and not as a full channel.
  EXPECT_EQ(tx.try_send(2), lx::TrySend::disconnected);
}

TEST(Channel, BoundedTrySendNeverWaitsAndSendWaitsForRoom) {
  // Room for two messages, so the third try_send is refused and its value 3 must not turn up
  // later.
  auto [tx, rx] = lx::make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), lx::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), lx::TrySend::sent);
  EXPECT_EQ(tx.try_send(3), lx::TrySend::full);
  std::atomic<bool> sent{false};
  std::thread blocked([&, tx = tx]() mutable {
    tx.send(4);
    sent = true;
  });
  // Gives the thread time to reach the wait inside send. If it starts late, sent is still false,
  // so a slow machine cannot make this check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "send returned while the channel was full";
  // Taking one message frees the place the blocked send waits for; without it the join would hang.
  EXPECT_EQ(rx.recv(), 1);
  blocked.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
  // A sender blocked on a full channel is released when the receiver goes away.
  auto [tx2, rx2] = lx::make_channel<int>(1);
  // Fills the only place, so the next send has to wait.
  tx2.send(1);
  std::thread waiter([tx2 = std::move(tx2)]() mutable { EXPECT_FALSE(tx2.send(2)); });
  // If the thread has not called send by now, it finds the receiver gone and gets false just the
  // same, so the result does not hang on timing.
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(rx2); }
  waiter.join();
}

TEST(Channel, RecvForTimesOut) {
  auto [tx, rx] = lx::make_channel<std::string>();
  lx::Recv status;
  // The sender still exists, so the wait ends with timeout and not with disconnected.
  EXPECT_EQ(rx.recv_for(10ms, &status), std::nullopt);
  EXPECT_EQ(status, lx::Recv::timeout);
  tx.send("x");
  EXPECT_EQ(rx.recv_for(10ms, &status), "x");
  EXPECT_EQ(status, lx::Recv::received);
  // The same empty queue reads as empty here, because try_recv does not wait and so cannot time
  // out.
  EXPECT_EQ(rx.try_recv(&status), std::nullopt);
  EXPECT_EQ(status, lx::Recv::empty);
}

TEST(Channel, OneShotReplyArrivesOnceOrNotAtAll) {
  {
    auto [reply, answer] = lx::make_reply<int>();
    std::thread t([reply = std::move(reply)]() mutable {
      EXPECT_TRUE(reply.send(7));
      // A reply can be used once: the second send fails even while the asker is still there.
      EXPECT_FALSE(reply.send(8));
    });
    EXPECT_EQ(answer.recv(), 7);
    // After its one value the answer reports the end, so a second recv does not block.
    EXPECT_EQ(answer.recv(), std::nullopt);
    t.join();
  }
  {
    auto [reply, answer] = lx::make_reply<int>();
    { auto gone = std::move(reply); }
    // A reply dropped without an answer releases the asker, who gets nothing instead of waiting
    // forever.
    EXPECT_EQ(answer.recv(), std::nullopt);
  }
  {
    auto [reply, answer] = lx::make_reply<int>();
    { auto gone = std::move(answer); }
    EXPECT_FALSE(reply.send(1));
  }
}

TEST(Log, NothingIsWrittenWithoutASink) {
  // Holds only while no earlier test has left a sink behind.
  EXPECT_FALSE(lx::log::enabled());
  lx::log::info("lexaro_core::config", "dropped");
  std::vector<std::string> got;
  lx::log::install_sink([&](lx::log::Level l, std::string_view target, std::string_view msg) {
    // Target and message arrive as views that do not own their text, so strings are built for
    // keeping.
    got.push_back(std::string(lx::log::level_name(l)) + " " + std::string(target) + " " + std::string(msg));
  });
  EXPECT_TRUE(lx::log::enabled());
  lx::log::warn("lexaro_transcribe::library", "w");
  lx::log::error("orvane_lexaro_lib", "e");
  // An empty function switches logging off again. It must happen here because the sink refers to
  // got, which ends with this test.
  lx::log::install_sink({});
  lx::log::info("t", "after");
  EXPECT_EQ(got,
            (std::vector<std::string>{"WARN lexaro_transcribe::library w", "ERROR orvane_lexaro_lib e"}));
}

TEST(Log, EnvironmentSinkWritesToStandardError) {
  {
    // The value "0" means off, although the variable is set.
    lx::testing::EnvVar v("LEXARO_LOG", "0");
    lx::log::install_sink_from_env();
    EXPECT_FALSE(lx::log::enabled());
  }
  lx::testing::EnvVar v("LEXARO_LOG", "1");
  lx::log::install_sink_from_env();
  ::testing::internal::CaptureStderr();
  lx::log::info("lexaro_core::config", "settings saved to /x");
  // The format is the level and target in brackets, a blank, the message and a line end.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[INFO lexaro_core::config] settings saved to /x\n");
  lx::log::install_sink({});
}

TEST(Fs, OsErrorsReadAsTheSystemsTextAndNumber) {
  // Both forms of the call are covered, a plain errno number and a std::error_code, and they give
  // the same layout.
  EXPECT_EQ(lx::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(lx::os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  lx::testing::TempDir tmp;
  const auto missing = lx::read_file(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(lx::write_file_synced(tmp / "f", "abc"));
  ASSERT_TRUE(lx::write_file_synced(tmp / "f", "x"));  // truncates
  EXPECT_EQ(*lx::read_file(tmp / "f"), "x");
  std::filesystem::create_symlink(tmp / "f", tmp / "link");
  // Writing refuses a symbolic link as the last part of the path, so the file behind it keeps its
  // "x".
  const auto through_link = lx::write_file_synced(tmp / "link", "y");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(*lx::read_file(tmp / "f"), "x");
}

TEST(Fs, OnlyRegularFilesAreOpenedForReading) {
  lx::testing::TempDir tmp;
  ASSERT_TRUE(lx::write_file_synced(tmp / "f", "abc"));
  std::filesystem::create_symlink(tmp / "f", tmp / "link");
  lx::testing::make_fifo(tmp / "fifo");
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: opens
  };
  // Reading does follow a link to a regular file, unlike write_file_synced. A FIFO and a device
  // get a text of their own, while a folder and a missing path give the system's error.
  const Case cases[] = {
      {tmp / "f", ""},
      {tmp / "link", ""},
      {tmp / "fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {tmp.path(), "Is a directory (os error 21)"},
      {tmp / "none", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // A FIFO without a writer must not block the open.
    auto fd = lx::testing::answer_within(tmp / "fifo", [&] { return lx::open_regular_file(c.path); });
    if (!c.error.empty()) {
      EXPECT_EQ(fd ? std::string("opened") : fd.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(fd) << c.path << ": " << fd.error();
    // The descriptor handed out must have O_NONBLOCK clear and be open for reading only. The mask
    // keeps just these flags, and O_RDONLY is what remains when both hold.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY) << "blocking reads";
    // Moves the file position to 2 first. A read that went on from there would give "c" instead of
    // "abc".
    ASSERT_EQ(::lseek(fd->get(), 2, SEEK_SET), 2);
    auto whole = lx::read_whole(fd->get());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, "abc") << "read from the start";
  }
}

TEST(EventEmitterTest, NameCheck) {
  // Letters and digits of any script count, such as the Arabic digit U+0663, and so do - / : and
  // _. The empty name passes too. The last digit of the fifth name is written as \x31 because a
  // plain 1 would be read as part of the escape before it.
  for (const char* good :
       {"rec-chunk", "a/b:c_d", "", "\xC3\xA9v\xC3\xA9nement", "\xE4\xBA\x8B\xE4\xBB\xB6\x31", "\xD9\xA3"})
    EXPECT_TRUE(lexaro::is_valid_event_name(good)) << good;
  // Blanks, line ends, dots, stars, emoji and invalid UTF-8 make a name bad.
  for (const char* bad : {"a b", "a.b", "a\n", "\xFF", "x\xF0\x9F\x98\x80", "a*"})
    EXPECT_FALSE(lexaro::is_valid_event_name(bad)) << bad;
}

TEST(EventEmitterTest, CopiesShareTheTargetAndFailuresAreDropped) {
  Recorder rec;
  const EventEmitter emit = rec.emitter();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  const EventEmitter copy = emit;
  copy("a-b", Value{{"k", 1}});
  // An event with a bad name is dropped without an error, so the recorder still holds one event.
  emit("bad name", Value(1));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.events[0].first, "a-b");
  EXPECT_EQ(rec.events[0].second, (Value{{"k", 1}}));

  // This emitter has a target of its own, so it adds nothing to the recorder's count.
  const EventEmitter throwing(
      [](std::string_view, const Value&) { throw std::runtime_error("window gone"); });
  throwing("x", Value());  // must not throw

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy] {
      for (int i = 0; i < 200; ++i) copy("tick", Value(i));
    });
  for (auto& th : threads) th.join();
  // One event from before plus 4 threads with 200 each; none may be lost when copies emit at the
  // same time.
  EXPECT_EQ(rec.size(), 801u);
}

TEST(Cores, CgroupQuotaTextsReadAsCores) {
  struct Case {
    const char* text;
    std::optional<double> cores;
  };
  // The text is quota and period, and the limit is their quotient: 150000 / 100000 = 1.5. The word
  // max, a missing or zero period, a negative quota and a number with an exponent all mean no
  // limit.
  const Case v2[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 1.5},     {"200000 100000", 2.0},
      {"50000 100000\n", 0.5},        {"max", std::nullopt},        {"", std::nullopt},
      {"abc 100000", std::nullopt},   {"100000", std::nullopt},     {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt},    {"1e5 100000", std::nullopt},
  };
  for (const Case& c : v2) EXPECT_EQ(lx::cgroup2_cpu_limit(c.text), c.cores) << c.text;
  // The older layout keeps quota and period in separate files, and a quota of -1 means no limit.
  const std::tuple<const char*, const char*, std::optional<double>> v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 2.5}, {"50000", "100000", 0.5},
      {"50000", "", std::nullopt},        {"x", "100000", std::nullopt},
  };
  for (const auto& [quota, period, cores] : v1)
    EXPECT_EQ(lx::cgroup1_cpu_limit(quota, period), cores) << quota;

  // A unified hierarchy, a v1 one with the cpu controller beside others, and lines to pass over.
  const lx::OwnCgroups hybrid = lx::own_cgroups(
      "12:memory:/m\n4:cpu,cpuacct:/user.slice/a:b\n0::/user.slice/app.scope\nbroken\n3::relative\n");
  EXPECT_EQ(hybrid.unified, "/user.slice/app.scope");
  // Only the first two colons divide a line, so the path keeps the colon it contains.
  EXPECT_EQ(hybrid.cpu, "/user.slice/a:b");
  const lx::OwnCgroups plain = lx::own_cgroups("0::/\n");
  EXPECT_EQ(plain.unified, "/");
  EXPECT_EQ(plain.cpu, std::nullopt);
  // Controller names are compared whole: cpuacct and cpuset begin with cpu but are other
  // controllers.
  EXPECT_EQ(lx::own_cgroups("2:cpuacct:/x\n1:cpuset:/y\n").cpu, std::nullopt);

  // A quota is rounded up, so 1.5 gives 2 cores, but it cannot exceed the affinity count: 2 with a
  // quota of 4.0 stays 2. The result is at least 1, even for a quota of 0.2 or a count of 0.
  const std::tuple<unsigned, std::optional<double>, unsigned> allowed[] = {
      {8, std::nullopt, 8}, {8, 1.5, 2}, {8, 2.0, 2}, {2, 4.0, 2}, {4, 0.2, 1}, {0, std::nullopt, 1},
  };
  for (const auto& [affinity, quota, cores] : allowed) EXPECT_EQ(lx::allowed_cores(affinity, quota), cores);
  // One core is left for the window, so 4 cores give 3 threads, but a single core still gives one.
  const std::pair<unsigned, unsigned> beside[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {16, 15}};
  for (const auto& [cores, threads] : beside) EXPECT_EQ(lx::threads_beside_window(cores), threads) << cores;
}

// The smallest quota of the own cgroup and its parents counts, in either hierarchy.
TEST(Cores, TheSmallestQuotaOnTheWayToTheRootCounts) {
  lexaro::testing::TempDir root;
  const auto put = [&](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    lexaro::testing::write_text(p, text);
  };
  put(root / "app.slice" / "cpu.max", "300000 100000\n");
  put(root / "app.slice" / "one.scope" / "cpu.max", "max 100000\n");
  // The scope itself has no limit, so the 3.0 comes from its parent.
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "0::/app.slice/one.scope\n"), 3.0);
  put(root / "app.slice" / "one.scope" / "cpu.max", "120000 100000\n");
  // Now both levels have a quota, and 1.2 is smaller than 3.0.
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "0::/app.slice/one.scope\n"), 1.2);
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "0::/other.slice\n"), std::nullopt);
  // A path that climbs above the root gives no limit, although app.slice exists below it.
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "0::/../app.slice\n"), std::nullopt) << "outside the mount";

  put(root / "cpu" / "cpu.cfs_quota_us", "-1\n");
  put(root / "cpu" / "cpu.cfs_period_us", "100000\n");
  put(root / "cpu" / "docker" / "c1" / "cpu.cfs_quota_us", "150000\n");
  put(root / "cpu" / "docker" / "c1" / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "1:cpu:/docker/c1\n"), 1.5);
  // The root of this hierarchy has only -1, so the quota of its child c1 must not show here.
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "1:cpu:/\n"), std::nullopt);
  // With both hierarchies listed the smaller of 1.5 and 1.2 wins.
  EXPECT_EQ(lx::cgroup_cpu_limit(root.path(), "1:cpu:/docker/c1\n0::/app.slice/one.scope\n"), 1.2);
}

// The count follows the calling thread's affinity as sched_setaffinity sets it.
TEST(Cores, UsableCoresFollowTheThreadsAffinity) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // The numbers of the allowed CPUs need not start at 0 or be consecutive, so they are collected
  // instead of assumed.
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  const unsigned all = lx::usable_cores();
  // A CPU quota can push the count below the affinity, hence no test for equality.
  EXPECT_LE(all, cpus.size());
  EXPECT_GE(all, 1u);
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (n > cpus.size()) break;
    // Stays 0 when the affinity cannot be set, and the comparison below then fails, since all is
    // at least 1.
    unsigned counted = 0;
    // The 0 passed to sched_setaffinity means the calling thread, so the change ends with this
    // thread.
    std::thread t([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) counted = lx::usable_cores();
    });
    t.join();
    // With a quota that allows 2 cores, all is 2, and three CPUs still count as 2.
    EXPECT_EQ(counted, std::min<unsigned>(static_cast<unsigned>(n), all)) << n << " cores";
  }
  EXPECT_EQ(lx::usable_cores(), all) << "the other thread's affinity is its own";
}

}  // namespace
