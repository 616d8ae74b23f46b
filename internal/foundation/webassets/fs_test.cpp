/*
 * Holds both in-memory file systems to one set of expectations: CheckReads runs over a MapFS and a
 * StaticFS with the same four files, so bytes, listing order, error kinds and Sub views must
 * agree. The path rules have a table of their own. Replacing and removing, which only MapFS
 * offers, and a StaticFS without entries are tested apart.
 */
#include "internal/foundation/webassets/fs.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolv::webassets {
namespace {

// Only whole elements are judged, so "..x" and "a/.b" pass while "a/.." fails.
TEST(ValidPath, Table) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"index.html", true},   {"assets/app.js", true}, {".", true},
      {"a/.b", true},         {"..x", true},           {"", false},
      {"/index.html", false}, {"assets/", false},      {"a//b", false},
      {"./a", false},         {"a/./b", false},        {"..", false},
      {"a/../b", false},      {"a/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << c.path;
}

// The same expectations for both in-memory implementations.
void CheckReads(const FS& fs) {
  auto index = fs.Read("web/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, "<html>");

  auto missing = fs.Read("web/nothing.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  EXPECT_EQ(missing.error().message(), "open web/nothing.js: file does not exist");

  // No entry is called "web/assets"; it is a folder only because "web/assets/app.js" starts with
  // it. Reading it must say so instead of reporting a missing file.
  auto dir = fs.Read("web/assets");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(base::IsErrno(dir.error(), {EISDIR}));
  EXPECT_FALSE(base::Is(dir.error(), base::ErrNotExist()));

  // The path is judged as written, before any lookup: "web/../web/index.html" would lead to a real
  // file and is refused all the same. "." passes ValidPath but names the root, which has no bytes
  // to read.
  for (const char* bad : {"/web/index.html", "web/../web/index.html", "", "."}) {
    auto r = fs.Read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::IsErrno(r.error(), {EINVAL})) << bad;
  }

  // "web-old" sorts between "web" and "web/" and must not hide the folder.
  EXPECT_EQ(fs.List(), (std::vector<std::string>{"top.txt", "web-old/x", "web/assets/app.js",
                                                 "web/index.html"}));

  auto sub = Sub(fs, "web");
  ASSERT_TRUE(sub.has_value());
  const FS& web = **sub;
  EXPECT_EQ(web.List(), (std::vector<std::string>{"assets/app.js", "index.html"}));
  auto app = web.Read("assets/app.js");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(*app, "console.log(1)");
  // The error names the path as the caller of the sub folder wrote it, without the "web/" in
  // front.
  auto gone = web.Read("top.txt");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "open top.txt: file does not exist");
  EXPECT_TRUE(base::IsErrno(web.Read("assets").error(), {EISDIR}));
  EXPECT_TRUE(base::IsErrno(web.Read("../top.txt").error(), {EINVAL}));

  auto whole = Sub(fs, ".");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)->List(), fs.List());

  for (const char* bad : {"", "/web", "web/", ".."}) {
    auto r = Sub(fs, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::IsErrno(r.error(), {EINVAL})) << bad;
  }
}

TEST(MapFS, ReadListAndSub) {
  MapFS fs({{"web/index.html", "<html>"},
            {"web/assets/app.js", "console.log(1)"},
            {"web-old/x", "x"},
            {"top.txt", "t"}});
  CheckReads(fs);
}

TEST(MapFS, SetReplacesAndRemoveDeletes) {
  MapFS fs;
  fs.Set("a.txt", "1");
  fs.Set("a.txt", "2");
  EXPECT_EQ(*fs.Read("a.txt"), "2");
  fs.Remove("a.txt");
  // Removing a name that was never set does nothing.
  fs.Remove("never.txt");
  EXPECT_TRUE(base::Is(fs.Read("a.txt").error(), base::ErrNotExist()));
  EXPECT_TRUE(fs.List().empty());
}

TEST(StaticFS, ReadListAndSub) {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"top.txt", "t"},
      {"web-old/x", "x"},
      {"web/assets/app.js", "console.log(1)"},
      {"web/index.html", "<html>"},
  };
  // StaticFS keeps only a span, so the table is static. Its order is by byte: '-' (0x2D) comes
  // before '/' (0x2F), which puts "web-old/x" ahead of "web/assets/app.js".
  StaticFS fs(kFiles);
  CheckReads(fs);
}

TEST(StaticFS, EmptyHasNothing) {
  StaticFS fs({});
  EXPECT_TRUE(fs.List().empty());
  EXPECT_TRUE(base::Is(fs.Read("index.html").error(), base::ErrNotExist()));
}

}  // namespace
}  // namespace tolv::webassets
