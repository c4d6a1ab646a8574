/*
 * Checks how recordings reach WAV files, from header bytes and the writer up to whole takes, the
 * repair of files cut short, and the live windows cut from the same samples. Samples pass through
 * a bounded channel to a writer on another thread, so a file is complete only once the take has
 * ended or the writer has been joined. Many tests feed ramps of counting numbers, so a lost,
 * doubled or moved sample shows by its value. A take that ends by itself sends a rec-interrupted
 * event and leaves its path in the state, where the next end_take collects it.
 */
#include "audio/take.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/decode.h"
#include "audio/take_wav.h"
#include "tests/test_util.h"

namespace {

using namespace lexaro::audio;
using lexaro::EventEmitter;
using lexaro::make_channel;
using lexaro::UniqueFd;
using lexaro::json::Value;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

// Little-endian, built from the highest byte down: 28 00 00 00 in hex gives 40. The cast to
// unsigned char keeps bytes of 0x80 and above from turning negative. The caller makes sure that at
// + 3 is inside the string.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

// Skips the 44 header bytes and drops a trailing piece shorter than one float. The string must
// hold at least 44 bytes, or the unsigned subtraction wraps to a huge size.
std::vector<float> data_of(const std::string& file) {
  std::vector<float> out((file.size() - 44) / 4);
  if (!out.empty()) std::memcpy(out.data(), file.data() + 44, out.size() * 4);
  return out;
}

// Whole numbers are exact in a float up to 16777216, so ramps below that can be compared with ==.
// For example, ramp(3, 5) is 5, 6, 7.
std::vector<float> ramp(std::size_t n, float from = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Writes a header, hands the lists to the writer on this thread and answers its result.
std::optional<std::string> write_take(const std::filesystem::path& path, std::uint16_t channels,
                                      std::uint32_t rate, const std::vector<std::vector<float>>& lists) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  EXPECT_TRUE(write_take_header(fd.get(), channels, rate));
  // All lists are queued before the writer runs on this same thread, so their number has to stay
  // within the capacity.
  auto [tx, rx] = make_channel<std::vector<float>>(take_writer_capacity);
  for (const auto& l : lists) tx.send(l);
  // Dropping the sender is what ends the writer's loop; with it still open the next call would not
  // return.
  tx.reset();
  // The last argument is the frame size in bytes: 8 for stereo floats. Zero channels count as one
  // here and give 4.
  return wav_writer_thread(std::move(fd), std::move(rx), std::max<std::size_t>(channels, 1) * 4);
}

TEST(TakeWav, ClosedFileHoldsWholeFramesAndPatchedSizes) {
  TempDir dir;
  // A stereo 48 kHz take of ten samples, byte for byte.
  ASSERT_EQ(write_take(dir / "a.wav", 2, 48000, {ramp(10, 1)}), std::nullopt);
  // The data size 0x28 is 40, ten floats of 4 bytes, and the RIFF size 0x4c is 76, which is 36 +
  // 40. In between stand format 3 (float), 2 channels, 48000 Hz, 384000 bytes a second, 8 bytes a
  // frame and 32 bits. The length of 44 is given because the text contains nul bytes.
  const std::string expected_header(
      "RIFF\x4c\x00\x00\x00WAVEfmt "
      "\x10\x00\x00\x00\x03\x00\x02\x00\x80\xbb\x00\x00\x00\xdc\x05\x00\x08\x00\x20\x00"
      "data\x28\x00\x00\x00",
      44);
  const std::string a = read_text(dir / "a.wav");
  ASSERT_EQ(a.size(), 84u);
  EXPECT_EQ(a.substr(0, 44), expected_header);
  EXPECT_EQ(data_of(a), ramp(10, 1));

  struct Case {
    std::uint16_t channels;
    std::size_t samples;
    std::uint32_t data_bytes;
    std::uint16_t block_align;
    std::uint32_t byte_rate;
  };
  // Eleven stereo samples are 44 bytes, five frames of 8 and a rest of 4, so 40 bytes remain. With
  // zero channels the header's block align and byte rate are 0, yet all three samples are kept.
  for (const Case& c : std::vector<Case>{{2, 11, 40, 8, 384000},  // the partial frame is cut off
                                         {2, 0, 0, 8, 384000},
                                         {0, 3, 12, 0, 0}}) {  // no channels: frames of 4 bytes
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.samples << " samples");
    ASSERT_EQ(write_take(dir / "b.wav", c.channels, 48000, {ramp(c.samples)}), std::nullopt);
    const std::string b = read_text(dir / "b.wav");
    ASSERT_EQ(b.size(), 44u + c.data_bytes);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data.
    EXPECT_EQ(u32_at(b, 4), 36 + c.data_bytes);
    EXPECT_EQ(u32_at(b, 40), c.data_bytes);
    EXPECT_EQ(u16_at(b, 22), c.channels);
    EXPECT_EQ(u32_at(b, 28), c.byte_rate);
    EXPECT_EQ(u16_at(b, 32), c.block_align);
    EXPECT_EQ(data_of(b), ramp(c.data_bytes / 4));
  }
}

