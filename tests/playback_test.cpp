/*
 * Exercises the audio copies made for files that a page cannot play, from the decision by content
 * and name to the thread queue that makes the copies. The fixture gives its tests a throwaway
 * project, config and media directory, and a Library that works inside them. A listing claims an
 * entry through begin_playback_cache, a thread then runs run_playback_copy, and the result shows
 * up as the entry's playback_path. Tests that start threads through listing() have to call
 * join_copies() before they end. The counters started and ready tell how many copies were claimed
 * and how many succeeded.
 */
#include "transcribe/playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::testing::EnvVar;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::wait_until;
using lexaro::testing::write_text;
using namespace lexaro::transcribe;
using namespace std::string_view_literals;

namespace {

const fs::path fixtures_dir = LEXARO_FIXTURES_DIR;

// Member order matters here. The paths derive from tmp, and the environment variables are set
// before library is constructed, so it sees the temporary directories. Destruction runs backwards,
// so library goes before the variables are restored and before the directory is removed.
class Playback : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path config = tmp / "cfg";
  fs::path cache = config / "playback_cache";
  fs::path media = tmp / "media";
  EnvVar projects_env{"LEXARO_PROJECTS_DIR", (tmp / "projects").string()};
  EnvVar config_env{"LEXARO_CONFIG_DIR", config.string()};
  EnvVar profile{"USERPROFILE", std::nullopt};
  Library library;

  // Guards copies, since several listing threads append to it while another one swaps it out.
  std::mutex m;
  // A std::thread that is still joinable when destroyed ends the process, so a test that calls
  // listing() must empty this through join_copies().
  std::vector<std::thread> copies;
  // Counts claims that begin_playback_cache granted. A copy that later fails still counts here,
  // but not in ready.
  std::atomic<int> started{0};
  std::atomic<int> ready{0};

  // copy_file does not create missing parent directories, so media must exist before file() is
  // used.
  void SetUp() override { fs::create_directories(media); }

