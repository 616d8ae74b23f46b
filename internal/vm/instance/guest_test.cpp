#include "internal/vm/instance/guest.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/instance/keys.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;

// How many logins sshd accepted so far.
int Logins(const testing::SshdFixture& sshd) {
  const std::string log = sshd.Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
  return n;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// This machine's sshd stands in for the guest, reached through an
// instance's ssh.config as the keeper reaches its guest.
class SharedConnectionTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!proc::LookPath("ssh")) GTEST_SKIP() << "ssh is not installed";
    testing::SshdFixture::Options o;
    o.host_certificate = false;
    o.agent = false;
    o.log_level = "INFO";
    auto sshd = testing::SshdFixture::Start(o);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    layout_.name = "t";
    layout_.dir = Path("i");
    std::filesystem::create_directories(layout_.dir);
    auto pub = platform::testing::ReadFile(sshd_->host_key() + ".pub");
    ASSERT_FALSE(WriteSSHFiles(layout_.KnownHosts(), layout_.SSHConfig(),
                               {layout_.Alias(), sshd_->port(), sshd_->user(), sshd_->user_key(),
                                layout_.KnownHosts()},
                               pub));
  }
  void TearDown() override {
    if (sshd_) CloseSharedConnection(layout_);
    sshd_.reset();
    TempDirTest::TearDown();
  }
  base::Error Run(const std::string& command, SSHShare share) {
    return SSHOnce(base::Context::Background(), layout_, command, 20s, share);
  }

  std::unique_ptr<testing::SshdFixture> sshd_;
  Layout layout_;
};

// The login that makes the shared connection stays open; the keeper's
// later commands go through it without logging in again; once it is
// closed they log in on their own again.
TEST_F(SharedConnectionTest, CommandsGoThroughTheOneLoginThatStaysOpen) {
  const std::string socket = SharedConnectionSocket(layout_);
  ASSERT_EQ(socket, layout_.Path("ssh.mux"));

  // Nothing shared yet: a command that would use it logs in on its own.
  ASSERT_FALSE(Run("true", SSHShare::kUse));
  EXPECT_EQ(Logins(*sshd_), 1);
  EXPECT_FALSE(IsSocket(socket));

  ASSERT_FALSE(Run("true", SSHShare::kMake));
  EXPECT_EQ(Logins(*sshd_), 2);
  EXPECT_TRUE(IsSocket(socket)) << "the login stays open as the shared connection";

  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Run("test -d /", SSHShare::kUse));
  EXPECT_TRUE(Run("exit 3", SSHShare::kUse)) << "a command's failure still shows through the shared connection";
  EXPECT_EQ(Logins(*sshd_), 2) << "the shared connection's commands log in no more";
  // A command of its own does not touch it.
  ASSERT_FALSE(Run("true", SSHShare::kNone));
  EXPECT_EQ(Logins(*sshd_), 3);

  CloseSharedConnection(layout_);
  EXPECT_FALSE(IsSocket(socket));
  ASSERT_FALSE(Run("true", SSHShare::kUse));
  EXPECT_EQ(Logins(*sshd_), 4) << "with the shared connection gone, a command logs in on its own";
}

// A socket path too long for a Unix socket shares nothing: the commands
// carry no sharing options and connect on their own.
TEST_F(SharedConnectionTest, AnInstanceFolderTooDeepForASocketSharesNothing) {
  Layout deep = layout_;
  deep.dir = Path(std::string(120, 'd'));
  EXPECT_EQ(SharedConnectionSocket(deep), "");
  for (SSHShare share : {SSHShare::kNone, SSHShare::kMake, SSHShare::kUse}) {
    const proc::Command cmd = GuestSSHCommand(deep, "true", share);
    for (const std::string& a : cmd.args) EXPECT_EQ(a.find("Control"), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace tolv::vm::instance