TEST(TakeWav, SmallAndLargeListsKeepTheirOrder) {
  TempDir dir;
  // 2048 floats are 8192 bytes. The 1 and 2047 together fill the buffer exactly, 2048 equals it in
  // one list, 5000 and 9000 exceed it, and 0 is an empty list. The ramp runs on across all of
  // them, so a list that overtook buffered samples would break the sequence.
  std::vector<std::vector<float>> lists;
  std::vector<float> all;
  float next = 0;
  // Around the 8192-byte buffer: lists that fit, that overflow it, and that bypass it.
  for (std::size_t n : {1, 2047, 2048, 1, 5000, 0, 3, 2048, 2045, 9000}) {
    lists.push_back(ramp(n, next));
    all.insert(all.end(), lists.back().begin(), lists.back().end());
    next += static_cast<float>(n);
  }
  ASSERT_EQ(write_take(dir / "t.wav", 1, 16000, lists), std::nullopt);
  const std::string f = read_text(dir / "t.wav");
  EXPECT_EQ(u32_at(f, 40), all.size() * 4);
  EXPECT_EQ(data_of(f), all);
}

TEST(TakeWav, AFailedWriteEndsTheWriterWithTheSystemText) {
  // Linux lets this device be opened, but every write to it fails with ENOSPC, number 28.
  UniqueFd full(open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full);
  auto [tx, rx] = make_channel<std::vector<float>>(take_writer_capacity);
  // 4096 floats are 16384 bytes, twice the buffer, so the writer has to write while it runs and
  // not only when it closes.
  ASSERT_EQ(tx.try_send(ramp(4096)), lexaro::TrySend::sent);
  std::optional<std::string> result;
  // The file and the receiver are moved into the thread, and the lambda is mutable so that it can
  // move them on.
  std::thread writer([&, rx = std::move(rx), fd = std::move(full)]() mutable {
    result = wav_writer_thread(std::move(fd), std::move(rx), 4);
  });
  // Returns only because the error ends the writer, as the sender is still open. The join also
  // makes `result` readable from this thread.
  writer.join();
  EXPECT_EQ(result, "No space left on device (os error 28)");
  // The writer stopped receiving while this sender still lives.
  EXPECT_EQ(tx.try_send(ramp(1)), lexaro::TrySend::disconnected);
}

