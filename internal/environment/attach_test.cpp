#include "internal/environment/attach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/environment/records.h"
#include "internal/platform/process.h"
#include "internal/platform/test_util.h"

namespace tolv::environment {
namespace {

using platform::testing::TempDirTest;
using platform::testing::WriteFile;

class StateProbeTest : public TempDirTest {
 protected:
  std::string Mkdir(const std::string& rel) {
    const std::string path = dir_ + "/" + rel;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    return path;
  }
};

TEST_F(StateProbeTest, InstanceReadyNeedsAConfigurationFileAndADisk) {
  const std::string inst = Mkdir("inst");
  EXPECT_FALSE(VuvuInstanceReady(inst));
  WriteFile(inst + "/vuvu.yaml", "memory: 4GiB\n", 0600);
  EXPECT_FALSE(VuvuInstanceReady(inst)) << "no disk";
  // A link to a missing disk is no disk.
  ASSERT_EQ(::symlink((dir_ + "/missing").c_str(), (inst + "/disk").c_str()), 0);
  EXPECT_FALSE(VuvuInstanceReady(inst));
  WriteFile(inst + "/basedisk", "", 0600);
  EXPECT_TRUE(VuvuInstanceReady(inst));

  // vuvu.yaml as a folder is no configuration; a link to a real file is.
  const std::string other = Mkdir("other");
  Mkdir("other/vuvu.yaml");
  WriteFile(other + "/diffdisk", "", 0600);
  EXPECT_FALSE(VuvuInstanceReady(other));
  WriteFile(dir_ + "/real.yaml", "cpus: 2\n", 0600);
  const std::string linked = Mkdir("linked");
  ASSERT_EQ(::symlink((dir_ + "/real.yaml").c_str(), (linked + "/vuvu.yaml").c_str()), 0);
  WriteFile(linked + "/disk", "", 0600);
  EXPECT_TRUE(VuvuInstanceReady(linked));
  EXPECT_FALSE(VuvuInstanceReady(""));
}

TEST_F(StateProbeTest, PreparedByTheOwnInstanceOrTheBuiltBase) {
  EXPECT_FALSE(VuvuEnvironmentPrepared(dir_));
  Mkdir("state");
  Mkdir("state/vuvu");
  const std::string base = Mkdir("state/vuvu/base");
  WriteFile(base + "/vuvu.yaml", "", 0600);
  WriteFile(base + "/disk", "", 0600);
  EXPECT_FALSE(VuvuEnvironmentPrepared(dir_)) << "a base without its marker";
  WriteFile(dir_ + "/state/.burrowkit-base-version", "1\n", 0600);
  EXPECT_TRUE(VuvuEnvironmentPrepared(dir_));

  ASSERT_EQ(::unlink((dir_ + "/state/.burrowkit-base-version").c_str()), 0);
  const std::string own = InstanceDir(dir_);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0) << own;
  WriteFile(own + "/vuvu.yaml", "", 0600);
  WriteFile(own + "/disk", "", 0600);
  EXPECT_TRUE(VuvuEnvironmentPrepared(dir_));
}

TEST_F(StateProbeTest, AliveOnlyForTheRecordedLiveProcess) {
  const std::string env = EnvironmentDir(dir_);
  EXPECT_FALSE(VMAlive(dir_, ""));
  EXPECT_FALSE(VMAlive(dir_, env)) << "no record";
  Mkdir("state");
  Mkdir("state/vuvu");
  const std::string inst = dir_ + "/state/vuvu/" + InstanceName(dir_, env);
  ASSERT_EQ(::mkdir(inst.c_str(), 0700), 0);
  const std::string record = inst + "/tolv-running.json";
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  WriteFile(record,
            "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"" + *started +
                "\",\"fingerprint\":\"f\"}",
            0600);
  EXPECT_TRUE(VMAlive(dir_, env));
  // The same pid with another start token is another process.
  WriteFile(record, "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"1\",\"fingerprint\":\"f\"}",
            0600);
  EXPECT_FALSE(VMAlive(dir_, env));
  WriteFile(record, "{\"pid\":0,\"fingerprint\":\"f\"}", 0600);
  EXPECT_FALSE(VMAlive(dir_, env));
  WriteFile(record, "not json", 0600);
  EXPECT_FALSE(VMAlive(dir_, env));
}

TEST(GuestComponentsTest, TheTwoFindings) {
  EXPECT_TRUE(GuestComponentsUnavailable(ErrComponentsMissingOrInterrupted()));
  EXPECT_TRUE(GuestComponentsUnavailable(base::Wrap(ErrComponentsNeedUpdate(), "attach")));
  EXPECT_FALSE(GuestComponentsUnavailable(base::Error::New(std::string(kBrowserControlMissing))));
  EXPECT_FALSE(GuestComponentsUnavailable({}));
}

}  // namespace
}  // namespace tolv::environment
