#include "internal/hosts/desktopentry/import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/store.h"

namespace tolv::hosts::desktopentry {
namespace {

using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;

const std::string kInstA(64, 'a');
const std::string kInstB(64, 'b');
constexpr char kID1[] = "11111111-2222-3333-4444-555555555555";
constexpr char kID2[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

TEST(DesktopConfigPathTest, IgnoresTheFileName) {
  EXPECT_EQ(DesktopConfigPath("/home/u/.tolv/config.json"),
            "/home/u/.tolv/desktop-entry/config.json");
  EXPECT_EQ(DesktopConfigPath("/home/u/.tolv/other.toml"),
            "/home/u/.tolv/desktop-entry/config.json");
  EXPECT_EQ(DesktopConfigPath("/c.json"), "/desktop-entry/config.json");
}

class ImportTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    src_ = dir_ + "/local";
    dst_ = src_ + "/desktop-entry";
    ASSERT_FALSE(platform::EnsurePrivateDir(src_));
    ASSERT_FALSE(platform::EnsurePrivateDir(dst_));
  }
  // A record under <root>/remote-downloads/<inst>.
  void Put(const std::string& root, const std::string& inst, const std::string& id,
           const std::string& owner_inst, const std::string& path, const std::string& at) {
    ASSERT_FALSE(browser::browser::WriteSavedDownload(root + "/remote-downloads/" + inst,
                                             {owner_inst, id, "f.txt", path, at}));
  }
  base::Result<browser::browser::SavedDownload> Get(const std::string& inst, const std::string& id) {
    return browser::browser::ReadSavedDownload(dst_ + "/remote-downloads/" + inst, id);
  }
  std::string src_, dst_;
};

TEST_F(ImportTest, CopiesRecordsNewerWinsAndSkipsStrangers) {
  Put(src_, kInstA, kID1, kInstA, "/from/local", "2026-01-01T00:00:00Z");
  Put(src_ + "/client", kInstA, kID1, kInstA, "/from/client", "2026-02-01T00:00:00Z");
  // A record that names another instance, and one in a folder that is no
  // instance id, are skipped.
  Put(src_, kInstB, kID2, kInstA, "/wrong", "2026-01-01T00:00:00Z");
  Put(src_, "not-an-instance", kID2, "not-an-instance", "/odd", "2026-01-01T00:00:00Z");
  // x.json is not a download id.
  platform::testing::WriteFile(src_ + "/remote-downloads/" + kInstA + "/browser-downloads/x.json",
                               "{}", 0600);
  // Already in the target: newer than the source for kID2 of instance A.
  Put(src_, kInstA, kID2, kInstA, "/older", "2026-01-01T00:00:00Z");
  Put(dst_, kInstA, kID2, kInstA, "/kept", "2026-03-01T00:00:00Z");

  ASSERT_FALSE(ImportDesktopConnections(src_, dst_));
  auto one = Get(kInstA, kID1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path, "/from/client");
  EXPECT_EQ(one->saved_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(Get(kInstA, kID2)->path, "/kept");
  EXPECT_FALSE(Get(kInstB, kID2));
  EXPECT_FALSE(Get(kInstA, "x"));
  struct stat st {};
  EXPECT_NE(::lstat((dst_ + "/remote-downloads/not-an-instance").c_str(), &st), 0);

  const std::string marker = dst_ + "/downloads-imported.json";
  EXPECT_EQ(ReadFile(marker), "{}\n");
  EXPECT_EQ(ModeOf(marker) & 0777, 0600u);
  EXPECT_FALSE(platform::CheckPrivateFile(dst_ + "/remote-hosts.json")) << "hosts imported once";

  // A second start changes nothing, even with a newer source.
  Put(src_, kInstA, kID1, kInstA, "/even-newer", "2026-09-01T00:00:00Z");
  ASSERT_FALSE(ImportDesktopConnections(src_, dst_));
  EXPECT_EQ(Get(kInstA, kID1)->path, "/from/client");
}

TEST_F(ImportTest, EqualTimeKeepsTheTarget) {
  Put(src_, kInstA, kID1, kInstA, "/source", "2026-01-01T00:00:00Z");
  Put(dst_, kInstA, kID1, kInstA, "/target", "2026-01-01T00:00:00Z");
  ASSERT_FALSE(ImportDesktopConnections(src_, dst_));
  EXPECT_EQ(Get(kInstA, kID1)->path, "/target");
}

TEST_F(ImportTest, NothingToImportWritesOnlyTheMarker) {
  ASSERT_FALSE(ImportDesktopConnections(src_, dst_));
  EXPECT_EQ(ReadFile(dst_ + "/downloads-imported.json"), "{}\n");
  struct stat st {};
  EXPECT_NE(::lstat((dst_ + "/remote-downloads").c_str(), &st), 0);
}

TEST_F(ImportTest, DownloadsFolderThatIsAFileEndsTheImport) {
  platform::testing::WriteFile(src_ + "/remote-downloads", "x", 0600);
  auto err = ImportDesktopConnections(src_, dst_);
  EXPECT_EQ(err.message(), "旧入口下载记录目录无效");
  struct stat st {};
  EXPECT_NE(::lstat((dst_ + "/downloads-imported.json").c_str(), &st), 0);
}

TEST_F(ImportTest, HostsComeFromBothSourcesOnce) {
  remote::HostProfile a;
  a.name = "alpha";
  a.host = "alpha.example";
  a.user = "u";
  a.auth.kind = "agent";
  auto saved = remote::Store(src_).Upsert(a);
  ASSERT_TRUE(saved) << saved.error().message();
  remote::HostProfile b = a;
  b.name = "beta";
  b.host = "beta.example";
  ASSERT_FALSE(platform::EnsurePrivateDir(src_ + "/client"));
  ASSERT_TRUE(remote::Store(src_ + "/client").Upsert(b));
  ASSERT_FALSE(ImportDesktopConnections(src_, dst_));
  auto hosts = remote::Store(dst_).List();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].name, "alpha");
  EXPECT_EQ((*hosts)[1].name, "beta");
}

}  // namespace
}  // namespace tolv::hosts::desktopentry
