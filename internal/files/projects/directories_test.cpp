// The folder browser's rules, its listing, and the creation of a missing
// project folder below the published root.
#include "internal/files/projects/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::files::projects {
namespace {

using platform::testing::ScopedEnv;

// Permission bits only; a missing path gives 0, so it fails a comparison with 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Checks the exact message as well as the refusal, which also fixes the order of the checks: ".."
// must be reported for its leading period.
TEST(NewDirectoryName, TheNameRules) {
  std::string cjk100, cjk101;
  for (int i = 0; i < 100; ++i) cjk100 += "文";
  // One character over the limit. Together with cjk100 it shows that characters are counted: 100
  // of them are already 300 bytes in UTF-8.
  cjk101 = cjk100 + "文";
  const std::string separators = "文件夹名称不能包含路径分隔符或特殊控制字符";
  const std::string length = "请填写 1–100 个字符的文件夹名称";
  const std::string period = "文件夹名称不能以英文句点开头";
  struct Case {
    std::string name;
    std::string error;  // "" when accepted
  };
  // The NUL case needs its explicit length, or the string would end after "a" and be a valid name.
  const Case cases[] = {
      {"a/b", separators}, {"a\\b", separators}, {"a:b", separators}, {"a*b", separators},
      {"a?b", separators}, {"a\"b", separators}, {"a<b", separators}, {"a>b", separators},
      {"a|b", separators}, {std::string("a\0b", 3), separators},     {"a\rb", separators},
      {".hidden", period}, {".", period},         {"..", period},     {"", length},
      {"   ", length},     {std::string(101, 'x'), length},           {cjk101, length},
      {cjk100, ""},        {"tab\tinside", ""},   {"  trimmed  ", ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateNewDirectoryName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // The table only shows that the padded name is accepted; this shows that the padding is gone
  // from the result.
  EXPECT_EQ(*ValidateNewDirectoryName("  trimmed  "), "trimmed");
}

TEST(NewDirectoryName, DotDotSegments) {
  EXPECT_TRUE(HasDotDotSegment("/a/../b"));
  EXPECT_TRUE(HasDotDotSegment(".."));
  EXPECT_TRUE(HasDotDotSegment("a\\..\\b"));
  // An element that merely begins with two dots is an ordinary name.
  EXPECT_FALSE(HasDotDotSegment("/a/..b/c"));
  EXPECT_FALSE(HasDotDotSegment("/a/b"));
}

// The folder holds one of each kind the listing must leave out: a hidden directory, a plain file
// and a link to a directory.
TEST(Listing, DirectoriesOnlyNoLinksNoHiddenInByteOrder) {
  platform::testing::TempDir dir("projects-list");
  // The temporary directory may itself be reached through a link, so it is resolved first; the
  // listing returns resolved child paths, and these are compared with the root as text.
  const std::string root = *paths::Resolve(dir.path());
  for (const char* d : {"alpha", "Zeta", ".hidden", "beta"})
    ASSERT_TRUE(std::filesystem::create_directory(root + "/" + d));
  std::ofstream(root + "/file.txt") << "x";
  std::filesystem::create_directory_symlink(root + "/alpha", root + "/link");
  auto never = [](std::string_view) { return false; };
  ListingResult got = ListProjectDirectories(root, root, "/nonexistent-config", never, "");
  ASSERT_EQ(got.status, 200) << got.message;
  std::vector<std::string> names;
  for (const DirectoryChild& c : got.listing.directories) {
    names.push_back(c.name);
    EXPECT_EQ(c.path, root + "/" + c.name);
  }
  // "Z" (0x5A) sorts before "a" (0x61), so byte order puts "Zeta" first, where an order that
  // ignores case would put it last.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  EXPECT_EQ(got.listing.parent, "");
  EXPECT_EQ(got.listing.path, root);
  // Without a root the parent is shown.
  ListingResult free = ListProjectDirectories(root, "", "/nonexistent-config", never, "");
  EXPECT_EQ(free.listing.parent, std::filesystem::path(root).parent_path().string());
  // Reserved folders are left out.
  auto reserved = [&root](std::string_view p) { return p == root + "/beta"; };
  // "beta" is reserved here, which leaves "Zeta" and "alpha".
  ListingResult kept = ListProjectDirectories(root, root, "/nonexistent-config", reserved, "");
  EXPECT_EQ(kept.listing.directories.size(), 2u);
}

TEST(Listing, TwoThousandEntriesAreListedOneMoreIsTooMany) {
  platform::testing::TempDir dir("projects-list");
  const std::string root = *paths::Resolve(dir.path());
  // Plain files are enough, since the limit counts entries before it filters out what is not a
  // directory.
  for (int i = 0; i < 2000; ++i) std::ofstream(root + "/f" + std::to_string(i)) << "";
  auto never = [](std::string_view) { return false; };
  EXPECT_EQ(ListProjectDirectories(root, root, "/nonexistent-config", never, "").status, 200);
  // The 2001st entry turns the same call from a full success into 413 with no partial listing.
  std::ofstream(root + "/one-more") << "";
  ListingResult over = ListProjectDirectories(root, root, "/nonexistent-config", never, "");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.message, "此目录项目过多，请直接输入更具体的路径");
}

TEST(PublishedRoot, TheVariableThenTheManagedHostsWorkspace) {
  platform::testing::TempDir home("projects-home");
  ScopedEnv h("HOME", home.path());
  // Clears a value inherited from the caller's environment, which would otherwise win over the
  // managed host's folder.
  ScopedEnv none("TOLV_PUBLISHED_WORKSPACE_ROOT", std::nullopt);
  auto managed = [] { return true; };
  auto unmanaged = [] { return false; };
  // The managed host has no "workspace" folder yet, so there is no root and no error either.
  EXPECT_EQ(*PublishedRoot("/cfg", managed), "");
  ASSERT_TRUE(std::filesystem::create_directory(home.path() + "/workspace"));
  EXPECT_EQ(*PublishedRoot("/cfg", managed), *paths::Resolve(home.path() + "/workspace"));
  EXPECT_EQ(*PublishedRoot("/cfg", unmanaged), "");
  // A bad value is an error even though the managed host's folder exists by now; it does not fall
  // back to that folder.
  for (const char* bad : {"relative/root", "/a/../b", "/a\nb"}) {
    ScopedEnv set("TOLV_PUBLISHED_WORKSPACE_ROOT", std::string(bad));
    auto root = PublishedRoot("/cfg", managed);
    ASSERT_FALSE(root) << bad;
    EXPECT_EQ(root.error().message(), "发布工作区根目录配置无效");
  }
}

TEST(EnsureFolder, TwoLevelsAreMadePrivateNineAreNot) {
  platform::testing::TempDir dir("projects-ensure");
  const std::string root = *paths::Resolve(dir.path());
  // The variable supplies the root, so the calls below can pass a null managed-host callback.
  ScopedEnv set("TOLV_PUBLISHED_WORKSPACE_ROOT", root);
  const std::string made = EnsureManagedPublishedFolder("team/app", "/cfg", nullptr);
  EXPECT_EQ(made, root + "/team/app");
  // The level in between must be private too, not only the last folder.
  EXPECT_EQ(ModeOf(root + "/team"), 0700u);
  EXPECT_EQ(ModeOf(root + "/team/app"), 0700u);
  // An existing folder is passed through as resolved.
  EXPECT_EQ(EnsureManagedPublishedFolder(root + "/team", "/cfg", nullptr), root + "/team");
  // Nine elements are one over the limit of 8. The joined path still comes back, but not even the
  // first level is made.
  const std::string nine = "1/2/3/4/5/6/7/8/9";
  EXPECT_EQ(EnsureManagedPublishedFolder(nine, "/cfg", nullptr), root + "/" + nine);
  EXPECT_FALSE(std::filesystem::exists(root + "/1"));
  // Left as they are: a hidden element stops the walk; ".." and client
  // mounts are not touched.
  EXPECT_EQ(EnsureManagedPublishedFolder("x/.y", "/cfg", nullptr), root + "/x/.y");
  // "x" stays because the walk makes each level before it looks at the next element.
  EXPECT_TRUE(std::filesystem::exists(root + "/x"));
  EXPECT_FALSE(std::filesystem::exists(root + "/x/.y"));
  EXPECT_EQ(EnsureManagedPublishedFolder("a/../b", "/cfg", nullptr), "a/../b");
  EXPECT_EQ(EnsureManagedPublishedFolder("/run/client-projects/z", "/cfg", nullptr),
            "/run/client-projects/z");
  // An absolute path outside the root comes back as given and must not be created.
  EXPECT_EQ(EnsureManagedPublishedFolder("/outside/root", "/cfg", nullptr), "/outside/root");
  EXPECT_FALSE(std::filesystem::exists("/outside"));
}

}  // namespace
}  // namespace tolv::files::projects