  // Puts a fixture under a chosen name and returns its path. The name's extension need not match
  // the content, which is how tests set the two against each other. Reusing a name replaces the
  // earlier file.
  std::string file(const std::string& name, const std::string& fixture) {
    const fs::path p = media / name;
    fs::copy_file(fixtures_dir / fixture, p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  // What a listing asks for: a copy for entries that need one and have none, or whose copy vanished.
  void listing() {
    for (const FileEntry& e : library.list()) {
      // An entry that has a recorded path is judged by whether that file still exists, and its
      // source is not looked at again. Without a recorded path the source file decides.
      const bool wanted = e.playback_path ? !fs::exists(*e.playback_path) : needs_playback_cache(e.path);
      // The claim is the gate between concurrent listers: several may find the same entry wanting,
      // but one gets true. A refused claim starts no thread and leaves started alone.
      if (!wanted || !library.begin_playback_cache(e.id)) continue;
      ++started;
      std::lock_guard lock(m);
      // The id and path are captured by value because e belongs to the loop and is gone before the
      // thread ends.
      copies.emplace_back([this, id = e.id, path = e.path] {
        if (run_playback_copy(library, id, path)) ++ready;
      });
    }
  }

  void join_copies() {
    // The threads are swapped out under the lock and joined outside it, so listers can go on
    // adding copies during a long join. Threads added after the swap wait for the next call.
    std::vector<std::thread> running;
    {
      std::lock_guard lock(m);
      running.swap(copies);
    }
    for (auto& t : running) t.join();
  }

  // Listings from several threads while the copies run, and one more after they ended.
  void busy_listings() {
    std::atomic<bool> stop{false};
    std::vector<std::thread> listers;
    for (int i = 0; i < 3; ++i)
      listers.emplace_back([&] {
        while (!stop.load()) listing();
      });
    // Wait until a copy thread was started (or the lister found nothing to start).
    listing();
    // One join is not enough, because a lister may have claimed an entry without having stored its
    // thread yet. pending() still reports such a claim, so the loop goes round until nothing is
    // pending.
    while (true) {
      join_copies();
      bool pending = library.playback_copies().pending();
      if (!pending) break;
      std::this_thread::yield();
    }
    // A lister may finish one more round after this, so its copies are joined once more when the
    // listers are gone. The last listing then runs alone and shows whether a settled library
    // starts anything new.
    stop = true;
    for (auto& t : listers) t.join();
    join_copies();
    listing();
    join_copies();
  }
};

// Opening a FIFO for reading blocks until a writer comes, so a check that opened either pipe would
// hang the test instead of failing it.
TEST_F(Playback, WhichFilesNeedACopy) {
  const fs::path fifo_wav = media / "pipe.wav";
  const fs::path fifo_mp4 = media / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo_wav.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_mp4.c_str(), 0600), 0);
  // The paths under "gone" and notes.txt are not created, so their names alone decide. Where
  // content is recognised it wins: speech.mp3 named renamed.aiff needs no copy, while speech.aiff
  // named talk.mp3.wav does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {file("clip.mp4", "video.mp4"), true},
      {file("clip.WEBM", "video.webm"), true},
      {file("talk.mp3", "speech.mp3"), false},
      {file("talk.wav", "speech-16k.wav"), false},
      {file("memo.dct", "speech-gsm.wav"), true},  // judged by its content
      {file("fake.mp4", "not-media.mp3"), true},   // and a video by its name
      {(media / "gone.MKV").string(), true},
      {(media / "gone.wav").string(), false},
      {fifo_wav.string(), false},  // never opened, so nothing blocks
      {fifo_mp4.string(), true},
      // Audio that Chromium or GStreamer cannot play as it is, judged by content before name.
      {file("talk.aiff", "speech.aiff"), true},
      {file("talk.mp3.wav", "speech.aiff"), true},
      {file("talk.mp2", "speech.mp2"), true},
      {file("adpcm.wav", "speech-adpcm.wav"), true},
      {file("ulaw.wav", "speech-ulaw.wav"), false},
      {file("float.wav", "speech-f32.wav"), false},
      {file("talk.flac", "speech.flac"), false},
      {file("talk.ogg", "speech.ogg"), false},
      {file("talk.opus", "speech.opus"), false},
      {file("talk.m4a", "speech.m4a"), false},
      {file("tracks.mka", "two-tracks.mka"), false},
      {file("renamed.aiff", "speech.mp3"), false},
      {(media / "gone.AIF").string(), true},
      {(media / "notes.txt").string(), false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(needs_playback_cache(path), want) << path;

  // The pipe is wanted by its video name, yet making the copy must give up rather than wait for a
  // writer. The MP3 is playable as it is, so a direct request for a copy is declined too.
  EXPECT_EQ(generate_playback_cache(fifo_mp4.string(), "f1"), std::nullopt);
  EXPECT_EQ(generate_playback_cache(file("talk2.mp3", "speech.mp3"), "f2"), std::nullopt);
  EXPECT_FALSE(fs::exists(cache / "f1.wav"));
  EXPECT_FALSE(fs::exists(cache / "f2.wav"));
}

// Works on bytes in memory, so the judgement is tested without a file. The name matters where the
// bytes settle nothing, as with plain words or an empty head.
TEST(PlaysInPage, JudgesTheFirstBytesThenTheName) {
  // Numbers come first and text after them. Texts with embedded zero bytes carry the sv suffix,
  // since a plain literal would be cut at its first zero.
  const auto bytes = [](std::initializer_list<int> head, std::string_view tail = {}) {
    std::vector<std::uint8_t> b;
    for (int v : head) b.push_back(static_cast<std::uint8_t>(v));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // A canonical WAV header up to the fmt chunk's tag; extensible ones name the codec at byte 44.
  const auto wav = [](std::uint16_t tag, std::uint16_t sub = 0) {
    // The 16 bytes copied are the RIFF id, a zero size, the WAVE id and the "fmt " id. The size
    // stays zero, so the judgement cannot depend on it.
    std::vector<std::uint8_t> b(60, 0);
    std::memcpy(b.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
    // An extensible fmt chunk holds 40 bytes, a plain PCM one 16. Tags are stored low byte first:
    // 0xFFFE becomes 0xFE at 20 and 0xFF at 21, and the real codec follows at 44, which is 24
    // bytes into the chunk data.
    b[16] = tag == 0xFFFE ? 40 : 16;
    b[20] = tag & 0xFF;
    b[21] = tag >> 8;
    b[44] = sub & 0xFF;
    b[45] = sub >> 8;
    return b;
  };
  // The chunk inserted at 12 takes 8 header bytes, 3 data bytes and 1 padding byte, so "fmt "
  // moves from 12 to 24. A walk that forgot the padding would look at 23 and miss it.
  std::vector<std::uint8_t> list_first = wav(1);
  // A "LIST" chunk of odd size before "fmt ": chunks are walked, padded to even sizes.
  list_first.insert(list_first.begin() + 12, {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});
  // The last four of the ten header bytes give the tag's size in 7-bit groups, here 2. The layer
  // II frame therefore starts at 10 + 2 = 12. In the table, the sizes 0, 1, 0, 0 mean 16384, far
  // beyond the ten bytes given, so the name has to decide.
  std::vector<std::uint8_t> id3_then_mp2 = bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0, 2});
  id3_then_mp2.insert(id3_then_mp2.end(), {0, 0, 0xFF, 0xFD, 0x90, 0x04});
  const struct {
    std::vector<std::uint8_t> head;
    std::string_view name;
    bool plays;
  } cases[] = {
      {wav(1), "a.bin", true},
      {wav(3), "a.wav", true},
      {wav(7), "a.wav", true},
      {wav(2), "a.wav", false},  // MS ADPCM
      {wav(0x11), "a.wav", false},
      {wav(0x55), "a.wav", false},  // MP3 inside WAV
      {wav(0xFFFE, 1), "a.wav", true},
      {wav(0xFFFE, 2), "a.wav", false},
      {list_first, "a.wav", true},
      {bytes({}, "FORM\0\0\0\0AIFF"sv), "a.wav", false},
      {bytes({}, "FORM\0\0\0\0AIFC"sv), "a.wav", false},
      {bytes({0xFF, 0xFB, 0x90, 0x64}), "a.mp2", true},   // MP3 frame
      {bytes({0xFF, 0xFD, 0x90, 0x04}), "a.mp3", false},  // MPEG layer II frame
      {bytes({0xFF, 0xF1, 0x50, 0x80}), "a.bin", true},   // ADTS AAC
      {id3_then_mp2, "a.mp3", false},
      {bytes({'I', 'D', '3', 4, 0, 0, 0, 1, 0, 0}), "a.mp3", true},  // tag past the head: the name
      {bytes({'I', 'D', '3', 4, 0, 0, 0, 1, 0, 0}), "a.mp2", false},
      {bytes({}, "fLaC"), "a.aiff", true},
      {bytes({}, "OggS\0\2\0\0\0\0\0\0\0\0\x01vorbis"sv), "a.ogg", true},
      {bytes({}, "OggS....OpusHead"), "a.ogg", true},
      {bytes({}, "OggS....Speex   "), "a.ogg", false},
      {bytes({0, 0, 0, 0x20}, "ftypM4A ....mp4a"), "a.m4a", true},
      {bytes({0, 0, 0, 0x20}, "ftypM4A ....alac"), "a.m4a", false},
      {bytes({0x1A, 0x45, 0xDF, 0xA3, 0x86, 0x86}, "A_OPUS"), "a.mka", true},
      {bytes({0x1A, 0x45, 0xDF, 0xA3, 0x86, 0x86},
             "A_FLAC....\x86\x85"
             "A_AC3"),
       "a.mka", false},
      {bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}), "a.bin", false},  // ASF (WMA)
      {bytes({}, "plain words"), "notes.txt", true},
      {bytes({}, "plain words"), "talk.AIFF", false},
      {bytes({}), "talk.wma", false},
      {bytes({}), "talk.wav", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plays_in_page(c.head, c.name), c.plays) << c.name << " " << c.head.size();
}

