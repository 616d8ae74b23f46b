/*
 * Runs PrepareEnvironment against a temporary configuration and checks the files it leaves, the
 * preferences it stores and the messages it refuses with. The fixture points HOME and the profile
 * into the test's own directory, and each test lays out records, folders or instances before the
 * call. FakeHost carries the preferences and shared projects between that setup and the checks.
 */
#include "internal/guest/environment/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using testing::MakeDirs;
using testing::Put;

using testing::FakeHost;

class ReconcileTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HOME", dir_ + "/home");
    published_.emplace("TOLV_PUBLISHED_WORKSPACE_ROOT", std::nullopt);
    MakeDirs(dir_ + "/home");
    host_.profile = dir_ + "/config";
    host_.config = host_.profile + "/config.json";
    MakeDirs(host_.profile);
  }
  std::string Record() { return ReadFile(host_.profile + "/environment.json"); }
  // Fits folders named "My Project (2)": the readable part is fixed, and the first 8 hex digits of
  // the whole path's SHA-256 follow it.
  std::string Instance(const std::string& folder) {
    return "My-Project-2-" + crypto::Sha256Hex(folder).substr(0, 8);
  }
  std::optional<ScopedEnv> home_, published_;
  FakeHost host_;
};

TEST_F(ReconcileTest, AFreshConfigurationGetsTheDefaultDirectory) {
  ASSERT_FALSE(PrepareEnvironment(host_));
  const std::string downloads = host_.profile + "-downloads";
  EXPECT_EQ(Record(), "{\n  \"directory\": \"" + downloads + "\"\n}\n");
  EXPECT_EQ(platform::testing::ModeOf(host_.profile + "/environment.json") & 0777, 0600u);
  EXPECT_EQ(platform::testing::ModeOf(downloads) & 0777, 0700u);
  EXPECT_TRUE(Exists(host_.profile + "/workbench.json"));

  // Nothing changed, nothing written.
  struct stat before {}, after {};
  // Inodes are compared because replacing a file with identical contents would still give a new
  // one. The variable after first holds workbench.json, so its inode is saved before the variable
  // is reused.
  ASSERT_EQ(::stat((host_.profile + "/environment.json").c_str(), &before), 0);
  ASSERT_EQ(::stat((host_.profile + "/workbench.json").c_str(), &after), 0);
  const ino_t prefs_inode = after.st_ino;
  ASSERT_FALSE(PrepareEnvironment(host_));
  ASSERT_EQ(::stat((host_.profile + "/environment.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(::stat((host_.profile + "/workbench.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, prefs_inode);
}

TEST_F(ReconcileTest, AWorkspaceWhoseInstanceExistsBecomesTheIdentity) {
  const std::string w = dir_ + "/My Project (2)";
  MakeDirs(w);
  MakeDirs(host_.profile + "/state/vuvu/" + Instance(w));
  // With no environment.json yet, this file is what makes the preferred workspace count as an
  // existing environment.
  Put(host_.profile + "/state/vuvu/" + Instance(w) + "/vuvu.yaml", "x: 1\n");
  host_.prefs().workspace = w;
  ASSERT_FALSE(PrepareEnvironment(host_));
  EXPECT_EQ(Record(), "{\n  \"directory\": \"" + host_.profile + "-downloads\",\n  \"identity_directory\": \"" +
                          w + "\"\n}\n");
  EXPECT_EQ(host_.prefs().workspace, w);
  // The new default directory still yields the old name, because InstanceName swaps in the
  // recorded identity.
  EXPECT_EQ(InstanceName(host_.profile, host_.profile + "-downloads"), Instance(w));
}

TEST_F(ReconcileTest, AWorkspaceThatNoLongerValidatesGivesWayToASharedProject) {
  const std::string w = dir_ + "/My Project (2)";
  // The identity must equal the workspace: a missing workspace that isn't the identity would be
  // kept and no shared project tried.
  Put(host_.profile + "/environment.json",
      "{\"directory\":\"" + host_.profile + "-downloads\",\"identity_directory\":\"" + w + "\"}");
  host_.prefs().workspace = w;  // gone from the disk
  const std::string shared = dir_ + "/shared";
  MakeDirs(shared);
  // The first entry doesn't exist, so the search has to pass over it and take the second.
  host_.projects = {dir_ + "/missing", shared};
  ASSERT_FALSE(PrepareEnvironment(host_));
  EXPECT_EQ(host_.prefs().workspace, shared);
  EXPECT_NE(ReadFile(host_.profile + "/workbench.json").find("\"workspace\": \"" + shared + "\""),
            std::string::npos);
}

TEST_F(ReconcileTest, Refusals) {
  Put(host_.profile + "/environment.json", R"({"directory":""})");
  EXPECT_EQ(PrepareEnvironment(host_).message(), "环境工作目录记录无效，请保留原配置并导出诊断记录");
  // The refusal comes while the record is loaded, before any write, so the bad bytes survive.
  EXPECT_EQ(Record(), R"({"directory":""})");
  EXPECT_FALSE(Exists(host_.profile + "/workbench.json"));

  // The path is absolute, so the record itself loads; the refusal comes from the later directory
  // check.
  Put(host_.profile + "/environment.json", "{\"directory\":\"" + dir_ + "/a-file\"}");
  Put(dir_ + "/a-file", "x");
  EXPECT_EQ(PrepareEnvironment(host_).message(), "环境目录被文件占用，请保留原数据并恢复目录后重试");
}

TEST_F(ReconcileTest, TheEnvironmentDirectoryIsAllowedUnderAPublishedRoot) {
  MakeDirs(dir_ + "/published");
  ScopedEnv root("TOLV_PUBLISHED_WORKSPACE_ROOT", dir_ + "/published");
  ASSERT_FALSE(PrepareEnvironment(host_)) << PrepareEnvironment(host_).message();
  MakeDirs(dir_ + "/elsewhere");
  EXPECT_EQ(ValidateWorkspace(dir_ + "/elsewhere", host_.profile).error().message(),
            "仅允许打开已发布工作区内的项目目录");
}

}  // namespace
}  // namespace tolv::guest::environment
