/*
 * Checks a table of Brotli-compressed files built into the program, and the generator that writes
 * such a table as C++ source. Lookups are compared with the fixture folder on disk, also from
 * several threads at once, and the decompressor is given cut and garbled streams. The scan of a
 * page for src and href must yield paths in the form the table uses. The generator runs as a
 * separate process on a small folder, where the text, inode and time of its output show whether it
 * wrote anew.
 */
#include "desktop/embedded.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace fs = std::filesystem;
using lexaro::desktop::decompress_embedded;
using lexaro::desktop::embedded_file;
using lexaro::desktop::embedded_files;
using lexaro::desktop::EmbeddedFile;
using lexaro::testing::read_text;
using lexaro::testing::TempDir;
using lexaro::testing::write_text;

namespace {

// Pairs the path a file has in the table with its place on disk: assets/app.js under the root
// becomes /assets/app.js.
std::vector<std::pair<std::string, fs::path>> fixture_files() {
  std::vector<std::pair<std::string, fs::path>> out;
  const fs::path root = LEXARO_WEB_FIXTURES;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.emplace_back("/" + fs::relative(e.path(), root).generic_string(), e.path());
  // A directory is walked in no fixed order. Sorted by path, the list can be compared with the
  // table index by index, which also checks that the table is sorted.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Embedded, TableHoldsEveryFixtureFile) {
  const auto files = fixture_files();
  const auto table = embedded_files();
  // ASSERT, as the loop indexes both lists by the same number.
  ASSERT_EQ(table.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(table[i].path, files[i].first);
    const std::string source = read_text(files[i].second);
    EXPECT_EQ(table[i].plain_size, source.size()) << files[i].first;
    const auto bytes = embedded_file(files[i].first);
    ASSERT_TRUE(bytes) << files[i].first;
    EXPECT_TRUE(*bytes == source) << files[i].first;
  }
  EXPECT_TRUE(embedded_file("/assets/app.js"));
}

TEST(Embedded, IdenticalFilesShareOneBlob) {
  const auto table = embedded_files();
  const auto find = [&](std::string_view p) {
    return std::find_if(table.begin(), table.end(), [&](const EmbeddedFile& f) { return f.path == p; });
  };
  const auto fav = find("/favicon.svg");
  const auto logo = find("/lexaro.svg");
  ASSERT_NE(fav, table.end());
  ASSERT_NE(logo, table.end());
  // Compares addresses, not bytes: equal bytes would also be found in two separate copies.
  EXPECT_EQ(fav->compressed.data(), logo->compressed.data());
  const auto a = embedded_file("/favicon.svg");
  const auto b = embedded_file("/lexaro.svg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The unpacked bytes are shared as well, so both paths lead to one buffer.
  EXPECT_EQ(a->data(), b->data());
}

// A path must match exactly: the leading slash, the case of the letters and the absence of a
// trailing slash all count, and a folder is no entry.
TEST(Embedded, UnknownPaths) {
  for (const char* p : {"", "/", "index.html", "/INDEX.HTML", "/assets", "/assets/", "/index.html/", "/zzz"})
    EXPECT_FALSE(embedded_file(p)) << p;
}

TEST(Embedded, FilesNamedByAPageResolveAgainstItsFolder) {
  struct Case {
    const char* page;
    const char* html;
    std::vector<std::string> paths;
  };
  // A relative name is joined to the page's folder: pic.png in /manual/user_manual_en.html gives
  // /manual/pic.png, once although it is named twice. A query and fragment are dropped, so
  // assets/style.css?v=2#x gives /assets/style.css. Names come in the order of their first
  // appearance, and a quote left open gives none.
  const Case cases[] = {
      {"/index.html",
       "<link rel=\"icon\" href=\"./favicon.svg\" /><script type=\"module\" crossorigin "
       "src=\"./assets/app.js\"></script>\n<link rel=stylesheet\n  href = 'assets/style.css?v=2#x'>",
       {"/favicon.svg", "/assets/app.js", "/assets/style.css"}},
      {"/manual/user_manual_en.html",
       "<img src=\"pic.png\"><img src=\"/lexaro.svg\"><img src=\"pic.png\">",
       {"/manual/pic.png", "/lexaro.svg"}},
      // Other origins, climbing paths and attributes that only end in "src" or "href".
      {"/index.html",
       "<script src=\"https://cdn.example/x.js\"></script><img src=\"//host/a.png\"><img "
       "src=\"data:image/png;base64,AA==\"><a href=\"../up.html\"></a><img data-src=\"lazy.png\">"
       "<a xhref=\"no.html\"></a><a href=\"\"></a><a href=\"#top\"></a>",
       {}},
      {"/index.html", "<script src=\"./assets/unclosed.js></script>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lexaro::desktop::files_named_by(c.page, c.html), c.paths) << c.html;
  // The fixture's entry page names its script, style sheet and icon, all of them in the table.
  const std::vector<std::string> named =
      lexaro::desktop::files_named_by("/index.html", *embedded_file("/index.html"));
  EXPECT_EQ(named, (std::vector<std::string>{"/favicon.svg", "/assets/app.js", "/assets/style.css"}));
  for (const std::string& p : named) EXPECT_TRUE(embedded_file(p)) << p;
}

TEST(Embedded, FirstUseFromManyThreads) {
  const auto files = fixture_files();
  std::vector<std::thread> threads;
  // One counter for each thread, so they write to separate elements and need no lock; they are
  // read after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (const auto& [path, source] : files) {
        const auto bytes = embedded_file(path);
        if (!bytes || *bytes != read_text(source)) ++bad[t];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// The size goes in as the room in the buffer and comes back as the length written, to which the
// string is then cut.
std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(Embedded, DecompressRejectsBadStreams) {
  // 5004 bytes, nearly all of them the same letter, so the stream is far shorter than the text.
  const std::string plain = std::string(5000, 'x') + "tail";
  const std::string packed = compress(plain);
  EXPECT_EQ(decompress_embedded({"/a", packed, plain.size()}), plain);
  // An empty file still has a stream of its own, and unpacks to an empty string rather than to a
  // failure.
  EXPECT_EQ(decompress_embedded({"/e", compress(""), 0}), "");
  struct Case {
    const char* what;
    std::string stream;
    // The size the table claims. It must be met exactly: for 5004 bytes both 5003 and 5005 are
    // refused.
    std::size_t size;
  } cases[] = {
      {"garbage", std::string("\xff\xfe\xfd\xfc not brotli"), plain.size()},
      {"truncated", packed.substr(0, packed.size() / 2), plain.size()},
      {"too short a size", packed, plain.size() - 1},
      {"too long a size", packed, plain.size() + 1},
      {"empty stream", std::string(), plain.size()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decompress_embedded({"/a", c.stream, c.size})) << c.what;
}

int run_gen(const fs::path& dir, const fs::path& out) {
  // The quotes keep a path with spaces as one argument for the shell.
  const std::string cmd =
      std::string("'") + LEXARO_EMBED_GEN + "' '" + dir.string() + "' '" + out.string() + "'";
  // 0 means that the shell ran the generator and it ended with success.
  return std::system(cmd.c_str());
}

// The output's identity: a rewrite replaces the file, so its inode or time changes.
std::pair<ino_t, fs::file_time_type> stamp(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return {st.st_ino, fs::last_write_time(p)};
}

TEST(Embedded, GeneratorRewritesOnlyOnChange) {
  TempDir tmp;
  fs::create_directories(tmp / "web/sub");
  write_text(tmp / "web/a.txt", "alpha");
  write_text(tmp / "web/sub/b.txt", "beta");
  // The folder "out" does not exist yet, so the generator has to make it.
  const fs::path out = tmp / "out/table.cpp";
  ASSERT_EQ(run_gen(tmp / "web", out), 0);
  const std::string first = read_text(out);
  EXPECT_NE(first.find("\"/a.txt\""), std::string::npos);
  EXPECT_NE(first.find("\"/sub/b.txt\""), std::string::npos);

  // An old time shows whether the second run touched the file at all.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(out, old);
  // Taken after the time was set back, so it holds the old time; a rewrite would bring a present
  // one.
  const auto before = stamp(out);
  ASSERT_EQ(run_gen(tmp / "web", out), 0);
  EXPECT_EQ(stamp(out), before);

  write_text(tmp / "web/sub/c.txt", "gamma");
  ASSERT_EQ(run_gen(tmp / "web", out), 0);
  const std::string added = read_text(out);
  EXPECT_NE(added, first);
  EXPECT_NE(added.find("\"/sub/c.txt\""), std::string::npos);

  fs::remove(tmp / "web/sub/c.txt");
  ASSERT_EQ(run_gen(tmp / "web", out), 0);
  // With the third file gone the text equals the first output again: it depends on the folder's
  // contents, not on earlier runs.
  EXPECT_EQ(read_text(out), first);

  // One letter changes and the length stays, so comparing names and sizes alone would miss it.
  write_text(tmp / "web/a.txt", "alphA");
  ASSERT_EQ(run_gen(tmp / "web", out), 0);
  EXPECT_NE(read_text(out), first);
}

// A missing folder is no error: the run succeeds and gives the same source as an empty one, with
// no file_table in it.
TEST(Embedded, GeneratorMissingFolderIsEmptyTable) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  ASSERT_EQ(run_gen(tmp / "empty", tmp / "empty.cpp"), 0);
  ASSERT_EQ(run_gen(tmp / "missing", tmp / "missing.cpp"), 0);
  EXPECT_EQ(read_text(tmp / "missing.cpp"), read_text(tmp / "empty.cpp"));
  EXPECT_EQ(read_text(tmp / "empty.cpp").find("file_table"), std::string::npos);
}

}  // namespace
