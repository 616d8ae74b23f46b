#include "internal/vm/instance/accounts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/test_util.h"
#include "internal/proc/proc.h"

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

TEST(WorkAccounts, TheProfilesAccountsOnAnOrdinaryHostOnly) {
  EXPECT_FALSE(WorkAccountsFor(nullptr, false)) << "without a profile the base image's accounts stay";
  auto profile = guestprofile::New({.hostname = "dev-box", .username = "robin07", .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_FALSE(WorkAccountsFor(&*profile, true)) << "a managed host keeps its administrative login";
  auto a = WorkAccountsFor(&*profile, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (WorkAccounts{"robin07", "sage12", "/home/robin07", "/home/sage12"}));
  profile->work_home = "/home/robin";
  EXPECT_EQ(WorkAccountsFor(&*profile, false)->home, "/home/robin");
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

// The script's account rename on its own, with a usermod of the test's
// that refuses the account as in use the first `busy` times.
class AccountRename : public platform::testing::TempDirTest {
 protected:
  struct Outcome {
    bool ok = false;
    std::string out;
    int calls = 0;
  };
  Outcome Rename(int busy, const std::string& other_failure = "") {
    const std::string script = AccountScript();
    const size_t from = script.find("rename_account() {");
    EXPECT_NE(from, std::string::npos) << "the script renames through rename_account";
    if (from == std::string::npos) return {};
    const size_t to = script.find("\n}\n", from);
    ::unlink((dir_ + "/calls").c_str());
    const std::string fake = dir_ + "/usermod";
    platform::testing::WriteFile(fake,
                                 "#!/bin/bash\n"
                                 "n=$(( $(cat " + dir_ + "/calls 2>/dev/null || echo 0) + 1 ))\n"
                                 "echo $n > " + dir_ + "/calls\n"
                                 "if [ $n -le " + std::to_string(busy) + " ]; then\n"
                                 "  echo 'usermod: user tolv is currently used by process 327' >&2; exit 8\n"
                                 "fi\n" +
                                     (other_failure.empty() ? std::string("echo \"renamed: $*\"\n")
                                                            : "echo '" + other_failure + "' >&2; exit 6\n"),
                                 0755);
    proc::Command cmd;
    cmd.name = "bash";
    cmd.env = {"PATH=" + dir_ + ":/usr/bin:/bin"};
    cmd.in = proc::Input::Data("set -eu\nsay() { echo \"say: $*\"; }\nend_user() { echo \"ended $1\"; }\n" +
                               script.substr(from, to + 3 - from) +
                               "rename_account 1000 -l robin07 -d /home/robin07 -m tolv\n");
    auto ran = proc::Run(base::Context::Background(), std::move(cmd));
    Outcome o;
    o.ok = static_cast<bool>(ran);
    if (ran) o.out = ran->out;
    else if (auto* exit = base::As<proc::ExitError>(ran.error())) o.out = exit->stderr_tail();
    o.calls = std::atoi(ReadFile(dir_ + "/calls").c_str());
    return o;
  }
};

TEST_F(AccountRename, AnAccountStillInUseHasItsProcessesEndedAndIsRenamedOnTheNextTry) {
  if (!proc::LookPath("bash")) GTEST_SKIP() << "bash is not installed";
  Outcome o = Rename(1);
  EXPECT_TRUE(o.ok) << o.out;
  EXPECT_EQ(o.calls, 2);
  EXPECT_NE(o.out.find("ended 1000"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("renamed: -l robin07 -d /home/robin07 -m tolv"), std::string::npos) << o.out;
}

TEST_F(AccountRename, OtherRefusalsAndAnAccountThatStaysInUseFail) {
  if (!proc::LookPath("bash")) GTEST_SKIP() << "bash is not installed";
  Outcome other = Rename(0, "usermod: user 'tolv' does not exist");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.calls, 1) << "only an account in use is tried again";
  Outcome busy = Rename(100);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.calls, 4);
}

}  // namespace
}  // namespace tolv::vm::instance
