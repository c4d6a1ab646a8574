/*
 * Pins down the path helpers with tables of awkward inputs. The first tests cover helpers that
 * work on the text alone: extensions, components, names, parents and containment as written. The
 * last test builds real files and symlinks, because resolved_inside and real_path ask the file
 * system and can therefore fail with an errno. The same question can get different answers from
 * the two groups, above all for paths with ".." or links.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/test_util.h"

namespace fs = std::filesystem;
namespace lx = lexaro;
using lx::testing::TempDir;
using lx::testing::write_text;

namespace {

// No extension is different from an empty one: "noext" gives this value, while "a." gives an empty
// string.
constexpr std::optional<std::string_view> none = std::nullopt;

TEST(Paths, ExtensionsOfAwkwardNames) {
  const struct {
    std::string_view path;
    std::optional<std::string_view> ext;
    // Cannot tell the two apart: both "noext" and "a." give an empty string here.
    std::string lower;
  } cases[] = {
      {"talk.mp3", "mp3", "mp3"},
      {"a.tar.gz", "gz", "gz"},
      {"TAKE.WAV", "WAV", "wav"},
      {"noext", none, ""},
      {"", none, ""},
      {".bashrc", none, ""},    // a leading dot hides the name; it is no extension
      {"..wav", "wav", "wav"},  // only the first dot leads
      {".", none, ""},
      {"..", none, ""},
      {"a.", "", ""},  // a trailing dot: an empty extension
      {"a..b", "b", "b"},
      {"caf\xC3\xA9.Mp3", "Mp3", "mp3"},
      {"x.\xC3\x89X", "\xC3\x89X", "\xC3\x89x"},  // only ASCII letters fold
      {"/a.d/b", none, ""},                       // a dot in a folder's name is not the file's
      {"/a/b.mp3", "mp3", "mp3"},
      {"dir.wav/file", none, ""},
      {"/a/", none, ""},
      {"/a/.hidden", none, ""},
      {"/a/../b.ogg", "ogg", "ogg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lx::path_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(lx::lower_extension(c.path), c.lower) << c.path;
  }
  EXPECT_EQ(lx::file_extension("b.mp3"), std::optional<std::string_view>("mp3"));
  EXPECT_EQ(lx::file_extension(".."), none);
}

// Having no extension matches nothing, not even the empty one: "x." has the extension "" and "x"
// does not. A trailing slash leaves no file name to look at, so "x.json/" does not match either.
TEST(Paths, ExtensionTestsFoldAsciiCaseOnly) {
  const struct {
    std::string_view path, ext;
    bool has;
  } cases[] = {
      {"x.JSON", "json", true},          {"x.jsoN", "JSON", true},   {"x.json.bak", "json", false},
      {".json", "json", false},          {"x.json/", "json", false}, {"x.js", "json", false},
      {"x.jsonx", "json", false},        {"x.", "", true},           {"x", "", false},
      {"x.\xC3\xA4", "\xC3\x84", false},  // "ä" and "Ä" differ outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(lx::has_extension(c.path, c.ext), c.has) << c.path << " " << c.ext;
}

TEST(Paths, ComponentsNamesAndParents) {
  // Repeated slashes, a "." after the first component and a trailing slash vanish. The root stays
  // as a component of its own, and so does a leading ".".
  EXPECT_EQ(lx::path_components("/a//./b/"), (std::vector<std::string_view>{"/", "a", "b"}));
  EXPECT_EQ(lx::path_components("./a/."), (std::vector<std::string_view>{".", "a"}));
  EXPECT_TRUE(lx::same_path("/a//b/", "/a/./b"));
  // ".." is kept as a component and not resolved, so the second path is one component longer than
  // the first.
  EXPECT_FALSE(lx::same_path("/a/b", "/a/b/.."));
  // Unlike the extension helpers, these ignore a trailing slash, so "/a/b.mp3/" is still named
  // b.mp3. An empty parent, as for "b", differs from no parent at all, as for "/". A path ending
  // in ".." has a parent but no name.
  const struct {
    std::string_view path;
    std::optional<std::string_view> name;
    std::optional<fs::path> parent;
  } cases[] = {
      {"/a/b.mp3/", "b.mp3", fs::path("/a")},
      {"b", "b", fs::path()},
      {"/", none, std::nullopt},
      {"", none, std::nullopt},
      {"a/..", none, fs::path("a")},
      {"/a", "a", fs::path("/")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lx::named_component(c.path), c.name) << c.path;
    EXPECT_EQ(lx::parent_folder(c.path), c.parent) << c.path;
  }
}

TEST(Paths, WithinAndInsideCompareWholeComponents) {
  const struct {
    const char* path;
    const char* folder;
    // within also accepts the folder itself, while inside needs at least one component below it.
    // "/a/bc" is neither for "/a/b", though its text starts the same way.
    bool within, inside;
  } cases[] = {
      {"/a/b/c", "/a/b", true, true},
      {"/a/b", "/a/b", true, false},
      {"/a/b/", "/a/b", true, false},
      {"/a//b/c", "/a/b/", true, true},
      {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},
      {"/x/b/c", "/a/b", false, false},
      {"a/b", "/a", false, false},
      {"/a/./b", "/a", true, true},
      // As written, ".." is a name like any other: resolve first when it matters.
      {"/a/b/../../etc", "/a/b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lx::path_within(c.path, c.folder), c.within) << c.path << " within " << c.folder;
    EXPECT_EQ(lx::path_inside(c.path, c.folder), c.inside) << c.path << " inside " << c.folder;
  }
}

TEST(Paths, ResolvedInsideFollowsLinksAndDotDot) {
  TempDir tmp;
  const fs::path box = tmp / "box";
  fs::create_directories(box / "sub");
  write_text(box / "sub" / "in.wav", "x");
  write_text(tmp / "out.wav", "x");
  // By its text this link is inside box, but its target is not. The next link is the opposite
  // case, and the third gives the folder itself a second name.
  fs::create_symlink(tmp / "out.wav", box / "escape.wav");
  fs::create_symlink(box / "sub" / "in.wav", tmp / "into.wav");
  fs::create_symlink(box, tmp / "box-link");
  const struct {
    fs::path path;
    fs::path folder;
    bool inside;
  } cases[] = {
      {box / "sub" / "in.wav", box, true},
      {box / "sub" / ".." / "sub" / "in.wav", box, true},
      {box / ".." / "out.wav", box, false},
      {box / "escape.wav", box, false},                  // a link inside that leads out
      {tmp / "into.wav", box, true},                     // a link outside that leads in
      {box / "sub" / "in.wav", tmp / "box-link", true},  // the folder through a link
      {box / "sub", box, true},
      {box, box, false},
      {box / "missing.wav", box, false},
      {box / "sub" / "in.wav", tmp / "no-such-folder", false},
      {fs::path(box.native() + std::string("/sub/in.wav\0/x", 14)), box, false},
  };
  // The last row passes 14 bytes: 11 for "/sub/in.wav", the NUL and 2 for "/x". Cut at the NUL it
  // would name an existing file in box and count as inside, so the expected false shows that the
  // whole string is considered.
  for (const auto& c : cases) {
    // The result has two layers: the outer one is false when resolving fails, as for missing.wav
    // below, and the inner one holds the resolved path when it lies inside. The table counts both
    // kinds of no as false.
    const auto inside = lx::resolved_inside(c.path.native(), c.folder);
    EXPECT_EQ(inside && inside->has_value(), c.inside) << c.path;
    if (c.inside && inside && *inside) {
      EXPECT_EQ(**inside, fs::canonical(c.path).string()) << c.path;
    }
  }
  // The optional last argument receives the errno, which tells a path that is not there from other
  // failures.
  int gone = 0;
  const auto missing = lx::resolved_inside((box / "missing.wav").native(), box, &gone);
  EXPECT_FALSE(missing);
  EXPECT_EQ(gone, ENOENT);

  int err = 0;
  EXPECT_FALSE(lx::real_path((box / "missing").native(), &err));
  EXPECT_EQ(err, ENOENT);
  // A link resolves to its target's path, so the result lies in box/sub although the link is
  // outside.
  EXPECT_EQ(lx::real_path((tmp / "into.wav").native()).value(),
            fs::canonical(box / "sub" / "in.wav").native());
  // A NUL would cut the path short and resolve another one.
  EXPECT_EQ(lx::real_path(std::string((box / "sub").native()) + std::string("\0x", 2), &err).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
