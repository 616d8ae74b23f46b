/*
 * Checks the path rules in both modes and the two functions that touch the file system. Tests of
 * Windows behaviour hold a ScopedRules for their whole body, while the Linux tests count on the
 * defaults, so an override left behind by one test would upset others in the same process. Text
 * functions run over tables of inputs and results. Resolve and Real work on a small tree of files
 * and links that the fixture makes afresh in a temporary directory.
 */
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tolv::paths {
namespace {

namespace fs = std::filesystem;

// Follows the predicates through nested scopes and back, checking after each scope that the rules
// outside it have returned.
TEST(Rules, DefaultsAndOverrides) {
  EXPECT_FALSE(WindowsHost());
  EXPECT_FALSE(IgnoreCase());
  {
    ScopedRules windows(true);
    EXPECT_TRUE(WindowsHost());
    EXPECT_TRUE(IgnoreCase());
    {
      // Splits the two rules: backslashes are still replaced while letters must match exactly.
      ScopedRules case_sensitive(true, false);
      EXPECT_TRUE(WindowsHost());
      EXPECT_FALSE(IgnoreCase());
      EXPECT_FALSE(Equal("C:/A", "c:/a"));
      EXPECT_EQ(Host("C:\\A"), "C:/A");
    }
    EXPECT_TRUE(IgnoreCase());
  }
  EXPECT_FALSE(WindowsHost());

  // By default the case rule follows whatever the Windows rule says.
  Predicate old = SetWindowsHost([] { return true; });
  EXPECT_TRUE(IgnoreCase());
  // No ScopedRules guards this part, so the old predicate is put back by hand; without that, later
  // tests would run under Windows rules.
  SetWindowsHost(old);
  EXPECT_FALSE(IgnoreCase());
}

TEST(Windows, HostVolumeGuest) {
  ScopedRules windows(true);
  EXPECT_EQ(Host("C:\\a\\b"), "C:/a/b");
  // Host swaps characters one for one and does not clean, so the double slash at the front
  // survives.
  EXPECT_EQ(Host("\\\\server\\share"), "//server/share");

  struct VolumeCase {
    std::string_view path;
    size_t want;
  };
  // The accented letter takes two bytes, so the colon is at index 2 and not 1, and no drive is
  // seen.
  for (auto [path, want] : {VolumeCase{"C:", 2},
                            {"c:/x", 2},
                            {"z:\\", 2},
                            {"1:", 0},
                            {"C", 0},
                            {"", 0},
                            {"/c", 0},
                            {"\xc3\xa9:", 0},
                            {":C", 0}}) {
    EXPECT_EQ(Volume(path), want) << path;
  }

  struct Case {
    std::string_view in, want;
  };
  // "work\a" keeps its backslash: without a drive, Guest returns the text untouched.
  for (auto [in, want] : {Case{"C:\\work\\a", "/c/work/a"},
                          {"D:", "/d"},
                          {"d:/x/y", "/d/x/y"},
                          {"/already/guest", "/already/guest"},
                          {"work\\a", "work\\a"},
                          {"", ""}}) {
    EXPECT_EQ(Guest(in), want) << in;
  }
}

TEST(Windows, Join) {
  ScopedRules windows(true);
  struct Case {
    std::string_view base, rel, want;
  };
  // In the last row ".." climbs out of the relative text into the base: "y" is added and removed,
  // then "x" is removed, then "z" is added. A base without a leading slash can also run empty, and
  // then the result is "/".
  const Case cases[] = {
      {"C:/a/b", "../c", "C:/a/c"},
      {"C:", "x", "C:/x"},
      {"/", "../..", "/"},
      {"C:/a", "./b//c/", "C:/a/b/c"},
      {"C:/a", "../../..", "C:/"},
      {"C:/a/", "b", "C:/a/b"},
      {"C:/a", "", "C:/a"},
      {"C:/", "", "C:/"},
      {"", "a/b", "/a/b"},
      {"a", "..", "/"},
      {"a", "b", "a/b"},
      {"/x", "y/../../z", "/z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

TEST(Windows, FromGitBash) {
  ScopedRules windows(true);
  struct Case {
    std::string_view in, want;
  };
  // The refused rows each break one condition: "/cd" has no slash after the letter, "/1/x" has no
  // letter, and "c:/x" does not start with a slash.
  for (auto [in, want] : {Case{"/c/work", "C:/work"},
                          {"/c", "C:/"},
                          {"/c/", "C:/"},
                          {"/d/Users/../x", "D:/x"},
                          {"/cd", "/cd"},
                          {"/1/x", "/1/x"},
                          {"c:/x", "c:/x"},
                          {"/", "/"},
                          {"", ""}}) {
    EXPECT_EQ(FromGitBash(in), want) << in;
  }
}

// Matching texts may differ in length, as the 3-byte Kelvin sign and "k" do, so Equal cannot
// reject a pair by comparing sizes first.
TEST(Windows, CaseInsensitiveComparison) {
  ScopedRules windows(true);
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"C:/A", "c:/a", true},
      {"C:/\xc3\x84rger", "c:/\xc3\xa4rger", true},    // Ä ä
      {"\xe2\x84\xaa", "k", true},                     // Kelvin sign
      {"\xce\xa3\xcf\x82", "\xcf\x83\xce\xa3", true},  // Σς, σΣ
      {"\xc5\xbf", "S", true},                         // long s
      {"\xc2\xb5", "\xce\x9c", true},                  // micro sign, Greek capital mu
      {"\xc3\x9f", "ss", false},                       // ß folds only to itself
      {"\xe1\xba\x9e", "\xc3\x9f", true},              // capital sharp s
      {"a", "ab", false},
      {"", "", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  EXPECT_EQ(Fold("C:/\xc3\x84rger/\xce\xa3\xce\x91"), "c:/\xc3\xa4rger/\xcf\x83\xce\xb1");
  // The key may be shorter than the path: two bytes become one here.
  EXPECT_EQ(Fold("\xc4\xb0"), "i");                         // capital I with dot
  // A 4-byte sequence, which checks that code points above 0xffff are decoded, mapped and written
  // back whole.
  EXPECT_EQ(Fold("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");  // Deseret
  // The stray byte passes through while the letter before it is still lowered.
  EXPECT_EQ(Fold("A\xff"), "a\xff");
}

TEST(Windows, CutPrefixAndIn) {
  ScopedRules windows(true);
  struct Case {
    std::string_view path, prefix, rest;
    bool ok;
  };
  // In the refused row the prefix is longer than the path, and the path must come back whole
  // rather than cut at the point where the two stop agreeing.
  const Case cut[] = {
      {"C:/Users/Bob/x", "c:/users/", "Bob/x", true},
      {"C:/Users", "C:/Users/x", "C:/Users", false},
      {"\xe2\x84\xaa/x", "k/", "x", true},  // the rest starts after the 3-byte Kelvin sign
      {"abc", "", "abc", true},
  };
  for (const Case& c : cut) {
    auto [rest, ok] = CutPrefix(c.path, c.prefix);
    EXPECT_EQ(ok, c.ok) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }

  // Roots appear with and without a final slash, since In trims one from both sides before
  // comparing. "C:/Workshop" shares its text with the root but not a whole part.
  const Case in[] = {
      {"C:/Work/Sub", "c:/work/", "Sub", true},    {"C:/Work", "C:/Work", ".", true},
      {"C:/Work/", "c:/work", ".", true},          {"C:/Workshop", "C:/Work", "", false},
      {"C:/Work/Sub/x", "C:/Work", "Sub/x", true}, {"C:/a", "", "", false},
  };
  for (const Case& c : in) {
    auto [rest, ok] = In(c.path, c.prefix);
    EXPECT_EQ(ok, c.ok) << c.path << " in " << c.prefix;
    // Refused rows leave rest blank in the table although In hands the path back, so the text is
    // compared only on a match.
    if (c.ok) {
      EXPECT_EQ(rest, c.rest) << c.path << " in " << c.prefix;
    }
  }
}

// Runs with no ScopedRules, so the platform defaults apply.
TEST(Linux, RulesAreOff) {
  EXPECT_EQ(Host("C:\\a\\b"), "C:\\a\\b");
  EXPECT_EQ(Volume("C:"), 0u);
  EXPECT_EQ(Guest("C:\\work"), "C:\\work");
  EXPECT_EQ(FromGitBash("/c/work"), "/c/work");
  EXPECT_FALSE(Equal("/A", "/a"));
  EXPECT_TRUE(Equal("/a", "/a"));
  EXPECT_EQ(Fold("/Home/\xc3\x84"), "/Home/\xc3\x84");
  EXPECT_EQ(Join("/a/b", "../c"), "/a/c");
  EXPECT_EQ(Join("C:/a", "x"), "C:/a/x");
  // Here "C:" is an ordinary name and not a drive, so ".." removes it and leaves "/x"; under
  // Windows rules the drive would stay.
  EXPECT_EQ(Join("C:", "../x"), "/x");

  EXPECT_EQ(CutPrefix("/home/u/x", "/home/u/"), (std::pair<std::string, bool>{"x", true}));
  EXPECT_EQ(CutPrefix("/Home/u/x", "/home/"), (std::pair<std::string, bool>{"/Home/u/x", false}));
  EXPECT_EQ(In("/home/u/x", "/home/u"), (std::pair<std::string, bool>{"x", true}));
  EXPECT_EQ(In("/home/u/", "/home/u"), (std::pair<std::string, bool>{".", true}));
  // Only the case of one letter differs, which is enough to refuse the path while case counts.
  EXPECT_FALSE(In("/home/User", "/home/user").second);
  EXPECT_FALSE(In("/home/user2", "/home/user").second);
}

// Shows how ".." is treated by position: it is dropped at the root of an absolute path, but kept
// in a relative one once no name is left to remove. In "a/../.." the first ".." removes "a" and
// the second stays.
TEST(Linux, Clean) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/", "/"},
      {"", "."},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"./a/", "a"},
      {"a/b/..", "a"},
      {"../../x", "../../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

// Builds a directory a/b, a file f, and one link to each, so a test can reach the same target by
// its own name or through a link.
class ResolveTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Stops here if the base class could not set up its directory, since the steps below build on
    // dir_.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // The temporary directory may itself lie behind a link. Resolve would follow it, and the
    // expected texts, built from dir_, would then not match.
    dir_ = fs::canonical(dir_).string();
    fs::create_directories(dir_ + "/a/b");
    std::ofstream(dir_ + "/f") << "x";
    fs::create_symlink(dir_ + "/f", dir_ + "/link-to-f");
    fs::create_directory_symlink(dir_ + "/a/b", dir_ + "/link-to-b");
  }
};

TEST_F(ResolveTest, FollowsLinks) {
  struct Case {
    std::string in, want;
  };
  // The last row is a relative path, which makes Resolve start from the current directory.
  const Case cases[] = {
      {dir_ + "/link-to-f", dir_ + "/f"},
      {dir_ + "/link-to-b", dir_ + "/a/b"},
      {dir_ + "//a/./b/", dir_ + "/a/b"},
      // ".." is taken as text before links are followed.
      {dir_ + "/link-to-b/../f", dir_ + "/f"},
      {fs::relative(dir_ + "/f", fs::current_path()).string(), dir_ + "/f"},
  };
  for (const Case& c : cases) {
    auto got = Resolve(c.in);
    // Checked with ASSERT because the next line reads the value, which a failed result does not
    // hold.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    auto real = Real(c.in);
    ASSERT_TRUE(real);
    // Real agrees with Resolve here because Host changes nothing while the Windows rules are off.
    EXPECT_EQ(*real, c.want);
  }
}

TEST_F(ResolveTest, MissingPathIsAResolveError) {
  std::string missing = dir_ + "/missing";
  // Both calls must give the same error, because Real hands on the one from Resolve without adding
  // to it.
  for (const auto& r : {Resolve(missing), Real(missing)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist()));
    // The error must answer in two ways: Is finds the "not exist" condition, and As reaches the
    // PathError with its operation and path.
    auto* pe = base::As<base::PathError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->op(), "resolve");
    EXPECT_EQ(pe->path(), missing);
    EXPECT_EQ(r.error().message(), "resolve " + missing + ": no such file or directory");
  }
}

}  // namespace
}  // namespace tolv::paths