TEST(TakeWav, AGrowingTakeKeepsItsHeaderUpToDate) {
  TempDir dir;
  const auto path = dir / "t.wav";
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(write_take_header(fd.get(), 2, 48000));
  auto [tx, rx] = make_channel<std::vector<float>>(take_writer_capacity);
  std::optional<std::string> result;
  std::thread writer([&, rx = std::move(rx), fd = std::move(fd)]() mutable {
    result = wav_writer_thread(std::move(fd), std::move(rx), 8);
  });
  // Readable as it stands once the interval has passed, each time: lists that stay in the buffer,
  // then a partial frame, which the header leaves out.
  auto header_says = [&](std::size_t samples) {
    // The writer refreshes the header on its own schedule, so the file is polled for up to five
    // seconds.
    return lexaro::testing::wait_until(
        [&] {
          const std::string f = read_text(path);
          // The length is tested first because the readers after it need a full header. The data
          // may be longer than the header says, hence >=, but not shorter.
          return f.size() >= 44 && u32_at(f, 40) == samples * 4 && u32_at(f, 4) == 36 + samples * 4 &&
                 data_of(f).size() >= samples;
        },
        std::chrono::seconds(5));
  };
  // Ten samples are 40 bytes, far less than the buffer holds, so they cannot reach the file by
  // filling it.
  tx.send(ramp(10));
  EXPECT_TRUE(header_says(10));
  tx.send(ramp(20, 10));
  EXPECT_TRUE(header_says(30));
  // Makes 33 samples, which is 16 stereo frames and one single sample: the header counts 32.
  tx.send(ramp(3, 30));
  EXPECT_TRUE(header_says(32));
  EXPECT_EQ(data_of(read_text(path)).size(), 33u) << "the partial frame is kept until the take closes";
  tx.reset();
  writer.join();
  EXPECT_EQ(result, std::nullopt);
  // Closing removes the odd sample that was still in the file a moment ago.
  const std::string f = read_text(path);
  EXPECT_EQ(u32_at(f, 40), 32u * 4);
  EXPECT_EQ(data_of(f), ramp(32));
}

TEST(TakeWav, RepairGivesACutShortTakeTheSizesOfItsLength) {
  TempDir dir;
  // The array returned by take_wav_header lives only until the end of this statement, so the
  // string has to copy it here.
  const std::string header(reinterpret_cast<const char*>(take_wav_header(2, 48000).data()), 44);
  std::string samples;
  for (float v : ramp(7)) samples.append(reinterpret_cast<const char*>(&v), 4);  // 3.5 stereo frames
  struct Case {
    const char* name;
    std::string bytes;
    bool repaired;
    std::size_t length;  // afterwards
  };
  std::string pcm_header = header;
  pcm_header[20] = 1;  // format tag 1: not a take
  std::string closed = header + samples.substr(0, 24);
  // Both sizes fit into the lowest byte of their fields, 60 for RIFF and 24 for the data, so one
  // character each is enough.
  closed[4] = 36 + 24;
  closed[40] = 24;
  // The first row has 28 bytes of data, three frames of 8 and a rest of 4, and is cut to 24. The
  // second has less than one frame and keeps just its header. The others must come back byte for
  // byte as they were, even the one in another format that ends within a frame.
  const std::vector<Case> cases = {
      {"cut short", header + samples, true, 44 + 24},
      {"nothing recorded but a partial frame", header + samples.substr(0, 4), true, 44},
      {"closed", closed, false, 44 + 24},
      {"another format", pcm_header + samples, false, 44 + 28},
      {"shorter than a header", header.substr(0, 30), false, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "take.wav";
    write_text(path, c.bytes);
    EXPECT_EQ(repair_take_file(path), c.repaired);
    const std::string after = read_text(path);
    ASSERT_EQ(after.size(), c.length);
    if (c.repaired) {
      // For the first row the length is 68, so the sizes become 60 and 24.
      EXPECT_EQ(u32_at(after, 4), c.length - 8);
      EXPECT_EQ(u32_at(after, 40), c.length - 44);
      EXPECT_EQ(after.substr(44), samples.substr(0, c.length - 44));
    } else {
      EXPECT_EQ(after, c.bytes);
    }
  }

  // A take being written (its writer holds the lock) and a file with a second link stay as they are.
  const auto busy = dir / "busy.wav";
  write_text(busy, header + samples);
  UniqueFd locked(open(busy.c_str(), O_RDWR | O_CLOEXEC));
  // A flock belongs to one opening of the file, so it also stands against a second opening in the
  // same process. That is how one test thread can play both sides.
  ASSERT_EQ(flock(locked.get(), LOCK_EX), 0);
  EXPECT_FALSE(repair_take_file(busy));
  // Closing the descriptor releases the lock, so the refusal after the link is made can only come
  // from the second name.
  locked.reset();
  ASSERT_EQ(link(busy.c_str(), (dir / "other").c_str()), 0);
  EXPECT_FALSE(repair_take_file(busy));
  EXPECT_EQ(read_text(busy), header + samples);
  EXPECT_FALSE(repair_take_file(dir / "missing.wav"));
}

TEST(Takes, ATakeIsLockedWhileItIsWritten) {
  TempDir dir;
  TakeState state;
  state.folder = dir.path();
  state.channels = 2;
  state.sample_rate = 8000;
  state.limit = 1073741812;
  ASSERT_TRUE(begin_take(state, std::nullopt));
  const std::filesystem::path path = state.take->path;
  // A frame and a half: the header leaves the half out, which a repair would cut off the file.
  feed_take(state, ramp(3));
  // The half frame has to be in the file before the repair is tried, or there would be nothing to
  // cut off and the refusal would prove little.
  ASSERT_TRUE(lexaro::testing::wait_until([&] { return std::filesystem::file_size(path) == 44 + 12; }));
  EXPECT_FALSE(repair_take_file(path)) << "the open take is left to its writer";
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 12);
  const auto closed = end_take(state);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(repair_take_file(*closed)) << "closed and sound";
  // Of the 12 bytes fed, closing keeps one whole frame of 8.
  EXPECT_EQ(read_text(*closed).size(), 44u + 8);
}