TEST_F(Playback, AnAiffEntryGetsAPlayableCopy) {
  const std::string aiff = file("talk.aiff", "speech.aiff");
  // The first import into an empty library gets the id f1, which is also the name of its copy.
  auto imported = library.import_paths({aiff});
  ASSERT_EQ(imported.needs_playback.size(), 1u);
  listing();
  join_copies();
  ASSERT_EQ(ready.load(), 1);
  const FileEntry e = library.list().at(0);
  ASSERT_EQ(e.playback_path, std::optional<std::string>((cache / "f1.wav").string()));
  const std::string copy = read_text(cache / "f1.wav");
  // The size is checked first because the next line takes 64 bytes without a check of its own.
  ASSERT_GT(copy.size(), 1024u);
  const std::vector<std::uint8_t> head(copy.begin(), copy.begin() + 64);
  EXPECT_TRUE(plays_in_page(head, "f1.wav")) << "the copy is itself no PCM WAV";
  // A playable file gets no copy, however it is listed.
  library.import_paths({file("talk.flac", "speech.flac")});
  // The listing now meets two entries: one has its copy on disk, the other needs none. So started
  // has to stay at 1.
  listing();
  join_copies();
  EXPECT_EQ(started.load(), 1);
}

TEST_F(Playback, AFileThatNeedsNoCopyNeverWaitsForTheSlots) {
  // Both slots held, as two long video transcodes hold them.
  auto& slots = playback_copy_slots();
  // Takes both slots on the test's own thread, so a copy asked for below has to wait until they
  // are released.
  slots.acquire();
  slots.acquire();
  const std::string take = file("take.wav", "speech-16k.wav");
  const std::string memo = file("memo.wav", "speech-gsm.wav");
  auto imported = std::async(std::launch::async, [&] { return library.add_recorded_take(take, {}); });
  auto copied = std::async(std::launch::async, [&] { return generate_playback_cache(memo, "f7"); });
  // The two waits differ in kind: the take may use up to five seconds before it counts as blocked,
  // while the copy must still be unfinished after 300 ms.
  const bool take_answered = imported.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool copy_waited = copied.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  // Released before the checks, because a future from std::async waits for its task when
  // destroyed. With the slots still held, the copy would not finish and the test would hang.
  slots.release(2);
  EXPECT_TRUE(take_answered) << "the take waited for a copy slot";
  EXPECT_TRUE(copy_waited) << "a copy takes turns";
  EXPECT_EQ(imported.get().playback_path, std::nullopt);
  EXPECT_EQ(copied.get(), std::optional<std::string>((cache / "f7.wav").string()));
}

