#include "internal/vm/drivers/osutil/osutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "internal/foundation/proc/proc.h"

namespace tolv::vm::drivers::osutil {
namespace {

TEST(Osutil, FromInstName) {
  EXPECT_EQ(FromInstName("my_vm.dev"), "vuvu-my-vm-dev");
  EXPECT_EQ(FromInstName("g1.test"), "vuvu-g1-test");
}

TEST(Osutil, ProcessStartToken) {
  EXPECT_EQ(ProcessStartToken(0), "");
  EXPECT_EQ(ProcessStartToken(-5), "");
  EXPECT_EQ(ProcessStartToken(999999999), "");
  std::string mine = ProcessStartToken(::getpid());
  EXPECT_FALSE(mine.empty());
  EXPECT_EQ(ProcessStartToken(::getpid()), mine);
}

TEST(Osutil, LookupUserOfTheCurrentAccount) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  auto u = LookupUser(pw->pw_name);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->uid, pw->pw_uid);
  EXPECT_EQ(u->home, pw->pw_dir);
  EXPECT_FALSE(u->group.empty());
  EXPECT_FALSE(LookupUser("no-such-user-tolv").has_value());
}

TEST(Osutil, GuestUserHomeFollowsTheVersion) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(VuvuUser(ctx, "2.0.9", false).home, "/home/{{.User}}.linux");
  EXPECT_EQ(VuvuUser(ctx, "", false).home, "/home/{{.User}}.linux");
  for (const char* v : {"2.1.0", "2.1.0-beta.1", "<unknown>", "garbage"}) {
    EXPECT_EQ(VuvuUser(ctx, v, false).home, "/home/{{.User}}.guest") << v;
  }
  EXPECT_EQ(VuvuUser(ctx, "2.0.0", false, "Darwin").home, "/Users/{{.User}}.guest");
  auto u = VuvuUser(ctx, "<unknown>", false);
  EXPECT_FALSE(u.username.empty());
  EXPECT_EQ(u.uid, std::to_string(::geteuid()));
}

TEST(Osutil, BootSessionAndMachineID) {
  EXPECT_FALSE(HostMachineID().empty());
  EXPECT_EQ(&HostMachineID(), &HostMachineID());
  auto boot = BootSessionID();
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->size(), 36u);
  SetBootSessionReaderForTesting([]() -> base::Result<std::string> { return base::Fail(ErrBootSessionIDUnsupported()); });
  auto none = BootSessionID();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrBootSessionIDUnsupported()));
  SetBootSessionReaderForTesting({});
}

TEST(Osutil, HandleExitErrorPassesTheChildsCode) {
  HandleExitError({});
  HandleExitError(base::Error::New("not an exit"));
  proc::Command cmd;
  cmd.name = "sh";
  cmd.args = {"-c", "exit 7"};
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child.has_value());
  base::Error exit = (*child)->Wait();
  ASSERT_TRUE(exit);
  HandleExitError(base::Wrap(exit, "wrapped"));  // a wrapped report is not passed on
  EXPECT_EXIT(HandleExitError(exit), ::testing::ExitedWithCode(7), "");
}

TEST(Osutil, RunUTF16leCommand) {
  auto out = RunUTF16leCommand(base::Context::Background(), {"printf", "A\\000"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.text, "A");
  auto bom = RunUTF16leCommand(base::Context::Background(), {"printf", "\\377\\376A\\000"});
  EXPECT_EQ(bom.text, "A");
  auto none = RunUTF16leCommand(base::Context::Background(), {"false"});
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.err);
}

TEST(Osutil, FileExists) {
  EXPECT_TRUE(FileExists("/"));
  EXPECT_FALSE(FileExists("/no/such/path/tolv"));
}

}  // namespace
}  // namespace tolv::vm::drivers::osutil