// Collects the events of one emitter.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Value>> list;
  EventEmitter emitter() {
    // The callable points to this object, so Events has to outlive the emitter. The tests declare
    // it before the TakeState that holds the emitter.
    return EventEmitter([this](std::string_view name, Value payload) {
      std::lock_guard lock(m);
      list.emplace_back(std::string(name), std::move(payload));
    });
  }
  std::vector<std::pair<std::string, Value>> get() {
    std::lock_guard lock(m);
    return list;
  }
};

Value interrupted(const char* reason, std::optional<std::string> detail) {
  Value v = Value::object();
  v["reason"] = reason;
  // A missing detail is written as null, not left out, and the comparison with the received
  // payload depends on that.
  v["detail"] = detail ? Value(*detail) : Value(nullptr);
  return v;
}

// Without an Events object the state keeps the emitter it was made with.
TakeState stereo_state(const std::filesystem::path& folder, Events* events = nullptr) {
  TakeState s;
  s.folder = folder;
  s.channels = 2;
  s.sample_rate = 48000;
  s.limit = 1073741812;
  if (events) s.emitter = events->emitter();
  return s;
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Takes, NamesFollowTheStartTimeAndNeverReuseAnEntry) {
  // The expected stamp is in UTC, while file names follow local time; tzset makes the C library
  // take the new zone over.
  EnvVar tz("TZ", "UTC");
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(1772892309);  // 2026-03-07 14:05:09 UTC
  EXPECT_EQ(take_stamp(when), "2026-03-07_14.05.09");
  TempDir dir;
  const auto folder = dir / "config" / "recordings";
  TakeState state = stereo_state(folder);
  // A clock that stands still gives each take the same stamp, so only the suffix can tell the
  // names apart.
  state.clock = [&] { return when; };

  // Two takes in one second; the folder is made on the way.
  ASSERT_TRUE(begin_take(state, std::nullopt));
  EXPECT_EQ(end_take(state).value(), (folder / "2026-03-07_14.05.09.wav").string());
  ASSERT_TRUE(begin_take(state, std::nullopt));
  EXPECT_EQ(end_take(state).value(), (folder / "2026-03-07_14.05.09_1.wav").string());

  // An entry in the way is skipped, a symlink included, and neither is opened.
  write_text(dir / "outside", "outside");
  std::filesystem::create_symlink(dir / "outside", folder / "2026-03-07_14.05.09_2.wav");
  // A dangling link: a check that follows it finds nothing, though the name is taken, and writing
  // through it would create dir / "missing". The test rules that out below.
  std::filesystem::create_symlink(dir / "missing", folder / "2026-03-07_14.05.09_3.wav");
  ASSERT_TRUE(begin_take(state, std::nullopt));
  EXPECT_EQ(end_take(state).value(), (folder / "2026-03-07_14.05.09_4.wav").string());
  EXPECT_EQ(read_text(dir / "outside"), "outside");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // Still just a header, so the later takes with the same stamp have not written into the first
  // one.
  EXPECT_EQ(read_text(folder / "2026-03-07_14.05.09.wav").size(), 44u);
}