TEST_F(Playback, RepeatedListingsMakeOneVideoCopyAndReportItOnce) {
  const std::string video = file("clip.mp4", "video.mp4");
  auto imported = library.import_paths({video});
  ASSERT_EQ(imported.needs_playback.size(), 1u);
  busy_listings();

  // Three threads kept listing during the copy, and one more listing followed it. A count above 1
  // would mean that two of them claimed the same entry.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ready.load(), 1);
  const FileEntry e = library.list().at(0);
  EXPECT_EQ(e.playback_path, std::optional<std::string>((cache / "f1.wav").string()));
  EXPECT_GT(fs::file_size(cache / "f1.wav"), 1024u);
  // Entries reach the disk through flush, so the project file is read after it.
  ASSERT_TRUE(library.flush());
  EXPECT_THAT(read_text(tmp / "projects" / "f1.json"), ::testing::HasSubstr("f1.wav"));
}

TEST_F(Playback, AVanishedCopyIsMadeAgain) {
  library.import_paths({file("memo.wav", "speech-gsm.wav")});
  listing();
  join_copies();
  ASSERT_EQ(ready.load(), 1);
  // Just the file goes; the entry keeps its playback_path. That mismatch makes the next listing
  // claim f1 a second time, so both counters go from 1 to 2.
  fs::remove(cache / "f1.wav");
  listing();
  join_copies();
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(ready.load(), 2);
  EXPECT_TRUE(fs::exists(cache / "f1.wav"));
}

TEST_F(Playback, AFailedCopyIsNotTriedAgainUntilTheEntryIsImportedAnew) {
  // A dictation header without audio, and a video without sound: neither yields a copy.
  const std::string gsm = read_text(fixtures_dir / "speech-gsm.wav");
  write_text(media / "broken.wav", gsm.substr(0, 40));
  const std::string broken = (media / "broken.wav").string();
  const std::string silent = file("silent.mp4", "video-noaudio.mp4");
  // If the cut file were not wanted, listing would skip it and the failure path would not be
  // reached.
  ASSERT_TRUE(needs_playback_cache(broken));
  library.import_paths({broken, silent});

  // Each of the two entries gets one attempt, so started is 2 and ready stays 0. The second round
  // must not change either number, although both entries still lack a copy.
  busy_listings();
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(ready.load(), 0);
  busy_listings();
  EXPECT_EQ(started.load(), 2);
  EXPECT_FALSE(library.begin_playback_cache("f1"));
  EXPECT_FALSE(fs::exists(cache / "f1.wav"));
  EXPECT_FALSE(fs::exists(cache / "f2.wav"));
  for (const FileEntry& e : library.list()) EXPECT_EQ(e.playback_path, std::nullopt);

  // The failure is remembered by id. Importing the same path after the deletion gives f3, as f1 is
  // not handed out again, and the new id may be claimed.
  ASSERT_TRUE(library.delete_entry("f1").ok());
  const auto again = library.import_paths({broken});
  ASSERT_EQ(again.needs_playback.size(), 1u);
  EXPECT_EQ(again.needs_playback[0].first, "f3");
  EXPECT_TRUE(library.begin_playback_cache("f3"));
}

