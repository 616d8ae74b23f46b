#include "internal/vm/instance/accounts.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::ReadFile;

class AccountsTest : public platform::testing::TempDirTest {
 protected:
  Layout L() {
    Layout l;
    l.dir = dir_;
    l.name = "inst";
    return l;
  }
};

TEST_F(AccountsTest, TheLoginRecordNamesTheBaseImagesAccountUntilAnotherIsRecorded) {
  EXPECT_EQ(RecordedLogin(L()), "tolv");
  ASSERT_FALSE(RecordLogin(L(), "robin07"));
  EXPECT_EQ(RecordedLogin(L()), "robin07");
  EXPECT_EQ(platform::testing::ModeOf(L().Path("guest-login")), 0600u);
  // A name the guest's tools do not take is neither written nor read.
  EXPECT_TRUE(RecordLogin(L(), "Robin;rm"));
  EXPECT_EQ(RecordedLogin(L()), "robin07");
  platform::testing::WriteFile(L().Path("guest-login"), "../x\n", 0600);
  EXPECT_EQ(RecordedLogin(L()), "tolv");
}

TEST_F(AccountsTest, TheSSHConfigsLoginIsReplacedAndNothingElse) {
  const std::string path = L().SSHConfig();
  platform::testing::WriteFile(path, "Host vuvu-inst\n  HostName 127.0.0.1\n  User tolv\n  IdentitiesOnly yes\n", 0600);
  ASSERT_FALSE(SetSSHUser(path, "robin07"));
  EXPECT_EQ(ReadFile(path), "Host vuvu-inst\n  HostName 127.0.0.1\n  User robin07\n  IdentitiesOnly yes\n");
  platform::testing::WriteFile(path, "Host vuvu-inst\n  Port 22\n", 0600);
  EXPECT_TRUE(SetSSHUser(path, "robin07"));
  EXPECT_EQ(ReadFile(path), "Host vuvu-inst\n  Port 22\n");
  EXPECT_TRUE(SetSSHUser(path, "bad name"));
}

TEST(WorkAccounts, TheProfilesAccounts) {
  EXPECT_FALSE(WorkAccountsFor(nullptr)) << "without a profile the base image's accounts stay";
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07", .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  auto a = WorkAccountsFor(&*profile);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (WorkAccounts{"robin07", "sage12", "/home/robin07", "/home/sage12"}));
  profile->work_home = "/home/robin";
  EXPECT_EQ(WorkAccountsFor(&*profile)->home, "/home/robin");
}

TEST_F(AccountsTest, TheControlAccountRefusesABadWorkUserAndChangesNothing) {
  platform::testing::WriteFile(L().SSHConfig(), "Host vuvu-inst\n  User tolv\n", 0600);
  for (const std::string& work : {std::string("tolv-ctl"), std::string("Bad;name"), std::string()}) {
    base::Error err = EnsureControlAccount(base::Context::Background(), L(), work, {});
    ASSERT_TRUE(err) << work;
    EXPECT_NE(err.message().find("权限隔离账户"), std::string::npos) << err.message();
  }
  // No user key: nothing is run or written.
  base::Error err = EnsureControlAccount(base::Context::Background(), L(), "robin07", {});
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(L().SSHConfig()), "Host vuvu-inst\n  User tolv\n");
  EXPECT_EQ(RecordedLogin(L()), "tolv");
}

TEST(AccountScript, IsBashThatParses) {
  if (!proc::LookPath("bash")) GTEST_SKIP() << "bash is not installed";
  proc::Command cmd;
  cmd.name = "bash";
  cmd.args = {"-n"};
  cmd.in = proc::Input::Data(AccountScript());
  auto ran = proc::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(ran) << ran.error().message();
}

}  // namespace
}  // namespace tolv::vm::instance
