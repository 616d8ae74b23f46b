/*
 * Opens a real pseudo terminal and checks its flags, raw mode, byte passing and resizing from both
 * ends.
 */
#include "internal/foundation/platform/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

TEST(PseudoTerminal, OpensRawWithItsSizeAndANonBlockingCloseOnExecMaster) {
  auto t = OpenPseudoTerminal({123, 45});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(fcntl(t->master.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(t->master.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(t->slave.get(), F_GETFD) & FD_CLOEXEC, 0);
  auto size = TerminalSizeOf(t->slave.get());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (TerminalSize{123, 45}));
  termios mode{};
  ASSERT_EQ(tcgetattr(t->slave.get(), &mode), 0);
  // With ISIG off, the 0x03 written below arrives as a byte instead of raising an interrupt; with
  // ICANON off, the read need not wait for a line end.
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(mode.c_oflag & OPOST, 0u);

  // Raw: a byte written on this side reaches the other side as it is, at
  // once, and nothing is echoed back.
  ASSERT_EQ(write(t->master.get(), "\x03~.\r", 4), 4);
  char buf[8];
  ASSERT_EQ(read(t->slave.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "\x03~.\r");
  // An echo would show up here as data; an empty non-blocking master gives EAGAIN.
  EXPECT_EQ(read(t->master.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A base::Error tests true when it holds a failure, so ASSERT_FALSE means the resize worked.
  ASSERT_FALSE(SetTerminalSize(t->master.get(), {80, 30}));
  EXPECT_EQ(*TerminalSizeOf(t->slave.get()), (TerminalSize{80, 30}));
  EXPECT_TRUE(SetTerminalSize(t->master.get(), {0, 30}));
  EXPECT_FALSE(OpenPseudoTerminal({10, 0}));
}

}  // namespace
}  // namespace tolv::platform
