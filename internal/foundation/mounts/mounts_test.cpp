/*
 * Runs the mount checks against folders, files and links made in a temporary directory, and the
 * text rules against plain strings. The fixture makes its root canonical first, so expected paths
 * can be compared literally with the resolved ones that Refs returns. References from Refs are
 * handed to UnsafeLocation, while the repository, name and mount-syntax checks take a path
 * directly. Refusals are mostly matched on the exact reason text, so a reworded reason has to be
 * changed here as well.
 */
#include "internal/foundation/mounts/mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::mounts {
namespace {

namespace fs = std::filesystem;

class MountsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first: canonical throws for a path that does not exist, so dir_ must
    // already name a real folder.
    TempDirTest::SetUp();
    // Resolve the temporary folder itself, so references compare as made real.
    dir_ = fs::canonical(dir_).string();
  }
  // Creates missing parents too and accepts a folder that is already there, so tests can call it
  // in any order.
  std::string Mkdir(const std::string& rel) {
    fs::create_directories(Path(rel));
    return Path(rel);
  }
};

TEST_F(MountsTest, UnsafeLocationAgainstHomeAndState) {
  std::string home = Mkdir("home/me");
  std::string state = Mkdir("home/me/.tolv");
  Mkdir("home/me/.tolv/state/inner");
  Mkdir("home/me/project");
  // The empty program path adds no reference, which leaves home first and the state folder second.
  auto refs = Refs(home, "", state, {});
  ASSERT_EQ(refs.size(), 2u);

  // The state folder lies inside home, where folders are otherwise allowed, so its rows need
  // UnsafeLocation to go on to the second reference after home lets the path through. Home, its
  // parent and "/" contain both locations, and the reason expected for them names home, the first
  // reference.
  struct Case {
    std::string path;
    bool refused;
    std::string reason;
  } cases[] = {
      {home, true, "is, or contains, your home directory"},
      {home + "/", true, "is, or contains, your home directory"},
      {Path("home"), true, "is, or contains, your home directory"},
      {"/", true, "is, or contains, your home directory"},
      {home + "/project", false, ""},
      {state, true, "is, or contains, burrowkit's state"},
      {state + "/state/inner", true, "is inside burrowkit's state"},
      // A sibling whose name merely begins with the state folder's name.
      {home + "/.tolvx", false, ""},
  };
  for (const Case& c : cases) {
    Verdict v = UnsafeLocation(c.path, refs);
    EXPECT_EQ(v.refused, c.refused) << c.path;
    EXPECT_EQ(v.reason, c.reason) << c.path;
  }
}

TEST_F(MountsTest, RefsKeepOrderAndLiteralPathsThatDoNotResolve) {
  std::string home = Mkdir("h");
  std::string link = Path("via-link");
  ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);
  // Five candidates go in, and the two empty ones are dropped without disturbing the order of the
  // other three.
  auto refs = Refs(link, "", Path("missing/state/"), {Path("vuvu-a"), ""});
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].what, kHomeDir);
  EXPECT_EQ(refs[0].path, home);  // made real
  EXPECT_EQ(refs[1].what, kState);
  EXPECT_EQ(refs[1].path, Path("missing/state"));  // literal, one trailing slash dropped
  EXPECT_EQ(refs[2].what, kVuvuState);
  // A path that does not exist is still protected, literally.
  EXPECT_TRUE(UnsafeLocation(Path("missing/state/x"), refs).refused);
  EXPECT_EQ(UnsafeLocation(Path("missing/state/x"), refs).reason, "is inside burrowkit's state");
}

