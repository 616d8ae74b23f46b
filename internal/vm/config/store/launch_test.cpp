#include "internal/vm/config/store/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::vm::config::store {
namespace {

using platform::testing::TempDirTest;

class LaunchTest : public TempDirTest {
 protected:
  void Record(const std::string& text) {
    std::ofstream(dir_ + "/" + kLaunchRecordName) << text;
  }
};

TEST_F(LaunchTest, TrailingItemsAreIgnored) {
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  Record(std::to_string(::getpid()) + "\t" + *started + " extra words\n");
  EXPECT_TRUE(base::Is(CheckHostAgentLaunch(dir_), ErrHostAgentLaunchPending()));
}

TEST_F(LaunchTest, NoRecordIsNoLaunch) { EXPECT_FALSE(CheckHostAgentLaunch(dir_)); }

TEST_F(LaunchTest, LiveProcessWithItsTokenIsAPendingLaunch) {
  auto started = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(started);
  Record(std::to_string(::getpid()) + " " + *started + "\n");
  base::Error err = CheckHostAgentLaunch(dir_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrHostAgentLaunchPending()));
  EXPECT_EQ(err.message(), "hostagent startup is pending: PID " + std::to_string(::getpid()));
}

TEST_F(LaunchTest, ReusedOrDeadOrMalformedRecordsAreNoLaunch) {
  for (std::string text : {std::to_string(::getpid()) + " 12345", std::string("0 1"), std::to_string(::getpid()),
                           std::string("-4 1"), std::string("abc"), std::string(""),
                           std::string("999999999 1")}) {
    Record(text);
    EXPECT_FALSE(CheckHostAgentLaunch(dir_)) << text;
  }
}

TEST_F(LaunchTest, UnreadableRecordIsAnError) {
  ASSERT_EQ(::mkdir((dir_ + "/" + kLaunchRecordName).c_str(), 0700), 0);
  base::Error err = CheckHostAgentLaunch(dir_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrHostAgentLaunchPending()));
  EXPECT_EQ(err.message().rfind("hostagent startup is pending: cannot inspect launch record: ", 0), 0u)
      << err.message();
}

}  // namespace
}  // namespace tolv::vm::config::store
