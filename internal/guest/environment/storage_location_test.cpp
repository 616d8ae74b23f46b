/*
 * Checks how a storage location is read, guarded by its lock and suggested on Windows. The
 * location tests build real folders, links and records in a temporary directory and compare the
 * reply and its message, so the user-facing texts are pinned too. The lock tests provoke conflicts
 * on the same lock file and leave a half-done move behind to be recovered. The Windows rules run
 * against a host made of maps that answers for environment, files and links.
 */
#include "internal/guest/environment/storage_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using testing::MakeDirs;
using testing::Put;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

class StorageLocationTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class must run first, since the paths are built from dir_. Neither the anchor nor
    // custom_ is created here.
    TempDirTest::SetUp();
    config_ = dir_ + "/config";
    anchor_ = config_ + "/state";
    // custom_ sits one folder below disk, so a test can delete the storage alone or take the whole
    // disk away with it.
    custom_ = dir_ + "/disk/custom";
    MakeDirs(config_);
  }
  // A healthy custom storage in custom_.
  void MakeCustom(const std::string& marker = kID) {
    MakeDirs(custom_ + "/state/vuvu/inst");
    Put(custom_ + "/.tolv-storage-id", marker);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::symlink((custom_ + "/state").c_str(), anchor_.c_str()), 0);
    Put(config_ + "/environment-storage.json",
        std::string(R"({"directory":")") + custom_ + R"(","id":")" + kID +
            R"(","backups":["/old/one","/old/two"]})");
  }
  std::string config_, anchor_, custom_;
};

// The anchor does not exist, which is no error; its path is reported all the same. The JSON shows
// backup and missing left out while empty.
TEST_F(StorageLocationTest, DefaultStorageWithNothingCreatedYet) {
  LocationRead r = ReadStorageLocation(config_);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.location, (StorageLocation{anchor_, false, false, "", false}));
  EXPECT_EQ(json::Encode(r.location).value(),
            R"({"directory":")" + anchor_ + R"(","custom":false,"has_environment":false})");
}

TEST_F(StorageLocationTest, EnvironmentNeedsAnInstanceFolderOrAWindowsGuest) {
  MakeDirs(anchor_ + "/vuvu/_config");
  EXPECT_FALSE(ReadStorageLocation(config_).location.has_environment);
  Put(config_ + "/windows-guest.json", "{}");
  EXPECT_TRUE(ReadStorageLocation(config_).location.has_environment);
  ::unlink((config_ + "/windows-guest.json").c_str());
  // The guest file is gone again, so this answer rests on the instance folder alone.
  MakeDirs(anchor_ + "/vuvu/my-env-12345678");
  EXPECT_TRUE(ReadStorageLocation(config_).location.has_environment);
}

