#include "internal/tools/hosttools/guest_runner.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using namespace std::chrono_literals;

GuestCommand Shell(std::string script, std::string input = "") {
  GuestCommand c;
  c.argv = {"sh", "-c", std::move(script), "sh", "it's \"quoted\""};
  c.input = std::move(input);
  c.limit = 10s;
  return c;
}

TEST(LocalGuestRunnerTest, StatusOutputsInputAndEnvironment) {
  platform::testing::TempDir home("tolv-guest-runner");
  auto runner = NewLocalGuestRunner(home.path(), "worker");
  auto r = runner->Run(base::Context::Background(),
                       Shell("printf '%s|%s|%s|' \"$1\" \"$HOME\" \"$USER\"; cat; pwd; echo oops >&2; exit 3",
                             "from stdin\n"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "it's \"quoted\"|" + home.path() + "|worker|from stdin\n" + home.path() + "\n");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(LocalGuestRunnerTest, LimitsAreErrors) {
  platform::testing::TempDir home("tolv-guest-runner");
  auto runner = NewLocalGuestRunner(home.path());
  GuestCommand big = Shell("head -c 5000 /dev/zero");
  big.out_limit = 4096;
  auto over = runner->Run(base::Context::Background(), big);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrGuestOutputTooLarge())) << over.error().message();
  big.out_limit = 5000;
  auto fits = runner->Run(base::Context::Background(), big);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->out.size(), 5000u);

  GuestCommand slow = Shell("sleep 30");
  slow.limit = 200ms;
  auto late = runner->Run(base::Context::Background(), slow);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded())) << late.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stopped = runner->Run(ctx, Shell("true"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled())) << stopped.error().message();

  auto missing = runner->Run(base::Context::Background(), GuestCommand{.argv = {"/nonexistent/program"}});
  EXPECT_FALSE(missing.has_value());
}

TEST(SSHGuestRunnerTest, QuotesEveryWordIntoTheWrappedLine) {
  std::vector<std::string> seen;
  GuestLink link;
  link.ssh_target = [] { return base::Result<std::string>("guest"); };
  link.ssh_command = [&](const std::vector<std::string>& args) -> base::Result<proc::Command> {
    seen = args;
    proc::Command cmd;
    cmd.name = "sh";
    cmd.args = {"-c", "echo ran"};
    return cmd;
  };
  auto runner = NewSSHGuestRunner(link, [](const std::string& line) { return "as-work-user " + line; });
  auto r = runner->Run(base::Context::Background(), Shell("echo \"$1\""));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "ran\n");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "-T", "guest", "--",
                      "as-work-user sh -c 'echo \"$1\"' sh 'it'\"'\"'s \"quoted\"'"}));
  EXPECT_FALSE(NewSSHGuestRunner(GuestLink{}, nullptr)->Run(base::Context::Background(), Shell("true")).has_value());
}

}  // namespace
}  // namespace tolv::tools::hosttools
