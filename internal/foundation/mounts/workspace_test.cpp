/*
 * Checks workspace validation end to end against a temporary home with its own standard
 * configuration, plus the path helpers on their own. The fixture points HOME at that home and
 * overrides the published root, so the results do not depend on the environment the tests run in.
 * Most cases go through Error, which turns the outcome into text, and compare the exact message,
 * which also shows which check refused the folder. Storage records and pending moves are written
 * as JSON files straight into the configuration directory.
 */
#include "internal/foundation/mounts/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::mounts {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

class WorkspaceTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal assertion returns from its own function alone, so this macro is what stops SetUp
    // when the base class fails.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    dir_ = fs::canonical(dir_).string();
    home_ = Mkdir("h/home");
    config_ = Mkdir("h/home/.tolv");
    home_env_.emplace("HOME", home_);
    // A root inherited from outside would refuse the ordinary projects these tests expect to be
    // accepted.
    root_env_.emplace("TOLV_PUBLISHED_WORKSPACE_ROOT", std::nullopt);
  }
  void TearDown() override {
    // Both overrides are destroyed here, not with the fixture, so they are gone before the base
    // class tears down.
    home_env_.reset();
    root_env_.reset();
    TempDirTest::TearDown();
  }
  std::string Mkdir(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    return dir_ + "/" + rel;
  }
  // An empty string means accepted, so one comparison covers success and each refusal.
  std::string Error(std::string_view path, const std::string& config) {
    auto r = ValidateWorkspace(path, config);
    return r ? std::string() : r.error().message();
  }

  // config_ is the standard configuration under home_. Tests that pass it skip the separate
  // private-folder check in ValidateHostProjectData; passing another folder brings that check in.
  std::string home_, config_;
  std::optional<ScopedEnv> home_env_, root_env_;
};

// The constants in the implementation sit in an unnamed namespace and cannot be reached from here,
// so a change of wording has to be made in both places.
constexpr std::string_view kSpecific =
    "请选择具体项目，不要共享主目录、Tolv 配置或包含配置的上级目录";
constexpr std::string_view kVcs = "请选择项目根目录，不要共享 Git 等版本控制元数据目录";
constexpr std::string_view kPrivate = "Tolv 配置、环境存储、迁移备份及其上级目录不能共享给虚拟机";

TEST_F(WorkspaceTest, RefusalsInOrder) {
  std::string project = Mkdir("h/home/work/p");
  Mkdir("h/home/work/p/.git/hooks");
  std::ofstream(dir_ + "/file") << "x";
  // The folder of the running test binary plays the part of the program's own folder.
  std::string exe_dir = fs::canonical("/proc/self/exe").parent_path().string();

  // Some rows break several rules and so fix the order. home_ contains config_ but gets the home
  // message, because that check precedes the private folders. config_ gets the private message,
  // because those are checked before ValidateHostProjectData would refuse it as the standard
  // configuration.
  struct Case {
    std::string path;
    std::string config;
    std::string error;  // empty: accepted
  } cases[] = {
      {project, config_, ""},
      {dir_ + "/missing", config_, "项目目录不存在或无法访问"},
      {dir_ + "/file", config_, "请选择一个项目文件夹"},
      {exe_dir, config_,
       "不能共享正在运行的工作台程序所在目录。请将安装版 Tolv "
       "放在项目外，并重启控制服务后选择此项目。"},
      {project + "/.git/hooks", config_, std::string(kVcs)},
      {Mkdir("h/home/work/p/.GIT"), config_, std::string(kVcs)},
      {home_, config_, std::string(kSpecific)},
      {config_, config_, std::string(kPrivate)},
      {Mkdir("h/home/.tolv/state/inner"), config_, std::string(kPrivate)},
      // A parent of another configuration directory.
      {Mkdir("other"), Mkdir("other/conf"), std::string(kPrivate)},
      // The home directory's parent, checked against another configuration:
      // it still holds the standard configuration.
      {Mkdir("h"), Mkdir("c"), "Tolv 配置、环境存储及备份不能共享"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.path, c.config), c.error) << c.path;
}

