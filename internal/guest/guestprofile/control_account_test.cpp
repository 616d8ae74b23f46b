#include "internal/guest/guestprofile/control_account.h"

#include <gtest/gtest.h>

#include "internal/foundation/proc/proc.h"

namespace tolv::guest::guestprofile {
namespace {

TEST(ControlAccountScript, ParsesAsShWithTheCallersStepBeforeAnythingIsTakenAway) {
  const std::string script = ControlAccountScript("echo between-step");
  const size_t made = script.find("useradd -u 1099 -g 1099 -d /home/tolv-ctl -m -s /bin/sh tolv-ctl");
  const size_t between = script.find("echo between-step\n");
  const size_t taken = script.find("rm -f /etc/sudoers.d/tolv\n");
  const size_t allowed = script.find("grep -qx 'AllowUsers tolv-ctl'");
  ASSERT_NE(made, std::string::npos);
  ASSERT_NE(between, std::string::npos);
  ASSERT_NE(taken, std::string::npos);
  ASSERT_NE(allowed, std::string::npos);
  EXPECT_LT(made, between);
  EXPECT_LT(between, taken);
  EXPECT_LT(taken, allowed);
  EXPECT_EQ(ControlAccountScript().find("between-step"), std::string::npos);
  for (const std::string& text : {script, ControlAccountScript()}) {
    if (!proc::LookPath("sh")) GTEST_SKIP() << "sh is not installed";
    proc::Command cmd;
    cmd.name = "sh";
    cmd.args = {"-n"};
    cmd.in = proc::Input::Data("set -eu\n" + text);
    auto ran = proc::Run(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(ran) << ran.error().message();
  }
}

}  // namespace
}  // namespace tolv::guest::guestprofile
