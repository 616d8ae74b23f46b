#include "internal/vm/drivers/osutil/osutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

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

TEST(Osutil, FileExists) {
  EXPECT_TRUE(FileExists("/"));
  EXPECT_FALSE(FileExists("/no/such/path/tolv"));
}

}  // namespace
}  // namespace tolv::vm::drivers::osutil
