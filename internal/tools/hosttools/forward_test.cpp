#include "internal/tools/hosttools/forward.h"

#include <gtest/gtest.h>

namespace tolv::tools::hosttools {
namespace {

using namespace std::chrono_literals;

TEST(ForwardArgs, VirtualMachineAndContainer) {
  EXPECT_EQ(ForwardArgs("127.0.0.1:4242", false),
            (std::vector<std::string>{"-o", "ExitOnForwardFailure=yes", "-N", "-T", "-R", "127.0.0.1:18962:127.0.0.1:4242",
                                      "-R", "/run/host-tools/mcp.sock:127.0.0.1:4242"}));
  std::vector<std::string> container = ForwardArgs("127.0.0.1:4242", true);
  EXPECT_EQ(std::count(container.begin(), container.end(), "-R"), 1);
  EXPECT_EQ(container.back(), "127.0.0.1:18962:127.0.0.1:4242");
}

TEST(ForwardScript, ContainerMakesNoFolder) {
  const std::string vm = PrepareForwardScript(false, "\"$(id -u)\"");
  EXPECT_NE(vm.find("sudo -n install -d -m 0700 -o \"$(id -u)\" /run/host-tools"), std::string::npos);
  EXPECT_NE(vm.find("sport = :18962"), std::string::npos);
  const std::string container = PrepareForwardScript(true, "\"$(id -u)\"");
  EXPECT_EQ(container.find("/run/host-tools"), std::string::npos);
  EXPECT_NE(container.find("sshd*)"), std::string::npos);
}

// A guest link whose commands run here: the preparation reads its script
// and answers with exit_code; the forward is a long sleep.
GuestLink LocalLink(int prepare_exit) {
  GuestLink link;
  link.container_configured = [] { return true; };
  link.ssh_target = []() -> base::Result<std::string> { return std::string("guest"); };
  link.ssh_command = [prepare_exit](const std::vector<std::string>&) -> base::Result<proc::Command> {
    proc::Command c;
    c.name = "sh";
    c.args = {"-c", "cat >/dev/null; echo no >&2; exit " + std::to_string(prepare_exit)};
    return c;
  };
  link.ssh_command_with_forwarding = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
    proc::Command c;
    c.name = "sh";
    c.args = {"-c", "trap '' TERM; sleep 600"};
    return c;
  };
  return link;
}

TEST(Forward, WatcherFiresDoneWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto forward = Forward::Start(ctx, LocalLink(0), "127.0.0.1:1");
  ASSERT_TRUE(forward) << forward.error().message();
  auto done = std::make_shared<base::Signal>();
  (*forward)->Watch(done);
  EXPECT_FALSE(done->wait_for(200ms));
  const auto began = std::chrono::steady_clock::now();
  cancel();
  // The process ignores SIGTERM: it is killed 3 s later.
  ASSERT_TRUE(done->wait_for(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  forward->reset();
}

TEST(Forward, PreparationFailureIsNamed) {
  auto forward = Forward::Start(base::Context::Background(), LocalLink(3), "127.0.0.1:1");
  ASSERT_FALSE(forward);
  EXPECT_TRUE(forward.error().message().starts_with("prepare host tools forward: ")) << forward.error().message();
  EXPECT_FALSE(Forward::Start(base::Context::Background(), GuestLink{}, "127.0.0.1:1"));
}

}  // namespace
}  // namespace tolv::tools::hosttools