TEST_F(Playback, AnEntryDeletedDuringItsCopyLeavesNoFile) {
  library.import_paths({file("memo.wav", "speech-gsm.wav")});
  ASSERT_TRUE(library.begin_playback_cache("f1"));
  std::string made;
  // The callback runs once the copy is on disk but before run_playback_copy returns, which is the
  // moment at which a deletion could leave a file without an owner.
  const auto entry =
      run_playback_copy(library, "f1", (media / "memo.wav").string(), [&](const std::string& copy) {
        made = copy;
        ASSERT_TRUE(fs::exists(copy));
        ASSERT_TRUE(library.delete_entry("f1").ok());
      });
  // An empty result tells the caller that no entry took the copy, and the file just seen by the
  // callback has to be gone as well.
  EXPECT_EQ(entry, std::nullopt);
  EXPECT_EQ(made, (cache / "f1.wav").string());
  EXPECT_FALSE(fs::exists(cache / "f1.wav"));
  EXPECT_TRUE(library.list().empty());
  // Flushing after the deletion shows that the finished copy did not bring the entry's project
  // file back.
  ASSERT_TRUE(library.flush());
  EXPECT_FALSE(fs::exists(tmp / "projects" / "f1.json"));
  EXPECT_TRUE(!library.playback_copies().pending());

  // An orphan's path outside the cache is never deleted.
  write_text(tmp / "keep.wav", "x");
  // The id f1 no longer exists, so this path has no entry to go to. The call may clear away such a
  // file inside the cache, but this one lies outside and must survive.
  EXPECT_EQ(library.set_playback_path("f1", (tmp / "keep.wav").string()), std::nullopt);
  EXPECT_TRUE(fs::exists(tmp / "keep.wav"));
}