TEST_F(WorkspaceTest, GivesTheResolvedFolder) {
  std::string project = Mkdir("h/home/work/p");
  ASSERT_EQ(::symlink(project.c_str(), (dir_ + "/link").c_str()), 0);
  auto via_link = ValidateWorkspace(dir_ + "/link", config_);
  ASSERT_TRUE(via_link) << via_link.error().message();
  EXPECT_EQ(*via_link, project);
  auto tilde = ValidateWorkspace("~/work/p", config_);
  ASSERT_TRUE(tilde) << tilde.error().message();
  EXPECT_EQ(*tilde, project);
  // The repository's top folder, with its .git inside, is a project.
  Mkdir("h/home/work/p/.git/objects");
  Mkdir("h/home/work/p/.git/refs");
  // With HEAD, objects and refs present, .git also meets the on-disk repository rule. The project
  // must still pass, since a repository below the folder is no ground for refusal.
  std::ofstream(project + "/.git/HEAD") << "ref: refs/heads/main\n";
  EXPECT_EQ(Error(project, config_), "");
}

TEST_F(WorkspaceTest, StorageFoldersAndBackupsArePrivate) {
  std::string storage = Mkdir("disk/storage");
  std::string backup = Mkdir("disk/old");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before validation reads it.
  std::ofstream(config_ + "/environment-storage.json")
      << R"({"directory":")" << storage << R"(","id":"0123456789abcdef0123456789abcdef",)"
      << R"("backups":[")" << backup << R"("]})";
  EXPECT_EQ(Error(Mkdir("disk/storage/p"), config_), kPrivate);
  EXPECT_EQ(Error(Mkdir("disk/old/p"), config_), kPrivate);
  // The common parent is refused as well, as sharing it would expose both folders.
  EXPECT_EQ(Error(Mkdir("disk"), config_), kPrivate);
  EXPECT_EQ(Error(Mkdir("disk2"), config_), "");
  // From another configuration, the standard one's storage is still refused.
  EXPECT_EQ(Error(Mkdir("disk/storage/q"), Mkdir("elsewhere/conf")),
            "Tolv 配置、环境存储及备份不能共享");

  // An upper-case id makes the record damaged.
  std::ofstream(config_ + "/environment-storage.json")
      << R"({"directory":")" << storage << R"(","id":"0123456789ABCDEF0123456789abcdef"})";
  // The preceding write replaced the whole record. A damaged one refuses even a folder beside the
  // storage, because the private folders can no longer be listed.
  EXPECT_EQ(Error(Mkdir("disk2/p"), config_), "Tolv 环境存储配置损坏，请先恢复配置");
}

TEST_F(WorkspaceTest, LinkedAnchorAndPendingMoveArePrivate) {
  std::string target = Mkdir("vmdata/state");
  // There is no storage record in this test, which is what makes StoragePrivatePaths look at the
  // anchor link.
  ASSERT_EQ(::symlink(target.c_str(), (config_ + "/state").c_str()), 0);
  std::string next = Mkdir("next");
  std::ofstream(config_ + "/environment-storage-pending.json")
      << R"({"Next":{"directory":")" << next << R"(","id":"0123456789abcdef0123456789abcdef"}})";
  auto storage = StoragePrivatePaths(config_);
  ASSERT_TRUE(storage) << storage.error().message();
  // The order is part of the expectation: backups would come first, then the anchor's target, then
  // the pending folder.
  EXPECT_EQ(*storage, (std::vector<std::string>{target, next}));
  EXPECT_EQ(Error(Mkdir("vmdata/state/p"), config_), kPrivate);
  EXPECT_EQ(Error(Mkdir("next/p"), config_), kPrivate);
}