TEST_F(StorageLocationTest, DamagedRecords) {
  for (std::string text : {std::string(R"({"directory":"/a","id":"0123456789ABCDEF0123456789abcdef"})"),
                           std::string(R"({"directory":"a","id":")") + kID + R"("})",
                           std::string("{")}) {
    Put(config_ + "/environment-storage.json", text);
    EXPECT_EQ(ReadStorageLocation(config_).error.message(), "Tolv 环境存储配置损坏，请先恢复配置")
        << text;
  }
  // Keys are matched without regard to case.
  Put(config_ + "/environment-storage.json",
      std::string(R"({"Directory":"/a","ID":")") + kID + R"(","extra":true})");
  // Only the record is read here: /a is not a storage set up by this test, so the full location
  // check would fail on it.
  auto rec = ReadStorageRecord(config_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->directory, "/a");
}

// has_environment comes from state/vuvu/inst seen through the anchor link, and the backup is the
// last of the two in the record.
TEST_F(StorageLocationTest, HealthyCustomStorage) {
  MakeCustom();
  LocationRead r = ReadStorageLocation(config_);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.location, (StorageLocation{custom_, true, true, "/old/two", false}));
}

// The marker is 33 bytes against an id of 32. The folder still holds that marker file, so it is
// neither deleted nor emptied, and the storage is unavailable rather than missing.
TEST_F(StorageLocationTest, MarkerWithALineEndIsUnavailable) {
  MakeCustom(std::string(kID) + "\n");
  LocationRead r = ReadStorageLocation(config_);
  EXPECT_EQ(r.error.message(), "环境存储不可用，请重新连接原磁盘：" + custom_);
  EXPECT_EQ(r.location, (StorageLocation{custom_, true, false, "", false}));
}

// One storage is taken apart step by step; each step works on what the one before left, so the
// order matters.
TEST_F(StorageLocationTest, DeletedEmptiedAndDisconnectedStorage) {
  MakeCustom();
  const std::string deleted_text =
      "环境存储目录已不存在：" + custom_ +
      "。如果它位于外接磁盘，请连接磁盘后重新打开设置；否则请选择新的存储位置，Tolv "
      "会在那里重新创建环境，原环境数据无法恢复。";
  // Emptied: only folders are left.
  ::unlink((custom_ + "/.tolv-storage-id").c_str());
  // What is left is custom_/state/vuvu/inst, all folders, and the anchor is still a link, so
  // StorageEmptiedAt answers yes.
  LocationRead r = ReadStorageLocation(config_);
  EXPECT_TRUE(base::Is(r.error, ErrStorageDeleted()));
  EXPECT_EQ(r.error.message(), deleted_text);
  EXPECT_TRUE(r.location.missing);
  // A file anywhere below means it was not emptied.
  Put(custom_ + "/state/vuvu/inst/disk", "x");
  r = ReadStorageLocation(config_);
  EXPECT_FALSE(base::Is(r.error, ErrStorageDeleted()));
  EXPECT_FALSE(r.location.missing);
  // Deleted, with its parent still there: the anchor dangles.
  ASSERT_FALSE(platform::RemoveAll(custom_));
  // custom_ is gone while disk remains, so StorageDeletedAt answers yes; readlink still works on
  // the dangling anchor.
  r = ReadStorageLocation(config_);
  EXPECT_EQ(r.error.message(), deleted_text);
  EXPECT_EQ(json::Encode(r.location).value(),
            R"({"directory":")" + custom_ + R"(","custom":true,"has_environment":false,"missing":true})");
  // The whole disk gone: unavailable, not missing.
  ASSERT_FALSE(platform::RemoveAll(dir_ + "/disk"));
  // custom_ is just as absent as before; only the missing parent changes the answer.
  r = ReadStorageLocation(config_);
  EXPECT_EQ(r.error.message(), "环境存储不可用，请重新连接原磁盘：" + custom_);
  EXPECT_FALSE(r.location.missing);
}

// Without a record a link counts as the user's own, so directory is its target and custom stays
// false.
TEST_F(StorageLocationTest, ManualLinkAndItsLostRecord) {
  const std::string target = dir_ + "/elsewhere/state";
  MakeDirs(target);
  ASSERT_EQ(::symlink(target.c_str(), anchor_.c_str()), 0);
  LocationRead r = ReadStorageLocation(config_);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.location.directory, target);
  EXPECT_FALSE(r.location.custom);
  Put(dir_ + "/elsewhere/.tolv-storage-id", kID);
  EXPECT_EQ(ReadStorageLocation(config_).error.message(), "环境存储配置缺失，请恢复原有配置");
  ::unlink(anchor_.c_str());
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), anchor_.c_str()), 0);
  // A dangling link fails in paths::Resolve, so only the presence of an error is checked. The link
  // to a file below does resolve and fails at the folder test.
  EXPECT_TRUE(ReadStorageLocation(config_).error);
  ::unlink(anchor_.c_str());
  Put(dir_ + "/file", "x");
  ASSERT_EQ(::symlink((dir_ + "/file").c_str(), anchor_.c_str()), 0);
  EXPECT_EQ(ReadStorageLocation(config_).error.message(), "环境目录不可用：" + anchor_);
}

TEST_F(StorageLocationTest, AnchorOfTheWrongType) {
  Put(anchor_, "not a folder");
  EXPECT_EQ(ReadStorageLocation(config_).error.message(), "环境目录类型异常：" + anchor_);
}

TEST_F(StorageLocationTest, SamePathsAreByteExactAfterCleaning) {
  EXPECT_TRUE(SameStoragePath("/a/b/", "/a//b"));
  EXPECT_TRUE(SameStoragePath("/a/./b/../b", "/a/b"));
  EXPECT_FALSE(SameStoragePath("/a/B", "/a/b"));
}