TEST_F(MountsTest, GitDirShare) {
  std::string repo = Mkdir("repo");
  Mkdir("repo/.git/hooks");
  Mkdir("repo/.git/objects");
  Mkdir("repo/.git/refs");
  std::ofstream(repo + "/.git/HEAD") << "ref: refs/heads/main\n";
  // This name is not a repository folder name, so what the folder holds is the sole ground for
  // refusing it.
  std::string bare = Mkdir("bare.git-like");
  Mkdir("bare.git-like/objects");
  Mkdir("bare.git-like/refs");
  Mkdir("bare.git-like/sub");
  std::ofstream(bare + "/HEAD") << "ref: refs/heads/main\n";
  // HEAD as a directory is not a repository folder.
  std::string fake = Mkdir("fake");
  Mkdir("fake/HEAD");
  Mkdir("fake/objects");
  Mkdir("fake/refs");

  EXPECT_FALSE(GitDirShare(repo).refused);
  Verdict hooks = GitDirShare(repo + "/.git/hooks");
  EXPECT_TRUE(hooks.refused);
  // The reason names the repository folder found above the path, not the path asked about. The
  // path also matches the .git name rule, so this text shows that the finding on disk is the one
  // reported.
  EXPECT_EQ(hooks.reason, "is, or is inside, a git repository's own folder (" + repo + "/.git)");
  EXPECT_TRUE(GitDirShare(bare).refused);
  EXPECT_TRUE(GitDirShare(bare + "/sub").refused);
  EXPECT_FALSE(GitDirShare(fake).refused);
  // The name rule needs nothing on disk, and ignores letter case.
  Verdict jj = GitDirShare(Path("nothing/.JJ/x"));
  EXPECT_TRUE(jj.refused);
  EXPECT_EQ(jj.reason,
            "is, or is inside, a folder git or Mercurial keeps its repository in (.git, .hg)");
}

TEST(UnderNameTest, WholeComponentsOnly) {
  EXPECT_TRUE(UnderName("/a/.Hg/b"));
  EXPECT_TRUE(UnderName(".git"));
  EXPECT_FALSE(UnderName("/a/x.git/b"));
  EXPECT_FALSE(UnderName("/a/.gitignore"));
  EXPECT_TRUE(UnderName("/w/node_modules/x", {"node_modules"}));
  EXPECT_FALSE(UnderName("/w/node/x", {"node_modules"}));
  // An explicit list replaces the default names instead of adding to them, so .git passes here.
  EXPECT_FALSE(UnderName("/w/.git/x", {"node_modules"}));
}

// The no-break space, the ideographic space and U+0090 take several bytes in UTF-8, so a
// byte-by-byte ASCII test would miss them. Single braces pass; a doubled opening brace does not.
TEST(MountablePathTest, Table) {
  struct Case {
    std::string path;
    std::string reason;  // empty: allowed
  } cases[] = {
      {"/home/me/project", ""},
      {"/home/my name/p", "contains whitespace, which Vuvu cannot mount"},
      {"/home/me/a\u00a0b", "contains whitespace, which Vuvu cannot mount"},
      {"/home/me/a\u3000b", "contains whitespace, which Vuvu cannot mount"},
      {"/home/me/a\tb", "contains whitespace, which Vuvu cannot mount"},
      {"C:\\Users\\me", "contains a quote, a backslash or a control character"},
      {"/a\"b", "contains a quote, a backslash or a control character"},
      {std::string("/a\x01", 3), "contains a quote, a backslash or a control character"},
      {"/a\u0090b", "contains a quote, a backslash or a control character"},
      {"/a/{{b}}", "contains {{, which Vuvu reads as a template"},
      {"/a/{b}", ""},
      {"/a/\xff", "is not valid UTF-8"},
      {"/项目/代码", ""},
  };
  for (const Case& c : cases) {
    Verdict v = Unmountable(c.path);
    EXPECT_EQ(v.refused, !c.reason.empty()) << c.path;
    EXPECT_EQ(v.reason, c.reason) << c.path;
  }
  // Unwritable alone lets white space and backslashes through.
  EXPECT_FALSE(Unwritable("C:\\my dir").refused);
  // The opening pair is enough; no closing braces are needed.
  EXPECT_TRUE(Unwritable("{{x").refused);
}

TEST_F(MountsTest, IsFileAndIsDirFollowLinks) {
  std::string dir = Mkdir("d");
  std::ofstream(Path("f")) << "x";
  // The links tell stat from lstat: lstat would report lf and ld as links, neither file nor
  // directory.
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("lf").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), Path("ld").c_str()), 0);
  EXPECT_TRUE(IsFile(Path("f")));
  EXPECT_TRUE(IsFile(Path("lf")));
  EXPECT_FALSE(IsFile(dir));
  EXPECT_TRUE(IsDir(Path("ld")));
  EXPECT_FALSE(IsDir(Path("f")));
  EXPECT_FALSE(IsDir(Path("missing")));
}

}  // namespace
}  // namespace tolv::mounts
