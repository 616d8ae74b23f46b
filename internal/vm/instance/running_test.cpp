#include "internal/vm/instance/running.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/instance/layout.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::Exists;

class RunningTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    layout_.dir = Path("inst");
    layout_.name = "inst";
    ASSERT_EQ(::mkdir(layout_.dir.c_str(), 0700), 0);
  }
  void Write(const guest::environment::RunningProfile& r) {
    auto bytes = json::Encode(r);
    ASSERT_TRUE(bytes);
    platform::testing::WriteFile(layout_.RunningRecord(), *bytes, 0600);
  }
  static guest::environment::RunningProfile Self() {
    guest::environment::RunningProfile r;
    r.pid = ::getpid();
    r.started = *platform::ProcessStarted(::getpid());
    r.fingerprint = "f";
    return r;
  }
  Layout layout_;
};

TEST_F(RunningTest, NoRecordIsNone) { EXPECT_EQ(ReadKeeper(layout_.dir).state, KeeperState::kNone); }

TEST_F(RunningTest, AliveOnlyWithTheRecordedStartToken) {
  Write(Self());
  KeeperView v = ReadKeeper(layout_.dir);
  EXPECT_EQ(v.state, KeeperState::kAlive);
  EXPECT_EQ(v.record.pid, ::getpid());

  // The same pid with another start token is another process: a reused pid
  // is never taken for the keeper.
  guest::environment::RunningProfile reused = Self();
  reused.started = "1";
  Write(reused);
  EXPECT_EQ(ReadKeeper(layout_.dir).state, KeeperState::kStale);
}

TEST_F(RunningTest, ADeadProcessAndAMalformedRecordAreStale) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  guest::environment::RunningProfile dead;
  dead.pid = child;
  dead.started = "123";
  Write(dead);
  EXPECT_EQ(ReadKeeper(layout_.dir).state, KeeperState::kStale);
  platform::testing::WriteFile(layout_.RunningRecord(), "{not json", 0600);
  EXPECT_EQ(ReadKeeper(layout_.dir).state, KeeperState::kStale);
}

TEST_F(RunningTest, ClearStaleRemovesOnlyTheRecordOfThatKeeper) {
  guest::environment::RunningProfile gone;
  gone.pid = ::getpid();
  gone.started = "1";  // not this process
  Write(gone);
  // A record that another keeper wrote meanwhile stays.
  guest::environment::RunningProfile other = gone;
  other.started = "2";
  EXPECT_FALSE(ClearStale(layout_, other));
  EXPECT_TRUE(Exists(layout_.RunningRecord()));
  EXPECT_FALSE(ClearStale(layout_, gone));
  EXPECT_FALSE(Exists(layout_.RunningRecord()));
  // A live keeper's record is never removed.
  Write(Self());
  EXPECT_FALSE(ClearStale(layout_, Self()));
  EXPECT_TRUE(Exists(layout_.RunningRecord()));
}

TEST_F(RunningTest, APidFileOfAnotherProcessIsNoInstanceQemu) {
  // qemu.pid names a live process that is not this instance's QEMU: it is
  // never taken for one (and so never killed).
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  platform::testing::WriteFile(layout_.QemuPid(), std::to_string(child) + "\n", 0600);
  EXPECT_FALSE(InstanceQemu(layout_).has_value());
  EXPECT_FALSE(ClearStale(layout_, {}));
  EXPECT_TRUE(platform::ProcessAlive(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tolv::vm::instance