TEST_F(StorageLocationTest, ApplicationFolder) {
  EXPECT_EQ(ApplicationDirOf("/opt/Tolv.app/Contents/MacOS/tolv"), "/opt/Tolv.app");
  // The capital in Resources shows that the folder name is matched without regard to case.
  EXPECT_EQ(ApplicationDirOf("/opt/tolv/Resources/tolv"), "/opt/tolv");
  EXPECT_EQ(ApplicationDirOf("/usr/bin/tolv"), "/usr/bin");
  EXPECT_TRUE(RunningApplicationDir().has_value());
}

class StorageLockTest : public StorageLocationTest {
 protected:
  std::string LockPath() { return config_ + "/environment-storage.lock"; }
};

TEST_F(StorageLockTest, ConflictingHoldersFailAtOnce) {
  {
    // The holder lives until the end of its block; the parts after it need the lock free again.
    testing::LockHolder other(LockPath(), true);
    ASSERT_TRUE(other.held());
    auto shared = OpenStorageLock(base::Context::Background(), config_, false);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), "环境正在运行或迁移中，请停止环境并等待当前操作完成");
    EXPECT_EQ(GetStorageLocation(config_).error.message(), std::string(kStorageBusyText));
  }
  {
    testing::LockHolder other(LockPath(), false);
    ASSERT_TRUE(other.held());
    // Two shared holders get along. The returned lock is a temporary, gone before the exclusive
    // request, which fails because of other.
    EXPECT_TRUE(OpenStorageLock(base::Context::Background(), config_, false));
    auto exclusive = OpenStorageLock(base::Context::Background(), config_, true);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().message(), std::string(kStorageBusyText));
  }
  // use must stay alive until mover has tried, since it is what keeps mover out.
  auto use = AcquireStorageUse(config_);
  ASSERT_TRUE(use) << use.error().message();
  EXPECT_EQ(use->location.directory, anchor_);
  // The user holds it shared: a move elsewhere cannot start.
  testing::LockHolder mover(LockPath(), true);
  EXPECT_FALSE(mover.held());
  struct stat st {};
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A plain read of the location is enough to start the recovery: GetStorageLocation asks for a
// shared lock, OpenStorageLock finds the pending record, recovers under an exclusive lock and then
// tries again.
TEST_F(StorageLockTest, SharedLockRecoversAPendingMoveFirst) {
  // A move that wrote its pending record and claimed its target, then died.
  MakeDirs(anchor_ + "/vuvu/inst");
  Put(anchor_ + "/vuvu/inst/disk", "data");
  const std::string target = dir_ + "/new";
  MakeDirs(target);
  Put(target + "/.tolv-storage-id", kID);
  Put(config_ + "/environment-storage-pending.json",
      std::string(R"({"Next":{"directory":")") + target + R"(","id":")" + kID +
          R"("},"PreviousCustom":false,"Transition":{"id":"","source":"","destination":"","backup":""}})");
  LocationRead r = GetStorageLocation(config_);
  ASSERT_FALSE(r.error) << r.error.message();
  // No storage record had been written, so the anchor stays the storage. The pending record and
  // the claim on the target are undone, and the data is where it was.
  EXPECT_EQ(r.location.directory, anchor_);
  EXPECT_FALSE(platform::testing::Exists(config_ + "/environment-storage-pending.json"));
  EXPECT_FALSE(platform::testing::Exists(target + "/.tolv-storage-id"));
  EXPECT_EQ(platform::testing::ReadFile(anchor_ + "/vuvu/inst/disk"), "data");
}

}  // namespace
}  // namespace tolv::guest::environment