TEST(Takes, CommandsAnswerAsTheTakeStateSays) {
  TempDir dir;
  TakeState state = stereo_state(dir.path());
  // Pausing without a take is accepted and changes nothing, while resuming or ending without one
  // gives an error.
  pause_take(state);
  EXPECT_EQ(resume_take(state).error(), "No take to resume");
  EXPECT_EQ(end_take(state).error(), "No take in progress");

  ASSERT_TRUE(begin_take(state, std::nullopt));
  EXPECT_EQ(begin_take(state, std::nullopt).error(), "Take already in progress");
  // The first and third lists join up to 1 through 8. The middle one starts at 100, so any of its
  // samples in the file would stand out.
  const std::vector<float> a = ramp(6, 1), paused = ramp(4, 100), c = ramp(2, 7);
  feed_take(state, a);
  pause_take(state);
  feed_take(state, paused);
  EXPECT_TRUE(resume_take(state));
  feed_take(state, c);
  const std::string path = end_take(state).value();
  EXPECT_EQ(data_of(read_text(path)), ramp(8, 1)) << "nothing reaches the file while paused";
  EXPECT_FALSE(state.recording);
  EXPECT_EQ(end_take(state).error(), "No take in progress");

  // Once the input has failed a new take is refused, even though none is in progress.
  state.input_failed = true;
  EXPECT_EQ(begin_take(state, std::nullopt).error(), "The input device stopped working");
}

TEST(Takes, AFolderOrHeaderThatCannotBeMadeLeavesNoTake) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating a folder below it fails with
  // ENOTDIR, number 20.
  write_text(dir / "file", "x");
  TakeState blocked = stereo_state(dir / "file" / "recordings");
  EXPECT_EQ(begin_take(blocked, std::nullopt).error(),
            "create " + (dir / "file" / "recordings").string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(blocked.take);

  // A file size limit below the header makes its write fail.
  TakeState state = stereo_state(dir / "rec");
  std::filesystem::create_directories(dir / "rec");
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
  // write fail with EFBIG, number 27, which the take can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Lowers only the soft limit, which can be raised again without privileges. With 20 bytes
  // allowed, the 44-byte header does not fit.
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto st = begin_take(state, std::nullopt);
  // Put back before any check, since the limit covers every file this process writes, test output
  // included.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("write header " + (dir / "rec").string() + "/"));
  EXPECT_TRUE(st.error().ends_with(".wav: File too large (os error 27)")) << st.error();
  EXPECT_FALSE(state.take);
  EXPECT_TRUE(entries(dir / "rec").empty()) << "the short file is removed";
}

TEST(Takes, LimitEndsTheTakeAfterTheBufferThatReachesIt) {
  TempDir dir;
  Events events;
  TakeState state = stereo_state(dir.path(), &events);
  // The limit counts single samples, not frames or bytes. The feeds add up to 400, 800 and 1200;
  // the third passes 1000, is still written whole, and then ends the take.
  state.limit = 1000;
  ASSERT_TRUE(begin_take(state, std::nullopt));
  for (int i = 0; i < 3; ++i) feed_take(state, ramp(400, 400.0f * static_cast<float>(i)));
  EXPECT_FALSE(state.take);
  EXPECT_FALSE(state.recording);
  ASSERT_TRUE(state.uncollected_take);
  EXPECT_EQ(events.get(),
            (std::vector<std::pair<std::string, Value>>{{"rec-interrupted", interrupted("limit", {})}}));
  feed_take(state, ramp(400));  // no take: dropped

  const std::string uncollected = *state.uncollected_take;
  // No take is running any more, but end_take hands over the path of the one that ended by itself
  // and clears it. A second call finds nothing.
  const std::string path = end_take(state).value();
  EXPECT_EQ(path, uncollected);
  EXPECT_FALSE(state.uncollected_take);
  const std::string file = read_text(path);
  EXPECT_EQ(u32_at(file, 40), 1200u * 4);
  EXPECT_EQ(data_of(file), ramp(1200));
  EXPECT_EQ(end_take(state).error(), "No take in progress");
}