TEST_F(WorkspaceTest, PublishedRoot) {
  std::string root = Mkdir("published");
  std::string inside = Mkdir("published/p");
  std::string outside = Mkdir("h/home/p");
  {
    ScopedEnv env("TOLV_PUBLISHED_WORKSPACE_ROOT", "  " + root + "  ");
    EXPECT_EQ(Error(inside, config_), "");
    // An ordinary project below home, refused for lying outside the root and nothing else.
    EXPECT_EQ(Error(outside, config_), "仅允许打开已发布工作区内的项目目录");
    auto r = PublishedWorkspaceRoot(config_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, root);
  }
  // The second value cleans to the root itself and is refused all the same, because ".." is looked
  // for before cleaning.
  for (std::string bad : {std::string("relative/root"), root + "/../published", root + "\nx"}) {
    ScopedEnv env("TOLV_PUBLISHED_WORKSPACE_ROOT", bad);
    EXPECT_EQ(Error(inside, config_), "发布工作区根目录配置无效") << bad;
  }
  // A root that does not resolve is used as written.
  ScopedEnv env("TOLV_PUBLISHED_WORKSPACE_ROOT", dir_ + "/nowhere/");
  auto r = PublishedWorkspaceRoot(config_);
  ASSERT_TRUE(r);
  // The trailing slash is gone: cleaning applies even when resolving fails.
  EXPECT_EQ(*r, dir_ + "/nowhere");
}

TEST(PublishedClientSharePathTest, Table) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsPublishedClientSharePath("/run/tolv-client-projects/" + hex));
  EXPECT_TRUE(IsPublishedClientSharePath("\\run\\tolv-client-projects\\" + hex));
  // One digit too many, then one too few: 33 and 31 instead of 32.
  EXPECT_FALSE(IsPublishedClientSharePath("/run/tolv-client-projects/" + hex + "0"));
  EXPECT_FALSE(IsPublishedClientSharePath("/run/tolv-client-projects/" + hex.substr(1)));
  EXPECT_FALSE(
      IsPublishedClientSharePath("/run/tolv-client-projects/0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsPublishedClientSharePath("/run/tolv-client-projects/"));
  EXPECT_FALSE(IsPublishedClientSharePath("/run/client-projects/" + hex));
}

// Both sides are cleaned first, so "/a/b/../c" counts as "/a/c" and falls outside "/a/b". A
// relative and an absolute path never contain each other, as the last row shows.
TEST(StoragePathsTest, Containment) {
  struct Case {
    std::string parent, path;
    bool contains;
  } cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},      {"/", "/x", true},         {"/a/b", "/a/b/../c", false},
      {"/a/./b", "/a/b/c", true}, {"a", "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageContains(c.parent, c.path), c.contains) << c.parent << " " << c.path;
  }
  EXPECT_TRUE(StoragePathsOverlap("/a", "/a/b"));
  EXPECT_TRUE(StoragePathsOverlap("/a/b", "/a"));
  EXPECT_FALSE(StoragePathsOverlap("/a/b", "/a/c"));
}

TEST_F(WorkspaceTest, PhysicalPath) {
  std::string real = Mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), (dir_ + "/via").c_str()), 0);
  // The target is never created, so the link exists but leads nowhere.
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);
  // Neither "not" nor "yet" exists; the link above them is resolved and both names are appended to
  // its target.
  auto future = StoragePhysicalPath(dir_ + "/via/not/yet");
  ASSERT_TRUE(future) << future.error().message();
  EXPECT_EQ(*future, real + "/not/yet");
  // "x" is simply missing, so the search moves up to the link. There lstat finds an entry that
  // does not resolve, and the call fails instead of placing "x" below it.
  auto dangling = StoragePhysicalPath(dir_ + "/dangling/x");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "目录包含无法解析的链接");
  auto relative = StoragePhysicalPath("rel");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "请选择绝对路径");
}

}  // namespace
}  // namespace tolv::mounts
