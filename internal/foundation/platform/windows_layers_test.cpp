/*
 * Checks how the Windows-facing layers behave on a host without those services: HRESULT texts are
 * formed, while the socket, compute and network calls return their own "not available" errors.
 * Named pipes do work here, as sockets in a directory that the fixture sets, so a full listen,
 * dial, accept and close round is run on them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/foundation/platform/compute_system.h"
#include "internal/foundation/platform/host_network.h"
#include "internal/foundation/platform/hvsock.h"
#include "internal/foundation/platform/named_pipe.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

TEST(WindowsLayers, HResultErrorTakesTheWin32CodeOfItsFacility) {
  // In 0x80070005 the facility is 7 (Win32), so the low 16 bits, 5, are the error code.
  EXPECT_EQ(HResultError(static_cast<int32_t>(0x80070005)).message(), "Windows error 5");
  EXPECT_EQ(HResultError(static_cast<int32_t>(0x8007000E)).message(), "Windows error 14");
  // Facility 0x37 is not Win32, and the next value has facility 0, so both keep the whole number
  // in the text.
  EXPECT_EQ(HResultError(static_cast<int32_t>(0xC037010E)).message(), "HRESULT 0xc037010e");
  EXPECT_EQ(HResultError(static_cast<int32_t>(0x80004005)).message(), "HRESULT 0x80004005");
}

TEST(WindowsLayers, ThisHostAnswersNotSupported) {
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(HostHvSocketDialer().Dial(ctx, "vm", "svc").error(), ErrNoHvSocket()));
  ComputeService& hcs = HostComputeService();
  EXPECT_EQ(hcs.CreateOperation(), 0u);
  EXPECT_TRUE(base::Is(hcs.LastError(), ErrNoComputeService()));
  HcsSystem s = 0;
  EXPECT_TRUE(base::Is(hcs.OpenComputeSystem("vuvu-x", kHcsGenericAll, &s), ErrNoComputeService()));
  // The handle stays zero after a failed open.
  EXPECT_EQ(s, 0u);
  EXPECT_TRUE(base::Is(HostNetworks().NetworkByName("n").error(), ErrNoHostNetworkService()));
  // An absent service must not look like an absent network, or a caller could take it as leave to
  // create one.
  EXPECT_FALSE(base::Is(HostNetworks().NetworkByName("n").error(), ErrHcnNotFound()));
}

class NamedPipeTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Comes after the base SetUp, which fills dir_.
    SetPipeDirectory(dir_);
  }
  void TearDown() override {
    // The directory is set through a free function and so outlasts the fixture; it is changed back
    // before the folder is removed.
    SetPipeDirectory("");
    TempDirTest::TearDown();
  }
};

TEST_F(NamedPipeTest, ListenDialAndClose) {
  // In turn: no pipe prefix, an empty name, a slash, a parent reference and a nested backslash.
  // Each could otherwise yield a path that is not a direct entry of the pipe directory.
  for (const char* bad : {"vuvu-com1", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a\\b"}) {
    EXPECT_FALSE(PipeSocketPath(bad).has_value()) << bad;
  }
  EXPECT_EQ(*PipeSocketPath("\\\\.\\pipe\\vuvu-x-com1"), dir_ + "/vuvu-x-com1");
  EXPECT_FALSE(DialPipe("\\\\.\\pipe\\vuvu-x-com1").has_value()) << "nobody listens yet";

  auto l = ListenPipe("\\\\.\\pipe\\vuvu-x-com1");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // Dial returns before anyone accepts, which lets a single thread play both sides.
  auto c = DialPipe("\\\\.\\pipe\\vuvu-x-com1");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(::write(c->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(s->get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");

  // Close wakes an Accept that waits.
  base::Error accepted;
  std::thread waiter([&] { accepted = (*l)->Accept().error(); });
  // Gives the waiter time to block in Accept, so that Close usually meets a waiting call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->Close();
  // accepted is written by the other thread and may be read only after the join.
  waiter.join();
  EXPECT_TRUE(base::Is(accepted, ErrPipeClosed()));
  EXPECT_FALSE(DialPipe("\\\\.\\pipe\\vuvu-x-com1").has_value());
}

}  // namespace
}  // namespace tolv::platform
