#include "internal/network/proxy/health.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

using test_util::FakeService;

class RetireTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/proxy"));
    saved_ = Ops();
    Ops().stop = [this](const std::string&) -> base::Error {
      ++stops_;
      if (replace_on_stop_) {
        // An apply writes a new configuration meanwhile.
        std::filesystem::remove(RuntimePath(dir_));
        EXPECT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\nproxies: []\n"));
      }
      return {};
    };
  }
  void TearDown() override {
    Ops() = saved_;
    TempDirTest::TearDown();
  }
  void WriteLoopbackCore() {
    ASSERT_FALSE(Write(RuntimePath(dir_),
                       "interface-name: eth0\n"
                       "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 7890}\n"));
  }
  CoreOps saved_;
  int stops_ = 0;
  bool replace_on_stop_ = false;
};

TEST_F(RetireTest, ALoopbackCoreIsStoppedAndItsFileRemoved) {
  WriteLoopbackCore();
  FakeService s(dir_);
  s.vm_running = true;
  bool lost = false;
  EXPECT_FALSE(RetireLocalProxyCore(s, [&] { lost = true; }));
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(std::filesystem::exists(RuntimePath(dir_)));
  EXPECT_TRUE(lost);
  ASSERT_EQ(s.closes.size(), 1u);
  EXPECT_EQ(s.closes[0], ErrLocalProxyNode().message());
}

TEST_F(RetireTest, AFileReplacedBetweenTheLooksStays) {
  WriteLoopbackCore();
  replace_on_stop_ = true;
  FakeService s(dir_);
  s.vm_running = true;
  EXPECT_FALSE(RetireLocalProxyCore(s, nullptr));
  EXPECT_TRUE(std::filesystem::exists(RuntimePath(dir_)));
}

TEST_F(RetireTest, NothingToDoWithoutALoopbackNode) {
  FakeService s(dir_);
  s.vm_running = true;
  EXPECT_FALSE(RetireLocalProxyCore(s, nullptr));  // no file at all
  ASSERT_FALSE(Write(RuntimePath(dir_), "interface-name: eth0\nproxies: []\n"));
  EXPECT_FALSE(RetireLocalProxyCore(s, nullptr));
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(s.closes.empty());
}

TEST(ManagedHostEgress, DirectIsAlwaysReachableAndAClosedPortIsNot) {
  guest::environment::Config c = netconfig::DefaultConfig();
  c.managed_host = true;
  c.proxy_url = "direct://";
  EXPECT_TRUE(ManagedHostEgressReachable(base::Context::Background(), c));
  c.proxy_url = "socks5://127.0.0.1:1";
  EXPECT_FALSE(ManagedHostEgressReachable(base::Context::Background(), c));
}

}  // namespace
}  // namespace tolv::network::proxy