TEST(Takes, AnUncollectedTakeIsReportedByTheNextBegin) {
  TempDir dir;
  TakeState state = stereo_state(dir.path());
  // Two samples are enough to end the take during its first feed.
  state.limit = 2;
  int second = 0;
  // Moves on by a second with each call, so the two takes get different stamps.
  state.clock = [&] { return std::chrono::system_clock::from_time_t(1772892309 + second++); };
  ASSERT_TRUE(begin_take(state, std::nullopt));
  feed_take(state, ramp(2));
  ASSERT_TRUE(state.uncollected_take);
  const std::string first = *state.uncollected_take;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(begin_take(state, std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] take " + first + " ended on its own and was never collected\n");
  EXPECT_FALSE(state.uncollected_take);
  EXPECT_NE(end_take(state).value(), first);
  EXPECT_TRUE(std::filesystem::exists(first));
}

// Restores the file size limit and SIGXFSZ when the test ends.
struct FileSizeLimit {
  // The signal is ignored before the limit is lowered, so no write can meet the limit while the
  // default action, ending the process, still applies.
  explicit FileSizeLimit(rlim_t bytes) : handler(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit l = old;
    l.rlim_cur = bytes;
    // Recorded rather than checked here; the test asserts it, because without the limit the
    // expected write error would not come.
    ok = setrlimit(RLIMIT_FSIZE, &l) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
  }
  sighandler_t handler;
  rlimit old{};
  bool ok = false;
};

TEST(Takes, AWriterThatFailsEndsTheTakeWithItsText) {
  TempDir dir;
  Events events;
  TakeState state = stereo_state(dir.path(), &events);
  // Room for the header, 500 frames and half a frame.
  const std::size_t room = 44 + 500 * 8 + 4;
  // The limit is 4048 bytes: 44 of header, 4000 for 500 frames, and 4 that let half a frame reach
  // the file.
  FileSizeLimit limit(room);
  ASSERT_TRUE(limit.ok);
  ASSERT_TRUE(begin_take(state, std::nullopt));
  std::vector<float> fed;
  // The failure happens on the writer's thread and ends the take at a later feed, so the loop runs
  // until the take is gone. The high count is just a cap, and the short sleeps let the writer
  // catch up with the queue.
  for (int i = 0; i < 100000 && state.take; ++i) {
    auto b = ramp(512, static_cast<float>(fed.size()));
    // Copied before the move below empties the buffer, to compare with the file at the end.
    fed.insert(fed.end(), b.begin(), b.end());
    feed_take(state, std::move(b));
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(state.take);
  ASSERT_TRUE(state.uncollected_take);
  EXPECT_EQ(events.get(), (std::vector<std::pair<std::string, Value>>{
                              {"rec-interrupted", interrupted("write", "File too large (os error 27)")}}));
  const std::string file = read_text(*state.uncollected_take);
  // The 4 bytes of the half frame are cut off again: 4044 bytes remain of the 4048 that fitted.
  ASSERT_EQ(file.size(), 44u + 500 * 8) << "closed over the whole frames that reached the file";
  EXPECT_EQ(u32_at(file, 4), 36u + 500 * 8);
  EXPECT_EQ(u32_at(file, 40), 500u * 8);
  EXPECT_EQ(data_of(file), std::vector<float>(fed.begin(), fed.begin() + 1000));
}

// The scheduler state of one of this process's threads ('R', 'S', ...).
char thread_state(pid_t tid) {
  const std::string stat = read_text("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread's name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is searched for. The state letter follows after one space; '?' means the text could
  // not be read that way.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(Takes, AWriterTwoThousandBuffersBehindEndsTheTake) {
  TempDir dir;
  Events events;
  TakeState state = stereo_state(dir.path(), &events);
  // Holds the writer back so that the queue fills without anything being taken out of it.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Waits for the gate and then runs the normal writer, so the queued samples still reach the
  // file. The future is shared so that the lambda can be copied.
  state.writer_body = [opened](UniqueFd file, lexaro::Receiver<std::vector<float>> rx, std::size_t frame) {
    opened.wait();
    return wav_writer_thread(std::move(file), std::move(rx), frame);
  };
  ASSERT_TRUE(begin_take(state, std::nullopt));
  for (int i = 0; i < 2000; ++i) feed_take(state, {static_cast<float>(i), static_cast<float>(-i)});
  ASSERT_TRUE(state.take) << "2000 buffers fit";

  // The 2001st is refused; the writer may go on once this thread waits for it to finish.
  const pid_t self = gettid();
  // Opening the gate too early could let the writer free a place, and the 2001st buffer would be
  // accepted. So this thread waits until the test thread sleeps, which happens when feed_take,
  // having been refused, waits for the writer to finish.
  std::thread opener([&] {
    while (thread_state(self) != 'S') std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.set_value();
  });
  feed_take(state, {2000.0f, -2000.0f});
  opener.join();

  EXPECT_FALSE(state.take);
  // The detail is null because the writer itself reported no error; it was only too slow.
  EXPECT_EQ(events.get(),
            (std::vector<std::pair<std::string, Value>>{{"rec-interrupted", interrupted("write", {})}}));
  const std::string file = read_text(*state.uncollected_take);
  std::vector<float> expected;
  for (int i = 0; i < 2000; ++i)
    expected.insert(expected.end(), {static_cast<float>(i), static_cast<float>(-i)});
  // All 2000 queued buffers are in the file in their order, and the refused one is not.
  EXPECT_EQ(data_of(file), expected);
}

TEST(Takes, CloseReportsAWriterErrorButAnswersThePath) {
  TempDir dir;
  Events events;
  TakeState state = stereo_state(dir.path(), &events);
  // The exception must not leave the writer thread, as that would end the process. It turns into a
  // fixed text, and "boom" itself is neither logged nor sent.
  state.writer_body = [](UniqueFd, lexaro::Receiver<std::vector<float>>,
                         std::size_t) -> std::optional<std::string> { throw std::runtime_error("boom"); };
  ASSERT_TRUE(begin_take(state, std::nullopt));
  testing::internal::CaptureStderr();
  const std::string path = end_take(state).value();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] take " + path + " was cut short: the WAV writer thread panicked\n");
  EXPECT_EQ(events.get(), (std::vector<std::pair<std::string, Value>>{
                              {"rec-interrupted", interrupted("write", "the WAV writer thread panicked")}}));
}

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// Ten samples a second, mono: windows are small enough to count by hand.
TakeState live_state(const std::filesystem::path& folder) {
  TakeState s;
  s.folder = folder;
  s.channels = 1;
  s.sample_rate = 10;
  // Far above the sample counts used below, so the limit does not end these takes.
  s.limit = 1000000;
  return s;
}

// Ten-a-second samples as a window carries them: at 16 kHz.
std::vector<float> at_16k(const std::vector<float>& samples) {
  // Each input sample becomes 1600 at the higher rate, so 20 samples, two seconds, give 32000. A
  // failed conversion throws here and ends the test.
  return lexaro::audio::resample_to_16k(samples, 10).value();
}

// Takes what is ready and does not wait. The tests call it right after feeding or pausing, so they
// rely on windows being sent before those calls return.
std::vector<LiveWindow> drain(lexaro::Receiver<LiveWindow>& rx) {
  std::vector<LiveWindow> out;
  while (auto w = rx.try_recv()) out.push_back(std::move(*w));
  return out;
}

TEST(LiveWindows, CutWhereTheLastSecondGoesQuietOrAtTenSeconds) {
  TempDir dir;
  TakeState state = live_state(dir.path());
  auto [tx, rx] = make_channel<LiveWindow>();
  ASSERT_TRUE(begin_take(state, std::move(tx)));

  feed_take(state, filled(10, 0.5f));
  EXPECT_TRUE(drain(rx).empty()) << "one second is never cut: its last second is all of it";
  feed_take(state, filled(5, 0.0f));
  EXPECT_TRUE(drain(rx).empty()) << "tail 0.25 is above 0.6 x 0.333";
  // The window now holds ten samples of 0.5 and ten of 0. Its last second averages 0, the whole
  // 0.25, and 0 is below 0.6 x 0.25 = 0.15, so it is cut. One feed earlier the tail was 0.25
  // against a bound of 0.2.
  feed_take(state, filled(5, 0.0f));
  auto w = drain(rx);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].samples.size(), 2 * 16000u);
  EXPECT_EQ(w[0].start, 0.0);
  EXPECT_EQ(w[0].channels, 1u);
  EXPECT_EQ(w[0].sample_rate, 16000u);

  // Silence alone is never quiet enough: it goes at ten seconds.
  for (int i = 0; i < 9; ++i) feed_take(state, filled(11, 0.0f));
  // Nine feeds of 11 make 99 samples, 9.9 seconds. A silent tail of 0 is not below 0.6 x 0, so the
  // quiet rule does not apply.
  EXPECT_TRUE(drain(rx).empty());
  feed_take(state, filled(11, 0.0f));
  w = drain(rx);
  ASSERT_EQ(w.size(), 1u);
  // The tenth feed brings 110 samples, and the whole buffer that crosses ten seconds goes with the
  // window: 11 seconds, not 10.
  EXPECT_EQ(w[0].samples.size(), 11 * 16000u);
  // The first window took 20 samples, so this one starts two seconds into the take.
  EXPECT_EQ(w[0].start, 2.0);
  end_take(state).value();
}