namespace tolv::guest::environment {
namespace {

TEST(InitialStorage, ThisPlatformSuggestsNothing) {
  EXPECT_EQ(InitialStorageDirectory("/opt/tolv/resources/tolv"), "");
}

// A Windows host as the steps see it.
struct WindowsHost {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;  // path prefix -> physical prefix
  EnvLookup Env() const {
    return [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  PathResolver Physical() const {
    return [this](const std::string& path) -> std::optional<std::string> {
      // The prefix is compared as plain text, and the rest of the path is carried over, even for a
      // path that is not in files.
      for (const auto& [from, to] : links) {
        if (path.starts_with(from)) return to + path.substr(from.size());
      }
      if (files.count(path)) return path;
      return std::nullopt;
    };
  }
  InstallProbe Probe() const {
    return {[this](const std::string& p) -> std::optional<std::string> {
              auto it = files.find(p);
              if (it == files.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& p) { return files.count(p) > 0; }};
  }
};

TEST(InitialStorage, ExcludedRoots) {
  WindowsHost h;
  h.env = {{"LOCALAPPDATA", "C:\\Users\\A\\AppData\\Local"}, {"APPDATA", "C:\\Users\\A\\AppData\\Roaming"},
           {"USERPROFILE", "C:\\Users\\A\\"}, {"SystemRoot", "C:\\Windows"}, {"TEMP", ""},
           {"TMP", "D:\\tmp"}};
  EXPECT_EQ(windowsTargetStorageExcludedRoots(h.Env()),
            (std::vector<std::string>{"C:\\Users\\A\\AppData\\Local", "C:\\Users\\A\\AppData\\Roaming",
                                      "C:\\Users\\A\\AppData", "C:\\Windows\\Temp"}));
  // Four target roots, the system temporary folder and TMP make six; TEMP is set but empty and
  // adds nothing.
  EXPECT_EQ(windowsInitialStorageExcludedRoots(h.Env(), "C:\\Users\\A\\AppData\\Local\\Temp").size(), 6u);
  const auto roots = windowsTargetStorageExcludedRoots(h.Env());
  // No link is set and no file listed, so nothing resolves and these answers come from the text
  // alone: case is ignored, and so is the dot after Temp.
  EXPECT_TRUE(windowsStoragePathExcluded("c:\\users\\a\\appdata\\local\\Tolv", roots, h.Physical()));
  EXPECT_TRUE(windowsStoragePathExcluded("C:\\Windows\\Temp.\\x", roots, h.Physical()));
  EXPECT_FALSE(windowsStoragePathExcluded("D:\\Data\\Tolv", roots, h.Physical()));
  // Through a junction into AppData, also for a folder still to be made.
  h.links = {{"D:\\Link", "C:\\Users\\A\\AppData\\Local\\Real"}};
  // The resolver maps this to C:\Users\A\AppData\Local\Real\Tolv, inside LOCALAPPDATA, so the
  // path's own physical form decides.
  EXPECT_TRUE(windowsStoragePathExcluded("D:\\Link\\Tolv", roots, h.Physical()));
  EXPECT_FALSE(windowsStoragePathExcluded("", roots, h.Physical()));
  EXPECT_FALSE(windowsStoragePathExcluded("D:\\Link", {}, h.Physical()));
}

TEST(InitialStorage, ADesktopInstallationGetsItsDataFolder) {
  WindowsHost h;
  const std::string install = "D:\\Apps\\Tolv";
  h.files = {{install + "\\resources\\tolv-client.exe", ""},
             {install + "\\Tolv.install-id", std::string(kDesktopInstallID)},
             {install + "\\Tolv.exe", ""}};
  const std::string program = install + "\\resources\\tolv-client.exe";
  EXPECT_EQ(initialStorageDirectory(program, "windows", {}, h.Physical(), h.Probe()), install + "\\TolvData");
  EXPECT_EQ(initialStorageDirectory(program, "linux", {}, h.Physical(), h.Probe()), "");
  // Inside an excluded root: dropped.
  EXPECT_EQ(initialStorageDirectory(program, "windows", {"D:\\Apps"}, h.Physical(), h.Probe()), "");
  // The identifier is compared byte for byte.
  h.files[install + "\\Tolv.install-id"] = std::string(kDesktopInstallID) + "\r\n";
  EXPECT_EQ(initialStorageDirectory(program, "windows", {}, h.Physical(), h.Probe()), "");
  // The identifier is put back first, so the missing Tolv.exe is the only reason for the empty
  // answer.
  h.files[install + "\\Tolv.install-id"] = std::string(kDesktopInstallID);
  h.files.erase(install + "\\Tolv.exe");
  EXPECT_EQ(windowsApplicationDataDirectory(install, "windows", h.Probe()), "");
  // Not under resources: no installation.
  h.files["D:\\Apps\\Tolv\\bin\\tolv-client.exe"] = "";
  // The folder name bin ends the search before the probe is asked, so the Tolv.exe erased above
  // plays no part.
  EXPECT_EQ(initialStorageDirectory("D:\\Apps\\Tolv\\bin\\tolv-client.exe", "windows", {}, h.Physical(),
                                    h.Probe()),
            "");
}

}  // namespace
}  // namespace tolv::guest::environment