TEST_F(Playback, ManyCopiesAtOnceEachGetTheirOwnFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(file("memo" + std::to_string(i) + ".wav", "speech-gsm.wav"));
  library.import_paths(paths);
  listing();
  // The same id asked twice outside the gate still writes one whole copy.
  std::optional<std::string> twice[2];
  // f9 is no entry of the library, so both threads reach generate_playback_cache without a claim
  // and compete for one target file.
  std::thread a([&] { twice[0] = generate_playback_cache(paths[0], "f9"); });
  std::thread b([&] { twice[1] = generate_playback_cache(paths[0], "f9"); });
  a.join();
  b.join();
  join_copies();
  EXPECT_EQ(ready.load(), 5);
  // The five sources are the same fixture, so their copies must be equal byte for byte. A file
  // damaged by a parallel writer would differ from the others.
  const std::string reference = read_text(cache / "f1.wav");
  // A canonical WAV header takes 44 bytes, so a larger file holds audio too.
  EXPECT_GT(reference.size(), 44u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(read_text(cache / ("f" + std::to_string(i) + ".wav")), reference);
  EXPECT_EQ(twice[0], std::optional<std::string>((cache / "f9.wav").string()));
  EXPECT_EQ(twice[1], twice[0]);
  EXPECT_EQ(read_text(cache / "f9.wav"), reference);
  // Five entries and f9 make six files. A leftover temporary file would raise the count.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& d : fs::directory_iterator(cache)) ++files;
  EXPECT_EQ(files, 6u);  // no temporary file left behind
}

TEST_F(Playback, QueuedCopiesRunTwoAtATimeOncePerIdAndAllFinish) {
  // The queue takes shared ownership of the library, so this test uses its own instance instead of
  // the fixture's member.
  auto shared = std::make_shared<Library>();
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(file("memo" + std::to_string(i) + ".wav", "speech-gsm.wav"));
  const auto imported = shared->import_paths(paths);
  ASSERT_EQ(imported.needs_playback.size(), 8u);

  // The gate keeps the started jobs inside their bodies, so the test can count how many workers
  // take one while none can finish.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> active{0}, most{0}, began{0}, done{0};
  std::mutex ids_mu;
  std::multiset<std::string> copied;
  // Returns whether the job was accepted. The job copies id and path because it runs later than
  // the call, and shares the counters by reference, so the test has to wait for the jobs before
  // leaving.
  auto queue = [&](const std::string& id, const std::string& path) {
    return queue_playback_copy(shared, id, [&, id, path] {
      const int now = ++active;
      int seen = most.load();
      // Raises most to now without losing a larger value from another worker. A failed exchange
      // reloads seen: with now at 1 and most already 2, the loop ends and 2 stays.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++began;
      {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
      }
      if (run_playback_copy(*shared, id, path)) {
        std::lock_guard lock(ids_mu);
        copied.insert(id);
      }
      --active;
      // Counted last, so done at 8 means that the jobs have finished with the test's counters and
      // set.
      ++done;
    });
  };
  for (const auto& [id, path] : imported.needs_playback) EXPECT_TRUE(queue(id, path)) << id;
  // Asked again while pending: nothing more is queued.
  for (const auto& [id, path] : imported.needs_playback) EXPECT_FALSE(queue(id, path)) << id;

  ASSERT_TRUE(wait_until([&] { return began.load() >= 2; }));
  // A third worker would take the next copy at once; two blocked workers never can.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(began.load(), 2);
  {
    // Set under the mutex, as a worker between its check of open and its sleep would otherwise
    // miss the notification.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return done.load() == 8; })) << done.load() << " of 8 copies ended";
  EXPECT_EQ(most.load(), 2);
  // A multiset keeps duplicates, so eight items here and eight distinct ids in the set below mean
  // that no id was copied twice.
  EXPECT_EQ(copied.size(), 8u);
  EXPECT_EQ(std::set<std::string>(copied.begin(), copied.end()).size(), 8u);
  EXPECT_TRUE(!shared->playback_copies().pending());
  for (const FileEntry& e : shared->list()) {
    ASSERT_TRUE(e.playback_path) << e.id;
    EXPECT_TRUE(fs::exists(*e.playback_path)) << e.id;
  }
  // A stored copy is not queued again.
  EXPECT_FALSE(queue(imported.needs_playback[0].first, imported.needs_playback[0].second));
}

TEST_F(Playback, AThrowingCopyLeavesItsIdFailed) {
  auto shared = std::make_shared<Library>();
  shared->import_paths({file("memo.wav", "speech-gsm.wav")});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue_playback_copy(shared, "f1", [&] {
    ran = true;
    throw std::runtime_error("disk gone");
  }));
  // ran is set before the throw, so the wait also covers pending(), which clears once the failure
  // has been recorded.
  ASSERT_TRUE(wait_until([&] { return ran.load() && !shared->playback_copies().pending(); }));
  EXPECT_FALSE(shared->begin_playback_cache("f1"));
  // The worker survived the throw.
  std::atomic<bool> next{false};
  shared->import_paths({file("memo2.wav", "speech-gsm.wav")});
  // This job makes no real copy and so reports the end of f2 itself, which would otherwise stay
  // pending.
  ASSERT_TRUE(queue_playback_copy(shared, "f2", [&] {
    next = true;
    shared->playback_copies().end("f2", true);
  }));
  EXPECT_TRUE(wait_until([&] { return next.load(); }));
}

TEST(CopyQueue, RunsInOrderThenStopsAndRefuses) {
  std::vector<int> order;
  CopyQueue queue(1);
  // With one worker the jobs run one after another, so order needs no lock. The test reads it
  // after stop(), when the queued jobs are done.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push([&order, i] { order.push_back(i); }));
  queue.stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << "stop runs what was queued";
  // A refused job must not run later either: a 9 in the list would make its size 6. The second
  // stop() shows that stopping twice is allowed.
  EXPECT_FALSE(queue.push([&] { order.push_back(9); }));
  queue.stop();
  EXPECT_EQ(order.size(), 5u);
}

}  // namespace