TEST(LiveWindows, PauseAndEndSendTheRestAndStartsCountRecordedTime) {
  TempDir dir;
  TakeState state = live_state(dir.path());
  auto [tx, rx] = make_channel<LiveWindow>();
  ASSERT_TRUE(begin_take(state, std::move(tx)));
  feed_take(state, filled(3, 0.5f));
  pause_take(state);
  auto w = drain(rx);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].samples, at_16k(filled(3, 0.5f)));
  EXPECT_EQ(w[0].start, 0.0);
  pause_take(state);
  EXPECT_TRUE(drain(rx).empty()) << "an empty window is not sent";

  feed_take(state, filled(50, 0.5f));  // paused: not recorded
  ASSERT_TRUE(resume_take(state));
  feed_take(state, filled(2, 0.25f));
  end_take(state).value();
  w = drain(rx);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].samples, at_16k(filled(2, 0.25f)));
  // Three recorded samples at ten a second come before it. The 50 fed during the pause, five
  // seconds' worth, do not count. 0.3 has no exact binary form, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(w[0].start, 0.3);
  // Starts as `empty`, so the check passes only if try_recv sets `disconnected`. The channel was
  // drained just before, leaving no window to hide the closing.
  lexaro::Recv status = lexaro::Recv::empty;
  rx.try_recv(&status);
  EXPECT_EQ(status, lexaro::Recv::disconnected) << "the end closes the live channel";
}

TEST(LiveWindows, AGoneTranscriberLeavesTheTakeRunning) {
  TempDir dir;
  TakeState state = live_state(dir.path());
  {
    // The receiver dies with this scope, while the sender lives on inside the take.
    auto [tx, rx] = make_channel<LiveWindow>();
    ASSERT_TRUE(begin_take(state, std::move(tx)));
  }
  // 120 silent samples pass the ten-second mark, so a window falls due with nobody left to receive
  // it, and recording has to go on regardless.
  for (int i = 0; i < 12; ++i) feed_take(state, filled(10, 0.0f));
  ASSERT_TRUE(state.take);
  EXPECT_EQ(data_of(read_text(end_take(state).value())).size(), 120u);
}

}  // namespace
